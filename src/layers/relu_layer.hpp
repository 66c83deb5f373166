#pragma once
// ReLULayer: max(x, 0) element by element, so the width passes through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class ReLULayer : public PlainElementwiseLayer<ReLULayer> {
public:
    // The operation on a graph, and its backward step (the one its records point to).
    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
