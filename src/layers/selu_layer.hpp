#pragma once
// SELULayer: SELU: λ·x where x > 0, λ·α·(e^x - 1) elsewhere, element by element, with the self-normalising
// constants α = 1.6732632..., λ = 1.0507009... (Klambauer et al., 2017; PyTorch's SELU), so the
// width passes through. No settings.

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class SELULayer : public PlainElementwiseLayer<SELULayer> {
public:
    static constexpr float alpha = 1.67326324235437728f;
    static constexpr float scale = 1.05070098735548049f;

    static core::Tensor* apply(core::Graph& graph, core::Tensor* x);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
};

}  // namespace quillmere::layers
