#include "layers/relu_layer.hpp"

#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> ReLULayer::kind_info{
    "ReLULayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<ReLULayer>();
    }};

core::Tensor* ReLULayer::apply(core::Graph& graph, core::Tensor* x) {
    // `x < 0 ? 0 : x` lets NaN and -0 through unchanged.
    return map_elements(graph, x, &backward, 0.0f, [](float v) { return v < 0.0f ? 0.0f : v; });
}

void ReLULayer::backward(const core::OpRecord& record) {
    // dX += dY where x > 0 (strict: x == 0 and NaN pass nothing)
    add_input_gradient(record, [](float x, float, float dy) { return x > 0.0f ? dy : 0.0f; });
}

}  // namespace quillmere::layers
