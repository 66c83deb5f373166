// DropoutLayer: the rate's range, masks in training and identity in inference, masks drawn from
// the key and the position only, and the gradient through the kept elements.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/graph.hpp"
#include "core/random.hpp"
#include "gradient_check.hpp"
#include "layer_helpers.hpp"
#include "layers/dropout_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::DropoutLayer;

using vantik_testing::check_training_gradients;
using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::Pass;
using vantik_testing::random_matrix;
using vantik_testing::run;

TEST(DropoutLayer, RateOutsideZeroToOneThrows) {
    for (float rate : {-0.1f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(DropoutLayer{rate}, std::invalid_argument) << rate;
    }
    EXPECT_EQ(DropoutLayer(0.0f).rate(), 0.0f);
    EXPECT_EQ(DropoutLayer(0.5f).rate(), 0.5f);
}

TEST(DropoutLayer, TrainingMasksAndScalesInferenceIsIdentity) {
    std::mt19937 generator(9u);
    const Matrix batch = random_matrix(generator, 64, 32, 2.0f);
    DropoutLayer dropout(0.25f);
    EXPECT_TRUE(identical_bits(run(dropout, batch, false).output, batch));

    const Matrix out = run(dropout, batch, true).output;
    Eigen::Index dropped = 0;
    const float scale = 1.0f / 0.75f;
    for (Eigen::Index k = 0; k < batch.size(); ++k) {
        if (out.data()[k] == 0.0f) {
            ++dropped;
        } else {
            EXPECT_EQ(out.data()[k], batch.data()[k] * scale);
        }
    }
    // 2048 elements at rate 0.25: 512 expected, sd ~20.
    EXPECT_GT(dropped, 430);
    EXPECT_LT(dropped, 600);
    // The same generator seed draws the same mask; another seed another.
    EXPECT_TRUE(identical_bits(run(dropout, batch, true).output, out));
    EXPECT_FALSE(identical_bits(run(dropout, batch, true, nullptr, 8u).output, out));
    // The mask is the documented one: the key from two outputs of the generator, then the hash.
    std::mt19937 replay(7u);
    const std::uint64_t high = replay();
    const std::uint64_t key = (high << 32) | replay();
    Matrix mask(64, 32);
    DropoutLayer::fill_mask(mask.data(), mask.size(), key, 0.25f, scale);
    for (Eigen::Index k = 0; k < batch.size(); ++k) {
        ASSERT_EQ(out.data()[k], batch.data()[k] * mask.data()[k]) << k;
    }
}

TEST(DropoutLayer, MaskDependsOnTheKeyAndThePositionOnly) {
    // SplitMix64's first output for state 0 is 0xE220A8397B1DCDAF: its quarters, lowest first,
    // decide elements 0 to 3 of a batch whose key is 0.
    Matrix first(1, 4);
    const float q0 = 0xCDAF / 65536.0f, q1 = 0x7B1D / 65536.0f;
    DropoutLayer::fill_mask(first.data(), 4, 0u, (q0 + q1) / 2.0f, 2.0f);
    EXPECT_TRUE(identical_bits(first, matrix(1, 4, {2.0f, 0.0f, 2.0f, 2.0f})));
    // Any prefix of a mask is the mask of that size: no element depends on how many follow, so
    // the decisions cannot depend on how the elements are shared out either.
    Matrix whole(1, 4001), prefix(1, 10);
    DropoutLayer::fill_mask(whole.data(), whole.size(), 12345u, 0.3f, 1.0f);
    DropoutLayer::fill_mask(prefix.data(), prefix.size(), 12345u, 0.3f, 1.0f);
    EXPECT_TRUE(identical_bits(prefix, whole.leftCols(10)));
    const double dropped = (whole.array() == 0.0f).cast<double>().sum() / 4001.0;
    EXPECT_NEAR(dropped, 0.3, 0.03);
    Matrix other(1, 4001);
    DropoutLayer::fill_mask(other.data(), other.size(), 12346u, 0.3f, 1.0f);
    EXPECT_FALSE(identical_bits(other, whole));
}

TEST(DropoutLayer, MaskOfEverySizeFollowsTheHashElementByElement) {
    // The hash written out once more, one element at a time: whichever way fill_mask computes it
    // (a vector path where the build has one, whole groups, a tail of 1 to 3 or up to 15 elements),
    // each element must be decided by its own quarter of its own group's hash.
    const auto expected = [](std::uint64_t key, float rate, Eigen::Index k) {
        std::uint64_t z = key + (static_cast<std::uint64_t>(k / 4) + 1) * 0x9E3779B97F4A7C15u;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        const std::uint64_t quarter = (z >> (16 * (k % 4))) & 0xFFFFu;
        return static_cast<double>(quarter) < static_cast<double>(rate) * 65536.0;
    };
    // Rates at the ends of the range too: a threshold of 1 and one of 2^16 (every element dropped).
    for (const float rate : {1.0f / 65536.0f, 0.1f, 0.5f, 0.75f, 0.99999f}) {
        for (const std::uint64_t key : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFFFFFFFFF0u},
                                        std::uint64_t{0x0123456789ABCDEFu}}) {
            for (const Eigen::Index size : {1, 3, 4, 15, 16, 17, 31, 33, 48, 1021}) {
                std::vector<float> mask(static_cast<std::size_t>(size), -1.0f);
                DropoutLayer::fill_mask(mask.data(), size, key, rate, 4.0f);
                for (Eigen::Index k = 0; k < size; ++k) {
                    ASSERT_EQ(mask[static_cast<std::size_t>(k)],
                              expected(key, rate, k) ? 0.0f : 4.0f)
                        << "rate " << rate << " key " << key << " size " << size << " element "
                        << k;
                }
            }
        }
    }
}

TEST(DropoutLayer, RateZeroDrawsNothingAndPassesThrough) {
    std::mt19937 generator(9u);
    const Matrix batch = random_matrix(generator, 3, 3);
    DropoutLayer dropout(0.0f);
    CallGenerator calls(4u);
    Graph graph(true, ForwardContext::training(calls));
    Tensor* x = graph.allocate(3, 3, true);
    x->value = batch;
    EXPECT_EQ(dropout.forward(graph, x), x);
    std::mt19937 fresh(4u);
    EXPECT_EQ(calls.generator()(), fresh());  // the generator did not move
}

TEST(DropoutLayer, GradientFlowsThroughTheKeptElements) {
    std::mt19937 generator(2u);
    DropoutLayer dropout(0.4f);
    check_training_gradients(dropout, random_matrix(generator, 5, 4), "dropout");
}
