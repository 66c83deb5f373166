// Every loss: worked examples and the bits of each formula, binary cross-entropy's and Huber's
// values and settings, sample weights, and what all losses share (assigned gradients, shapes,
// finite differences).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/loss.hpp"
#include "core/random.hpp"
#include "gradient_check.hpp"
#include "test_matrices.hpp"
#include "losses/binary_cross_entropy_loss.hpp"
#include "losses/huber_loss.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"

using quillmere::core::BinaryCrossEntropyLoss;
using quillmere::core::HuberLoss;
using quillmere::core::Loss;
using quillmere::core::Matrix;
using quillmere::core::MSELoss;
using quillmere::core::SoftmaxCrossEntropyLoss;
using quillmere::core::Tensor;

using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::random_matrix;

namespace {

void expect_near_matrix(const Matrix& got, const Matrix& want, float tolerance,
                        const std::string& label) {
    ASSERT_EQ(got.rows(), want.rows()) << label;
    ASSERT_EQ(got.cols(), want.cols()) << label;
    for (Eigen::Index k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got.data()[k], want.data()[k], tolerance) << label << " element " << k;
    }
}


struct Named {
    std::shared_ptr<Loss> loss;
    const char* name;
};

// Every loss, each with targets it accepts for a 5 x 3 prediction.
std::vector<Named> all_losses() {
    return {{std::make_shared<MSELoss>(), "mse"},
            {std::make_shared<SoftmaxCrossEntropyLoss>(), "softmax"},
            {std::make_shared<BinaryCrossEntropyLoss>(), "bce"},
            {std::make_shared<HuberLoss>(0.5f), "huber"}};
}

Matrix targets_for(const char* name, std::mt19937& generator) {
    Matrix t = random_matrix(generator, 5, 3);
    if (std::string(name) == "bce") return (t.array() * 0.5f + 0.5f).matrix();
    if (std::string(name) == "softmax") {
        t.setZero();
        for (Eigen::Index i = 0; i < 5; ++i) t(i, i % 3) = 1.0f;
    }
    return t;
}

double softplus(double z) { return std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))); }


}  // namespace

TEST(MSELoss, WorkedExamples) {
    struct Case {
        Matrix prediction;
        Matrix target;
        float loss;
        Matrix grad;
    };
    const Case cases[] = {
        // Divided by the number of rows, summed over outputs.
        {matrix(2, 1, {1, 3}), matrix(2, 1, {0, 0}), 5.0f, matrix(2, 1, {1, 3})},
        {matrix(1, 2, {1, 1}), matrix(1, 2, {0, 0}), 2.0f, matrix(1, 2, {2, 2})},
        {matrix(2, 2, {1, -2, 0.5f, 4}), matrix(2, 2, {1, -2, 0.5f, 4}), 0.0f, Matrix::Zero(2, 2)},
    };
    MSELoss loss;
    for (const Case& c : cases) {
        Tensor p(c.prediction, true);
        EXPECT_EQ(loss.compute(p, c.target), c.loss);
        EXPECT_EQ(p.grad, c.grad);
        EXPECT_EQ(p.value, c.prediction);
    }
}

TEST(SoftmaxCrossEntropyLoss, WorkedExamples) {
    struct Case {
        Matrix logits;
        Matrix target;
        float loss;
        Matrix grad;
    };
    const Case cases[] = {
        {matrix(1, 2, {0, 0}), matrix(1, 2, {1, 0}), 0.6931472f, matrix(1, 2, {-0.5f, 0.5f})},
        // Large logits neither overflow nor lose the answer.
        {matrix(1, 2, {1000, 0}), matrix(1, 2, {1, 0}), 0.0f, matrix(1, 2, {0, 0})},
        {matrix(1, 2, {1000, 0}), matrix(1, 2, {0, 1}), 1000.0f, matrix(1, 2, {1, -1})},
        // An all-zero target row adds no loss; its gradient is its softmax over N = 2.
        {matrix(2, 2, {0, 0, 0, std::log(3.0f)}), matrix(2, 2, {1, 0, 0, 0}), 0.6931472f / 2,
         matrix(2, 2, {-0.25f, 0.25f, 0.125f, 0.375f})},
    };
    SoftmaxCrossEntropyLoss loss;
    for (const Case& c : cases) {
        Tensor p(c.logits, true);
        const float value = loss.compute(p, c.target);
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_FLOAT_EQ(value, c.loss);
        EXPECT_TRUE(p.grad.allFinite());
        expect_near_matrix(p.grad, c.grad, 1e-7f, "gradient");
        EXPECT_EQ(p.value, c.logits);
    }
}

TEST(SoftmaxCrossEntropyLoss, ShiftingARowChangesNothing) {
    std::mt19937 generator(17u);
    const Matrix logits = random_matrix(generator, 3, 4, 2.0f);
    Matrix target = Matrix::Zero(3, 4);
    target(0, 1) = 1.0f;
    target(1, 3) = 1.0f;
    target.row(2) << 0.25f, 0.25f, 0.5f, 0.0f;
    Matrix shifted = logits;
    shifted.row(0).array() += 5.0f;
    shifted.row(1).array() -= 3.0f;
    shifted.row(2).array() += 100.0f;

    SoftmaxCrossEntropyLoss loss;
    Tensor plain(logits, true);
    Tensor moved(shifted, true);
    EXPECT_NEAR(loss.compute(moved, target), loss.compute(plain, target), 1e-5f);
    expect_near_matrix(moved.grad, plain.grad, 1e-6f, "shifted gradient");
}

// The loss and its gradient row by row as the plain formula gives them, with each exponential
// from Eigen's packet exp: equal to the bit for every class count, weighted or not. And a row's
// gradient does not depend on where the row sits in the batch.
TEST(SoftmaxCrossEntropyLoss, BitsOfTheRowFormulaWhereverTheRowSits) {
    std::mt19937 generator(23u);
    std::vector<int> class_counts(39);
    std::iota(class_counts.begin(), class_counts.end(), 2);  // 2 ... 40
    class_counts.push_back(300);  // rows wide enough that a block holds only a few
    for (const int classes : class_counts) {
        const Matrix logits = random_matrix(generator, 70, classes, 4.0f);
        Matrix target = Matrix::Zero(70, classes);
        for (int i = 0; i < 70; ++i) target(i, (i * 5) % classes) = 1.0f;
        std::vector<float> weights(70);
        for (int i = 0; i < 70; ++i) weights[i] = static_cast<float>((i * 3) % 5) * 0.5f;
        for (const float* w :
             {static_cast<const float*>(nullptr), static_cast<const float*>(weights.data())}) {
            const float n = Loss::total_weight(70, w);
            float total = 0.0f;
            Matrix grad = Matrix::Zero(70, classes);
            for (int i = 0; i < 70; ++i) {
                const float weight = w != nullptr ? w[i] : 1.0f;
                if (weight == 0.0f) continue;
                const Eigen::RowVectorXf shifted = logits.row(i).array() - logits.row(i).maxCoeff();
                Eigen::ArrayXf padded = Eigen::ArrayXf::Zero((classes + 15) / 16 * 16);
                padded.head(classes) = shifted.transpose().array();
                padded = padded.exp();
                float row_sum = padded[0];
                for (int c = 1; c < classes; ++c) row_sum = row_sum + padded[c];
                const float log_sum = std::log(row_sum);
                float row_loss = 0.0f;
                for (int c = 0; c < classes; ++c) {
                    row_loss = row_loss + (shifted[c] - log_sum) * target(i, c);
                    grad(i, c) = ((padded[c] / row_sum - target(i, c)) * weight) / n;
                }
                total += row_loss * weight;
            }
            SoftmaxCrossEntropyLoss loss;
            Tensor prediction(logits, true);
            const std::string label =
                std::to_string(classes) + " classes" + (w ? ", weighted" : "");
            EXPECT_EQ(loss.compute(prediction, target, w), -total / n) << label;
            EXPECT_EQ(prediction.grad, grad) << label;
            // The rows in reverse order: each row's gradient keeps its bits.
            const Matrix reversed = logits.colwise().reverse();
            const Matrix reversed_target = target.colwise().reverse();
            std::vector<float> reversed_weights(weights.rbegin(), weights.rend());
            Tensor moved(reversed, true);
            loss.compute(moved, reversed_target, w != nullptr ? reversed_weights.data() : nullptr);
            EXPECT_EQ(Matrix(moved.grad.colwise().reverse()), prediction.grad) << label;
        }
    }
}

TEST(SoftmaxCrossEntropyLoss, OneOutputColumnIsRefusedNamingBothFixes) {
    SoftmaxCrossEntropyLoss loss;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { loss.check_targets(1, matrix(2, 1, {0.0f, 1.0f})); },
             [&] {
                 Tensor p(matrix(2, 1, {0.3f, -0.2f}), true);
                 loss.compute(p, matrix(2, 1, {0.0f, 1.0f}));
             },
             [&] {
                 loss.accumulate(matrix(2, 1, {0.3f, -0.2f}), matrix(2, 1, {0.0f, 1.0f}), 0.0f);
             }}) {
        try {
            call();
            ADD_FAILURE() << "accepted one column";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("always 1"), std::string::npos) << message;
            EXPECT_NE(message.find("two outputs"), std::string::npos) << message;
            EXPECT_NE(message.find("BinaryCrossEntropyLoss"), std::string::npos) << message;
        }
    }
}

TEST(BinaryCrossEntropyLoss, ValuesAndGradientOnLogits) {
    const Matrix logits = matrix(2, 2, {0.0f, 2.0f, -3.0f, 1.0f});
    const Matrix targets = matrix(2, 2, {1.0f, 0.0f, 0.25f, 1.0f});
    Tensor p(logits, true);
    BinaryCrossEntropyLoss loss;
    const float value = loss.compute(p, targets);
    double expected = 0.0;
    for (Eigen::Index k = 0; k < 4; ++k) {
        const double z = logits.data()[k], t = targets.data()[k];
        expected += softplus(z) - t * z;
        const double sigmoid = 1.0 / (1.0 + std::exp(-z));
        EXPECT_NEAR(p.grad.data()[k], (sigmoid - t) / 2.0, 1e-7) << k;
    }
    EXPECT_NEAR(value, expected / 2.0, 1e-6);
    vantik_testing::expect_gradient_matches(
        p, [&] { return static_cast<double>(loss.compute(p, targets)); }, "bce");
}

TEST(BinaryCrossEntropyLoss, LargeLogitsStayFinite) {
    const Matrix logits = matrix(1, 4, {-1e30f, -200.0f, 200.0f, 1e30f});
    Tensor p(logits, true);
    const float value = BinaryCrossEntropyLoss().compute(p, matrix(1, 4, {1.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_NEAR(value, 2e30 + 400.0, 1e24);
    EXPECT_TRUE(identical_bits(p.grad, matrix(1, 4, {-1.0f, -1.0f, 1.0f, 1.0f})));
    Tensor right(logits, true);
    EXPECT_EQ(BinaryCrossEntropyLoss().compute(right, matrix(1, 4, {0.0f, 0.0f, 1.0f, 1.0f})),
              0.0f);
}

TEST(BinaryCrossEntropyLoss, TargetsMustLieInZeroToOne) {
    BinaryCrossEntropyLoss loss;
    EXPECT_NO_THROW(loss.check_targets(2, matrix(2, 2, {0.0f, 1.0f, 0.5f, 1.0f})));
    for (float bad : {-0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        try {
            loss.check_targets(2, matrix(2, 2, {0.0f, 1.0f, bad, 1.0f}));
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("row 1, column 0"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_THROW(loss.check_targets(3, matrix(2, 2, {0, 1, 0, 1})), std::invalid_argument);
}

TEST(HuberLoss, QuadraticInsideDeltaLinearOutside) {
    HuberLoss loss(1.5f);
    EXPECT_EQ(loss.delta(), 1.5f);
    const Matrix prediction = matrix(2, 2, {0.0f, 1.0f, 5.0f, -4.0f});
    const Matrix target = matrix(2, 2, {1.0f, 1.0f, 0.0f, 0.0f});
    Tensor p(prediction, true);
    // Terms: 0.5·1, 0, 1.5·(5 - 0.75), 1.5·(4 - 0.75); over 2 rows.
    EXPECT_FLOAT_EQ(loss.compute(p, target), (0.5f + 0.0f + 6.375f + 4.875f) / 2.0f);
    EXPECT_TRUE(identical_bits(p.grad, matrix(2, 2, {-0.5f, 0.0f, 0.75f, -0.75f})));
    std::mt19937 generator(3u);
    Tensor q(random_matrix(generator, 4, 3, 3.0f), true);
    const Matrix t = random_matrix(generator, 4, 3, 3.0f);
    loss.compute(q, t);
    vantik_testing::expect_gradient_matches(
        q, [&] { return static_cast<double>(loss.compute(q, t)); }, "huber");
}

TEST(HuberLoss, DeltaMustBePositiveAndFinite) {
    for (float delta : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(HuberLoss{delta}, std::invalid_argument) << delta;
    }
}

TEST(Losses, ClearFlagGivesTheSameValue) {
    const Matrix prediction = matrix(2, 3, {0.5f, -1, 2, 3, 0, -0.25f});
    const Matrix target = matrix(2, 3, {0, 1, 0, 0.2f, 0.3f, 0.5f});
    const Matrix sentinel = Matrix::Constant(4, 1, 42.0f);

    MSELoss mse;
    SoftmaxCrossEntropyLoss softmax;
    for (Loss* loss : {static_cast<Loss*>(&mse), static_cast<Loss*>(&softmax)}) {
        Tensor with(prediction, true);
        Tensor without(prediction, false);
        without.grad = sentinel;
        EXPECT_EQ(loss->compute(without, target), loss->compute(with, target));
        EXPECT_FALSE(without.requires_grad);
        if (loss == &mse) {
            EXPECT_EQ(without.grad, sentinel);
        } else {
            Matrix shifted = prediction;
            for (Eigen::Index i = 0; i < shifted.rows(); ++i) {
                shifted.row(i).array() -= prediction.row(i).maxCoeff();
            }
            EXPECT_EQ(without.grad, shifted);
        }
    }
}

TEST(Losses, GradientIsAssignedNotAccumulated) {
    const Matrix prediction = matrix(2, 2, {1, 3, -1, 0});
    const Matrix target = matrix(2, 2, {0, 1, 1, 0});
    MSELoss mse;
    SoftmaxCrossEntropyLoss softmax;
    for (Loss* loss : {static_cast<Loss*>(&mse), static_cast<Loss*>(&softmax)}) {
        Tensor fresh(prediction, true);
        const float expected = loss->compute(fresh, target);

        Tensor stale(prediction, true);
        stale.grad.setConstant(100.0f);
        EXPECT_EQ(loss->compute(stale, target), expected);
        EXPECT_EQ(stale.grad, fresh.grad);
        EXPECT_EQ(loss->compute(stale, target), expected);
        EXPECT_EQ(stale.grad, fresh.grad);
    }
}

TEST(Losses, BadShapesThrowBeforeTouchingTheGradient) {
    MSELoss mse;
    SoftmaxCrossEntropyLoss softmax;
    struct Case {
        Loss* loss;
        Eigen::Index rows, cols, target_rows, target_cols;
        const char* what;
    };
    const Case cases[] = {
        {&mse, 2, 2, 2, 3, "mse, more target columns"},
        {&mse, 2, 2, 3, 2, "mse, more target rows"},
        {&mse, 3, 2, 2, 2, "mse, fewer target rows"},
        {&softmax, 2, 2, 2, 3, "softmax, more target columns"},
        {&softmax, 2, 3, 2, 2, "softmax, fewer target columns"},
        {&softmax, 2, 2, 1, 2, "softmax, fewer target rows"},
        {&softmax, 2, 0, 2, 0, "softmax, no columns"},
    };
    const Matrix sentinel = Matrix::Constant(1, 1, 42.0f);
    for (const Case& c : cases) {
        // Flag set: the gradient has the prediction's shape and a known content.
        Tensor with(Matrix::Ones(c.rows, c.cols), true);
        with.grad.setConstant(7.0f);
        const Matrix before = with.grad;
        const Matrix target = Matrix::Zero(c.target_rows, c.target_cols);
        EXPECT_THROW(c.loss->compute(with, target), std::invalid_argument) << c.what;
        EXPECT_EQ(with.grad, before) << c.what;

        // Flag clear: softmax would otherwise use the gradient as its work matrix.
        Tensor without(Matrix::Ones(c.rows, c.cols), false);
        without.grad = sentinel;
        EXPECT_THROW(c.loss->compute(without, target), std::invalid_argument) << c.what;
        EXPECT_EQ(without.grad, sentinel) << c.what;
    }
}

TEST(Losses, GradientsMatchFiniteDifferences) {
    std::mt19937 generator(29u);
    const Matrix logits = random_matrix(generator, 3, 4, 2.0f);
    const Matrix regression_target = random_matrix(generator, 3, 4, 2.0f);
    Matrix class_weights = Matrix::Zero(3, 4);
    class_weights(0, 2) = 1.0f;
    class_weights(1, 0) = 1.0f;
    class_weights.row(2) << 0.5f, 0.0f, 0.25f, 0.25f;

    MSELoss mse;
    SoftmaxCrossEntropyLoss softmax;
    struct Case {
        Loss* loss;
        const Matrix* target;
        const char* what;
    };
    for (const Case& c : {Case{&mse, &regression_target, "mse"},
                          Case{&softmax, &class_weights, "softmax cross-entropy"}}) {
        Tensor prediction(logits, true);
        c.loss->compute(prediction, *c.target);
        vantik_testing::expect_gradient_matches(
            prediction, [&] { return static_cast<double>(c.loss->compute(prediction, *c.target)); },
            c.what);
    }
}

TEST(SampleWeights, OnesGiveTheUnweightedLossAndGradientToTheBit) {
    std::mt19937 generator(17u);
    const std::vector<float> ones(5, 1.0f);
    for (const Named& n : all_losses()) {
        const Matrix prediction = random_matrix(generator, 5, 3, 3.0f);
        const Matrix target = targets_for(n.name, generator);
        Tensor plain(prediction, true), weighted(prediction, true);
        const float a = n.loss->compute(plain, target);
        const float b = n.loss->compute(weighted, target, ones.data());
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << n.name;
        EXPECT_TRUE(identical_bits(plain.grad, weighted.grad)) << n.name;
        const float sum = n.loss->accumulate(prediction, target, 0.0f, ones.data());
        EXPECT_EQ(n.loss->finish(sum, Loss::total_weight(5, ones.data())), a) << n.name;
    }
}

TEST(SampleWeights, WeightedMeanOfRowTermsAndZeroRowsHaveNoInfluence) {
    std::mt19937 generator(19u);
    const std::vector<float> weights = {2.0f, 0.0f, 0.5f, 1.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Named& n : all_losses()) {
        const Matrix prediction = random_matrix(generator, 5, 3, 3.0f);
        const Matrix target = targets_for(n.name, generator);
        // Each row's own term, from the unweighted loss of that row alone.
        double expected = 0.0;
        for (Eigen::Index i = 0; i < 5; ++i) {
            Tensor row(prediction.row(i), false);
            expected += weights[i] * n.loss->compute(row, target.row(i));
        }
        expected /= 3.5;
        Tensor p(prediction, true);
        const float value = n.loss->compute(p, target, weights.data());
        EXPECT_NEAR(value, expected, 1e-5 * (1 + std::fabs(expected))) << n.name;

        // Rows of weight 0 holding anything, NaN included, change nothing.
        Matrix poisoned = prediction;
        poisoned.row(1).setConstant(nan);
        poisoned.row(4).setConstant(1e30f);
        Tensor q(poisoned, true);
        const float again = n.loss->compute(q, target, weights.data());
        EXPECT_EQ(std::memcmp(&value, &again, sizeof value), 0) << n.name;
        EXPECT_TRUE(identical_bits(p.grad, q.grad)) << n.name;
        EXPECT_TRUE(identical_bits(q.grad.row(1), Matrix::Zero(1, 3))) << n.name;
        const float sum = n.loss->accumulate(poisoned, target, 0.0f, weights.data());
        EXPECT_EQ(n.loss->finish(sum, Loss::total_weight(5, weights.data())), value) << n.name;
        vantik_testing::expect_gradient_matches(
            p, [&] { return static_cast<double>(n.loss->compute(p, target, weights.data())); },
            n.name);
    }
}
