#pragma once
// The parameter-free activations: element by element, so the width passes through. Both are
// immutable after construction.

#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

// max(x, 0) element by element.
class ReLULayer : public core::Layer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }
};

// x where x > 0, alpha·x elsewhere; any alpha, negative included, is used as given.
class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha) : alpha_(alpha) {}
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }
    float alpha() const { return alpha_; }

private:
    float alpha_;
};

}  // namespace quillmere::layers
