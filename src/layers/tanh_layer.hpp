#pragma once
// TanhLayer: the hyperbolic tangent element by element, so the width passes through. No settings.

#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class TanhLayer : public core::Layer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override { return apply(graph, x); }
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }

    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);
};

}  // namespace quillmere::layers
