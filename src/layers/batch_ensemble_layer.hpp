#pragma once
// BatchEnsembleLayer: a dense layer shared by the `members` members of an ensemble, each with its
// own rank-one adapter (an input scale r_m and an output scale s_m) and its own bias b_m:
//     y = ((x ∘ r_m) · W) ∘ s_m + b_m        for the rows x of member m
// Its input holds the members' rows member after member (an EnsembleCopyLayer before it), and
// every member's rows go through the one product with W together. W is input_size x output_size,
// drawn Glorot-uniform like a DenseLayer's; the scales start at 1 (r_m with random_signs at ±1,
// as an ensemble's first adapter does, so that the members differ from the start), the biases
// at 0. Members x input_size + 2 members x output_size values beyond a dense layer's.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class BatchEnsembleLayer : public core::Layer {
public:
    // Sizes and members below 1 throw std::invalid_argument naming the argument.
    BatchEnsembleLayer(std::int32_t input_size, std::int32_t output_size, std::int32_t members,
                       bool random_signs = false, std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the values (weights, input_scales, output_scales, biases, in the Kind's shapes).
    BatchEnsembleLayer(core::Matrix&& weights, core::Matrix&& input_scales,
                       core::Matrix&& output_scales, core::Matrix&& biases);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    // weights, input_scales, output_scales, biases.
    std::vector<core::Tensor*> parameters() override;
    // Requires input_size() columns holding `members` copies of the batch; gives output_size().
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    Eigen::Index input_size() const { return weights_.value.rows(); }
    Eigen::Index output_size() const { return weights_.value.cols(); }
    Eigen::Index members() const { return input_scales_.value.rows(); }

    // Settings input_size, output_size, members (all implied by the tensors).
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    // Copies; std::runtime_error while a fit on another thread trains the layer.
    std::vector<core::Matrix> tensors() const override;

private:
    core::Tensor weights_;
    core::Tensor input_scales_;
    core::Tensor output_scales_;
    core::Tensor biases_;
};

}  // namespace quillmere::layers
