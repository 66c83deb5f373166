#pragma once
// DenseLayer: x·W + b for a batch x with one sample per row. W is input_size x output_size (row r
// holds the weights from input feature r), b is one row. Both are owned here and always require a
// gradient. W is drawn Glorot-uniform from the shared generator at construction; b starts at zero.

#include <cstdint>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class DenseLayer : public core::Layer {
public:
    // Negative sizes throw std::invalid_argument naming the argument.
    DenseLayer(std::int32_t input_size, std::int32_t output_size);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    // weights, then bias; the same two pointers on every call.
    std::vector<core::Tensor*> parameters() override;
    // Requires input_size() columns and gives output_size().
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    core::Matrix get_weights() const { return weights_.value; }
    core::Matrix get_bias() const { return bias_.value; }
    Eigen::Index input_size() const { return weights_.value.rows(); }
    Eigen::Index output_size() const { return weights_.value.cols(); }

private:
    core::Tensor weights_;
    core::Tensor bias_;
};

}  // namespace quillmere::layers
