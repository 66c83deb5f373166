/*
 * Applies GELU through the error function and, on the way back, works out the slope afresh from
 * the input value, so the forward pass stores nothing extra for it.
 */
#include "layers/gelu_layer.hpp"

#include <cmath>
#include <memory>

#include "layers/elementwise.hpp"

namespace quillmere::layers {

namespace {

constexpr float inverse_sqrt2 = 0.70710678118654752f;
constexpr float inverse_sqrt_2pi = 0.39894228040143268f;

}  // namespace

const core::Kind<core::Layer> GELULayer::kind_info{
    "GELULayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<GELULayer>();
    }};

core::Tensor* GELULayer::apply(core::Graph& graph, core::Tensor* x) {
    return map_elements(graph, x, &backward, 0.0f,
                        [](float v) { return 0.5f * v * (1.0f + std::erf(v * inverse_sqrt2)); });
}

void GELULayer::backward(const core::OpRecord& record) {
    // dX += dY · (Φ(x) + x·φ(x)), φ(x) = e^(-x²/2) / √(2π)
    add_input_gradient(record, [](float x, float, float dy) {
        // At x = 0 this is 0.5 and the density term drops out, so half of dy passes; far above 0
        // nearly all of it does, far below nearly none.
        const float cdf = 0.5f * (1.0f + std::erf(x * inverse_sqrt2));
        const float density = inverse_sqrt_2pi * std::exp(-0.5f * (x * x));
        return dy * (cdf + x * density);
    });
}

}  // namespace quillmere::layers
