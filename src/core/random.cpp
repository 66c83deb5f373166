#include "core/random.hpp"

#include <cmath>

#include <utility>

#include "kernels/per_process.hpp"

namespace quillmere::core {

namespace {

// A forked child continues from the position the parent's generator had (as after a fork without
// threads), with a lock of its own: another thread of the parent may have been drawing.
struct SharedGenerator {
    explicit SharedGenerator(const SharedGenerator* inherited)
        : generator(inherited != nullptr ? inherited->generator
                                         : std::mt19937(static_cast<std::mt19937::result_type>(
                                               std::random_device{}()))) {}
    std::mt19937 generator;
    std::mutex mutex;
};

}  // namespace

std::mt19937& shared_generator() { return per_process<SharedGenerator>().generator; }

std::mutex& shared_generator_mutex() { return per_process<SharedGenerator>().mutex; }

void set_seed(std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(shared_generator_mutex());
    shared_generator().seed(seed);
}

float uniform_float(std::mt19937& generator, float low, float high) {
    const std::uint32_t word = static_cast<std::uint32_t>(generator());
    const float unit = static_cast<float>(word >> 8) * 0x1.0p-24f;
    const float span = high - low;
    // Two separately rounded steps; the build forbids contracting them into one fused operation.
    const float scaled = unit * span;
    return scaled + low;
}

std::uint64_t uniform_index(std::mt19937& generator, std::uint64_t count) {
    // value and mask grow by whole 32-bit words until mask covers count - 1; 128 bits are enough
    // for any 64-bit count.
    if (count >= 2 && count - 1 <= 0xFFFFFFFFu) {
        // One word a draw: the same values in 64-bit arithmetic, without 128-bit divisions.
        const std::uint64_t mask = 0xFFFFFFFFu;
        const std::uint64_t limit = mask / count;
        const bool whole = mask % count == count - 1;
        for (;;) {
            const std::uint64_t value = static_cast<std::uint32_t>(generator());
            if (value / count < limit || whole) return value % count;
        }
    }
    using Wide = unsigned __int128;
    const Wide n = count;
    for (;;) {
        Wide value = 0;
        Wide mask = 0;
        while (mask < n - 1) {
            value = (value << 32) + static_cast<std::uint32_t>(generator());
            mask = (mask << 32) + 0xFFFFFFFFu;
        }
        if (value / n < mask / n || mask % n == n - 1) {
            return static_cast<std::uint64_t>(value % n);
        }
    }
}

void shuffle_indices(std::int32_t* first, std::int32_t* last, std::mt19937& generator) {
    const auto size = static_cast<std::uint64_t>(last - first);
    for (std::uint64_t i = 1; i < size; ++i) {
        const std::uint64_t j = uniform_index(generator, i + 1);
        if (j != i) {
            std::swap(first[i], first[j]);
        }
    }
}

void glorot_uniform(float* values, std::int64_t count, std::int64_t fan_in, std::int64_t fan_out,
                    std::mt19937& generator) {
    // (A 64-bit sum avoids overflow; for sizes that can be allocated it equals the 32-bit one.)
    const float fan_sum = static_cast<float>(fan_in + fan_out);
    const float limit = std::sqrt(6.0f / fan_sum);
    for (std::int64_t k = 0; k < count; ++k) values[k] = uniform_float(generator, -limit, limit);
}

}  // namespace quillmere::core
