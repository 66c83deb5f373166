#pragma once
// MishLayer: Mish: x·tanh(softplus(x)) element by element, so the width passes through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class MishLayer : public PlainElementwiseLayer<MishLayer> {
public:
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
