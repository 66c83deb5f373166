// Every optimizer: SGD with momentum, Adam and its settings, AdamW, the learning rate and its
// schedules, the state an optimizer exports and takes back, and step_and_clear's bits.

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

#include "optimizers/adamw.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"
#include "core/optimizer.hpp"
#include "core/regularizer.hpp"
#include "regularizers/l2_regularizer.hpp"
#include "schedules/cosine_schedule.hpp"
#include "schedules/step_schedule.hpp"
#include "test_matrices.hpp"

namespace core = quillmere::core;

using quillmere::core::Adam;
using quillmere::core::AdamW;
using quillmere::core::CosineSchedule;
using quillmere::core::GradientTerm;
using quillmere::core::L2Regularizer;
using quillmere::core::Matrix;
using quillmere::core::Optimizer;
using quillmere::core::SGD;
using quillmere::core::StepSchedule;
using quillmere::core::Tensor;

using vantik_testing::identical_bits;
using vantik_testing::matrix;
using vantik_testing::random_matrix;

namespace {

Matrix scalar(float value) { return Matrix::Constant(1, 1, value); }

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

TEST(SGD, StepMovesAgainstTheGradient) {
    SGD sgd(0.1f);
    Tensor moving(scalar(1.0f), true);
    moving.grad(0, 0) = 0.5f;
    Tensor frozen(scalar(1.0f), false);
    frozen.grad = scalar(0.5f);
    Tensor pair((Matrix(1, 2) << 2.0f, -1.0f).finished(), true);
    pair.grad << -1.0f, 4.0f;
    sgd.set_parameters({&moving, &frozen, &pair});
    EXPECT_EQ(sgd.params(), (std::vector<Tensor*>{&moving, &frozen, &pair}));

    sgd.step();
    EXPECT_EQ(moving.value(0, 0), 0.949999988079071f);
    EXPECT_EQ(static_cast<double>(moving.value(0, 0)), 0.949999988079071);
    EXPECT_EQ(pair.value, (Matrix(1, 2) << 2.0f + 0.1f, -1.0f - 0.4f).finished());
    EXPECT_EQ(frozen.value(0, 0), 1.0f);
    // The gradient is read, never changed.
    EXPECT_EQ(moving.grad(0, 0), 0.5f);
    EXPECT_EQ(pair.grad, (Matrix(1, 2) << -1.0f, 4.0f).finished());
    EXPECT_EQ(frozen.grad(0, 0), 0.5f);
}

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

TEST(Adam, FirstTwoStepsMoveByTheLearningRate) {
    Adam adam(0.001f);
    Tensor p(scalar(1.0f), true);
    p.grad(0, 0) = 0.5f;
    adam.set_parameters({&p});
    ASSERT_EQ(adam.first_moments().size(), 1u);
    ASSERT_EQ(adam.second_moments().size(), 1u);

    adam.step();
    EXPECT_EQ(adam.step_count(), 1);
    const float m = adam.first_moments()[0](0, 0);
    const float v = adam.second_moments()[0](0, 0);
    EXPECT_EQ(static_cast<double>(m), 0.050000011920928955);
    EXPECT_EQ(static_cast<double>(v), 0.00024999678134918213);
    EXPECT_EQ(static_cast<double>(p.value(0, 0)), 0.9990000128746033);
    // The first step used the bias corrections 1 - 0.9 and 1 - 0.999 rounded to float32 from
    // double; with them the update follows from the stored moments.
    const float c1 = 0.10000002384185791f;
    const float c2 = 0.0009999871253967285f;
    EXPECT_EQ(p.value(0, 0), 1.0f - ((m / c1) * 0.001f) / (std::sqrt(v / c2) + 1e-8f));

    adam.step();
    EXPECT_EQ(adam.step_count(), 2);
    EXPECT_EQ(static_cast<double>(p.value(0, 0)), 0.9980000257492065);
    EXPECT_EQ(p.grad(0, 0), 0.5f);
}

TEST(Adam, ZeroGradientRightAfterSetParametersChangesNothing) {
    Adam adam(0.001f);
    Tensor p((Matrix(2, 2) << 1.0f, -2.0f, 3.0f, 0.5f).finished(), true);
    const Matrix before = p.value;
    adam.set_parameters({&p});
    adam.step();
    EXPECT_EQ(p.value, before);
    EXPECT_EQ(adam.first_moments()[0], Matrix::Zero(2, 2));
    EXPECT_EQ(adam.second_moments()[0], Matrix::Zero(2, 2));
    EXPECT_EQ(p.grad, Matrix::Zero(2, 2));
}

TEST(Adam, SetParametersAgainStartsAfresh) {
    Adam adam(0.001f);
    Tensor p(scalar(1.0f), true);
    p.grad(0, 0) = 0.5f;
    Tensor other((Matrix(1, 3) << 1.0f, 2.0f, 3.0f).finished(), true);
    other.grad.setConstant(-1.0f);
    adam.set_parameters({&other, &p});
    adam.step();
    adam.step();
    ASSERT_NE(adam.first_moments()[1](0, 0), 0.0f);

    adam.set_parameters({&p});
    EXPECT_EQ(adam.step_count(), 0);
    ASSERT_EQ(adam.first_moments().size(), 1u);
    EXPECT_EQ(adam.first_moments()[0], scalar(0.0f));
    EXPECT_EQ(adam.second_moments()[0], scalar(0.0f));

    p.value(0, 0) = 1.0f;
    adam.step();
    EXPECT_EQ(adam.step_count(), 1);
    EXPECT_EQ(static_cast<double>(adam.first_moments()[0](0, 0)), 0.050000011920928955);
    EXPECT_EQ(static_cast<double>(adam.second_moments()[0](0, 0)), 0.00024999678134918213);
    EXPECT_EQ(static_cast<double>(p.value(0, 0)), 0.9990000128746033);
}

TEST(Adam, StepCountsWithoutParametersAndSkipsFrozenTensors) {
    Adam adam(0.001f);
    adam.step();
    EXPECT_EQ(adam.step_count(), 1);
    adam.set_parameters({});
    adam.step();
    adam.step();
    EXPECT_EQ(adam.step_count(), 2);

    Tensor frozen(scalar(1.0f), false);
    frozen.grad = scalar(0.5f);
    adam.set_parameters({&frozen});
    adam.step();
    EXPECT_EQ(adam.step_count(), 1);
    EXPECT_EQ(frozen.value(0, 0), 1.0f);
    EXPECT_EQ(frozen.grad(0, 0), 0.5f);
    EXPECT_EQ(adam.first_moments()[0](0, 0), 0.0f);
    EXPECT_EQ(adam.second_moments()[0](0, 0), 0.0f);
}

TEST(Adam, StepCountGoesPastThirtyTwoBits) {
    // Beyond 2^31 steps a 32-bit count would overflow; the bias corrections are then 1 and a
    // step moves the value by about the learning rate, as any late step does.
    Tensor p(Matrix::Constant(1, 1, 1.0f), true);
    Adam adam(0.001f);
    adam.set_parameters({&p});
    quillmere::core::OptimizerState state = adam.export_state();
    state.step_count = (std::int64_t{1} << 31) - 1;
    state.slots[0].setConstant(0.05f);    // first moment
    state.slots[1].setConstant(0.0025f);  // second moment, so sqrt(v) = |m|
    adam.import_state(state);
    p.grad.setConstant(0.05f);
    adam.step();
    EXPECT_EQ(adam.step_count(), std::int64_t{1} << 31);
    EXPECT_NEAR(p.value(0, 0), 1.0f - 0.001f, 1e-6f);
    adam.step();
    EXPECT_EQ(adam.step_count(), (std::int64_t{1} << 31) + 1);
    EXPECT_NEAR(p.value(0, 0), 1.0f - 0.002f, 1e-6f);
}

// At its cap the step count stays: a saved state can always be saved again, and the bias
// corrections were 1 long before, so the steps move the value as before.
TEST(Adam, StepCountSaturatesAtItsCap) {
    Tensor p(Matrix::Constant(1, 1, 1.0f), true);
    Adam adam(0.001f);
    adam.set_parameters({&p});
    quillmere::core::OptimizerState state = adam.export_state();
    state.step_count = Adam::max_step_count - 1;
    state.slots[0].setConstant(0.05f);
    state.slots[1].setConstant(0.0025f);
    adam.import_state(state);
    p.grad.setConstant(0.05f);
    for (int step = 1; step <= 3; ++step) {
        adam.step();
        EXPECT_EQ(adam.step_count(), Adam::max_step_count);
        EXPECT_NEAR(p.value(0, 0), 1.0f - 0.001f * static_cast<float>(step), 1e-6f);
        Adam again(0.001f);
        again.set_parameters({&p});
        EXPECT_NO_THROW(again.import_state(adam.export_state()));
    }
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

// Rates that cannot train are refused by the constructor and the setter alike; 0 is allowed.
TEST(LearningRate, NegativeAndNonFiniteRatesAreRefused) {
    for (float rate : {-1e-3f, -0.0f, std::nanf(""), INFINITY, -INFINITY}) {
        const bool valid = rate == 0.0f;  // -0.0f compares equal to 0 and is allowed
        SCOPED_TRACE(rate);
        if (valid) {
            EXPECT_NO_THROW(SGD{rate});
            continue;
        }
        EXPECT_THROW(SGD{rate}, std::invalid_argument);
        EXPECT_THROW(Adam{rate}, std::invalid_argument);
        Adam adam(0.5f);
        EXPECT_THROW(adam.set_learning_rate(rate), std::invalid_argument);
        EXPECT_EQ(adam.learning_rate(), 0.5f);
    }
}

// A new rate applies from the next step and leaves Adam's moments and step count alone: two steps
// at rates a then b equal the update rule written out with those rates.
TEST(LearningRate, AChangeAppliesFromTheNextStepAndKeepsAdamState) {
    Adam adam(0.1f);
    Tensor w(scalar(1.0f), true);
    adam.set_parameters({&w});
    float m = 0.0f, v = 0.0f, expected = 1.0f;
    const float grads[] = {0.5f, -2.0f};
    const float rates[] = {0.1f, 0.025f};
    for (int t = 1; t <= 2; ++t) {
        adam.set_learning_rate(rates[t - 1]);
        w.grad(0, 0) = grads[t - 1];
        adam.step();
        const float g = grads[t - 1];
        m = (1.0f - Adam::default_beta1) * g + Adam::default_beta1 * m;
        v = (g * g) * (1.0f - Adam::default_beta2) + Adam::default_beta2 * v;
        const float c1 =
            static_cast<float>(1.0 - std::pow(static_cast<double>(Adam::default_beta1), t));
        const float c2 =
            static_cast<float>(1.0 - std::pow(static_cast<double>(Adam::default_beta2), t));
        expected =
            expected - ((m / c1) * rates[t - 1]) / (std::sqrt(v / c2) + Adam::default_epsilon);
        EXPECT_EQ(w.value(0, 0), expected) << "step " << t;
    }
    EXPECT_EQ(adam.step_count(), 2);
    EXPECT_EQ(adam.first_moments()[0](0, 0), m);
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

TEST(OptimizerState, AdamExportsMomentsParameterByParameter) {
    core::Tensor a(matrix(1, 2, {1, 2}), true);
    core::Tensor b(matrix(2, 1, {3, 4}), true);
    core::Adam adam(0.1f);
    adam.set_parameters({&a, &b});
    a.grad = matrix(1, 2, {0.5f, -1});
    b.grad = matrix(2, 1, {2, 0.25f});
    adam.step();
    const core::OptimizerState state = adam.export_state();
    EXPECT_EQ(state.step_count, 1);
    ASSERT_EQ(state.slots.size(), 4u);
    EXPECT_TRUE(identical_bits(state.slots[0], adam.first_moments()[0]));
    EXPECT_TRUE(identical_bits(state.slots[1], adam.second_moments()[0]));
    EXPECT_TRUE(identical_bits(state.slots[2], adam.first_moments()[1]));
    EXPECT_TRUE(identical_bits(state.slots[3], adam.second_moments()[1]));

    // Imported into a fresh optimizer on copies of the parameters, the next steps agree.
    core::Tensor a2(a.value, true);
    core::Tensor b2(b.value, true);
    core::Adam restored(0.1f);
    restored.set_parameters({&a2, &b2});
    restored.import_state(state);
    a2.grad = a.grad;
    b2.grad = b.grad;
    adam.step();
    restored.step();
    EXPECT_EQ(restored.step_count(), 2);
    EXPECT_TRUE(identical_bits(a2.value, a.value));
    EXPECT_TRUE(identical_bits(b2.value, b.value));
}

TEST(OptimizerState, ImportRefusesStatesThatDoNotFitAndKeepsItsOwn) {
    core::Tensor a(matrix(1, 2, {1, 2}), true);
    core::Adam adam(0.1f);
    adam.set_parameters({&a});
    a.grad = matrix(1, 2, {1, 1});
    adam.step();
    const core::OptimizerState good = adam.export_state();

    struct Case {
        const char* name;
        core::OptimizerState state;
    };
    const std::vector<Case> cases = {
        {"negative step count", {-1, good.slots}},
        {"step count past the limit", {core::Optimizer::max_step_count + 1, good.slots}},
        {"one slot missing", {1, {good.slots[0]}}},
        {"one slot too many", {1, {good.slots[0], good.slots[1], good.slots[1]}}},
        {"transposed slot", {1, {good.slots[0].transpose(), good.slots[1]}}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(adam.import_state(c.state), std::invalid_argument) << c.name;
        EXPECT_EQ(adam.step_count(), 1) << c.name;
        EXPECT_TRUE(identical_bits(adam.first_moments()[0], good.slots[0])) << c.name;
    }
    core::SGD sgd(0.1f);
    sgd.set_parameters({&a});
    EXPECT_NO_THROW(sgd.import_state(sgd.export_state()));
    EXPECT_THROW(sgd.import_state({3, {}}), std::invalid_argument);
    EXPECT_THROW(sgd.import_state({0, good.slots}), std::invalid_argument);
}

namespace {

// Parameters of odd sizes (no length a multiple of any vector width), one of them frozen, large
// enough together for step_and_clear to share them out over four threads.
struct OddParameters {
    std::vector<std::unique_ptr<Tensor>> tensors;
    std::vector<Tensor*> list;

    explicit OddParameters(unsigned seed) {
        std::mt19937 generator(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const struct {
            Eigen::Index rows, cols;
            bool trained, weight;
        } shapes[] = {{211, 197, true, true}, {1, 197, true, false}, {13, 7, false, true},
                      {197, 149, true, true}, {1, 149, true, false}, {149, 3, true, true}};
        for (const auto& shape : shapes) {
            Matrix value(shape.rows, shape.cols);
            for (Eigen::Index j = 0; j < value.size(); ++j) value.data()[j] = normal(generator);
            tensors.push_back(std::make_unique<Tensor>(value, shape.trained));
            tensors.back()->is_weight = shape.weight;
            list.push_back(tensors.back().get());
        }
    }

    // Fresh gradients for the next step, the same for every copy made with the same seed, as a
    // backward pass assigns them.
    void fill_gradients(std::mt19937& generator) {
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (Tensor* tensor : list) {
            tensor->grad_pending = false;
            for (Eigen::Index j = 0; j < tensor->grad.size(); ++j) {
                tensor->grad.data()[j] = normal(generator);
            }
        }
    }
};

// Identical bits, NaN included.
bool same_bits(const Matrix& a, const Matrix& b) {
    // memcmp may not be given the null data of an empty matrix.
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                         sizeof(float) * static_cast<std::size_t>(a.size())) == 0);
}

}  // namespace

// The training loop's single pass -- the penalty's gradient, the update, the clearing -- gives
// what the regularizer, step() and clearing give one after the other, whether it runs on one
// thread or is shared out over up to four.
TEST(StepAndClear, SameBitsAsSeparatePassesOnAnyThreadCount) {
    const std::vector<std::pair<std::string, std::function<std::shared_ptr<Optimizer>()>>> kinds = {
        {"SGD", [] { return std::make_shared<SGD>(0.05f); }},
        {"SGD momentum", [] { return std::make_shared<SGD>(0.05f, 0.9f); }},
        {"SGD nesterov", [] { return std::make_shared<SGD>(0.05f, 0.9f, true); }},
        {"Adam", [] { return std::make_shared<Adam>(0.01f); }},
        {"AdamW", [] { return std::make_shared<AdamW>(0.01f, 0.1f); }},
    };
    const std::vector<std::shared_ptr<L2Regularizer>> regularizers = {
        nullptr, std::make_shared<L2Regularizer>(0.03f, false, true)};
    {
        const OddParameters sizes(0);
        Eigen::Index trained = 0;
        for (const Tensor* t : sizes.list) trained += t->requires_grad ? t->value.size() : 0;
        ASSERT_GE(trained, 4 * Optimizer::min_elements_per_thread);
    }
    for (const auto& [name, make] : kinds) {
        for (const auto& regularizer : regularizers) {
            OddParameters expected(1);
            const std::shared_ptr<Optimizer> reference = make();
            reference->set_parameters(expected.list);
            std::mt19937 reference_gradients(2);
            for (int step = 0; step < 3; ++step) {
                expected.fill_gradients(reference_gradients);
                if (regularizer) regularizer->apply(expected.list, 7);
                reference->step();
                for (Tensor* t : expected.list) {
                    if (t->requires_grad) t->grad.setZero();
                }
            }
            for (int threads = 1; threads <= 4; ++threads) {
                const std::string where = name + (regularizer ? " with L2" : "") + ", " +
                                          std::to_string(threads) + " threads";
                OddParameters actual(1);
                const std::shared_ptr<Optimizer> optimizer = make();
                optimizer->set_parameters(actual.list);
                std::mt19937 gradients(2);
                std::vector<GradientTerm> terms;
                for (int step = 0; step < 3; ++step) {
                    actual.fill_gradients(gradients);
                    const Matrix frozen_grad = actual.list[2]->grad;
                    float penalty = 0.0f;
                    if (regularizer) {
                        ASSERT_TRUE(regularizer->gradient_terms(actual.list, 7, terms, penalty));
                    }
                    optimizer->step_and_clear(regularizer ? &terms : nullptr, threads);
                    EXPECT_TRUE(same_bits(actual.list[2]->grad, frozen_grad)) << where;
                }
                for (std::size_t i = 0; i < actual.list.size(); ++i) {
                    EXPECT_TRUE(same_bits(actual.list[i]->value, expected.list[i]->value))
                        << where << ", parameter " << i;
                    if (actual.list[i]->requires_grad) {
                        // Cleared: pending, which stands for 0 until a backward pass assigns it.
                        EXPECT_TRUE(actual.list[i]->grad_pending) << where << ", parameter " << i;
                    }
                }
                const auto state = optimizer->export_state();
                const auto reference_state = reference->export_state();
                EXPECT_EQ(state.step_count, reference_state.step_count) << where;
                ASSERT_EQ(state.slots.size(), reference_state.slots.size()) << where;
                for (std::size_t k = 0; k < state.slots.size(); ++k) {
                    EXPECT_TRUE(same_bits(state.slots[k], reference_state.slots[k]))
                        << where << ", slot " << k;
                }
            }
        }
    }
}
