/*
 * Pins the exact random streams: raw outputs, floats, indices and shuffles are compared with
 * literal values or with a std::mt19937 given the same seed and advanced in step. Comparing the
 * next output of both generators after a call shows how many outputs it consumed, which its
 * returned value alone would not. The shared generator carries its position from one draw to the
 * next, so tests that read it seed it first. The last tests cover draws across a fork and calls
 * with a seed of their own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "core/random.hpp"
#include "model_helpers.hpp"

namespace core = quillmere::core;

using quillmere::core::set_seed;
using quillmere::core::shared_generator;
using quillmere::core::shared_generator_mutex;
using quillmere::core::shuffle_indices;
using quillmere::core::uniform_float;
using quillmere::core::uniform_index;

using vantik_testing::next_shared_output;

namespace {

std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

TEST(SharedGenerator, KnownOutputsForSeeds) {
    struct Case {
        std::uint32_t seed;
        std::vector<std::uint32_t> outputs;
    };
    const Case cases[] = {
        {5489, {3499211612u, 581869302u, 3890346734u, 3586334585u}},
        {0, {2357136044u, 2546248239u, 3071714933u}},
        {1, {1791095845u, 4282876139u, 3093770124u}},
    };
    for (const Case& c : cases) {
        set_seed(c.seed);
        for (std::uint32_t expected : c.outputs) {
            EXPECT_EQ(shared_generator()(), expected) << "seed " << c.seed;
        }
    }
}

TEST(SharedGenerator, TenThousandthOutputOfDefaultSeed) {
    set_seed(5489);  // the default seed of the standard engine
    std::uint32_t output = 0;
    for (int k = 0; k < 10000; ++k) output = static_cast<std::uint32_t>(shared_generator()());
    EXPECT_EQ(output, 4123659995u);
}

TEST(SharedGenerator, ReseedingRepeatsTheStream) {
    set_seed(42);
    // The engine's state is 624 words, so the last 76 of these outputs come from a regenerated
    // state; reseeding has to reset the position as well as the words.
    std::vector<std::uint32_t> first(700);  // crosses a state regeneration
    for (auto& value : first) value = static_cast<std::uint32_t>(shared_generator()());
    set_seed(42);
    for (std::uint32_t expected : first) ASSERT_EQ(shared_generator()(), expected);
}

TEST(UniformFloat, ExactValuesAndBits) {
    set_seed(5489);
    // These come from the first three outputs of seed 5489, one per float: 3499211612 / 2^32 is
    // about 0.81472, and -1 + 2 * 0.81472 gives about 0.62944.
    const std::pair<float, std::uint32_t> expected[] = {
        {0.62944734f, 0x3F212376u}, {-0.7290461f, 0xBF3AA2C4u}, {0.81158376f, 0x3F4FC3F4u}};
    for (const auto& [value, bits] : expected) {
        const float drawn = uniform_float(shared_generator(), -1.0f, 1.0f);
        EXPECT_EQ(bits_of(drawn), bits);
        EXPECT_EQ(drawn, value);
    }
}

TEST(UniformFloat, EqualBoundsReturnTheBoundAndStillConsumeOneOutput) {
    std::mt19937 generator(7);
    std::mt19937 reference(7);
    EXPECT_EQ(uniform_float(generator, 2.5f, 2.5f), 2.5f);
    // A shortcut that returned the bound without drawing would leave the generator one output
    // behind the reference.
    reference.discard(1);
    EXPECT_EQ(generator(), reference());
}

TEST(UniformIndex, OneOutputPerDrawBelowTwoToThe32AndAlwaysInRange) {
    std::mt19937 generator(3);
    std::mt19937 reference(3);
    // The last count is 2^32, which needs a 64-bit argument; there the remainder is the word
    // itself.
    for (std::uint64_t count : {2ull, 3ull, 10ull, 1000003ull, 4294967296ull}) {
        const std::uint64_t drawn = uniform_index(generator, count);
        EXPECT_LT(drawn, count);
        const std::uint32_t word = static_cast<std::uint32_t>(reference());
        EXPECT_EQ(drawn, word % count) << "count " << count;  // accepted on the first output here
    }
}

TEST(UniformIndex, RejectsTheBiasedTailAndDrawsAgain) {
    // For count 3, mask 2^32-1 gives floor(mask / 3) = 1431655765; words w with
    // floor(w / 3) == 1431655765 are rejected. Find such a word in a stream and check the draw
    // skipped it.
    std::mt19937 probe(0);
    const std::uint64_t count = 3000000019ull;  // rejection chance about 30%
    std::mt19937 generator(0);
    for (int trial = 0; trial < 50; ++trial) {
        const std::uint64_t first = static_cast<std::uint32_t>(probe());
        // Here 4294967295 / 3000000019 truncates to 1, so words from 3000000019 up are redrawn and
        // a smaller word is its own remainder. One redraw too many or too few would also put the
        // later trials out of step.
        const std::uint64_t limit = 0xFFFFFFFFull / count;
        std::uint64_t expected_word = first;
        while (expected_word / count >= limit) expected_word = static_cast<std::uint32_t>(probe());
        EXPECT_EQ(uniform_index(generator, count), expected_word % count);
    }
}

TEST(ShuffleIndices, KnownPermutationAndOutputsConsumed) {
    set_seed(5489);
    std::vector<std::int32_t> values(10);
    std::iota(values.begin(), values.end(), 0);
    shuffle_indices(values.data(), values.data() + values.size(), shared_generator());
    EXPECT_EQ(values, (std::vector<std::int32_t>{4, 0, 3, 1, 5, 7, 6, 2, 9, 8}));

    std::mt19937 reference(5489);
    // Ten values use nine outputs, so code that draws after a shuffle depends on this count too.
    reference.discard(9);
    EXPECT_EQ(shared_generator()(), reference());
}

TEST(ShuffleIndices, EmptyAndSingleElementConsumeNothing) {
    std::mt19937 generator(11);
    std::mt19937 reference(11);
    std::vector<std::int32_t> single{7};
    shuffle_indices(single.data(), single.data(), generator);
    shuffle_indices(single.data(), single.data() + 1, generator);
    EXPECT_EQ(single, std::vector<std::int32_t>{7});
    EXPECT_EQ(generator(), reference());
}

// A child forked while another thread is in the middle of a draw (holding the generator's lock)
// can still seed and draw, and an unseeded child continues from the parent's position.
TEST(SharedGenerator, ForkedChildWhileAnotherThreadDraws) {
    set_seed(21);
    // A copy, so the child can step it independently and compare it with the generator it
    // inherited.
    std::mt19937 parent_position = shared_generator();
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, release = false;
    std::thread drawer([&] {
        std::lock_guard<std::mutex> draw(shared_generator_mutex());
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Forking before the drawer holds the generator's lock would not exercise the case under
        // test.
        changed.wait(lock, [&] { return holding; });
    }
    // Only the calling thread exists in the child, so the drawer is not there to release the lock
    // it held at the fork.
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang ends the child with SIGALRM
        const bool continued = shared_generator()() == parent_position();
        set_seed(5489);
        std::mt19937 reference(5489);
        const bool seeded = shared_generator()() == reference();
        std::uint32_t drawn = 0;
        quillmere::core::CallGenerator({}).draw([&](std::mt19937& g) { drawn = g(); });
        // The verdict travels in the exit status, since a failed expectation recorded in the child
        // would not reach the parent; _exit also skips the exit handlers and stream flushing
        // inherited from it.
        _exit(continued && seeded && drawn == reference() ? 0 : 1);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Joined before the assertions below, because a fatal one returns from the test and destroying
    // a joinable thread terminates the process.
    drawer.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CallGenerator, SeededDrawsMatchAFreshGeneratorAndLeaveTheSharedOneAlone) {
    core::set_seed(99);
    const std::uint32_t expected_shared = next_shared_output();
    core::set_seed(99);

    core::CallGenerator own(123u);
    std::vector<std::mt19937::result_type> drawn;
    // Braced lists evaluate left to right, so the three outputs are stored in stream order.
    own.draw([&](std::mt19937& g) { drawn = {g(), g(), g()}; });
    std::mt19937 reference(123u);
    EXPECT_EQ(drawn,
              (std::vector<std::mt19937::result_type>{reference(), reference(), reference()}));
    // A later draw continues the call's own stream.
    own.draw([&](std::mt19937& g) { EXPECT_EQ(g(), reference()); });
    EXPECT_EQ(next_shared_output(), expected_shared);
}

TEST(CallGenerator, WithoutSeedDrawsFromTheSharedGenerator) {
    core::set_seed(5);
    std::mt19937 reference(5u);
    core::CallGenerator shared(std::nullopt);
    shared.draw([&](std::mt19937& g) { EXPECT_EQ(g(), reference()); });
    // The draw above took the first output of seed 5, so the second must come next.
    EXPECT_EQ(next_shared_output(), static_cast<std::uint32_t>(reference()));
}
