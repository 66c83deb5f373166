#include "layers/dropout_layer.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>


namespace quillmere::layers {

namespace {

float checked_rate(float rate) {
    if (!(rate >= 0.0f && rate < 1.0f)) {
        std::ostringstream message;
        message << "DropoutLayer rate must be at least 0 and below 1, got " << rate << ".";
        throw std::invalid_argument(message.str());
    }
    return rate;
}

}  // namespace

DropoutLayer::DropoutLayer(float rate) : rate_(checked_rate(rate)) {}

core::Tensor* DropoutLayer::forward(core::Graph& graph, core::Tensor* x) {
    if (!graph.context().training() || rate_ == 0.0f) return x;
    const float keep_scale = 1.0f / (1.0f - rate_);
    core::Tensor* mask = graph.allocate_like(*x, false);
    float* m = mask->value.data();
    const Eigen::Index size = mask->value.size();
    // One output w per element, dropped when uniform_float(g, 0, 1) = (w >> 8) · 2^-24 < rate,
    // that is when the integer w >> 8 is below rate · 2^24 rounded up (exact in double).
    const auto threshold = static_cast<std::uint32_t>(std::ceil(static_cast<double>(rate_) * 0x1.0p24));
    graph.context().draw([&](std::mt19937& g) {
        for (Eigen::Index k = 0; k < size; ++k) {
            m[k] = (static_cast<std::uint32_t>(g()) >> 8) < threshold ? 0.0f : keep_scale;
        }
    });
    const bool needs_grad = graph.records(*x);
    core::Tensor* out = graph.allocate_like(*x, needs_grad);
    out->value.array() = x->value.array() * mask->value.array();
    if (needs_grad) graph.record({&backward, x, mask, out});
    return out;
}

void DropoutLayer::backward(const core::OpRecord& record) {
    core::Tensor& in = *record.input;
    if (!in.requires_grad) return;
    in.grad.array() += record.output->grad.array() * record.operand->value.array();
}

}  // namespace quillmere::layers
