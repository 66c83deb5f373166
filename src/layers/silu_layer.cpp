#include "layers/silu_layer.hpp"

#include <memory>

#include "kernels/logistic.hpp"
#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> SiLULayer::kind_info{
    "SiLULayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<SiLULayer>();
    }};

core::Tensor* SiLULayer::apply(core::Graph& graph, core::Tensor* x) {
    // x·σ(x), σ as the sigmoid layer computes it (no overflow for any float)
    return map_elements(graph, x, &backward, 0.0f, [](float v) { return v * core::logistic(v); });
}

void SiLULayer::backward(const core::OpRecord& record) {
    // dX += dY · (σ + x·σ·(1 - σ))
    add_input_gradient(record, [](float x, float, float dy) {
        const float s = core::logistic(x);
        return dy * (s + x * (s * (1.0f - s)));
    });
}

}  // namespace quillmere::layers
