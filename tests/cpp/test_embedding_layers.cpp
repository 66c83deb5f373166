// The embedding layers: the column split, the categorical tables' reads and checks, their
// gradients against finite differences, and the sparse reach of the table's gradient.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/graph.hpp"
#include "gradient_check.hpp"
#include "layers/categorical_embedding_layer.hpp"
#include "layers/sequential.hpp"
#include "test_matrices.hpp"

using quillmere::core::Graph;
using quillmere::core::IntegerList;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::CategoricalEmbeddingLayer;

using vantik_testing::check_training_gradients;
using vantik_testing::random_matrix;

namespace {

Matrix forward_of(quillmere::core::Layer& layer, const Matrix& batch) {
    Graph graph(false);
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), false);
    x->value = batch;
    return layer.forward(graph, x)->value;
}

// Codes for columns 1 and 3 of a 4-column input (cardinalities 3 and 5), the others numbers.
Matrix coded_batch() {
    Matrix batch(5, 4);
    batch << 0.5f, 0, -1.0f, 4,
             1.5f, 2, 2.0f, 0,
             -0.25f, 9, 3.0f, 1,   // 9 >= 3: the reserved row
             2.0f, 1, 0.0f, 4,
             0.75f, 2, 1.0f, 7;    // 7 >= 5: the reserved row
    return batch;
}

}  // namespace

TEST(CategoricalEmbeddingLayer, PassesColumnsThroughThenReadsEachCodesRow) {
    CategoricalEmbeddingLayer layer(4, {1, 3}, {3, 5}, 2, 5u);
    const Matrix table = layer.parameters()[0]->value;
    ASSERT_EQ(table.rows(), 8);
    const Matrix batch = coded_batch();
    const Matrix out = forward_of(layer, batch);
    ASSERT_EQ(out.cols(), 2 + 2 * 2);
    const int rows_read[5][2] = {{0, 3 + 4}, {2, 3 + 0}, {0, 3 + 1}, {1, 3 + 4}, {2, 3 + 0}};
    for (Eigen::Index i = 0; i < 5; ++i) {
        EXPECT_EQ(out(i, 0), batch(i, 0));
        EXPECT_EQ(out(i, 1), batch(i, 2));
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(out.row(i).segment(2 + 2 * j, 2), table.row(rows_read[i][j])) << i << " " << j;
        }
    }
}

TEST(CategoricalEmbeddingLayer, RefusesCodesThatAreNotWholeNumbersBeforeAnyWork) {
    CategoricalEmbeddingLayer layer(2, {1}, {4}, 3, 1u);
    for (const float bad : {-1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -2.0f}) {
        Matrix batch(2, 2);
        batch << 0.0f, 1.0f, 0.0f, bad;
        EXPECT_THROW(layer.check_input(batch), std::invalid_argument) << bad;
        EXPECT_THROW(forward_of(layer, batch), std::invalid_argument) << bad;
    }
    Matrix fine(1, 2);
    fine << std::numeric_limits<float>::quiet_NaN(), 16777216.0f;  // passed columns are not read
    EXPECT_NO_THROW(layer.check_input(fine));
}

TEST(CategoricalEmbeddingLayer, SettingsAreChecked) {
    const auto make = [](std::int64_t input, IntegerList columns, IntegerList cards, std::int64_t width) {
        return CategoricalEmbeddingLayer(input, columns, cards, width, 1u);
    };
    EXPECT_THROW(make(3, {}, {}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {3}, {2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1, 1}, {2, 2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1}, {2, 2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1}, {0}, 2), std::invalid_argument);
    EXPECT_THROW(make(-1, {0}, {2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {0}, {2}, -2), std::invalid_argument);
    EXPECT_THROW(CategoricalEmbeddingLayer(3, {0}, {2}, Matrix::Zero(3, 2)), std::invalid_argument);
}

TEST(CategoricalEmbeddingLayer, GradientsMatchFiniteDifferences) {
    CategoricalEmbeddingLayer layer(4, {1, 3}, {3, 5}, 2, 3u);
    check_training_gradients(layer, coded_batch(), "categorical", false);
}

TEST(CategoricalEmbeddingLayer, GradientReachesOnlyTheRowsABatchReadsAndThePassedColumns) {
    CategoricalEmbeddingLayer layer(4, {1, 3}, {3, 5}, 2, 3u);
    Tensor& table = *layer.parameters()[0];
    table.grad.setConstant(0.0f);
    Graph graph(true);
    const Matrix batch = coded_batch();
    Tensor* x = graph.allocate(5, 4, true);
    x->value = batch;
    Tensor* out = layer.forward(graph, x);
    out->grad.setOnes();
    graph.backward();
    // Rows read: table 0 rows 0 (twice), 1, 2 (twice); table 1 rows 0 (twice), 1, 4 (twice).
    const float expected[8] = {2, 1, 2, 2, 1, 0, 0, 2};
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(table.grad(r, 0), expected[r]) << r;
        EXPECT_EQ(table.grad(r, 1), expected[r]) << r;
    }
    for (Eigen::Index i = 0; i < 5; ++i) {
        EXPECT_EQ(x->grad(i, 0), 1.0f);
        EXPECT_EQ(x->grad(i, 2), 1.0f);
        EXPECT_EQ(x->grad(i, 1), 0.0f);  // codes take no gradient
        EXPECT_EQ(x->grad(i, 3), 0.0f);
    }
}
