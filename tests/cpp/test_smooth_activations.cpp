// The smooth activations, SigmoidLayer and TanhLayer, and the tabular ones, SiLULayer, GELULayer,
// MishLayer and SELULayer: values at the extremes and by their definitions, and their gradients.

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
#include "layers/gelu_layer.hpp"
#include "layers/mish_layer.hpp"
#include "layers/selu_layer.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/silu_layer.hpp"
#include "layers/tanh_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;
using quillmere::layers::GELULayer;
using quillmere::layers::MishLayer;
using quillmere::layers::SELULayer;
using quillmere::layers::SigmoidLayer;
using quillmere::layers::SiLULayer;
using quillmere::layers::TanhLayer;

using vantik_testing::check_training_gradients;
using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::Pass;
using vantik_testing::random_matrix;
using vantik_testing::run;

TEST(SmoothActivations, ValuesAreStableAtTheExtremes) {
    const float inf = std::numeric_limits<float>::infinity();
    const Matrix x = matrix(1, 7, {-inf, -100.0f, -1.0f, 0.0f, 1.0f, 100.0f, inf});
    SigmoidLayer sigmoid;
    TanhLayer tanh_layer;
    const Matrix s = run(sigmoid, x, false).output;
    const Matrix t = run(tanh_layer, x, false).output;
    for (Eigen::Index c = 0; c < x.cols(); ++c) {
        // The reference values are computed in double, so the float results are compared with
        // something more precise than themselves.
        const double v = x(0, c);
        EXPECT_NEAR(s(0, c), 1.0 / (1.0 + std::exp(-v)), 1e-7) << v;
        EXPECT_FALSE(std::isnan(s(0, c))) << v;
        EXPECT_FLOAT_EQ(t(0, c), static_cast<float>(std::tanh(v))) << v;
    }
    EXPECT_EQ(s(0, 3), 0.5f);
    EXPECT_EQ(s(0, 0), 0.0f);
    EXPECT_EQ(s(0, 6), 1.0f);
    // The tolerance above would accept 0 here. e^-100 is about 3.7e-44, a subnormal float32, so
    // flushing subnormals to zero would fail this line.
    EXPECT_GT(s(0, 1), 0.0f);  // e^-100 is representable, so not rounded to 0
}

TEST(SmoothActivations, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(5u);
    // The fixed seed gives both layers the same batch in every run.
    const Matrix batch = random_matrix(generator, 4, 3, 3.0f);
    SigmoidLayer sigmoid;
    TanhLayer tanh_layer;
    check_training_gradients(sigmoid, batch, "sigmoid");
    check_training_gradients(tanh_layer, batch, "tanh");
}

TEST(TabularActivations, ValuesFollowTheirDefinitions) {
    const float inf = std::numeric_limits<float>::infinity();
    const Matrix x = matrix(1, 9, {-inf, -50.0f, -3.0f, -0.5f, 0.0f, 0.5f, 3.0f, 50.0f, inf});
    SiLULayer silu;
    GELULayer gelu;
    MishLayer mish;
    SELULayer selu;
    const Matrix s = run(silu, x, false).output, g = run(gelu, x, false).output;
    const Matrix m = run(mish, x, false).output, e = run(selu, x, false).output;
    const double alpha = 1.6732632423543772848, scale = 1.0507009873554804934;
    // At the infinite ends the written formulas break down: SiLU at -inf becomes -inf / inf, and
    // GELU becomes -inf * 0, both NaN.
    for (Eigen::Index c = 1; c + 1 < x.cols(); ++c) {  // the finite inputs
        const double v = x(0, c);
        // The tolerance grows with the input because float spacing does: 1.5e-6 at 0.5, about
        // 5.1e-5 at 50.
        EXPECT_NEAR(s(0, c), v / (1.0 + std::exp(-v)), 1e-6 * (1.0 + std::fabs(v))) << v;
        // This is the definition through erf. The common tanh approximation is off by about 1.7e-5
        // at 0.5, well beyond the tolerance there.
        EXPECT_NEAR(g(0, c), 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))),
                    1e-6 * (1.0 + std::fabs(v)))
            << v;
        // For -50, e^v is about 2e-22; log1p keeps it, where log(1 + e^v) would round to 0.
        EXPECT_NEAR(m(0, c), v * std::tanh(std::log1p(std::exp(v))), 1e-6 * (1.0 + std::fabs(v)))
            << v;
        // Zero takes the second branch, where expm1(0) = 0, so the two branches meet.
        EXPECT_NEAR(e(0, c), v > 0 ? scale * v : scale * alpha * std::expm1(v),
                    1e-6 * (1.0 + std::fabs(v)))
            << v;
    }
    // Large inputs: nothing overflows into NaN.
    EXPECT_EQ(s(0, 7), 50.0f);
    // At 50 the factor beside the input differs from 1 by far less than float32 can show, so the
    // result is exactly the input.
    EXPECT_EQ(g(0, 7), 50.0f);
    EXPECT_EQ(m(0, 7), 50.0f);
    // expm1(-inf) is -1, which leaves -scale * alpha, about -1.7581. The product is taken in
    // double and rounded once, as the exact comparison needs.
    EXPECT_EQ(e(0, 0), static_cast<float>(-scale * alpha));
    EXPECT_EQ(e(0, 8), inf);
}

// SELU has a kink at 0, with slope 1.0507 on the right and about 1.7581 on the left. A difference
// taken across it would match neither slope, so a changed seed or batch must keep its entries
// clear of 0.
TEST(TabularActivations, GradientsMatchFiniteDifferences) {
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
