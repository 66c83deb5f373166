#include "layers/relu_layer.hpp"

#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> ReLULayer::kind_info{
    "ReLULayer", {}, {}, {}, false,
    [](core::Description&&) -> std::shared_ptr<core::Layer> { return std::make_shared<ReLULayer>(); }};

const core::Kind<core::Layer> LeakyReLULayer::kind_info{
    "LeakyReLULayer", {{"alpha", core::SettingType::Real}}, {}, {}, false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<LeakyReLULayer>(d.real(0));
    }};

core::Tensor* ReLULayer::apply(core::Graph& graph, core::Tensor* x) {
    // `x < 0 ? 0 : x` lets NaN and -0 through unchanged.
    return map_elements(graph, x, &backward, 0.0f, [](float v) { return v < 0.0f ? 0.0f : v; });
}

void ReLULayer::backward(const core::OpRecord& record) {
    // dX += dY where x > 0 (strict: x == 0 and NaN pass nothing)
    add_input_gradient(record, [](float x, float, float dy) { return x > 0.0f ? dy : 0.0f; });
}

core::Tensor* LeakyReLULayer::apply(core::Graph& graph, core::Tensor* x, float alpha) {
    return map_elements(graph, x, &backward, alpha,
                        [alpha](float v) { return v > 0.0f ? v : v * alpha; });
}

void LeakyReLULayer::backward(const core::OpRecord& record) {
    // dX += dY where x > 0, alpha·dY elsewhere
    const float alpha = record.scalar;
    add_input_gradient(record, [alpha](float x, float, float dy) { return x > 0.0f ? dy : alpha * dy; });
}

}  // namespace quillmere::layers
