#pragma once
// Per-feature linear maps, the second half of the numerical embeddings: the input holds each
// feature's block of columns side by side (feature f's `sizes[f]` columns from `starts[f]`), and
//     out[:, f·width .. (f+1)·width) = in[:, block f] · W_f + b_f
// where W_f is the rows of `weights` from starts[f] (sizes[f] x width) and b_f the columns of
// `bias` from f·width -- or, `shared`, one map for every feature: W_f the whole of `weights`
// (size x width, every block of that size) and b_f the whole of `bias` (1 x width). Each
// feature's map is one product over the whole batch (a shared map: one product of rows x
// features rows), so a layer of many small features costs a few products, not a loop per row.

#include <cstdint>
#include <vector>

#include <random>

#include "core/graph.hpp"

namespace quillmere::layers {

struct FeatureBlocks {
    std::vector<std::int32_t> starts;
    std::vector<std::int32_t> sizes;
    std::int32_t width = 0;
    bool shared = false;

    std::int32_t count() const { return static_cast<std::int32_t>(starts.size()); }
    std::int32_t input_cols() const { return count() == 0 ? 0 : starts.back() + sizes.back(); }
};

// The maps applied into a pooled tensor (rows x count() · width), recorded with weights and bias
// (their gradients go to the graph's sinks for them) when anything needs a gradient. `blocks`
// must outlive the record.
core::Tensor* feature_linear(core::Graph& graph, core::Tensor* in, core::Tensor* weights,
                             core::Tensor* bias, const FeatureBlocks& blocks);

// Draws W_f and b_f uniform in ±1/sqrt(sizes[f]), as PyTorch's nn.Linear starts: the weights
// element by element in row-major order, then the bias, from `generator`.
void draw_feature_linear(std::mt19937& generator, core::Matrix& weights, core::Matrix& bias,
                         const FeatureBlocks& blocks);

}  // namespace quillmere::layers
