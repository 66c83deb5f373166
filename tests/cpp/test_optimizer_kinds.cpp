// SGD's momentum and Nesterov, Adam's settings, AdamW, L2Regularizer's options and the
// learning-rate schedules: each step against the formula run by hand in float32, the state round
// trip, and the range checks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "optimizers/adamw.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"
#include "core/optimizer.hpp"
#include "core/regularizer.hpp"
#include "test_matrices.hpp"
#include "regularizers/l2_regularizer.hpp"
#include "schedules/cosine_schedule.hpp"
#include "schedules/step_schedule.hpp"

using quillmere::core::Adam;
using quillmere::core::AdamW;
using quillmere::core::L2Regularizer;
using quillmere::core::Matrix;
using quillmere::core::Optimizer;
using quillmere::core::SGD;
using quillmere::core::Tensor;
using quillmere::core::CosineSchedule;
using quillmere::core::StepSchedule;

using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::random_matrix;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Runs `steps` steps of `optimizer` on one parameter with gradients drawn from a fixed stream;
// the values after each step.
std::vector<Matrix> trajectory(Optimizer& optimizer, const Matrix& start, int steps) {
    std::mt19937 generator(23u);
    Tensor p(start, true);
    optimizer.set_parameters({&p});
    std::vector<Matrix> values;
    for (int s = 0; s < steps; ++s) {
        p.grad = random_matrix(generator, start.rows(), start.cols());
        optimizer.step();
        values.push_back(p.value);
    }
    return values;
}

// Adam's formula by hand in float32 over trajectory()'s gradients, with AdamW's decay first.
std::vector<Matrix> adam_by_hand(const Matrix& start, float rate, float beta1, float beta2,
                                 float epsilon, float decay, int steps) {
    std::mt19937 generator(23u);
    Matrix value = start, m = Matrix::Zero(start.rows(), start.cols()), v = m;
    std::vector<Matrix> values;
    for (int t = 1; t <= steps; ++t) {
        const Matrix g = random_matrix(generator, start.rows(), start.cols());
        const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
        const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
        for (Eigen::Index j = 0; j < value.size(); ++j) {
            float& x = value.data()[j];
            float& mj = m.data()[j];
            float& vj = v.data()[j];
            const float gj = g.data()[j];
            if (decay != 0.0f) x = x - (rate * decay) * x;
            mj = (1.0f - beta1) * gj + beta1 * mj;
            vj = (gj * gj) * (1.0f - beta2) + beta2 * vj;
            x = x - ((mj / c1) * rate) / (std::sqrt(vj / c2) + epsilon);
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace

TEST(SGDMomentum, FollowsTheVelocityFormula) {
    for (bool nesterov : {false, true}) {
        SGD sgd(0.1f, 0.9f, nesterov);
        EXPECT_EQ(sgd.slots_per_parameter(), 1);
        const Matrix start = matrix(1, 3, {1.0f, -2.0f, 0.5f});
        const std::vector<Matrix> got = trajectory(sgd, start, 4);
        std::mt19937 generator(23u);
        Matrix value = start, velocity = Matrix::Zero(1, 3);
        for (int s = 0; s < 4; ++s) {
            const Matrix g = random_matrix(generator, 1, 3);
            for (Eigen::Index j = 0; j < 3; ++j) {
                const float step = 0.1f * g(0, j);
                velocity(0, j) = 0.9f * velocity(0, j) - step;
                value(0, j) += nesterov ? 0.9f * velocity(0, j) - step : velocity(0, j);
            }
            EXPECT_TRUE(identical_bits(got[static_cast<std::size_t>(s)], value)) << nesterov << s;
        }
        EXPECT_TRUE(identical_bits(sgd.velocities()[0], velocity));
    }
}

TEST(SGDMomentum, ZeroMomentumIsPlainSGDToTheBit) {
    const Matrix start = matrix(2, 2, {1.0f, -0.0f, 3.0f, 0.25f});
    SGD plain(0.05f), zero(0.05f, 0.0f, true);
    EXPECT_EQ(zero.slots_per_parameter(), 0);
    const auto a = trajectory(plain, start, 3), b = trajectory(zero, start, 3);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(identical_bits(a[s], b[s])) << s;
}

TEST(SGDMomentum, StateRoundTripContinuesToTheBit) {
    std::mt19937 generator(1u);
    const Matrix start = random_matrix(generator, 2, 3);
    SGD whole(0.1f, 0.8f, true);
    const auto reference = trajectory(whole, start, 6);

    SGD first(0.1f, 0.8f, true);
    Tensor p(start, true);
    first.set_parameters({&p});
    std::mt19937 grads(23u);
    for (int s = 0; s < 3; ++s) {
        p.grad = random_matrix(grads, 2, 3);
        first.step();
    }
    SGD second(0.1f, 0.8f, true);
    second.set_parameters({&p});
    second.import_state(first.export_state());
    for (int s = 3; s < 6; ++s) {
        p.grad = random_matrix(grads, 2, 3);
        second.step();
    }
    EXPECT_TRUE(identical_bits(p.value, reference[5]));
}

TEST(Schedules, EachStepTakesTheScheduledRateAndThePositionIsState) {
    std::mt19937 generator(4u);
    const Matrix start = random_matrix(generator, 2, 3);
    const auto schedule = std::make_shared<CosineSchedule>(5, 2, 0.25f);
    // Plain SGD moves by rate · gradient: each step by hand at float32(0.5 · factor(step)).
    SGD scheduled(0.5f);
    scheduled.set_schedule(schedule);
    const auto values = trajectory(scheduled, start, 7);
    EXPECT_EQ(scheduled.schedule_position(), 7);
    std::mt19937 grads(23u);
    Matrix value = start;
    for (int s = 0; s < 7; ++s) {
        const float rate = static_cast<float>(0.5 * schedule->factor(s));
        value = (value.array() - rate * random_matrix(grads, 2, 3).array()).matrix();
        EXPECT_TRUE(identical_bits(values[static_cast<std::size_t>(s)], value)) << s;
    }
    // The position goes with the state, and a new parameter list starts it again.
    Adam first(0.1f), second(0.1f);
    first.set_schedule(std::make_shared<StepSchedule>(2, 0.5f));
    second.set_schedule(first.schedule());
    trajectory(first, start, 3);
    Tensor p(start, true);
    second.set_parameters({&p});
    second.import_state(first.export_state());
    EXPECT_EQ(second.schedule_position(), 3);
    EXPECT_EQ(second.step_rate(), 0.1f * 0.5f);
    second.set_parameters({&p});
    EXPECT_EQ(second.schedule_position(), 0);
    auto state = first.export_state();
    state.schedule_position = -1;
    EXPECT_THROW(second.import_state(state), std::invalid_argument);
    // Without a schedule the rate is the learning rate and nothing is counted.
    SGD plain(0.5f);
    trajectory(plain, start, 2);
    EXPECT_EQ(plain.schedule_position(), 0);
    EXPECT_EQ(plain.step_rate(), 0.5f);
}

TEST(OptimizerSettings, OutOfRangeValuesThrow) {
    for (float momentum : {-0.1f, 1.0f, kNaN}) {
        EXPECT_THROW(SGD(0.1f, momentum), std::invalid_argument) << momentum;
    }
    for (float beta : {-0.1f, 1.0f, kNaN}) {
        EXPECT_THROW(Adam(0.1f, beta), std::invalid_argument) << beta;
        EXPECT_THROW(Adam(0.1f, 0.9f, beta), std::invalid_argument) << beta;
    }
    for (float epsilon : {0.0f, -1e-8f, kInf, kNaN}) {
        EXPECT_THROW(Adam(0.1f, 0.9f, 0.999f, epsilon), std::invalid_argument) << epsilon;
    }
    for (float decay : {-0.01f, kInf, kNaN}) {
        EXPECT_THROW(AdamW(0.1f, decay), std::invalid_argument) << decay;
    }
    const AdamW adamw(0.01f, 0.05f, 0.8f, 0.99f, 1e-6f);
    EXPECT_EQ(adamw.weight_decay(), 0.05f);
    EXPECT_EQ(adamw.beta1(), 0.8f);
    EXPECT_EQ(adamw.beta2(), 0.99f);
    EXPECT_EQ(adamw.epsilon(), 1e-6f);
}

TEST(AdamSettings, DefaultsAreTheFixedValuesAndOthersFollowTheFormula) {
    const Matrix start = matrix(1, 3, {1.0f, -2.0f, 0.5f});
    Adam defaults(0.01f), spelled(0.01f, 0.9f, 0.999f, 1e-8f);
    const auto a = trajectory(defaults, start, 3), b = trajectory(spelled, start, 3);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(identical_bits(a[s], b[s]));

    Adam custom(0.01f, 0.5f, 0.75f, 1e-3f);
    const auto got = trajectory(custom, start, 3);
    const auto expected = adam_by_hand(start, 0.01f, 0.5f, 0.75f, 1e-3f, 0.0f, 3);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(identical_bits(got[s], expected[s])) << s;
}

TEST(AdamW, DecaysTheValueBeforeAdamsStep) {
    const Matrix start = matrix(1, 3, {1.0f, -2.0f, 0.5f});
    AdamW adamw(0.01f, 0.1f);
    const auto got = trajectory(adamw, start, 3);
    const auto expected = adam_by_hand(start, 0.01f, 0.9f, 0.999f, 1e-8f, 0.1f, 3);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(identical_bits(got[s], expected[s])) << s;
    // With no decay it is Adam to the bit.
    AdamW none(0.01f, 0.0f);
    Adam adam(0.01f);
    const auto a = trajectory(none, start, 3), b = trajectory(adam, start, 3);
    EXPECT_TRUE(identical_bits(a[2], b[2]));
}

TEST(L2Options, BiasesFalseSparesUnmarkedTensorsAndPerSampleDivides) {
    Tensor weights(matrix(1, 2, {1.0f, 2.0f}), true);
    weights.is_weight = true;
    Tensor bias(matrix(1, 2, {3.0f, 4.0f}), true);
    L2Regularizer all(0.01f), weights_only(0.01f, false), per_sample(0.01f, false, true);

    EXPECT_EQ(all.apply({&weights, &bias}), 0.01f * 0.5f * 5.0f + 0.01f * 0.5f * 25.0f);
    weights.grad.setZero();
    bias.grad.setZero();
    EXPECT_EQ(weights_only.apply({&weights, &bias}), (0.01f * 0.5f) * 5.0f);
    EXPECT_TRUE(identical_bits(bias.grad, Matrix::Zero(1, 2)));
    EXPECT_TRUE(identical_bits(weights.grad, matrix(1, 2, {0.01f, 0.02f})));
    weights.grad.setZero();
    const float scaled = 0.01f / 4.0f;
    EXPECT_EQ(per_sample.apply({&weights, &bias}, 4), (scaled * 0.5f) * 5.0f);
    EXPECT_TRUE(identical_bits(weights.grad, matrix(1, 2, {1.0f * scaled, 2.0f * scaled})));
    // Without per_sample the row count is ignored.
    weights.grad.setZero();
    EXPECT_EQ(weights_only.apply({&weights}, 4), (0.01f * 0.5f) * 5.0f);
}
