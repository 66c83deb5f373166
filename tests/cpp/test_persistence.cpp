// What saving and restoring rely on: per-call generators, dense layers built from and set to given
// values, optimizer state export and import, Model::restore, and the marks that refuse changes and
// reads while a call runs.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/model.hpp"
#include "core/optimizer.hpp"
#include "core/random.hpp"
#include "core/usage.hpp"
#include "layers/relu_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"
#include "test_matrices.hpp"
#include "losses/mse_loss.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"

using namespace quillmere;
using vantik_testing::matrix;

namespace {

// Epochs of batches of two, quietly and without early stopping, shuffled by a seeded generator.
quillmere::core::FitSettings seeded_by(std::uint32_t seed, std::int32_t epochs) {
    quillmere::core::FitSettings options;
    options.epochs = epochs;
    // With the five rows of X, this makes three batches an epoch (2, 2 and 1 rows), which the step
    // count expected after the container test's last fit depends on.
    options.batch_size = 2;
    options.tol = 0.0f;
    options.n_iter_no_change = 100;
    options.verbose = false;
    options.seed = seed;
    return options;
}

// Shapes are compared first: a 2x3 and a 3x2 matrix hold equally many floats and could pass on
// bytes alone, and memcmp must not read past the smaller one. Comparing bytes is stricter than
// comparing values, since 0.0f and -0.0f count as different.
bool identical_bits(const core::Matrix& a, const core::Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

// Reading an output also advances the generator, so a test that wants to know the next output in
// advance seeds, calls this, and then seeds again with the same value.
std::uint32_t next_shared_output() {
    std::lock_guard<std::mutex> lock(core::shared_generator_mutex());
    // std::mt19937's result type may be wider than 32 bits, hence the cast.
    return static_cast<std::uint32_t>(core::shared_generator()());
}

// A small compiled model: dense 3-4, relu, dense 4-2, with weights drawn from generators of their
// own, so building it draws nothing from the shared one.
struct SmallModel {
    // The layers are kept here as well as in the model, so a test can read their values after
    // training. The fixed seeds give every SmallModel the same starting weights.
    std::shared_ptr<layers::DenseLayer> first = std::make_shared<layers::DenseLayer>(3, 4, 7u);
    std::shared_ptr<layers::DenseLayer> second = std::make_shared<layers::DenseLayer>(4, 2, 8u);
    core::Model model;

    // Compiling comes after the layers are added and registers their parameters with the
    // optimizer. Passing one optimizer to two SmallModels therefore leaves it serving the one
    // built last.
    explicit SmallModel(std::shared_ptr<core::Optimizer> optimizer) {
        model.add(first);
        model.add(std::make_shared<layers::ReLULayer>());
        model.add(second);
        model.compile(std::move(optimizer), std::make_shared<core::MSELoss>(), nullptr);
    }
};

// Five samples of three features, matching the 3 inputs of the first dense layer; Y below has one
// row per sample and one column per output of the last layer.
const core::Matrix X = matrix(5, 3, {0.5f, -1.0f, 2.0f, 1.5f, 0.25f, -0.5f, -2.0f, 1.0f, 0.0f,
                                     0.75f, 0.5f, 1.25f, -1.0f, -1.5f, 0.5f});
const core::Matrix Y = matrix(5, 2, {1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 1.0f, -1.0f, 0.0f, 2.0f});

}  // namespace

TEST(CallGenerator, SeededDrawsMatchAFreshGeneratorAndLeaveTheSharedOneAlone) {
    core::set_seed(99);
    const std::uint32_t expected_shared = next_shared_output();
    core::set_seed(99);

    core::CallGenerator own(123u);
    std::vector<std::mt19937::result_type> drawn;
    // The elements of a braced list are evaluated from left to right, so the three outputs are
    // stored in the order they were drawn; the reference list below relies on the same rule.
    own.draw([&](std::mt19937& g) { drawn = {g(), g(), g()}; });
    std::mt19937 reference(123u);
    EXPECT_EQ(drawn, (std::vector<std::mt19937::result_type>{reference(), reference(), reference()}));
    // A later draw continues the call's own stream.
    own.draw([&](std::mt19937& g) { EXPECT_EQ(g(), reference()); });
    // Had either draw above touched the shared generator, it would be past its first output after
    // seed 99 and this would differ.
    EXPECT_EQ(next_shared_output(), expected_shared);
}

TEST(CallGenerator, WithoutSeedDrawsFromTheSharedGenerator) {
    core::set_seed(5);
    std::mt19937 reference(5u);
    core::CallGenerator shared(std::nullopt);
    shared.draw([&](std::mt19937& g) { EXPECT_EQ(g(), reference()); });
    // The reference has given one output so far, so agreeing on its second shows that the draw
    // took exactly one from the shared generator.
    EXPECT_EQ(next_shared_output(), static_cast<std::uint32_t>(reference()));
}

TEST(DenseLayer, SeededConstructionEqualsSetSeedThenConstruction) {
    core::set_seed(31);
    const layers::DenseLayer from_shared(5, 3);
    // Seeding with something other than 31 matters: a layer that ignored its own seed and drew
    // from the shared generator would get other weights than from_shared.
    core::set_seed(1);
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
    // Three columns of weights need a 1x3 bias. The cases are the right number of values
    // transposed, a row that is too short, and the shape of the weights themselves.
    for (const core::Matrix& bad : {core::Matrix(3, 1), core::Matrix(1, 2), core::Matrix(2, 3)}) {
        EXPECT_THROW(static_cast<void>(layers::DenseLayer(w, bad)), std::invalid_argument) << bad.rows() << "x" << bad.cols();
    }
}

TEST(DenseLayer, SetValuesChecksShapesAndLeavesTheLayerOnError) {
    layers::DenseLayer layer(2, 3, 1u);
    const core::Matrix before = layer.get_weights();
    // Caught by hand, since EXPECT_THROW would check only the type and not the message. Zero(3, 2)
    // holds six values just as the layer's weights do, so a check of the size alone would let it
    // through.
    try {
        layer.set_weights(core::Matrix::Zero(3, 2));
        FAIL() << "a transposed shape was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "set_weights expects shape (2, 3), got (3, 2).");
    }
    EXPECT_TRUE(identical_bits(layer.get_weights(), before));
    EXPECT_THROW(layer.set_bias(core::Matrix::Zero(3, 1)), std::invalid_argument);

    const core::Matrix w = matrix(2, 3, {6, 5, 4, 3, 2, 1});
    layer.set_weights(w);
    layer.set_bias(matrix(1, 3, {7, 8, 9}));
    EXPECT_TRUE(identical_bits(layer.get_weights(), w));
    EXPECT_TRUE(identical_bits(layer.get_bias(), matrix(1, 3, {7, 8, 9})));
}

// The marks a running call sets: any call refuses new values; only a fit's own thread may read.
TEST(DenseLayer, UseMarksRefuseSettingAndForeignReads) {
    // With trains set the layer is marked as by a fit, otherwise as by a call that only uses it;
    // the second field says whether another thread's read must then throw.
    struct Case {
        bool trains;
        bool read_elsewhere_refused;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        layers::DenseLayer layer(2, 2, 3u);
        // Sets or clears the mark while holding the usage mutex. Each release must be of the same
        // kind as the acquire before it, which choosing by c.trains on both paths ensures.
        const auto mark = [&](bool on) {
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
        EXPECT_NO_THROW(layer.saved_values());  // the marking thread itself
        bool refused = false;
        // The exception has to be caught inside the thread, because one that escapes a std::thread
        // ends the program. The plain bool is enough since it is read only after join.
        std::thread other([&] {
            try {
                layer.saved_values();
            } catch (const std::runtime_error&) {
                refused = true;
            }
        });
        other.join();
        EXPECT_EQ(refused, c.read_elsewhere_refused) << "trains " << c.trains;
        // Once the mark is released the same call that threw above succeeds, so the refusal lasts
        // only as long as the mark.
        mark(false);
        EXPECT_NO_THROW(layer.set_weights(core::Matrix::Zero(2, 2)));
    }
}

TEST(OptimizerState, AdamExportsMomentsParameterByParameter) {
    // A 1x2 and a 2x1 parameter with different gradients, so slots exported in the wrong order
    // would show up as a wrong shape or wrong values.
    core::Tensor a(matrix(1, 2, {1, 2}), true);
    core::Tensor b(matrix(2, 1, {3, 4}), true);
    core::Adam adam(0.1f);
    adam.set_parameters({&a, &b});
    a.grad = matrix(1, 2, {0.5f, -1});
    b.grad = matrix(2, 1, {2, 0.25f});
    adam.step();
    const core::OptimizerState state = adam.export_state();
    EXPECT_EQ(state.step_count, 1);
    // Two parameters with two moments each make four slots: first and second moment of a, then
    // first and second moment of b.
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
    // The gradients are copied before either optimizer steps, so both start from equal values,
    // gradients and moments, and any difference afterwards comes from the imported state.
    a2.grad = a.grad;
    b2.grad = b.grad;
    adam.step();
    restored.step();
    // The imported count of 1 plus one step; a restored optimizer that began again from zero would
    // show 1.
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
    // A single parameter needs two slots, and each case breaks one thing about an otherwise good
    // state. The transposed slot is 2x1 where the parameter is 1x2.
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
    // An SGD that has not stepped accepts its own export, while a non-zero step count or any
    // slots, as in the two calls below, are refused.
    EXPECT_NO_THROW(sgd.import_state(sgd.export_state()));
    EXPECT_THROW(sgd.import_state({3, {}}), std::invalid_argument);
    EXPECT_THROW(sgd.import_state({0, good.slots}), std::invalid_argument);
}

// A model restored from copies of the values and the optimizer state trains on to the same bits
// as the original, for each optimizer.
TEST(ModelRestore, ContinuedTrainingMatchesTheOriginal) {
    for (const bool adam : {false, true}) {
        // Called once for each model, so that the original and the copy never share an optimizer.
        const auto make = [adam]() -> std::shared_ptr<core::Optimizer> {
            if (adam) return std::make_shared<core::Adam>(0.05f);
            return std::make_shared<core::SGD>(0.05f);
        };
        SmallModel original(make());
        // Three epochs of three batches, nine steps, so the state handed over below is that of an
        // optimizer already in use.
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

        // Both fits take the same seed and so see the batches in the same order; with different
        // shuffles the weights would part even after a perfect restore.
        original.model.fit(X, Y, seeded_by(12u, 4));
        copy.fit(X, Y, seeded_by(12u, 4));
        EXPECT_TRUE(identical_bits(first_copy->get_weights(), original.first->get_weights())) << adam;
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
    EXPECT_THROW(c.restore(optimizer, std::make_shared<core::MSELoss>(), nullptr,
                           b.model.optimizer_state()),
                 std::invalid_argument);
    // The state of b covers two dense layers, four parameters and so eight Adam slots, while c has
    // one dense layer and needs four. The refused restore must not have registered c's parameters
    // with the optimizer.
    EXPECT_EQ(optimizer->params(), b.model.params());
}

// A container that grew after the parameters were registered makes the state stale: the next fit
// starts it afresh, so there is none to save until then.
TEST(ModelRestore, NoStateWhileAContainerBelowGrewSinceRegistration) {
    // Added to the model while still empty, so compiling registers only the weights and bias of
    // the first dense layer.
    const auto inner = std::make_shared<layers::Sequential>();
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(3, 2, 1u));
    model.add(inner);
    model.compile(std::make_shared<core::Adam>(0.01f), std::make_shared<core::MSELoss>(), nullptr);
    model.fit(X, Y, seeded_by(1u, 1));
    ASSERT_TRUE(model.optimizer_state().has_value());
    // Two inputs and two outputs keep the model's output as wide as Y, so the model can still be
    // fitted after growing.
    inner->add(std::make_shared<layers::DenseLayer>(2, 2, 2u));
    EXPECT_FALSE(model.optimizer_state().has_value());
    EXPECT_FALSE(model.describe().optimizer_state.has_value());
    model.fit(X, Y, seeded_by(2u, 1));
    ASSERT_TRUE(model.optimizer_state().has_value());
    // Two dense layers have four parameters, each with two moments. Had the old state been carried
    // on, the step count below would be 6.
    EXPECT_EQ(model.optimizer_state()->slots.size(), 8u);
    EXPECT_EQ(model.optimizer_state()->step_count, 3);  // afresh: the three batches of one epoch
}

TEST(ModelFit, SeededFitLeavesTheSharedGeneratorAlone) {
    core::set_seed(77);
    const std::uint32_t next = next_shared_output();
    core::set_seed(77);
    // The layers bring their own seeds, so the check below covers building and compiling the model
    // as well as the shuffling during the fit.
    SmallModel seeded(std::make_shared<core::SGD>(0.1f));
    seeded.model.fit(X, Y, seeded_by(5u, 3));
    EXPECT_EQ(next_shared_output(), next);
}
