/*
 * Evaluates SELU and its gradient one element at a time through the shared element-wise helpers,
 * with a factory that needs no settings because both constants are fixed at compile time.
 */
#include "layers/selu_layer.hpp"

#include <cmath>
#include <memory>

#include "layers/elementwise.hpp"

namespace quillmere::layers {

namespace {

constexpr float scale_alpha = SELULayer::scale * SELULayer::alpha;

}  // namespace

const core::Kind<core::Layer> SELULayer::kind_info{
    "SELULayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<SELULayer>();
    }};

core::Tensor* SELULayer::apply(core::Graph& graph, core::Tensor* x) {
    // expm1 keeps the digits that e^v - 1 would cancel for v near 0; NaN fails v > 0 and stays
    // NaN.
    return map_elements(graph, x, &backward, 0.0f,
                        [](float v) { return v > 0.0f ? scale * v : scale_alpha * std::expm1(v); });
}

void SELULayer::backward(const core::OpRecord& record) {
    // dX += dY · λ where x > 0, dY · λ·α·e^x elsewhere
    add_input_gradient(record, [](float x, float, float dy) {
        return dy * (x > 0.0f ? scale : scale_alpha * std::exp(x));
    });
}

}  // namespace quillmere::layers
