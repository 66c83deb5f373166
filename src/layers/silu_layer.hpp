#pragma once
// SiLULayer: SiLU (swish): x·sigmoid(x) element by element, so the width passes through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class SiLULayer : public PlainElementwiseLayer<SiLULayer> {
public:
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
