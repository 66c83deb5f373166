#pragma once
// The one pseudo-random generator of the process and the exact draws made from it.
//
// Standard-library distributions and shuffles differ between implementations, so only the raw
// std::mt19937 comes from the standard library; every draw below turns its outputs into values
// the same way on every platform, which is what makes a seed reproduce weights and sample orders.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace quillmere::core {

// The shared generator, seeded from std::random_device on its first use. Anyone who draws from it
// holds shared_generator_mutex() for the whole of one logical draw (a layer's initialisation, an
// epoch's shuffle), so threads training different models never interleave on its state.
std::mt19937& shared_generator();
std::mutex& shared_generator_mutex();

// Reseeds the shared generator; identical seeds give identical draws afterwards.
void set_seed(std::uint32_t seed);

// The generator one call draws from: with a seed, one of its own seeded like set_seed(seed), so
// the call's draws depend on nothing else and the shared generator is left alone; without, the
// shared one, locked for each logical draw.
class CallGenerator {
public:
    explicit CallGenerator(std::optional<std::uint32_t> seed) {
        if (seed) own_.emplace(*seed);
    }
    // The generator to draw from, and the mutex to hold for each logical draw (none for its own).
    std::mt19937& generator() { return own_ ? *own_ : shared_generator(); }
    std::mutex* mutex() { return own_ ? nullptr : &shared_generator_mutex(); }

    // Runs draw(generator) as one logical draw.
    template <typename Draw>
    void draw(Draw&& draw) {
        if (own_) {
            draw(*own_);
            return;
        }
        std::lock_guard<std::mutex> lock(shared_generator_mutex());
        draw(shared_generator());
    }

private:
    std::optional<std::mt19937> own_;
};

// One output w: ((w >> 8) * 2^-24) * (high - low) + low, each step rounded to float32.
float uniform_float(std::mt19937& generator, float low, float high);

// values[0 .. count - 1] in order, each uniform_float in ±sqrt(6 / (fan_in + fan_out)) (Glorot's
// bound, in float32): a layer's weights from fan_in inputs to fan_out outputs.
void glorot_uniform(float* values, std::int64_t count, std::int64_t fan_in, std::int64_t fan_out,
                    std::mt19937& generator);

// Unbiased integer in [0, count - 1] by rejection over whole 32-bit outputs; count >= 1.
std::uint64_t uniform_index(std::mt19937& generator, std::uint64_t count);

// Forward shuffle: position i (from 1 upwards) swaps with a draw over [0, i].
void shuffle_indices(std::int32_t* first, std::int32_t* last, std::mt19937& generator);

}  // namespace quillmere::core
