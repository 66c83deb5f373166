#pragma once
// The rows of an ensemble's batch lie member after member (EnsembleCopyLayer makes them so): of
// k·n rows, member m's are m·n .. m·n + n - 1, the copies of the batch's n samples. These are the
// member-wise steps the ensemble layers share, each with its gradient.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/graph.hpp"
#include "core/layer.hpp"
#include "core/random.hpp"

namespace quillmere::layers {

// The forward pass's guard for direct callers of an ensemble layer (models walk the widths
// first): x has `width` columns and its rows are whole member blocks. Returns the rows of each
// member; std::invalid_argument naming `layer` otherwise.
Eigen::Index member_block_rows(const core::Tensor& x, Eigen::Index width, Eigen::Index members,
                               const char* layer);

// The width walk's check for a layer of `members` members taking `width` columns: the width, then
// that its input holds the batch's copies for exactly that many members (std::invalid_argument).
void require_members(core::WidthWalk& walk, Eigen::Index given, Eigen::Index width,
                     std::int64_t members, const char* layer);

// x's rows, each multiplied element by element by its member's row of `scales` (members x x's
// columns) and, given `shifts` (of the same shape; null: none), plus its member's row of them:
//     out[m·n + i] = x[m·n + i] ∘ scales[m] (+ shifts[m])
// The callers check x's shape. One record gives dX, dScales and dShifts.
core::Tensor* scale_member_rows(core::Graph& graph, core::Tensor* x, core::Tensor* scales,
                                core::Tensor* shifts);

// Initial per-member scales: all 1, or with `random_signs` each ±1 with equal chance, drawn (one
// output of the generator per element, row after row) in one logical draw.
core::Matrix initial_scales(std::int64_t members, std::int64_t size, bool random_signs,
                            core::CallGenerator& generator);

// Copies of the tensors' values, for saving; std::runtime_error naming `layer` ("A
// BatchEnsembleLayer") while a fit on another thread trains it.
std::vector<core::Matrix> saved_values(const core::Layer& owner, const char* layer,
                                       std::initializer_list<const core::Tensor*> tensors);

// A positive size or member count, else std::invalid_argument "<kind> <name> must be ...".
std::int32_t positive_size(std::int32_t size, const char* kind, const char* name);

}  // namespace quillmere::layers
