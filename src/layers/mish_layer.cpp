#include "layers/mish_layer.hpp"

#include <cmath>
#include <memory>

#include "kernels/logistic.hpp"
#include "layers/elementwise.hpp"

namespace quillmere::layers {

namespace {

// log(1 + e^x), with the exponential taken of -|x| only: finite for every finite x.
float softplus(float x) { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }

}  // namespace

const core::Kind<core::Layer> MishLayer::kind_info{
    "MishLayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<MishLayer>();
    }};

core::Tensor* MishLayer::apply(core::Graph& graph, core::Tensor* x) {
    return map_elements(graph, x, &backward, 0.0f,
                        [](float v) { return v * std::tanh(softplus(v)); });
}

void MishLayer::backward(const core::OpRecord& record) {
    // dX += dY · (t + x·(1 - t²)·σ(x)), t = tanh(softplus(x)): softplus' is the sigmoid
    add_input_gradient(record, [](float x, float, float dy) {
        const float t = std::tanh(softplus(x));
        return dy * (t + x * ((1.0f - t * t) * core::logistic(x)));
    });
}

}  // namespace quillmere::layers
