#include "layers/tanh_layer.hpp"

#include <memory>

#include <cmath>

#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> TanhLayer::kind_info{
    "TanhLayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<TanhLayer>();
    }};

core::Tensor* TanhLayer::apply(core::Graph& graph, core::Tensor* x) {
    // std::tanh saturates to ±1 for large |x| without overflow.
    return map_elements(graph, x, &backward, 0.0f, [](float v) { return std::tanh(v); });
}

void TanhLayer::backward(const core::OpRecord& record) {
    // dX += dY · (1 - y²), y = tanh(x) as the forward pass gave it
    add_input_gradient(record, [](float, float y, float dy) { return dy * (1.0f - y * y); });
}

}  // namespace quillmere::layers
