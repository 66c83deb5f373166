#include "layers/activation_layers.hpp"

namespace quillmere::layers {

namespace {

// out = f(x) element by element, recorded with `backward` (and `scalar`) when x needs a gradient.
template <typename F>
core::Tensor* map_elements(core::Graph& graph, core::Tensor* x, core::OpRecord::Backward backward,
                           float scalar, F f) {
    const bool needs_grad = graph.records(*x);
    core::Tensor* out = graph.allocate_like(*x, needs_grad);
    const float* in = x->value.data();
    float* result = out->value.data();
    const Eigen::Index size = x->value.size();
    for (Eigen::Index i = 0; i < size; ++i) result[i] = f(in[i]);
    if (needs_grad) graph.record({backward, x, nullptr, out, scalar});
    return out;
}

// dX += g(x, dY) element by element, when the input needs a gradient.
template <typename G>
void add_input_gradient(const core::OpRecord& record, G g) {
    core::Tensor& in = *record.input;
    if (!in.requires_grad) return;
    const float* x = in.value.data();
    const float* dy = record.output->grad.data();
    float* dx = in.grad.data();
    const Eigen::Index size = in.value.size();
    for (Eigen::Index i = 0; i < size; ++i) dx[i] += g(x[i], dy[i]);
}

}  // namespace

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
    add_input_gradient(record, [](float x, float dy) { return x > 0.0f ? dy : 0.0f; });
}

core::Tensor* LeakyReLULayer::apply(core::Graph& graph, core::Tensor* x, float alpha) {
    return map_elements(graph, x, &backward, alpha,
                        [alpha](float v) { return v > 0.0f ? v : v * alpha; });
}

void LeakyReLULayer::backward(const core::OpRecord& record) {
    // dX += dY where x > 0, alpha·dY elsewhere
    const float alpha = record.scalar;
    add_input_gradient(record, [alpha](float x, float dy) { return x > 0.0f ? dy : alpha * dy; });
}

}  // namespace quillmere::layers
