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
#include "layers/periodic_embedding_layer.hpp"
#include "layers/piecewise_linear_encoding_layer.hpp"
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

// Runs one inference pass. The result is returned by value, so it is copied out before the local
// graph is destroyed.
Matrix forward_of(quillmere::core::Layer& layer, const Matrix& batch) {
    Graph graph(false);
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), false);
    x->value = batch;
    return layer.forward(graph, x)->value;
}

// Codes for columns 1 and 3 of a 4-column input (cardinalities 3 and 5), the others numbers.
Matrix coded_batch() {
    // Each table's first row doubles as the reserved row: code 0 reads it, and so does any code at
    // or above the cardinality.
    Matrix batch(5, 4);
    batch << 0.5f, 0, -1.0f, 4, 1.5f, 2, 2.0f, 0, -0.25f, 9, 3.0f, 1,  // 9 >= 3: the reserved row
        2.0f, 1, 0.0f, 4, 0.75f, 2, 1.0f, 7;                           // 7 >= 5: the reserved row
    return batch;
}

}  // namespace

TEST(CategoricalEmbeddingLayer, PassesColumnsThroughThenReadsEachCodesRow) {
    CategoricalEmbeddingLayer layer(4, {1, 3}, {3, 5}, 2, 5u);
    const Matrix table = layer.parameters()[0]->value;
    // Both tables are stacked in one matrix: 3 rows for column 1, then 5 rows for column 3, so the
    // second table starts at row 3.
    ASSERT_EQ(table.rows(), 8);
    const Matrix batch = coded_batch();
    const Matrix out = forward_of(layer, batch);
    ASSERT_EQ(out.cols(), 2 + 2 * 2);
    // Row numbers in the stacked table. Input row 2 has codes 9 and 1: 9 is out of range and reads
    // row 0, 1 reads row 3 + 1 = 4.
    const int rows_read[5][2] = {{0, 3 + 4}, {2, 3 + 0}, {0, 3 + 1}, {1, 3 + 4}, {2, 3 + 0}};
    for (Eigen::Index i = 0; i < 5; ++i) {
        // The uncoded columns 0 and 2 come first in their original order, and the embeddings
        // follow, two values per coded column.
        EXPECT_EQ(out(i, 0), batch(i, 0));
        EXPECT_EQ(out(i, 1), batch(i, 2));
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(out.row(i).segment(2 + 2 * j, 2), table.row(rows_read[i][j]))
                << i << " " << j;
        }
    }
}

TEST(CategoricalEmbeddingLayer, RefusesCodesThatAreNotWholeNumbersBeforeAnyWork) {
    CategoricalEmbeddingLayer layer(2, {1}, {4}, 3, 1u);
    for (const float bad : {-1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -2.0f}) {
        Matrix batch(2, 2);
        // The bad code sits in the second row behind a valid one, so the check has to look at
        // every row and not just the first.
        batch << 0.0f, 1.0f, 0.0f, bad;
        EXPECT_THROW(layer.check_input(batch), std::invalid_argument) << bad;
        EXPECT_THROW(forward_of(layer, batch), std::invalid_argument) << bad;
    }
    Matrix fine(1, 2);
    // A whole number far above the cardinality is accepted, because such codes are mapped to the
    // reserved row and not refused.
    fine << std::numeric_limits<float>::quiet_NaN(), 16777216.0f;  // passed columns are not read
    EXPECT_NO_THROW(layer.check_input(fine));
}

TEST(CategoricalEmbeddingLayer, SettingsAreChecked) {
    const auto make = [](std::int64_t input, IntegerList columns, IntegerList cards,
                         std::int64_t width) {
        return CategoricalEmbeddingLayer(input, columns, cards, width, 1u);
    };
    // Each case breaks one rule: no columns, a column past the input, a repeated column, lists of
    // unequal length, a cardinality of 0, a negative input size and a negative width.
    EXPECT_THROW(make(3, {}, {}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {3}, {2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1, 1}, {2, 2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1}, {2, 2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {1}, {0}, 2), std::invalid_argument);
    EXPECT_THROW(make(-1, {0}, {2}, 2), std::invalid_argument);
    EXPECT_THROW(make(3, {0}, {2}, -2), std::invalid_argument);
    // A given table must have exactly as many rows as the cardinalities add up to: 2 here, not 3.
    EXPECT_THROW(CategoricalEmbeddingLayer(3, {0}, {2}, Matrix::Zero(3, 2)), std::invalid_argument);
}

TEST(CategoricalEmbeddingLayer, GradientsMatchFiniteDifferences) {
    CategoricalEmbeddingLayer layer(4, {1, 3}, {3, 5}, 2, 3u);
    // A code cannot be nudged for a finite difference, since 4 plus a small step is no longer a
    // whole number and the layer would refuse it.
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
    // With ones at the output, a table row's gradient simply counts how often the batch read that
    // row.
    out->grad.setOnes();
    graph.backward();
    // Rows read: table 0 rows 0 (twice), 1, 2 (twice); table 1 rows 0 (twice), 1, 4 (twice).
    const float expected[8] = {2, 1, 2, 2, 1, 0, 0, 2};
    for (int r = 0; r < 8; ++r) {
        // The counts for the second table start at index 3. Its rows for codes 2 and 3 were never
        // read and must stay at zero, while codes sent to the reserved row count there.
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

namespace {

using quillmere::layers::PeriodicEmbeddingLayer;
using quillmere::layers::PiecewiseLinearEncodingLayer;

// Edges of three columns of a 4-column input: 3 bins, 1 bin, 2 bins.
PiecewiseLinearEncodingLayer ple(bool relu, std::int64_t width = 3) {
    // The edges of all columns lie end to end in one row, each column having one more edge than it
    // has bins. They follow the order of the column list (2, 0, 3), not the input's order; column
    // 1 is not encoded.
    Matrix edges(1, 4 + 2 + 3);
    edges << -1.0f, 0.0f, 0.5f, 2.0f, /**/ 0.0f, 1.0f, /**/ -2.0f, 0.0f, 2.0f;
    return PiecewiseLinearEncodingLayer(4, {2, 0, 3}, {3, 1, 2}, edges, width, relu, 9u);
}

// Values away from every edge (farther than the gradient check's step), on both open ends.
Matrix ple_batch() {
    Matrix batch(6, 4);
    // The encoding has a kink at each edge, where a finite difference would mix two slopes. Column
    // 2 has a value in every bin as well as -1.7 below its first edge and 3.1 above its last.
    batch << -3.0f, 0.3f, -1.7f, 2.6f, 0.25f, -1.0f, 0.2f, -0.7f, 1.7f, 0.8f, 0.8f, 1.1f, -0.6f,
        0.4f, 3.1f, 4.5f, 0.9f, 0.1f, -0.4f, -3.3f, 2.4f, -0.5f, 1.3f, 0.6f;
    return batch;
}

}  // namespace

TEST(PiecewiseLinearEncodingLayer, EncodesEachValueAcrossItsBinsOpenAtBothEnds) {
    // With one bin per feature... the encoding itself, through a map that copies it: width 3,
    // weights the identity on the first feature's 3 bins, zero elsewhere, no activation.
    auto layer = ple(false);
    layer.parameters()[0]->value.setZero();
    // Column 2 is listed first, so its 3 bins own the first 3 rows of the stacked weights.
    layer.parameters()[0]->value.topRows(3).setIdentity();
    layer.parameters()[1]->value.setZero();
    Matrix batch(4, 4);
    batch << 0, 0, -2.0f, 0, /**/ 0, 0, 0.25f, 0, /**/ 0, 0, 1.25f, 0, /**/ 0, 0, 5.0f, 0;
    const Matrix out = forward_of(layer, batch);
    // One passed column, then 3 encoded columns of width 3 each.
    ASSERT_EQ(out.cols(), 1 + 3 * 3);
    const float expected[4][3] = {
        {-1.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 0.5f}, {1.0f, 1.0f, 3.0f}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out(i, 0), batch(i, 1));  // the one passed column
        // With edges -1, 0, 0.5, 2 the value 0.25 fills bin 0 and half of bin 1: (0.25 - 0) / 0.5.
        // Inner bins stay within 0 and 1, but the first is open below, so -2 gives (-2 + 1) / 1 =
        // -1, and the last is open above, so 5 gives (5 - 0.5) / 1.5 = 3.
        for (int t = 0; t < 3; ++t) EXPECT_FLOAT_EQ(out(i, 1 + t), expected[i][t]) << i << " " << t;
    }
}

TEST(PiecewiseLinearEncodingLayer, GradientsMatchFiniteDifferences) {
    auto plain = ple(false);
    check_training_gradients(plain, ple_batch(), "piecewise-linear");
    // A bias that keeps every rectifier input far from 0, where finite differences hold.
    auto rectified = ple(true, 4);
    rectified.parameters()[1]->value.setConstant(8.0f);
    check_training_gradients(rectified, ple_batch(), "piecewise-linear with ReLU");
}

TEST(PiecewiseLinearEncodingLayer, SettingsAndEdgesAreChecked) {
    Matrix edges(1, 3);
    // Two equal edges would make a bin of width 0, and the encoding divides by the width.
    edges << 0.0f, 1.0f, 1.0f;
    EXPECT_THROW(PiecewiseLinearEncodingLayer(2, {0}, {2}, edges, 2, true, 1u),
                 std::invalid_argument);
    edges << 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(PiecewiseLinearEncodingLayer(2, {0}, {2}, edges, 2, true, 1u),
                 std::invalid_argument);
    // From here on the edges are valid, and the faults lie in the counts: 3 edges describe 2 bins,
    // not 1.
    edges << 0.0f, 1.0f, 2.0f;
    EXPECT_THROW(PiecewiseLinearEncodingLayer(2, {0}, {1}, edges, 2, true, 1u),
                 std::invalid_argument);
    EXPECT_THROW(PiecewiseLinearEncodingLayer(2, {0}, {0}, edges, 2, true, 1u),
                 std::invalid_argument);
    EXPECT_THROW(PiecewiseLinearEncodingLayer(2, {0, 1}, {2}, edges, 2, true, 1u),
                 std::invalid_argument);
    // The same edges with a matching count are accepted, so the refusals just above come from the
    // counts alone.
    EXPECT_NO_THROW(PiecewiseLinearEncodingLayer(2, {0}, {2}, edges, 2, true, 1u));
}

TEST(PiecewiseLinearEncodingLayer, QuantileEdgesCollapseDuplicatesAndKeepConstantColumnsUsable) {
    Matrix X(8, 3);
    for (Eigen::Index i = 0; i < 8; ++i) {
        X(i, 0) = static_cast<float>(i);  // 0 .. 7
        X(i, 1) = i < 6 ? 0.0f : 1.0f;    // mostly one value
        X(i, 2) = 5.0f;                   // constant
    }
    const auto edges = PiecewiseLinearEncodingLayer::quantile_bin_edges(X, {0, 1, 2}, 4);
    // Four bins ask for quantiles at positions 0, 1.75, 3.5, 5.25 and 7 of the 8 sorted values,
    // interpolated between neighbours. Column 1 yields 0, 0, 0, 0.25, 1, and the repeated zeros
    // merge into one edge, leaving two bins.
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0], (std::vector<float>{0.0f, 1.75f, 3.5f, 5.25f, 7.0f}));
    EXPECT_EQ(edges[1], (std::vector<float>{0.0f, 0.25f, 1.0f}));
    // A constant column collapses to a single edge, so a higher second edge is added to keep one
    // bin of nonzero width.
    EXPECT_EQ(edges[2], (std::vector<float>{5.0f, 10.0f}));
    X(3, 0) = std::numeric_limits<float>::infinity();
    EXPECT_THROW(PiecewiseLinearEncodingLayer::quantile_bin_edges(X, {0}, 4),
                 std::invalid_argument);
    // Column 0 holds the infinity now, so these last two calls name other columns and fail for
    // their own reasons: an index past the end and a bin count of 0.
    EXPECT_THROW(PiecewiseLinearEncodingLayer::quantile_bin_edges(X, {3}, 4),
                 std::invalid_argument);
    EXPECT_THROW(PiecewiseLinearEncodingLayer::quantile_bin_edges(X, {1}, 0),
                 std::invalid_argument);
}

TEST(PeriodicEmbeddingLayer, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(5u);
    const Matrix batch = random_matrix(generator, 6, 4, 2.0f);
    // Both variants keep the bias at index 2 of parameters(), so the same shift away from the
    // rectifier's kink serves each of them.
    for (const bool lite : {false, true}) {
        PeriodicEmbeddingLayer layer(4, {3, 1}, 3, 4, 0.5f, lite, 2u);
        layer.parameters()[2]->value.setConstant(8.0f);  // rectifier inputs far from 0
        check_training_gradients(layer, batch, lite ? "periodic lite" : "periodic");
    }
}

TEST(PeriodicEmbeddingLayer, SettingsAreChecked) {
    EXPECT_THROW(PeriodicEmbeddingLayer(3, {0}, 0, 2, 0.1f, false, 1u), std::invalid_argument);
    EXPECT_THROW(PeriodicEmbeddingLayer(3, {0}, 2, 2, -0.1f, false, 1u), std::invalid_argument);
    EXPECT_THROW(
        PeriodicEmbeddingLayer(3, {0}, 2, 2, std::numeric_limits<float>::infinity(), false, 1u),
        std::invalid_argument);
    // The constructor that takes given values checks the matrices against each other: the middle
    // one, with 3 rows, does not fit the first.
    EXPECT_THROW(PeriodicEmbeddingLayer(3, {0}, 0.1f, false, Matrix::Zero(1, 2), Matrix::Zero(3, 2),
                                        Matrix::Zero(1, 2)),
                 std::invalid_argument);
}
