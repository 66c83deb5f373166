#include "layers/dropout_layer.hpp"

#include <algorithm>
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

// SplitMix64's output function: a bijection of 64 bits that mixes every input bit into every
// output bit.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace

void DropoutLayer::fill_mask(float* mask, Eigen::Index size, std::uint64_t key, float rate,
                             float keep_scale) {
    // Elements 4j .. 4j+3 read the four 16-bit quarters of mix(key + (j + 1)·γ), lowest first.
    // An element is dropped when its quarter is below rate · 2^16 rounded up (exact in double):
    // with probability within 2^-16 of the rate, at a quarter of a hash per element.
    const auto threshold = static_cast<std::uint64_t>(std::ceil(static_cast<double>(rate) * 0x1.0p16));
    constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15u;
    for (Eigen::Index start = 0; start < size; start += 4) {
        const std::uint64_t bits = mix(key + (static_cast<std::uint64_t>(start / 4) + 1) * gamma);
        const Eigen::Index count = std::min<Eigen::Index>(4, size - start);
        for (Eigen::Index q = 0; q < count; ++q) {
            mask[start + q] = ((bits >> (16 * q)) & 0xFFFFu) < threshold ? 0.0f : keep_scale;
        }
    }
}

DropoutLayer::DropoutLayer(float rate) : rate_(checked_rate(rate)) {}

core::Tensor* DropoutLayer::forward(core::Graph& graph, core::Tensor* x) {
    if (!graph.context().training() || rate_ == 0.0f) return x;
    const float keep_scale = 1.0f / (1.0f - rate_);
    core::Tensor* mask = graph.allocate_like(*x, false);
    // The batch's key: two outputs of the fit's generator, the first as the high half.
    std::uint64_t key = 0;
    graph.context().draw([&](std::mt19937& g) {
        const std::uint64_t high = static_cast<std::uint32_t>(g());
        key = (high << 32) | static_cast<std::uint32_t>(g());
    });
    fill_mask(mask->value.data(), mask->value.size(), key, rate_, keep_scale);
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
