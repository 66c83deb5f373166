// ReLULayer and LeakyReLULayer: the forward pass records the graph's rectifiers, whose masks are
// strict at zero.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/graph.hpp"
#include "layer_helpers.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "layers/relu_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::Graph;
using quillmere::core::Matrix;
using quillmere::core::OpRecord;
using quillmere::core::Tensor;
using quillmere::layers::LeakyReLULayer;
using quillmere::layers::ReLULayer;

using vantik_testing::kinds;
using vantik_testing::LeakyReLU;
using vantik_testing::matrix;
using vantik_testing::ReLU;

namespace {

// The rectifiers' operations, written in their layers' files.
Tensor* relu(Graph& graph, Tensor* x) { return ReLULayer::apply(graph, x); }
Tensor* leaky_relu(Graph& graph, Tensor* x, float alpha) {
    return LeakyReLULayer::apply(graph, x, alpha);
}

}  // namespace

// Three layers run on one graph, so the records line up in call order and ops()[1] and ops()[2]
// belong to the two leaky layers. The local relu hides the helper function of the same name.
TEST(ActivationLayers, ForwardUsesTheGraphRectifiers) {
    Graph graph(true);
    Tensor x(Matrix(1, 3), true);
    x.value << -2.0f, 0.0f, 3.0f;
    ReLULayer relu;
    LeakyReLULayer leaky(0.1f);
    // A negative slope is accepted and recorded as given: -2 * -1 = 2, so a negative input comes
    // out positive.
    LeakyReLULayer negative(-1.0f);

    EXPECT_EQ(relu.forward(graph, &x)->value, (Matrix(1, 3) << 0.0f, 0.0f, 3.0f).finished());
    // The comparison is exact, so the expected value is formed by the same float product, not
    // written as -0.2f.
    EXPECT_EQ(leaky.forward(graph, &x)->value,
              (Matrix(1, 3) << -2.0f * 0.1f, 0.0f, 3.0f).finished());
    EXPECT_EQ(negative.forward(graph, &x)->value, (Matrix(1, 3) << 2.0f, 0.0f, 3.0f).finished());
    ASSERT_EQ(kinds(graph), (std::vector<OpRecord::Backward>{ReLU, LeakyReLU, LeakyReLU}));
    EXPECT_EQ(graph.ops()[1].scalar, 0.1f);
    EXPECT_EQ(graph.ops()[2].scalar, -1.0f);
    EXPECT_TRUE(relu.parameters().empty());
    EXPECT_TRUE(leaky.parameters().empty());
}

// Only x > 0 passes the gradient unchanged. Zero, negative zero and NaN all fail that comparison
// and fall on the other side, where ReLU gives 0 and the leaky form alpha * 5.
TEST(GraphBackward, RectifierMasksAreStrictAtZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.25 is a power of two, so 5 * alpha = 1.25 is exact and the gradients can be compared with
    // ==.
    const float alpha = 0.25f;
    struct Case {
        bool leaky;
        Matrix value;  // for inputs -1, 0, 2, -0, NaN
        Matrix grad;   // for out.grad 5 everywhere
    };
    const Case cases[] = {
        {false, matrix(1, 5, {0, 0, 2, -0.0f, nan}), matrix(1, 5, {0, 0, 5, 0, 0})},
        {true, matrix(1, 5, {-alpha, 0, 2, -0.0f, nan}),
         matrix(1, 5, {5 * alpha, 5 * alpha, 5, 5 * alpha, 5 * alpha})},
    };
    for (const Case& c : cases) {
        Graph graph(true);
        Tensor x(matrix(1, 5, {-1, 0, 2, -0.0f, nan}), true);
        Tensor* out = c.leaky ? leaky_relu(graph, &x, alpha) : relu(graph, &x);
        for (Eigen::Index j = 0; j < 5; ++j) {
            const float got = out->value(0, j);
            const float want = c.value(0, j);
            // NaN is unequal to itself and needs its own check. -0 equals 0 under ==, so the sign
            // bit is compared separately: -0 must stay -0, while ReLU turns -1 into a positive 0.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << "leaky " << c.leaky << " column " << j;
            } else {
                EXPECT_EQ(got, want) << "leaky " << c.leaky << " column " << j;
                EXPECT_EQ(std::signbit(got), std::signbit(want))
                    << "leaky " << c.leaky << " column " << j;
            }
        }
        // The output's gradient is the seed of the backward pass and has to be in place before
        // backward() runs.
        out->grad.setConstant(5.0f);
        graph.backward();
        EXPECT_EQ(x.grad, c.grad) << "leaky " << c.leaky;
    }
}
