// The state a model and its optimizer export and take back: Model::restore trains on to the
// original's bits, serves only the model its optimizer serves, and has no state while stale.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/optimizer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/relu_layer.hpp"
#include "layers/sequential.hpp"
#include "losses/mse_loss.hpp"
#include "model/model.hpp"
#include "model_helpers.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"
#include "test_matrices.hpp"

using namespace quillmere;
using vantik_testing::identical_bits;
using vantik_testing::seeded_by;
using vantik_testing::SmallModel;
using vantik_testing::X;
using vantik_testing::Y;

// A model restored from copies of the values and the optimizer state trains on to the same bits
// as the original, for each optimizer.
TEST(ModelRestore, ContinuedTrainingMatchesTheOriginal) {
    for (const bool adam : {false, true}) {
        const auto make = [adam]() -> std::shared_ptr<core::Optimizer> {
            if (adam) return std::make_shared<core::Adam>(0.05f);
            return std::make_shared<core::SGD>(0.05f);
        };
        SmallModel original(make());
        original.model.fit(X, Y, seeded_by(11u, 3));

        const auto first = original.first->saved_values();
        const auto second = original.second->saved_values();
        core::Model copy;
        const auto first_copy = std::make_shared<layers::DenseLayer>(first.first, first.second);
        const auto second_copy = std::make_shared<layers::DenseLayer>(second.first, second.second);
        copy.add(first_copy);
        copy.add(std::make_shared<layers::ReLULayer>());
        copy.add(second_copy);
        const auto optimizer = make();
        copy.restore(optimizer, std::make_shared<core::MSELoss>(), nullptr,
                     original.model.optimizer_state());
        EXPECT_EQ(optimizer->params(), copy.params());

        original.model.fit(X, Y, seeded_by(12u, 4));
        copy.fit(X, Y, seeded_by(12u, 4));
        EXPECT_TRUE(identical_bits(first_copy->get_weights(), original.first->get_weights()))
            << adam;
        EXPECT_TRUE(identical_bits(second_copy->get_bias(), original.second->get_bias())) << adam;
    }
}

TEST(ModelRestore, StateOnlyForTheModelTheOptimizerServes) {
    const auto optimizer = std::make_shared<core::Adam>(0.01f);
    SmallModel a(optimizer);
    EXPECT_TRUE(a.model.optimizer_state().has_value());
    SmallModel b(optimizer);  // registers last: the optimizer now serves b
    EXPECT_FALSE(a.model.optimizer_state().has_value());
    EXPECT_TRUE(b.model.optimizer_state().has_value());

    // Restoring without a state leaves the optimizer serving b.
    core::Model c;
    c.add(std::make_shared<layers::DenseLayer>(3, 2, 1u));
    c.restore(optimizer, std::make_shared<core::MSELoss>(), nullptr, std::nullopt);
    EXPECT_TRUE(c.compiled());
    EXPECT_EQ(optimizer->params(), b.model.params());
    // A state that does not fit c is refused before anything changes.
    EXPECT_THROW(
        c.restore(optimizer, std::make_shared<core::MSELoss>(), nullptr, b.model.optimizer_state()),
        std::invalid_argument);
    EXPECT_EQ(optimizer->params(), b.model.params());
}

// A container that grew after the parameters were registered makes the state stale: the next fit
// starts it afresh, so there is none to save until then.
TEST(ModelRestore, NoStateWhileAContainerBelowGrewSinceRegistration) {
    const auto inner = std::make_shared<layers::Sequential>();
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(3, 2, 1u));
    model.add(inner);
    model.compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(), nullptr);
    model.fit(X, Y, seeded_by(1u, 1));
    ASSERT_TRUE(model.optimizer_state().has_value());
    inner->add(std::make_shared<layers::DenseLayer>(2, 2, 2u));
    EXPECT_FALSE(model.optimizer_state().has_value());
    EXPECT_FALSE(model.describe().optimizer_state.has_value());
    model.fit(X, Y, seeded_by(2u, 1));
    ASSERT_TRUE(model.optimizer_state().has_value());
    EXPECT_EQ(model.optimizer_state()->slots.size(), 8u);
    EXPECT_EQ(model.optimizer_state()->step_count, 3);  // afresh: the three batches of one epoch
}
