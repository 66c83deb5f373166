#pragma once
// DropoutLayer: inverted dropout. While a fit trains, each element is zeroed with probability
// `rate` and the others are scaled by 1 / (1 - rate); in predict and the validation loss it is the
// identity. The width passes through.
//
// The keep-or-drop draws come from the generator of the fit that runs the layer, one logical draw
// per batch, element by element in row-major order on the fit's own thread: a seeded fit draws the
// same mask whatever the thread count. A rate of 0 draws nothing.

#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class DropoutLayer : public core::Layer {
public:
    // std::invalid_argument unless 0 <= rate < 1.
    explicit DropoutLayer(float rate);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }

    float rate() const { return rate_; }

    // dX += dY · mask (the operand: 0 or 1 / (1 - rate) per element)
    static void backward(const core::OpRecord& record);

private:
    float rate_;
};

}  // namespace quillmere::layers
