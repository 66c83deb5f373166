#pragma once
// EnsembleScaleLayer: one trained scale per member and feature, y = x ∘ r_m for the rows x of
// member m: the one adapter of a "mini" ensemble, whose dense layers after it are shared whole
// by the members (an EnsembleCopyLayer before it, per-member heads at the end). The scales start
// at ±1 with equal chance (random_signs, the default: the members differ from the start) or at 1.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class EnsembleScaleLayer : public core::Layer {
public:
    // size and members below 1 throw std::invalid_argument naming the argument.
    EnsembleScaleLayer(std::int32_t size, std::int32_t members, bool random_signs = true,
                       std::optional<std::uint32_t> seed = std::nullopt);
    explicit EnsembleScaleLayer(core::Matrix&& scales);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    std::vector<core::Tensor*> parameters() override { return {&scales_}; }
    // Requires size() columns holding `members` copies of the batch, and keeps them.
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    Eigen::Index size() const { return scales_.value.cols(); }
    Eigen::Index members() const { return scales_.value.rows(); }

    // Settings size, members (implied by the tensor scales, members x size).
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override {
        return {std::int64_t{size()}, std::int64_t{members()}};
    }
    // A copy; std::runtime_error while a fit on another thread trains the layer.
    std::vector<core::Matrix> tensors() const override;

private:
    core::Tensor scales_;
};

}  // namespace quillmere::layers
