#pragma once
// EnsembleHeadLayer: the members' own output layers, one dense map each, nothing shared:
//     y = x · W_m + b_m        for the rows x of member m
// Its input holds the members' rows member after member (an EnsembleCopyLayer before it). The
// weights are stored stacked, member after member: rows m·input_size .. (m + 1)·input_size - 1
// are W_m (input_size x output_size), and row m of the biases is b_m. Each W_m is drawn
// Glorot-uniform like a DenseLayer's, member after member in one logical draw; the biases start
// at 0.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class EnsembleHeadLayer : public core::Layer {
public:
    // Sizes and members below 1 throw std::invalid_argument naming the argument.
    EnsembleHeadLayer(std::int32_t input_size, std::int32_t output_size, std::int32_t members,
                      std::optional<std::uint32_t> seed = std::nullopt);
    // Takes the values: weights (members·input_size x output_size), biases (members x output_size).
    EnsembleHeadLayer(core::Matrix&& weights, core::Matrix&& biases);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    bool rows_apart() const override { return true; }
    // weights, biases.
    std::vector<core::Tensor*> parameters() override { return {&weights_, &biases_}; }
    // Requires input_size() columns holding `members` copies of the batch; gives output_size().
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    Eigen::Index input_size() const { return weights_.value.rows() / members(); }
    Eigen::Index output_size() const { return weights_.value.cols(); }
    Eigen::Index members() const { return biases_.value.rows(); }

    // Settings input_size, output_size, members (the last two implied by the biases).
    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override;
    // Copies; std::runtime_error while a fit on another thread trains the layer.
    std::vector<core::Matrix> tensors() const override;

private:
    static void backward(const core::OpRecord& record);

    core::Tensor weights_;
    core::Tensor biases_;
};

}  // namespace quillmere::layers
