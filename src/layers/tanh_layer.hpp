#pragma once
// TanhLayer: the hyperbolic tangent element by element, so the width passes through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class TanhLayer : public PlainElementwiseLayer<TanhLayer> {
public:
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
