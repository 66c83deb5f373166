/*
 * Multiplies each member's block of rows by that member's own row of trained factors. Both ways of
 * building a layer end in the constructor that takes a matrix, so the width and the member count
 * are read back from the shape of scales_ and not stored apart. The arithmetic and its gradient
 * are left to the shared member-row helpers.
 */
#include "layers/ensemble_scale_layer.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/random.hpp"
#include "layers/ensemble_rows.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* layer_name = "An EnsembleScaleLayer";

// Runs as the argument of the delegated constructor, so a bad size throws before any scale is
// drawn.
core::Matrix first_scales(std::int32_t size, std::int32_t members, bool random_signs,
                          std::optional<std::uint32_t> seed) {
    positive_size(size, "EnsembleScaleLayer", "size");
    positive_size(members, "EnsembleScaleLayer", "members");
    core::CallGenerator generator(seed);
    return initial_scales(members, size, random_signs, generator);
}

}  // namespace

EnsembleScaleLayer::EnsembleScaleLayer(std::int32_t size, std::int32_t members, bool random_signs,
                                       std::optional<std::uint32_t> seed)
    : EnsembleScaleLayer(first_scales(size, members, random_signs, seed)) {}

EnsembleScaleLayer::EnsembleScaleLayer(core::Matrix&& scales)
    : scales_(std::move(scales), true, core::Storage::when_needed) {}

const core::Kind<core::Layer> EnsembleScaleLayer::kind_info{
    "EnsembleScaleLayer",
    {{"size", core::SettingType::Integer, true}, {"members", core::SettingType::Integer, true}},
    {{"scales", "members", "size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // The matrix constructor checks nothing itself, so a description with no members or no
        // columns is stopped here.
        if (d.integer(0) < 1 || d.integer(1) < 1) {
            throw std::invalid_argument(
                "An EnsembleScaleLayer needs a size and members of at least 1.");
        }
        return std::make_shared<EnsembleScaleLayer>(std::move(d.tensors.at(0)));
    }};

std::vector<core::Matrix> EnsembleScaleLayer::tensors() const {
    return saved_values(*this, "an EnsembleScaleLayer", {&scales_});
}

Eigen::Index EnsembleScaleLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    require_members(walk, width, size(), members(), layer_name);
    return size();
}

core::Tensor* EnsembleScaleLayer::forward(core::Graph& graph, core::Tensor* x) {
    member_block_rows(*x, size(), members(), layer_name);
    // With 2 members and 6 rows, rows 0 to 2 take row 0 of the scales and rows 3 to 5 take row 1.
    return scale_member_rows(graph, x, &scales_, nullptr);
}

}  // namespace quillmere::layers
