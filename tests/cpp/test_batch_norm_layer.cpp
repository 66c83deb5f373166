// BatchNormLayer: its settings, the batch's statistics in training and the running ones in
// inference, one-row batches, what a diverged fit leaves, and its gradients.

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
#include "layers/batch_norm_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "test_matrices.hpp"

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::BatchNormLayer;
using quillmere::layers::DenseLayer;
using quillmere::layers::Sequential;

using vantik_testing::check_training_gradients;
using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::Pass;
using vantik_testing::random_matrix;
using vantik_testing::run;

// A width below 0, a weight outside 0 to 1 and an epsilon that is not both positive and finite are
// each refused on their own, with the other arguments kept valid. The second argument is the
// weight a new batch gets in the running statistics, the third is added to the variance under the
// square root.
TEST(BatchNormLayer, SettingsAreChecked) {
    EXPECT_THROW(BatchNormLayer(-1, 0.1f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, -0.1f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 1.5f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 0.1f, 0.0f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 0.1f, std::numeric_limits<float>::infinity()),
                 std::invalid_argument);
    const BatchNormLayer layer(3, 0.2f, 1e-3f);
    EXPECT_EQ(layer.size(), 3);
    // These starting values make an untrained layer nearly the identity in inference: (x - 0) /
    // sqrt(1 + 1e-3) * 1 + 0.
    EXPECT_TRUE(identical_bits(layer.scale(), Matrix::Ones(1, 3)));
    EXPECT_TRUE(identical_bits(layer.shift(), Matrix::Zero(1, 3)));
    EXPECT_TRUE(identical_bits(layer.running_mean(), Matrix::Zero(1, 3)));
    EXPECT_TRUE(identical_bits(layer.running_var(), Matrix::Ones(1, 3)));
}

// A diverged fit leaves NaN and infinite values: they are taken back (and give NaN outputs, as a
// dense layer's NaN weights do); a negative running variance, which no fit reaches, is refused.
TEST(BatchNormLayer, TakesWhatADivergedFitLeavesButNoNegativeVariance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    BatchNormLayer diverged(0.1f, 1e-5f, matrix(1, 3, {nan, 1.0f, 2.0f}),
                            matrix(1, 3, {0.0f, inf, 0.5f}), matrix(1, 3, {1.0f, 0.0f, nan}),
                            matrix(1, 3, {nan, inf, 1.0f}));
    // NaN is unequal to itself, so an ordinary comparison would fail here even for a perfect copy;
    // the bits are compared instead.
    EXPECT_TRUE(identical_bits(diverged.running_var(), matrix(1, 3, {nan, inf, 1.0f})));
    const Matrix out = run(diverged, matrix(2, 3, {1, 2, 3, 4, 5, 6}), false).output;
    for (Eigen::Index i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isnan(out(i, 0)));
        // The infinities in this column may survive as an infinity or cancel to NaN, as inf - inf
        // does, so the test only asks that no finite number comes out.
        EXPECT_TRUE(std::isinf(out(i, 1)) || std::isnan(out(i, 1)));
        EXPECT_TRUE(std::isnan(out(i, 2)));
    }
    // The bound is exactly 0: even -1e-30, which epsilon would swamp, is refused. The check must
    // still let NaN through, and every ordered comparison with NaN is false, so its direction
    // matters.
    for (const float bad : {-1.0f, -inf, -1e-30f}) {
        EXPECT_THROW(BatchNormLayer(0.1f, 1e-5f, Matrix::Ones(1, 2), Matrix::Zero(1, 2),
                                    Matrix::Zero(1, 2), matrix(1, 2, {1.0f, bad})),
                     std::invalid_argument);
    }
    // One matrix of width 3 among three of width 2 is enough for a refusal.
    EXPECT_THROW(BatchNormLayer(0.1f, 1e-5f, Matrix::Ones(1, 2), Matrix::Zero(1, 3),
                                Matrix::Zero(1, 2), Matrix::Ones(1, 2)),
                 std::invalid_argument);
}

TEST(BatchNormLayer, TrainingNormalisesByTheBatchAndMovesTheRunningStatistics) {
    BatchNormLayer layer(2, 0.1f, 1e-5f);
    // The scale comes first in parameters() and the shift second. Values other than 1 and 0 make a
    // skipped or swapped step show in the output.
    layer.parameters()[0]->value = matrix(1, 2, {2.0f, 0.5f});
    layer.parameters()[1]->value = matrix(1, 2, {1.0f, -1.0f});
    // Column 0 has mean 3 and variance (4 + 1 + 0 + 9) / 4 = 3.5; column 1 is ten times as large,
    // so its mean is 30 and its variance 350.
    const Matrix batch = matrix(4, 2, {1, 10, 2, 20, 3, 30, 6, 60});
    const Matrix out = run(layer, batch, true).output;
    for (Eigen::Index c = 0; c < 2; ++c) {
        const Eigen::ArrayXd column = batch.col(c).cast<double>().array();
        const double mean = column.mean();
        const double var = (column - mean).square().mean();
        for (Eigen::Index i = 0; i < 4; ++i) {
            // The output divides by the biased variance (n = 4), unlike the running estimate
            // below. The first element gives (1 - 3) / sqrt(3.50001) * 2 + 1, about -1.138.
            const double expected =
                (column(i) - mean) / std::sqrt(var + 1e-5) * layer.scale()(0, c) +
                layer.shift()(0, c);
            EXPECT_NEAR(out(i, c), expected, 1e-5 * (1 + std::fabs(expected)));
        }
        // The running mean starts at 0, so column 0 ends at 0.9 * 0 + 0.1 * 3 = 0.3.
        EXPECT_NEAR(layer.running_mean()(0, c), 0.1 * mean, 1e-5 * (1 + mean));
        // Unbiased variance (n - 1 = 3) for the running estimate.
        EXPECT_NEAR(layer.running_var()(0, c), 0.9 + 0.1 * var * 4.0 / 3.0, 1e-4 * (1 + var));
    }
    // Inference uses the running statistics, and leaves them alone.
    const Matrix mean = layer.running_mean(), var = layer.running_var();
    const Matrix predicted = run(layer, batch, false).output;
    EXPECT_TRUE(identical_bits(layer.running_mean(), mean));
    EXPECT_TRUE(identical_bits(layer.running_var(), var));
    for (Eigen::Index c = 0; c < 2; ++c) {
        for (Eigen::Index i = 0; i < 4; ++i) {
            const double expected =
                (batch(i, c) - mean(0, c)) / std::sqrt(var(0, c) + 1e-5) * layer.scale()(0, c) +
                layer.shift()(0, c);
            EXPECT_NEAR(predicted(i, c), expected, 1e-5 * (1 + std::fabs(expected)));
        }
    }
}

// With one row the mean is the row itself, so every centred value is 0 and only the shift is left.
// The n - 1 divisor would be 0 here.
TEST(BatchNormLayer, OneRowBatchGivesTheShiftAndNoNaN) {
    BatchNormLayer layer(3, 0.5f, 1e-5f);
    layer.parameters()[1]->value = matrix(1, 3, {0.5f, -2.0f, 3.0f});
    // The last value would overflow a float if it were squared (1e60), which could turn the
    // variance into infinity.
    const Matrix row = matrix(1, 3, {4.0f, -8.0f, 1e30f});
    const Matrix seed = matrix(1, 3, {1.0f, 2.0f, 3.0f});
    const Pass pass = run(layer, row, true, &seed);
    EXPECT_TRUE(identical_bits(pass.output, layer.shift()));
    EXPECT_TRUE(pass.input_grad.allFinite());
    // The output equals the shift whatever the row holds, so the gradient at the input is exactly
    // zero although the seed is not.
    EXPECT_TRUE(identical_bits(pass.input_grad, Matrix::Zero(1, 3)));
    // The running mean moves halfway to the row; the variance stays (one row has no spread).
    EXPECT_TRUE(identical_bits(layer.running_mean(), matrix(1, 3, {2.0f, -4.0f, 5e29f})));
    // Blending in a variance of 0 at weight 0.5 would have given 0.5, so exact ones show that the
    // update was skipped.
    EXPECT_TRUE(identical_bits(layer.running_var(), Matrix::Ones(1, 3)));
}

// In training each output depends on all six rows of its column through the mean and the variance,
// so the gradient has to carry those paths as well as the direct one.
TEST(BatchNormLayer, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(13u);
    BatchNormLayer layer(3, 0.1f, 1e-3f);
    layer.parameters()[0]->value = random_matrix(generator, 1, 3, 2.0f);
    layer.parameters()[1]->value = random_matrix(generator, 1, 3);
    check_training_gradients(layer, random_matrix(generator, 6, 3, 2.0f), "batch norm");
}

TEST(BatchNormLayer, NeedsItsWidth) {
    Sequential model;
    model.add(std::make_shared<DenseLayer>(4, 3, 1u));
    model.add(std::make_shared<BatchNormLayer>(2, 0.1f, 1e-5f));
    // Adding the layer is accepted; the mismatch surfaces when the widths are followed through the
    // model, where the dense layer turns 4 into 3 and the next layer expects 2.
    EXPECT_THROW(model.output_width(4, "X"), std::invalid_argument);
}
