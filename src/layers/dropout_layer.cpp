#include "layers/dropout_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#if defined(__AVX2__)
#include <immintrin.h>
#endif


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

#if defined(__AVX2__)
// mix() on four 64-bit lanes. AVX2 multiplies 32-bit halves only: the low 64 bits of a product are
// lo·lo + ((lo·hi + hi·lo) << 32), all wrapping, so every lane equals the scalar mix exactly.
__m256i mix4(__m256i z) {
    const auto multiply = [](__m256i a, std::uint64_t constant) {
        const __m256i b = _mm256_set1_epi64x(static_cast<long long>(constant));
        const __m256i low = _mm256_mul_epu32(a, b);
        const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                               _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
        return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
    };
    z = multiply(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), 0xBF58476D1CE4E5B9u);
    z = multiply(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), 0x94D049BB133111EBu);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}
#endif

}  // namespace

void DropoutLayer::fill_mask(float* mask, Eigen::Index size, std::uint64_t key, float rate,
                             float keep_scale) {
    // Elements 4j .. 4j+3 read the four 16-bit quarters of mix(key + (j + 1)·γ), lowest first.
    // An element is dropped when its quarter is below rate · 2^16 rounded up (exact in double):
    // with probability within 2^-16 of the rate, at a quarter of a hash per element.
    const auto threshold =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(rate) * 0x1.0p16));
    constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15u;
    Eigen::Index start = 0;
#if defined(__AVX2__)
    // Sixteen elements a round: four hashes, whose quarters lie in memory in element order.
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(4 * gamma));
    __m256i counters = _mm256_set_epi64x(
        static_cast<long long>(key + 4 * gamma), static_cast<long long>(key + 3 * gamma),
        static_cast<long long>(key + 2 * gamma), static_cast<long long>(key + gamma));
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(threshold));
    const __m256 kept = _mm256_set1_ps(keep_scale);
    for (; start + 16 <= size; start += 16) {
        const __m256i bits = mix4(counters);
        counters = _mm256_add_epi64(counters, step);
        const __m256i low = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(bits));
        const __m256i high = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(bits, 1));
        // A quarter below the threshold drops its element: the compare's all-ones clears the scale.
        _mm256_storeu_ps(
            mask + start,
            _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, low)), kept));
        _mm256_storeu_ps(
            mask + start + 8,
            _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, high)), kept));
    }
#endif
    for (; start < size; start += 4) {
        const std::uint64_t bits = mix(key + (static_cast<std::uint64_t>(start / 4) + 1) * gamma);
        const Eigen::Index count = std::min<Eigen::Index>(4, size - start);
        for (Eigen::Index q = 0; q < count; ++q) {
            mask[start + q] = ((bits >> (16 * q)) & 0xFFFFu) < threshold ? 0.0f : keep_scale;
        }
    }
}

const core::Kind<core::Layer> DropoutLayer::kind_info{
    "DropoutLayer",
    {{"rate", core::SettingType::Real, true}},
    {},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<DropoutLayer>(d.real(0));
    }};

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
