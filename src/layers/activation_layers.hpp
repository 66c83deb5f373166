#pragma once
// The parameter-free activations: element by element, so the width passes through. Both are
// immutable after construction. Each one's operation (forward and backward) is written here.

#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

// max(x, 0) element by element.
class ReLULayer : public core::Layer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override { return apply(graph, x); }
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }

    // The operation on a graph, and its backward step (the one its records point to).
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);
};

// x where x > 0, alpha·x elsewhere; any alpha, negative included, is used as given.
class LeakyReLULayer : public core::Layer {
public:
    explicit LeakyReLULayer(float alpha) : alpha_(alpha) {}
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override {
        return apply(graph, x, alpha_);
    }
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }
    float alpha() const { return alpha_; }

    static core::Tensor* apply(core::Graph& graph, core::Tensor* x, float alpha);
    static void backward(const core::OpRecord& record);

private:
    float alpha_;
};

}  // namespace quillmere::layers
