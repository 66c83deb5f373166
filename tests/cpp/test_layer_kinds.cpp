// SigmoidLayer, TanhLayer, SiLULayer, GELULayer, MishLayer, SELULayer, DropoutLayer,
// BatchNormLayer and LayerNormLayer: values, the shared gradient check in training mode, and what
// changes between training and inference.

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
#include "layers/batch_norm_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/gelu_layer.hpp"
#include "layers/layer_norm_layer.hpp"
#include "layers/mish_layer.hpp"
#include "layers/selu_layer.hpp"
#include "layers/silu_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/tanh_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::BatchNormLayer;
using quillmere::layers::DenseLayer;
using quillmere::layers::DropoutLayer;
using quillmere::layers::GELULayer;
using quillmere::layers::LayerNormLayer;
using quillmere::layers::MishLayer;
using quillmere::layers::SELULayer;
using quillmere::layers::SiLULayer;
using quillmere::layers::Sequential;
using quillmere::layers::SigmoidLayer;
using quillmere::layers::TanhLayer;

using vantik_testing::check_training_gradients;
using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::random_matrix;

namespace {

// One forward pass of `layer` on `batch`: training (on a recording graph whose generator has
// `seed`) or inference. Returns the output; with `seed_grad`, also runs the backward pass from it
// into `input_grad`.
struct Pass {
    // Copied out of the graph's tensor, because the graph is local to run and ends with it.
    Matrix output;
    // Stays an empty 0 x 0 matrix unless run gets a seed_grad and is in training mode.
    Matrix input_grad;
};

// A new generator and graph are made on each call, so two calls with the same seed draw the same
// random numbers. Only the layer carries state from one call to the next, which is what lets the
// batch norm tests look at running statistics afterwards.
Pass run(Layer& layer, const Matrix& batch, bool training, const Matrix* seed_grad = nullptr,
         std::uint32_t seed = 7u) {
    CallGenerator generator(seed);
    Graph graph(training, training ? ForwardContext::training(generator) : ForwardContext::inference());
    // The input asks for a gradient only when the caller hands in a seed, so plain value checks
    // record nothing for it.
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), seed_grad != nullptr);
    x->value = batch;
    Tensor* out = layer.forward(graph, x);
    Pass pass{out->value, Matrix()};
    // Both conditions are needed: an inference pass ignores seed_grad and returns no input
    // gradient.
    if (seed_grad != nullptr && training) {
        // There is no loss here, so the output's gradient is set by hand before backward starts
        // from it. The input then receives the seed multiplied through the layer's derivative.
        out->grad = *seed_grad;
        graph.backward();
        pass.input_grad = x->grad;
    }
    return pass;
}

}  // namespace

TEST(SmoothActivations, ValuesAreStableAtTheExtremes) {
    const float inf = std::numeric_limits<float>::infinity();
    // The fixed column numbers further down refer to this order: 0 is -inf, 1 is -100, 3 is zero
    // and 6 is +inf.
    const Matrix x = matrix(1, 7, {-inf, -100.0f, -1.0f, 0.0f, 1.0f, 100.0f, inf});
    SigmoidLayer sigmoid;
    TanhLayer tanh_layer;
    const Matrix s = run(sigmoid, x, false).output;
    const Matrix t = run(tanh_layer, x, false).output;
    for (Eigen::Index c = 0; c < x.cols(); ++c) {
        // The reference is worked out in double, where e^100 is still finite. In float it
        // overflows, so a sigmoid written as e^v / (1 + e^v) would give inf / inf = NaN at v =
        // 100.
        const double v = x(0, c);
        EXPECT_NEAR(s(0, c), 1.0 / (1.0 + std::exp(-v)), 1e-7) << v;
        EXPECT_FALSE(std::isnan(s(0, c))) << v;
        EXPECT_FLOAT_EQ(t(0, c), static_cast<float>(std::tanh(v))) << v;
    }
    EXPECT_EQ(s(0, 3), 0.5f);
    // At -inf the limit must be reached exactly; the tolerance in the loop would also let a tiny
    // non-zero value through.
    EXPECT_EQ(s(0, 0), 0.0f);
    EXPECT_EQ(s(0, 6), 1.0f);
    // The value is about 3.7e-44, below the smallest normal float, so it survives only as a
    // subnormal number. Flushing subnormals to zero would break this line.
    EXPECT_GT(s(0, 1), 0.0f);  // e^-100 is representable, so not rounded to 0
}

TEST(SmoothActivations, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(5u);
    // The fixed seed gives both layers the same batch on each run, so a failure can be repeated.
    const Matrix batch = random_matrix(generator, 4, 3, 3.0f);
    SigmoidLayer sigmoid;
    TanhLayer tanh_layer;
    check_training_gradients(sigmoid, batch, "sigmoid");
    check_training_gradients(tanh_layer, batch, "tanh");
}

TEST(TabularActivations, ValuesFollowTheirDefinitions) {
    const float inf = std::numeric_limits<float>::infinity();
    // The infinities sit at both ends so that the loop can skip them, and columns 7 and 8 are read
    // by number below.
    const Matrix x = matrix(1, 9, {-inf, -50.0f, -3.0f, -0.5f, 0.0f, 0.5f, 3.0f, 50.0f, inf});
    SiLULayer silu;
    GELULayer gelu;
    MishLayer mish;
    SELULayer selu;
    const Matrix s = run(silu, x, false).output, g = run(gelu, x, false).output;
    const Matrix m = run(mish, x, false).output, e = run(selu, x, false).output;
    // The two SELU constants in double. They are rounded to float only where an exact comparison
    // needs it.
    const double alpha = 1.6732632423543772848, scale = 1.0507009873554804934;
    // The reference formulas break down at -inf: SiLU becomes -inf / inf, and GELU and Mish become
    // -inf * 0, all NaN. The infinite columns are therefore left out here.
    for (Eigen::Index c = 1; c + 1 < x.cols(); ++c) {  // the finite inputs
        const double v = x(0, c);
        // The tolerance grows with the input because float spacing does. Near 50 neighbouring
        // floats lie about 3.8e-6 apart, so a flat 1e-6 would demand more than float can hold.
        EXPECT_NEAR(s(0, c), v / (1.0 + std::exp(-v)), 1e-6 * (1.0 + std::fabs(v))) << v;
        // This is the exact form with erf. The common tanh approximation gives about 2.99636 at v
        // = 3 instead of 2.99595, far outside the tolerance of 4e-6.
        EXPECT_NEAR(g(0, c), 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))),
                    1e-6 * (1.0 + std::fabs(v))) << v;
        EXPECT_NEAR(m(0, c), v * std::tanh(std::log1p(std::exp(v))), 1e-6 * (1.0 + std::fabs(v)))
            << v;
        // Zero takes the expm1 branch and gives 0, the same as the linear branch would, so the
        // function has no jump there.
        EXPECT_NEAR(e(0, c), v > 0 ? scale * v : scale * alpha * std::expm1(v),
                    1e-6 * (1.0 + std::fabs(v))) << v;
    }
    // Large inputs: nothing overflows into NaN.
    EXPECT_EQ(s(0, 7), 50.0f);
    EXPECT_EQ(g(0, 7), 50.0f);
    EXPECT_EQ(m(0, 7), 50.0f);
    // With e^v = 0 the negative branch ends at -scale * alpha, about -1.7581.
    EXPECT_EQ(e(0, 0), static_cast<float>(-scale * alpha));
    EXPECT_EQ(e(0, 8), inf);
}

TEST(TabularActivations, GradientsMatchFiniteDifferences) {
    // A repeatable batch matters for SELU, whose slope jumps at 0 from about 1.758 to 1.051. A
    // difference taken across that point would match neither side.
    std::mt19937 generator(5u);
    const Matrix batch = random_matrix(generator, 4, 3, 3.0f);
    SiLULayer silu;
    GELULayer gelu;
    MishLayer mish;
    SELULayer selu;
    check_training_gradients(silu, batch, "silu");
    check_training_gradients(gelu, batch, "gelu");
    check_training_gradients(mish, batch, "mish");
    check_training_gradients(selu, batch, "selu");
}

TEST(LayerNormLayer, SettingsAndShapesAreChecked) {
    EXPECT_THROW(LayerNormLayer(-1, 1e-5f), std::invalid_argument);
    // Epsilon must be positive and finite. With 0, a row of equal values would divide 0 by 0; NaN
    // has to be refused explicitly, since it fails any ordinary comparison.
    for (float epsilon : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(LayerNormLayer(3, epsilon), std::invalid_argument) << epsilon;
    }
    // Scale and shift must have the same width, here 3 against 2.
    EXPECT_THROW(LayerNormLayer(1e-5f, Matrix::Ones(1, 3), Matrix::Zero(1, 2)),
                 std::invalid_argument);
    // These two agree in shape and are still refused, because each must be a single row.
    EXPECT_THROW(LayerNormLayer(1e-5f, Matrix::Ones(2, 3), Matrix::Zero(2, 3)),
                 std::invalid_argument);
    // Built from matrices, the layer takes its size from their column count.
    const LayerNormLayer layer(1e-5f, Matrix::Constant(1, 3, 2.0f), Matrix::Constant(1, 3, 0.5f));
    EXPECT_EQ(layer.size(), 3);
    EXPECT_EQ(layer.scale()(0, 2), 2.0f);
}

TEST(LayerNormLayer, NormalisesEachRowTheSameInTrainingAndInference) {
    std::mt19937 generator(2u);
    const Matrix batch = random_matrix(generator, 5, 6, 4.0f);
    Matrix scale = random_matrix(generator, 1, 6, 1.0f), shift = random_matrix(generator, 1, 6, 1.0f);
    LayerNormLayer layer(1e-3f, scale, shift);
    const Matrix trained = run(layer, batch, true).output;
    // Bit equality is possible because the layer keeps no running statistics: both modes compute
    // the same thing from the row itself.
    EXPECT_TRUE(identical_bits(trained, run(layer, batch, false).output));
    for (Eigen::Index i = 0; i < batch.rows(); ++i) {
        const Eigen::RowVectorXd row = batch.row(i).cast<double>();
        const double mean = row.mean();
        // The variance divides by the number of features, 6, and not by 5; epsilon is added before
        // the square root is taken.
        const double var = (row.array() - mean).square().mean();
        for (Eigen::Index c = 0; c < batch.cols(); ++c) {
            const double expected = (row(c) - mean) / std::sqrt(var + 1e-3) * scale(0, c) + shift(0, c);
            EXPECT_NEAR(trained(i, c), expected, 1e-5) << i << ", " << c;
        }
        // A row's output depends on that row alone.
        EXPECT_TRUE(identical_bits(run(layer, batch.row(i), false).output, trained.row(i)));
    }
    // One feature: every row normalises to 0, the output is the shift.
    LayerNormLayer single(1e-5f, Matrix::Constant(1, 1, 3.0f), Matrix::Constant(1, 1, 0.25f));
    // With a single feature the mean is the value itself, so the difference is 0 whatever the
    // input, and 0 * 3 + 0.25 leaves 0.25. Epsilon keeps the division from being 0 / 0.
    EXPECT_TRUE(identical_bits(run(single, batch.leftCols(1), false).output,
                               Matrix::Constant(5, 1, 0.25f)));
}

TEST(LayerNormLayer, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(8u);
    const Matrix batch = random_matrix(generator, 4, 5, 2.0f);
    LayerNormLayer layer(1e-2f, random_matrix(generator, 1, 5, 1.0f),
                         random_matrix(generator, 1, 5, 1.0f));
    // The scale and shift are random, so the derivative is checked away from the plain case of
    // ones and zeros.
    check_training_gradients(layer, batch, "layer norm");
}

TEST(DropoutLayer, RateOutsideZeroToOneThrows) {
    // The valid range includes 0 but not 1: kept elements are multiplied by 1 / (1 - rate), which
    // has no value at 1.
    for (float rate : {-0.1f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        // The braces matter. With parentheses the statement would declare a new variable called
        // rate and never pass the value to the constructor.
        EXPECT_THROW(DropoutLayer{rate}, std::invalid_argument) << rate;
    }
    EXPECT_EQ(DropoutLayer(0.0f).rate(), 0.0f);
    EXPECT_EQ(DropoutLayer(0.5f).rate(), 0.5f);
}

TEST(DropoutLayer, TrainingMasksAndScalesInferenceIsIdentity) {
    std::mt19937 generator(9u);
    const Matrix batch = random_matrix(generator, 64, 32, 2.0f);
    DropoutLayer dropout(0.25f);
    // Inference needs no correction factor, because training already enlarges the kept elements:
    // 0.75 of them times 1 / 0.75 leaves the expected value unchanged.
    EXPECT_TRUE(identical_bits(run(dropout, batch, false).output, batch));

    const Matrix out = run(dropout, batch, true).output;
    Eigen::Index dropped = 0;
    const float scale = 1.0f / 0.75f;
    for (Eigen::Index k = 0; k < batch.size(); ++k) {
        // A dropped element is recognised by its zero output. A negative input times 0 gives -0,
        // which also compares equal to 0.
        if (out.data()[k] == 0.0f) {
            ++dropped;
        } else {
            EXPECT_EQ(out.data()[k], batch.data()[k] * scale);
        }
    }
    // 2048 elements at rate 0.25: 512 expected, sd ~20.
    EXPECT_GT(dropped, 430);
    // Both limits lie more than four standard deviations from 512, so a correct rate passes with
    // room to spare, while a rate of 0.2 or 0.3 would be expected near 410 or 614 and fail.
    EXPECT_LT(dropped, 600);
    // The same generator seed draws the same mask; another seed another.
    EXPECT_TRUE(identical_bits(run(dropout, batch, true).output, out));
    EXPECT_FALSE(identical_bits(run(dropout, batch, true, nullptr, 8u).output, out));
    // The mask is the documented one: the key from two outputs of the generator, then the hash.
    std::mt19937 replay(7u);
    // Mirrors the generator that run builds from its default seed 7. The first output becomes the
    // high half of the key. Drawing it in its own statement fixes the order, which two calls
    // inside one expression would leave open.
    const std::uint64_t high = replay();
    // The shift is done on a 64-bit value; on 32 bits it would lose the first output.
    const std::uint64_t key = (high << 32) | replay();
    Matrix mask(64, 32);
    // Each mask entry is either 0 or the given scale, so multiplying the batch by the mask
    // reproduces the layer's output exactly.
    DropoutLayer::fill_mask(mask.data(), mask.size(), key, 0.25f, scale);
    for (Eigen::Index k = 0; k < batch.size(); ++k) {
        ASSERT_EQ(out.data()[k], batch.data()[k] * mask.data()[k]) << k;
    }
}

TEST(DropoutLayer, MaskDependsOnTheKeyAndThePositionOnly) {
    // SplitMix64's first output for state 0 is 0xE220A8397B1DCDAF: its quarters, lowest first,
    // decide elements 0 to 3 of a batch whose key is 0.
    Matrix first(1, 4);
    // The two lowest quarters as fractions of 2^16: q0 is about 0.8035 and q1 about 0.4809.
    const float q0 = 0xCDAF / 65536.0f, q1 = 0x7B1D / 65536.0f;
    // The rate is halfway between them, about 0.6422. An element is dropped when its fraction is
    // below the rate, so only element 1 goes; elements 2 and 3, at about 0.6571 and 0.8833, are
    // kept with the scale 2.
    DropoutLayer::fill_mask(first.data(), 4, 0u, (q0 + q1) / 2.0f, 2.0f);
    EXPECT_TRUE(identical_bits(first, matrix(1, 4, {2.0f, 0.0f, 2.0f, 2.0f})));
    // Any prefix of a mask is the mask of that size: no element depends on how many follow, so
    // the decisions cannot depend on how the elements are shared out either.
    Matrix whole(1, 4001), prefix(1, 10);
    // 4001 elements are 1000 full groups of four and one left over, while the prefix of 10 ends
    // inside its third group.
    DropoutLayer::fill_mask(whole.data(), whole.size(), 12345u, 0.3f, 1.0f);
    DropoutLayer::fill_mask(prefix.data(), prefix.size(), 12345u, 0.3f, 1.0f);
    EXPECT_TRUE(identical_bits(prefix, whole.leftCols(10)));
    const double dropped = (whole.array() == 0.0f).cast<double>().sum() / 4001.0;
    // The standard deviation of the dropped share is about 0.007 here, so 0.03 allows roughly four
    // of them.
    EXPECT_NEAR(dropped, 0.3, 0.03);
    Matrix other(1, 4001);
    // The key differs by just 1 from the earlier one, and the hash must still spread that into a
    // different mask.
    DropoutLayer::fill_mask(other.data(), other.size(), 12346u, 0.3f, 1.0f);
    EXPECT_FALSE(identical_bits(other, whole));
}

TEST(DropoutLayer, MaskOfEverySizeFollowsTheHashElementByElement) {
    // The hash written out once more, one element at a time: whichever way fill_mask computes it
    // (a vector path where the build has one, whole groups, a tail of 1 to 3 or up to 15 elements),
    // each element must be decided by its own quarter of its own group's hash.
    const auto expected = [](std::uint64_t key, float rate, Eigen::Index k) {
        // Each group of four has its own hash, and the step count starts at 1. Element 5 is in
        // group 1, so the constant is added twice. The unsigned arithmetic wraps at 2^64, which
        // the hash relies on.
        std::uint64_t z = key + (static_cast<std::uint64_t>(k / 4) + 1) * 0x9E3779B97F4A7C15u;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        // Elements of a group take 16 bits each, lowest first: element 5 has k % 4 = 1 and so
        // reads bits 16 to 31.
        const std::uint64_t quarter = (z >> (16 * (k % 4))) & 0xFFFFu;
        // Comparing in double keeps the threshold unrounded. Rate 0.1 gives about 6553.6, so
        // quarters 0 to 6553 drop the element and 6554 keeps it.
        return static_cast<double>(quarter) < static_cast<double>(rate) * 65536.0;
    };
    // Rates at the ends of the range too: a threshold of 1 and one of 2^16 (every element dropped).
    for (const float rate : {1.0f / 65536.0f, 0.1f, 0.5f, 0.75f, 0.99999f}) {
        // The second key is just below 2^64, so adding the constant overflows already for the
        // first group.
        for (const std::uint64_t key : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFFFFFFFFF0u},
                                        std::uint64_t{0x0123456789ABCDEFu}}) {
            // The sizes lie on and around multiples of 4 and 16, where a switch between whole
            // groups and the tail would go wrong. The last, 1021, is 63 * 16 + 13.
            for (const Eigen::Index size : {1, 3, 4, 15, 16, 17, 31, 33, 48, 1021}) {
                // The buffer starts at -1, which is neither 0 nor 4, so an element that fill_mask
                // leaves unwritten fails the comparison.
                std::vector<float> mask(static_cast<std::size_t>(size), -1.0f);
                // The scale 4 is unrelated to the rate: fill_mask uses the value it is given.
                DropoutLayer::fill_mask(mask.data(), size, key, rate, 4.0f);
                for (Eigen::Index k = 0; k < size; ++k) {
                    ASSERT_EQ(mask[static_cast<std::size_t>(k)], expected(key, rate, k) ? 0.0f : 4.0f)
                        << "rate " << rate << " key " << key << " size " << size << " element " << k;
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
    // The graph is built here and not through run, because the test has to look at the tensor
    // pointers and the generator itself.
    Graph graph(true, ForwardContext::training(calls));
    Tensor* x = graph.allocate(3, 3, true);
    x->value = batch;
    // The very same tensor comes back, so a rate of 0 adds neither a copy nor a step to the graph.
    EXPECT_EQ(dropout.forward(graph, x), x);
    // A generator with the same seed gives the first output that calls must still have to offer.
    std::mt19937 fresh(4u);
    EXPECT_EQ(calls.generator()(), fresh());  // the generator did not move
}

TEST(DropoutLayer, GradientFlowsThroughTheKeptElements) {
    std::mt19937 generator(2u);
    DropoutLayer dropout(0.4f);
    // Finite differences make sense here only if the same mask is used in each evaluation; a
    // redrawn mask would compare two different functions.
    check_training_gradients(dropout, random_matrix(generator, 5, 4), "dropout");
}

TEST(BatchNormLayer, SettingsAreChecked) {
    // The arguments are size, momentum and epsilon, and each line spoils exactly one of them.
    EXPECT_THROW(BatchNormLayer(-1, 0.1f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, -0.1f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 1.5f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 0.1f, 0.0f), std::invalid_argument);
    EXPECT_THROW(BatchNormLayer(3, 0.1f, std::numeric_limits<float>::infinity()),
                 std::invalid_argument);
    // Scale 1, shift 0, mean 0 and variance 1 make a new layer almost the identity in inference:
    // it only divides by the square root of 1 + epsilon.
    const BatchNormLayer layer(3, 0.2f, 1e-3f);
    EXPECT_EQ(layer.size(), 3);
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
    // The variance must come back unchanged, NaN included. An ordinary comparison would fail here,
    // since NaN is not equal to itself.
    EXPECT_TRUE(identical_bits(diverged.running_var(), matrix(1, 3, {nan, inf, 1.0f})));
    const Matrix out = run(diverged, matrix(2, 3, {1, 2, 3, 4, 5, 6}), false).output;
    for (Eigen::Index i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isnan(out(i, 0)));
        // Either result is accepted, because infinities may cancel into NaN depending on the order
        // of the arithmetic.
        EXPECT_TRUE(std::isinf(out(i, 1)) || std::isnan(out(i, 1)));
        EXPECT_TRUE(std::isnan(out(i, 2)));
    }
    // The tiny -1e-30 would be hidden once epsilon is added, so the sign has to be tested on the
    // variance itself. That test must also let NaN through.
    for (const float bad : {-1.0f, -inf, -1e-30f}) {
        EXPECT_THROW(BatchNormLayer(0.1f, 1e-5f, Matrix::Ones(1, 2), Matrix::Zero(1, 2),
                                    Matrix::Zero(1, 2), matrix(1, 2, {1.0f, bad})),
                     std::invalid_argument);
    }
    // All four matrices must have one width; here the second has 3 columns and the others 2.
    EXPECT_THROW(BatchNormLayer(0.1f, 1e-5f, Matrix::Ones(1, 2), Matrix::Zero(1, 3),
                                Matrix::Zero(1, 2), Matrix::Ones(1, 2)),
                 std::invalid_argument);
}

TEST(BatchNormLayer, TrainingNormalisesByTheBatchAndMovesTheRunningStatistics) {
    BatchNormLayer layer(2, 0.1f, 1e-5f);
    // Parameter 0 is the scale and parameter 1 the shift. Values other than 1 and 0 show that both
    // are applied.
    layer.parameters()[0]->value = matrix(1, 2, {2.0f, 0.5f});
    layer.parameters()[1]->value = matrix(1, 2, {1.0f, -1.0f});
    // Column 0 holds 1, 2, 3, 6 with mean 3 and variance 14 / 4 = 3.5; column 1 is ten times that,
    // with mean 30 and variance 350.
    const Matrix batch = matrix(4, 2, {1, 10, 2, 20, 3, 30, 6, 60});
    const Matrix out = run(layer, batch, true).output;
    for (Eigen::Index c = 0; c < 2; ++c) {
        const Eigen::ArrayXd column = batch.col(c).cast<double>().array();
        const double mean = column.mean();
        // The output is normalised with the variance divided by n = 4, unlike the running estimate
        // further down.
        const double var = (column - mean).square().mean();
        for (Eigen::Index i = 0; i < 4; ++i) {
            const double expected = (column(i) - mean) / std::sqrt(var + 1e-5) *
                                        layer.scale()(0, c) + layer.shift()(0, c);
            EXPECT_NEAR(out(i, c), expected, 1e-5 * (1 + std::fabs(expected)));
        }
        // The running mean starts at 0, so column 0 moves to 0.9 * 0 + 0.1 * 3 = 0.3. Its running
        // variance starts at 1 and moves to 0.9 + 0.1 * 14 / 3, about 1.367.
        EXPECT_NEAR(layer.running_mean()(0, c), 0.1 * mean, 1e-5 * (1 + mean));
        // Unbiased variance (n - 1 = 3) for the running estimate.
        EXPECT_NEAR(layer.running_var()(0, c), 0.9 + 0.1 * var * 4.0 / 3.0, 1e-4 * (1 + var));
    }
    // Inference uses the running statistics, and leaves them alone.
    const Matrix mean = layer.running_mean(), var = layer.running_var();
    // Using the training batch again makes the two modes comparable: only the statistics differ.
    const Matrix predicted = run(layer, batch, false).output;
    EXPECT_TRUE(identical_bits(layer.running_mean(), mean));
    EXPECT_TRUE(identical_bits(layer.running_var(), var));
    for (Eigen::Index c = 0; c < 2; ++c) {
        for (Eigen::Index i = 0; i < 4; ++i) {
            // For the first element this is (1 - 0.3) / sqrt(1.367) * 2 + 1, about 2.198, where
            // training gave a value below the shift.
            const double expected = (batch(i, c) - mean(0, c)) / std::sqrt(var(0, c) + 1e-5) *
                                        layer.scale()(0, c) + layer.shift()(0, c);
            EXPECT_NEAR(predicted(i, c), expected, 1e-5 * (1 + std::fabs(expected)));
        }
    }
}

TEST(BatchNormLayer, OneRowBatchGivesTheShiftAndNoNaN) {
    BatchNormLayer layer(3, 0.5f, 1e-5f);
    layer.parameters()[1]->value = matrix(1, 3, {0.5f, -2.0f, 3.0f});
    // The square of 1e30 does not fit in a float, so a variance formed as mean of squares minus
    // squared mean would end in inf - inf.
    const Matrix row = matrix(1, 3, {4.0f, -8.0f, 1e30f});
    const Matrix seed = matrix(1, 3, {1.0f, 2.0f, 3.0f});
    const Pass pass = run(layer, row, true, &seed);
    EXPECT_TRUE(identical_bits(pass.output, layer.shift()));
    EXPECT_TRUE(pass.input_grad.allFinite());
    // The row is its own mean, so the output does not change with the input and the gradient is
    // exactly zero, whatever the seed.
    EXPECT_TRUE(identical_bits(pass.input_grad, Matrix::Zero(1, 3)));
    // The running mean moves halfway to the row; the variance stays (one row has no spread).
    EXPECT_TRUE(identical_bits(layer.running_mean(), matrix(1, 3, {2.0f, -4.0f, 5e29f})));
    // The unbiased estimate would divide by n - 1 = 0, so a single row must skip the variance
    // update.
    EXPECT_TRUE(identical_bits(layer.running_var(), Matrix::Ones(1, 3)));
}

TEST(BatchNormLayer, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(13u);
    BatchNormLayer layer(3, 0.1f, 1e-3f);
    // Random scale and shift replace the initial 1 and 0, so the gradient is checked for general
    // parameters.
    layer.parameters()[0]->value = random_matrix(generator, 1, 3, 2.0f);
    layer.parameters()[1]->value = random_matrix(generator, 1, 3);
    check_training_gradients(layer, random_matrix(generator, 6, 3, 2.0f), "batch norm");
}

TEST(BatchNormLayer, NeedsItsWidth) {
    Sequential model;
    model.add(std::make_shared<DenseLayer>(4, 3, 1u));
    // Adding a layer of the wrong width is accepted; the mismatch between 3 outputs and a width of
    // 2 comes out when output_width follows the widths through the model.
    model.add(std::make_shared<BatchNormLayer>(2, 0.1f, 1e-5f));
    EXPECT_THROW(model.output_width(4, "X"), std::invalid_argument);
}
