/*
 * Multiplies the elements that are not above zero by alpha: apply hands alpha and the address of
 * backward to map_elements, and backward reads alpha back from the record's scalar to scale the
 * gradient.
 */
#include "layers/leaky_relu_layer.hpp"

#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> LeakyReLULayer::kind_info{
    "LeakyReLULayer",
    {{"alpha", core::SettingType::Real}},
    {},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<LeakyReLULayer>(d.real(0));
    }};

core::Tensor* LeakyReLULayer::apply(core::Graph& graph, core::Tensor* x, float alpha) {
    return map_elements(graph, x, &backward, alpha,
                        [alpha](float v) { return v > 0.0f ? v : v * alpha; });
}

void LeakyReLULayer::backward(const core::OpRecord& record) {
    // dX += dY where x > 0, alpha·dY elsewhere
    const float alpha = record.scalar;
    // x = 0 takes the alpha branch, as in apply, so the slope used there is alpha.
    add_input_gradient(record,
                       [alpha](float x, float, float dy) { return x > 0.0f ? dy : alpha * dy; });
}

}  // namespace quillmere::layers
