/*
 * Checks the L2 penalty on small matrices whose results can be worked out by hand. Calling apply
 * adds l2 * w to the gradients and returns half of l2 times the sum of squares, while
 * gradient_terms reports the same work as a flag and a scale per tensor. Because apply accumulates
 * into grad, a test that calls it twice on one tensor has to clear the gradient in between.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "core/regularizer.hpp"
#include "regularizers/l2_regularizer.hpp"

using quillmere::core::L2Regularizer;
using quillmere::core::Matrix;
using quillmere::core::Tensor;

namespace {

Matrix row(std::initializer_list<float> values) {
    Matrix m(1, static_cast<Eigen::Index>(values.size()));
    std::copy(values.begin(), values.end(), m.data());
    return m;
}

}  // namespace

TEST(L2Regularizer, PenaltyAndGradientAreAdded) {
    struct Case {
        float l2;
        Matrix grad_before;
        float penalty;
        Matrix grad_after;
    };
    const Case cases[] = {
        // 0.025 in float32 arithmetic lands one step below the float32 nearest to 0.025.
        {0.01f, row({0, 0}), 0.02499999850988388f, row({0.01f, 0.02f})},
        {0.01f, row({0.5f, 0.5f}), 0.02499999850988388f, row({0.5f + 0.01f, 0.5f + 0.02f})},
        {0.0f, row({0.5f, -3}), 0.0f, row({0.5f, -3})},
    };
    // Half of 0.01 * (1 + 4) gives the 0.025. The second case starts from a gradient of 0.5 and
    // must end at 0.51 and 0.52, so overwriting instead of adding would show. With l2 at 0 the
    // gradient stays as it was.
    for (const Case& c : cases) {
        Tensor weights(row({1, 2}), true);
        weights.grad = c.grad_before;
        L2Regularizer regularizer(c.l2);
        const float penalty = regularizer.apply({&weights});
        EXPECT_EQ(penalty, c.penalty) << "l2 " << c.l2;
        EXPECT_EQ(weights.grad, c.grad_after) << "l2 " << c.l2;
        EXPECT_EQ(weights.value, row({1, 2})) << "l2 " << c.l2;
    }
}

TEST(L2Regularizer, SumsOverTensorsAndSkipsThoseWithoutGradient) {
    L2Regularizer regularizer(0.01f);
    Tensor first(row({1, 2}), true);
    Tensor second((Matrix(2, 1) << 3.0f, -1.0f).finished(), true);
    Tensor frozen(row({100, 100}), false);
    // Its shape differs from the value's 1x2 too, so touching this gradient would show at once.
    frozen.grad = row({7});  // stale storage of a tensor without a gradient

    const float alone_first = L2Regularizer(0.01f).apply({&first});
    const float alone_second = L2Regularizer(0.01f).apply({&second});
    // The two calls above already added their terms; without the reset the combined call would
    // leave 0.02 and 0.04 in first.
    first.grad.setZero();
    second.grad.setZero();

    const float both = regularizer.apply({&first, &frozen, &second});
    EXPECT_EQ(both, alone_first + alone_second);
    // 0.005 * (1 + 4) + 0.005 * (9 + 1) = 0.025 + 0.05. Counting the frozen tensor would add 0.005
    // * 20000 = 100.
    EXPECT_FLOAT_EQ(both, 0.075f);
    EXPECT_EQ(first.grad, row({0.01f, 0.02f}));
    EXPECT_EQ(second.grad, (Matrix(2, 1) << 0.03f, -0.01f).finished());
    EXPECT_EQ(frozen.grad, row({7}));
    EXPECT_EQ(frozen.value, row({100, 100}));

    EXPECT_EQ(regularizer.apply({&frozen}), 0.0f);
    EXPECT_EQ(regularizer.apply({}), 0.0f);
}

// The terms handed to the optimizer are what apply adds, and the penalty what it returns.
TEST(L2Regularizer, GradientTermsMatchApply) {
    for (const bool biases : {true, false}) {
        for (const bool per_sample : {true, false}) {
            L2Regularizer regularizer(0.3f, biases, per_sample);
            Tensor weights(row({1.5f, -2, 0.25f}), true);
            weights.is_weight = true;
            Tensor bias(row({0.75f, 3}), true);
            Tensor frozen(row({5}), false);
            const std::vector<Tensor*> list{&weights, &bias, &frozen};
            std::vector<quillmere::core::GradientTerm> terms{{true, 9.0f}};  // overwritten
            float penalty = -1.0f;
            ASSERT_TRUE(regularizer.gradient_terms(list, 6, terms, penalty));
            // Asking for the terms must leave the gradients alone, otherwise the apply below would
            // count the regularization twice.
            EXPECT_EQ(weights.grad, row({0, 0, 0}));
            ASSERT_EQ(terms.size(), 3u);
            EXPECT_FALSE(terms[2].active);
            EXPECT_EQ(terms[1].active, biases);
            const float applied = regularizer.apply(list, 6);
            EXPECT_EQ(penalty, applied);
            EXPECT_TRUE(terms[0].active);
            // The second argument is the sample count: with per_sample the scale is 0.3 / 6 =
            // 0.05, without it the plain 0.3.
            EXPECT_EQ(terms[0].scale, per_sample ? 0.3f / 6.0f : 0.3f);
            for (std::size_t i = 0; i < 2; ++i) {
                for (Eigen::Index j = 0; j < list[i]->value.size(); ++j) {
                    const float added =
                        terms[i].active ? list[i]->value.data()[j] * terms[i].scale : 0.0f;
                    // The gradient was zero before apply, so what it holds now is exactly the
                    // added part, and an inactive bias stays at 0.
                    EXPECT_EQ(list[i]->grad.data()[j], added + 0.0f);
                }
            }
        }
    }
}
