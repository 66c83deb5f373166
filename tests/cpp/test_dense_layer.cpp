// DenseLayer: seeded weights, the affine step it records, and weights built from, set to and
// read from given values while a call runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/graph.hpp"
#include "core/random.hpp"
#include "core/usage.hpp"
#include "gradient_check.hpp"
#include "layer_helpers.hpp"
#include "layers/dense_layer.hpp"
#include "model_helpers.hpp"
#include "test_matrices.hpp"

namespace core = quillmere::core;
namespace layers = quillmere::layers;

using quillmere::core::Graph;
using quillmere::core::Matrix;
using quillmere::core::OpRecord;
using quillmere::core::Tensor;
using quillmere::layers::DenseLayer;

using vantik_testing::Affine;
using vantik_testing::identical_bits;
using vantik_testing::kinds;
using vantik_testing::matrix;
using vantik_testing::message_of;
using vantik_testing::next_shared_output;
using vantik_testing::random_matrix;

namespace {

// The first eight weights in [-1, 1] after set_seed(5489), in drawing order.
const float kSeed5489Draws[8] = {0.62944734f, -0.7290461f, 0.81158376f, 0.6700171f,
                                 -0.7460264f, 0.93773544f, 0.8267517f,  -0.557932f};

}  // namespace

TEST(DenseLayer, SeededWeightsAreDrawnRowMajor) {
    const int shapes[][2] = {{2, 4}, {4, 2}};  // both have limit sqrt(6 / 6) = 1
    for (const auto& shape : shapes) {
        // Reseeding for each shape makes both layers consume the same eight draws, so only the
        // placement differs. The limit of 1 leaves the draws unscaled, which allows an exact
        // comparison.
        quillmere::core::set_seed(5489);
        DenseLayer layer(shape[0], shape[1]);
        const Matrix weights = layer.get_weights();
        ASSERT_EQ(weights.rows(), shape[0]);
        ASSERT_EQ(weights.cols(), shape[1]);
        for (int k = 0; k < 8; ++k) {
            // Draw k belongs in row k / columns and column k % columns: draw 5 lands at (1, 1) in
            // the 2x4 layer and at (2, 1) in the 4x2 one. Filling by columns would break this.
            EXPECT_EQ(weights(k / shape[1], k % shape[1]), kSeed5489Draws[k])
                << shape[0] << "x" << shape[1] << " element " << k;
        }
        // The bias starts at zero and takes nothing from the generator.
        EXPECT_EQ(layer.get_bias(), Matrix::Zero(1, shape[1]));
    }
}

TEST(DenseLayer, SecondLayerContinuesTheStream) {
    quillmere::core::set_seed(5489);
    DenseLayer first(2, 4);
    DenseLayer second(2, 4);

    quillmere::core::set_seed(5489);
    std::mt19937& generator = quillmere::core::shared_generator();
    // Skips the eight draws the first layer used. The second layer's weights must begin with the
    // ninth, which also shows that the first layer's bias drew nothing.
    for (int k = 0; k < 8; ++k) quillmere::core::uniform_float(generator, -1.0f, 1.0f);
    Matrix expected(2, 4);
    for (int k = 0; k < 8; ++k) {
        // Writing through data() in drawing order matches the layer only because Matrix stores its
        // elements row by row.
        expected.data()[k] = quillmere::core::uniform_float(generator, -1.0f, 1.0f);
    }
    EXPECT_EQ(second.get_weights(), expected);
    EXPECT_NE(second.get_weights(), first.get_weights());
}

TEST(DenseLayer, GlorotLimitAndZeroBias) {
    quillmere::core::set_seed(99);
    DenseLayer layer(3, 2);
    // The limit is sqrt(6 / (inputs + outputs)), here sqrt(6 / 5).
    const float limit = std::sqrt(1.2f);
    EXPECT_EQ(limit, 1.0954452f);

    quillmere::core::set_seed(99);
    std::mt19937& generator = quillmere::core::shared_generator();
    Matrix expected(3, 2);
    for (int k = 0; k < 6; ++k) {
        expected.data()[k] = quillmere::core::uniform_float(generator, -limit, limit);
    }
    const Matrix weights = layer.get_weights();
    // The comparison is exact, so the layer must pass the same limits to the same draw function;
    // drawing in [-1, 1] and scaling afterwards could round differently.
    EXPECT_EQ(weights, expected);
    EXPECT_LE(weights.cwiseAbs().maxCoeff(), limit);
    EXPECT_EQ(layer.get_bias(), Matrix::Zero(1, 2));
    EXPECT_EQ(layer.input_size(), 3);
    EXPECT_EQ(layer.output_size(), 2);
}

TEST(DenseLayer, ForwardRecordsOneAffineStep) {
    quillmere::core::set_seed(1);
    DenseLayer layer(2, 3);
    const std::vector<Tensor*> params = layer.parameters();
    ASSERT_EQ(params.size(), 2u);
    Tensor* weights = params[0];
    Tensor* bias = params[1];
    bias->value << 1.0f, -1.0f, 0.5f;

    Graph graph(true);
    // The input asks for no gradient, which is why its grad is still empty after backward() at the
    // end.
    Tensor* x = graph.allocate(4, 2, false);
    x->value.setRandom();
    Tensor* out = layer.forward(graph, x);

    // The product and the added bias form a single record, not one for each.
    ASSERT_EQ(kinds(graph), (std::vector<OpRecord::Backward>{Affine}));
    const auto& step = graph.ops()[0];
    EXPECT_EQ(step.input, x);
    // The record points at the layer's own tensors, so backward() writes straight into the
    // parameters' gradients.
    EXPECT_EQ(step.operand, weights);
    EXPECT_EQ(step.bias, bias);
    EXPECT_EQ(step.output, out);
    // Only the input and the output take slots in the graph; the parameters belong to the layer.
    EXPECT_EQ(graph.cursor(), 2u);
    const Matrix expected = (x->value * weights->value).rowwise() + bias->value.row(0);
    EXPECT_TRUE(out->value.isApprox(expected, 1e-6f));

    // An output gradient of ones is that of the plain sum of the outputs. Each bias element then
    // collects 1 from each of the 4 rows, and the weights get the transposed input times ones.
    out->grad.setOnes();
    graph.backward();
    EXPECT_TRUE(weights->grad.isApprox(x->value.transpose() * Matrix::Ones(4, 3), 1e-6f));
    EXPECT_EQ(bias->grad, Matrix::Constant(1, 3, 4.0f));
    EXPECT_EQ(x->grad.size(), 0);
}

TEST(DenseLayer, ParametersAreStableWeightsFirst) {
    DenseLayer layer(3, 5);
    const std::vector<Tensor*> first = layer.parameters();
    const std::vector<Tensor*> second = layer.parameters();
    ASSERT_EQ(first.size(), 2u);
    // Compares addresses, not values: a caller may hold on to these pointers between calls.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0]->value, layer.get_weights());
    EXPECT_EQ(first[1]->value.rows(), 1);
    EXPECT_EQ(first[1]->value.cols(), 5);
    for (Tensor* t : first) {
        EXPECT_TRUE(t->requires_grad);
        // No gradient storage until a gradient is first needed; then zeros of the shape.
        EXPECT_EQ(t->grad.size(), 0);
        EXPECT_TRUE(t->lacks_gradient());
        t->make_gradient();
        EXPECT_EQ(t->grad, Matrix::Zero(t->value.rows(), t->value.cols()));
        EXPECT_FALSE(t->lacks_gradient());
    }
}

TEST(DenseLayer, InvalidSizesAndInputsThrow) {
    for (const auto& sizes : {std::pair{-1, 2}, std::pair{2, -1}}) {
        const std::string message =
            message_of([&] { DenseLayer layer(sizes.first, sizes.second); });
        // The message must name the size that is wrong, not just report a failure.
        EXPECT_NE(message.find(sizes.first < 0 ? "input_size" : "output_size"), std::string::npos)
            << message;
    }
    DenseLayer layer(3, 2);
    Graph graph(true);
    Tensor* x = graph.allocate(2, 4, false);
    EXPECT_THROW(layer.forward(graph, x), std::invalid_argument);
    // The width is checked before anything is recorded or allocated, so a refused call leaves the
    // graph with the input alone.
    EXPECT_TRUE(graph.ops().empty());
    EXPECT_EQ(graph.cursor(), 1u);
}

TEST(DenseLayer, SeededConstructionEqualsSetSeedThenConstruction) {
    core::set_seed(31);
    const layers::DenseLayer from_shared(5, 3);
    core::set_seed(1);
    // Notes what the shared generator yields next after seed 1. Reseeding and then building the
    // seeded layer must leave that output unchanged, which shows that the layer used a generator
    // of its own.
    const std::uint32_t next = next_shared_output();
    core::set_seed(1);
    const layers::DenseLayer seeded(5, 3, 31u);
    EXPECT_TRUE(identical_bits(seeded.get_weights(), from_shared.get_weights()));
    EXPECT_EQ(next_shared_output(), next);
}

TEST(DenseLayer, BuiltFromValuesKeepsThemAndChecksTheBias) {
    const core::Matrix w = matrix(2, 3, {1, 2, 3, 4, 5, 6});
    const core::Matrix b = matrix(1, 3, {-1, 0, 1});
    core::set_seed(4);
    const std::uint32_t next = next_shared_output();
    core::set_seed(4);
    const layers::DenseLayer layer(w, b);
    EXPECT_EQ(next_shared_output(), next);  // nothing drawn
    EXPECT_TRUE(identical_bits(layer.get_weights(), w));
    EXPECT_TRUE(identical_bits(layer.get_bias(), b));
    // A bias must be one row as wide as the weights. These are a column, a row that is too short
    // and a matrix shaped like the weights; only the shape matters, so their elements are never
    // filled in.
    for (const core::Matrix& bad : {core::Matrix(3, 1), core::Matrix(1, 2), core::Matrix(2, 3)}) {
        EXPECT_THROW(static_cast<void>(layers::DenseLayer(w, bad)), std::invalid_argument)
            << bad.rows() << "x" << bad.cols();
    }
}

TEST(DenseLayer, SetValuesChecksShapesAndLeavesTheLayerOnError) {
    layers::DenseLayer layer(2, 3, 1u);
    const core::Matrix before = layer.get_weights();
    // The exception is caught by hand because its text is checked too: it gives the expected shape
    // first and the received one second.
    try {
        layer.set_weights(core::Matrix::Zero(3, 2));
        FAIL() << "a transposed shape was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "set_weights expects shape (2, 3), got (3, 2).");
    }
    EXPECT_TRUE(identical_bits(layer.get_weights(), before));
    // Three elements are the right number, but a column is not accepted in place of a row.
    EXPECT_THROW(layer.set_bias(core::Matrix::Zero(3, 1)), std::invalid_argument);

    const core::Matrix w = matrix(2, 3, {6, 5, 4, 3, 2, 1});
    layer.set_weights(w);
    layer.set_bias(matrix(1, 3, {7, 8, 9}));
    EXPECT_TRUE(identical_bits(layer.get_weights(), w));
    EXPECT_TRUE(identical_bits(layer.get_bias(), matrix(1, 3, {7, 8, 9})));
}

// The marks a running call sets: any call refuses new values; only a fit's own thread may read.
TEST(DenseLayer, UseMarksRefuseSettingAndForeignReads) {
    struct Case {
        bool trains;
        bool read_elsewhere_refused;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        layers::DenseLayer layer(2, 2, 3u);
        const auto mark = [&](bool on) {
            // Marks are changed under the usage mutex. The lock ends with the lambda, so it is no
            // longer held when the setters and the other thread run.
            std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
            if (c.trains) {
                on ? layer.usage().acquire_training() : layer.usage().release_training();
            } else {
                on ? layer.usage().acquire() : layer.usage().release();
            }
        };
        mark(true);
        EXPECT_THROW(layer.set_weights(core::Matrix::Zero(2, 2)), std::runtime_error);
        EXPECT_THROW(layer.set_bias(core::Matrix::Zero(1, 2)), std::runtime_error);
        // Reading on the marking thread is allowed even while it trains.
        EXPECT_NO_THROW(layer.saved_values());  // the marking thread itself
        bool refused = false;
        // The exception has to be caught inside the thread, since one that escapes a thread
        // function ends the program. The flag needs no lock of its own because join() orders the
        // write before the read.
        std::thread other([&] {
            try {
                layer.saved_values();
            } catch (const std::runtime_error&) {
                refused = true;
            }
        });
        other.join();
        EXPECT_EQ(refused, c.read_elsewhere_refused) << "trains " << c.trains;
        // The release must be of the same kind as the acquire. Once it is done the setters work
        // again, so the refusal came from the mark alone.
        mark(false);
        EXPECT_NO_THROW(layer.set_weights(core::Matrix::Zero(2, 2)));
    }
}
