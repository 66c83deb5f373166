// LayerNormLayer: its settings, each row normalised alike in training and inference, and its
// gradients.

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
#include "layers/layer_norm_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::LayerNormLayer;

using vantik_testing::check_training_gradients;
using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::Pass;
using vantik_testing::random_matrix;
using vantik_testing::run;

TEST(LayerNormLayer, SettingsAndShapesAreChecked) {
    EXPECT_THROW(LayerNormLayer(-1, 1e-5f), std::invalid_argument);
    // Zero is refused as well as negative values, since epsilon is what keeps the divisor above 0
    // when all features of a row are equal.
    for (float epsilon : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(LayerNormLayer(3, epsilon), std::invalid_argument) << epsilon;
    }
    // A width mismatch between scale and shift is an error, not a case for broadcasting.
    EXPECT_THROW(LayerNormLayer(1e-5f, Matrix::Ones(1, 3), Matrix::Zero(1, 2)),
                 std::invalid_argument);
    // The shapes match each other, so this can be refused only for having two rows.
    EXPECT_THROW(LayerNormLayer(1e-5f, Matrix::Ones(2, 3), Matrix::Zero(2, 3)),
                 std::invalid_argument);
    const LayerNormLayer layer(1e-5f, Matrix::Constant(1, 3, 2.0f), Matrix::Constant(1, 3, 0.5f));
    EXPECT_EQ(layer.size(), 3);
    EXPECT_EQ(layer.scale()(0, 2), 2.0f);
}

TEST(LayerNormLayer, NormalisesEachRowTheSameInTrainingAndInference) {
    std::mt19937 generator(2u);
    const Matrix batch = random_matrix(generator, 5, 6, 4.0f);
    // Both are drawn after the batch from one generator, so changing the order or the sizes
    // changes all the values that follow.
    Matrix scale = random_matrix(generator, 1, 6, 1.0f),
           shift = random_matrix(generator, 1, 6, 1.0f);
    LayerNormLayer layer(1e-3f, scale, shift);
    const Matrix trained = run(layer, batch, true).output;
    // The mode must not matter at all, so the outputs are compared bit for bit and not within a
    // tolerance.
    EXPECT_TRUE(identical_bits(trained, run(layer, batch, false).output));
    for (Eigen::Index i = 0; i < batch.rows(); ++i) {
        const Eigen::RowVectorXd row = batch.row(i).cast<double>();
        const double mean = row.mean();
        // Divides by the 6 features, not by 5, as the layer's output is expected to.
        const double var = (row.array() - mean).square().mean();
        for (Eigen::Index c = 0; c < batch.cols(); ++c) {
            // Worked in double from the same float inputs, so the 1e-5 tolerance covers only the
            // layer's own rounding.
            const double expected =
                (row(c) - mean) / std::sqrt(var + 1e-3) * scale(0, c) + shift(0, c);
            EXPECT_NEAR(trained(i, c), expected, 1e-5) << i << ", " << c;
        }
        // A row's output depends on that row alone.
        EXPECT_TRUE(identical_bits(run(layer, batch.row(i), false).output, trained.row(i)));
    }
    // One feature: every row normalises to 0, the output is the shift.
    LayerNormLayer single(1e-5f, Matrix::Constant(1, 1, 3.0f), Matrix::Constant(1, 1, 0.25f));
    // Each value equals its row's mean, so the scale of 3 multiplies 0 and only the shift of 0.25
    // is left in all five rows.
    EXPECT_TRUE(identical_bits(run(single, batch.leftCols(1), false).output,
                               Matrix::Constant(5, 1, 0.25f)));
}

TEST(LayerNormLayer, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(8u);
    const Matrix batch = random_matrix(generator, 4, 5, 2.0f);
    LayerNormLayer layer(1e-2f, random_matrix(generator, 1, 5, 1.0f),
                         random_matrix(generator, 1, 5, 1.0f));
    // Every feature affects the whole row through the mean and variance, so the input gradient has
    // cross terms that a purely elementwise derivative would miss.
    check_training_gradients(layer, batch, "layer norm");
}
