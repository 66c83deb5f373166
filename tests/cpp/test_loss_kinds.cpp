// BinaryCrossEntropyLoss and HuberLoss, sample weights in every loss, and the refusal of a
// one-column softmax.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "losses/binary_cross_entropy_loss.hpp"
#include "losses/huber_loss.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "core/loss.hpp"
#include "gradient_check.hpp"
#include "test_matrices.hpp"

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

TEST(SoftmaxCrossEntropyLoss, OneOutputColumnIsRefusedNamingBothFixes) {
    SoftmaxCrossEntropyLoss loss;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { loss.check_targets(1, matrix(2, 1, {0.0f, 1.0f})); },
             [&] {
                 Tensor p(matrix(2, 1, {0.3f, -0.2f}), true);
                 loss.compute(p, matrix(2, 1, {0.0f, 1.0f}));
             },
             [&] { loss.accumulate(matrix(2, 1, {0.3f, -0.2f}), matrix(2, 1, {0.0f, 1.0f}), 0.0f); }}) {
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
