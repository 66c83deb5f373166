#pragma once
// GELULayer: GELU in its exact form, x·Φ(x) = 0.5·x·(1 + erf(x/√2)) element by element
// (PyTorch's default, approximate='none'; not the tanh approximation), so the width passes
// through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class GELULayer : public PlainElementwiseLayer<GELULayer> {
public:
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
