// The ensemble's kinds: the member layout of the copies, the gradient check of a whole ensemble
// through every kind, the walk's checks, and the losses' member-wise training and combination
// against the same computation on copied targets.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "core/graph.hpp"
#include "core/loss.hpp"
#include "gradient_check.hpp"
#include "layers/batch_ensemble_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/ensemble_copy_layer.hpp"
#include "layers/ensemble_head_layer.hpp"
#include "layers/ensemble_scale_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/tanh_layer.hpp"
#include "losses/binary_cross_entropy_loss.hpp"
#include "losses/huber_loss.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "test_matrices.hpp"

namespace core = quillmere::core;
namespace layers = quillmere::layers;
using core::Graph;
using core::Matrix;
using core::Tensor;
using vantik_testing::identical_bits;
using vantik_testing::random_matrix;

namespace {

// A batch of 4 rows leaves the copying layer as 4 * 3 = 12 rows, with row i of member m at m * 4 +
// i. The count must stay a compile-time constant, because it also sizes the copied_weights array
// in the loss test.
constexpr std::int32_t members = 3;

// The widths chain 4 -> 4 -> 5 -> 5 -> 2, so each layer's input width must equal the output width
// of the one before. The first dense layer sees the plain batch rows; everything after the copy
// sees three stacked blocks, including the second dense layer, whose weights all members share.
// Tanh has no kink, so finite differences hold at every input.
std::shared_ptr<layers::Sequential> ensemble() {
    auto stack = std::make_shared<layers::Sequential>();
    stack->add(std::make_shared<layers::DenseLayer>(4, 4, 1u));
    stack->add(std::make_shared<layers::EnsembleCopyLayer>(members));
    stack->add(std::make_shared<layers::BatchEnsembleLayer>(4, 5, members, true, 2u));
    stack->add(std::make_shared<layers::TanhLayer>());
    stack->add(std::make_shared<layers::EnsembleScaleLayer>(5, members, true, 3u));
    stack->add(std::make_shared<layers::DenseLayer>(5, 5, 4u));
    stack->add(std::make_shared<layers::TanhLayer>());
    stack->add(std::make_shared<layers::EnsembleHeadLayer>(5, 2, members, 5u));
    return stack;
}

// Parameters that are not their initial values (scales of 1, biases of 0 would hide a term).
void perturb(layers::Sequential& stack) {
    std::mt19937 generator(17u);
    for (Tensor* p : stack.parameters()) {
        // The noise is added in place and keeps each parameter's shape; the fixed generator gives
        // the same values on every run.
        p->value += random_matrix(generator, p->value.rows(), p->value.cols(), 0.3f);
    }
}

// Runs on a graph with gradients disabled, so repeated calls record nothing. The result is
// returned by value because the graph, and the pool that holds the output tensor, end with this
// function.
Matrix forward(layers::Sequential& stack, const Matrix& batch) {
    Graph graph(false);
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), false);
    x->value = batch;
    return stack.forward(graph, x)->value;
}

}  // namespace

TEST(EnsembleLayers, CopiesLieMemberAfterMember) {
    layers::EnsembleCopyLayer copy(members);
    std::mt19937 generator(1u);
    const Matrix batch = random_matrix(generator, 5, 3);
    Graph graph(false);
    Tensor* x = graph.allocate(5, 3, false);
    x->value = batch;
    const Matrix out = copy.forward(graph, x)->value;
    // A fatal check, since the blocks below would reach past the end of a shorter matrix.
    ASSERT_EQ(out.rows(), 15);
    for (std::int32_t m = 0; m < members; ++m) {
        // Member m owns rows m * 5 to m * 5 + 4, so member 1 is rows 5 to 9. The comparison is by
        // bits because copying involves no arithmetic that could round.
        EXPECT_TRUE(identical_bits(out.middleRows(m * 5, 5), batch)) << m;
    }
}

// Checks the layer against the formula written out entry by entry: each input is scaled by the
// member's r, multiplied by the shared W, scaled by the member's s, and then the member's b is
// added unscaled.
TEST(EnsembleLayers, BatchEnsembleIsTheDefinition) {
    layers::BatchEnsembleLayer layer(3, 2, 2, true, 9u);
    for (Tensor* p : layer.parameters()) {
        std::mt19937 generator(static_cast<std::uint32_t>(p->value.size()));
        p->value = random_matrix(generator, p->value.rows(), p->value.cols());
    }
    // The test relies on the order of parameters(): W first, then r, s and b. W is indexed by
    // input and output, the other three by member first.
    const Matrix W = layer.parameters()[0]->value, r = layer.parameters()[1]->value,
                 s = layer.parameters()[2]->value, b = layer.parameters()[3]->value;
    std::mt19937 generator(3u);
    const Matrix batch = random_matrix(generator, 8, 3);  // 2 members of 4 rows
    Graph graph(false);
    Tensor* x = graph.allocate(8, 3, false);
    x->value = batch;
    const Matrix out = layer.forward(graph, x)->value;
    for (Eigen::Index row = 0; row < 8; ++row) {
        // Rows 0 to 3 belong to member 0 and rows 4 to 7 to member 1.
        const Eigen::Index m = row / 4;
        for (Eigen::Index c = 0; c < 2; ++c) {
            double sum = 0.0;
            // Widening to double keeps the reference's own rounding far below the tolerance of
            // 1e-5.
            for (Eigen::Index j = 0; j < 3; ++j) sum += double{batch(row, j)} * r(m, j) * W(j, c);
            EXPECT_NEAR(out(row, c), sum * s(m, c) + b(m, c), 1e-5) << row << ", " << c;
        }
    }
}

TEST(EnsembleLayers, GradientsMatchFiniteDifferences) {
    auto stack = ensemble();
    perturb(*stack);
    std::mt19937 generator(5u);
    const Matrix batch = random_matrix(generator, 4, 4, 1.5f);
    const Matrix seed = random_matrix(generator, 4 * members, 2);
    // The backward pass adds to the gradients the parameters hold, so they have to start at zero
    // for the comparison.
    for (Tensor* p : stack->parameters()) p->grad.setZero();
    Graph graph(true);
    Tensor* x = graph.allocate(4, 4, true);
    x->value = batch;
    Tensor* out = stack->forward(graph, x);
    ASSERT_EQ(out->value.rows(), 4 * members);
    // The objective below is the sum of output times seed, so its derivative with respect to the
    // output is the seed itself. Starting the backward pass from it yields the objective's
    // gradient for the input and for each parameter.
    out->grad = seed;
    out->grad_pending = false;
    graph.backward();
    // Each call reads x->value and the stack's parameters afresh, so a change to one entry shows
    // in the result. The sum is taken in double because the difference of two nearly equal sums
    // would lose its digits in float.
    const auto objective = [&] {
        return (forward(*stack, x->value).cast<double>().array() * seed.cast<double>().array())
            .sum();
    };
    vantik_testing::expect_gradient_matches(*x, objective, "input");
    int k = 0;
    for (Tensor* p : stack->parameters()) {
        vantik_testing::expect_gradient_matches(*p, objective, "parameter " + std::to_string(k++));
    }
}

TEST(EnsembleLayers, TheWalkRefusesMembersWithoutTheirCopies) {
    // Builds a stack and asks only for its output width with an input width of 4; no batch is run,
    // so the refusals come from the layers' declared widths and member counts.
    const auto walk = [](std::initializer_list<std::shared_ptr<core::Layer>> list) {
        layers::Sequential stack;
        for (const auto& layer : list) stack.add(layer);
        return stack.output_width(4, "X");
    };
    const auto copy = [](std::int32_t k) { return std::make_shared<layers::EnsembleCopyLayer>(k); };
    EXPECT_EQ(walk({copy(2), std::make_shared<layers::BatchEnsembleLayer>(4, 6, 2)}), 6);
    EXPECT_THROW(walk({std::make_shared<layers::BatchEnsembleLayer>(4, 6, 2)}),
                 std::invalid_argument);
    // Three copies arrive at a head for two members.
    EXPECT_THROW(walk({copy(3), std::make_shared<layers::EnsembleHeadLayer>(4, 1, 2)}),
                 std::invalid_argument);
    // A second copy inside an already copied stack is refused, even with the same count.
    EXPECT_THROW(walk({copy(2), copy(2)}), std::invalid_argument);
    // The member counts agree here; the scale layer expects width 5 and receives 4.
    EXPECT_THROW(walk({copy(2), std::make_shared<layers::EnsembleScaleLayer>(5, 2)}),
                 std::invalid_argument);
    // The remaining cases throw in the constructors, before a stack exists: no copies, an output
    // width of zero, a negative member count.
    EXPECT_THROW(layers::EnsembleCopyLayer(0), std::invalid_argument);
    EXPECT_THROW(layers::BatchEnsembleLayer(4, 0, 2), std::invalid_argument);
    EXPECT_THROW(layers::EnsembleHeadLayer(4, 1, -1), std::invalid_argument);
}

TEST(EnsembleLosses, MembersTrainAsOnCopiedTargets) {
    // compute_members reads each target and weight once per member: the same bits as the plain
    // computation on targets and weights copied member after member.
    std::mt19937 generator(8u);
    const Eigen::Index n = 5, classes = 3;
    const Matrix logits = random_matrix(generator, n * members, classes, 3.0f);
    Matrix target = Matrix::Zero(n, classes);
    // One-hot rows with classes 0, 1, 2, 0, 1, which serve as targets for all four losses.
    for (Eigen::Index i = 0; i < n; ++i) target(i, i % classes) = 1.0f;
    Matrix copied(n * members, classes);
    for (std::int32_t m = 0; m < members; ++m) copied.middleRows(m * n, n) = target;
    // The zero weight covers a row that must contribute nothing, and the uneven others would
    // expose a weight paired with the wrong row.
    const float weights[] = {1.0f, 0.0f, 2.5f, 0.5f, 1.0f};
    float copied_weights[n * members];
    for (Eigen::Index r = 0; r < n * members; ++r) copied_weights[r] = weights[r % n];
    core::MSELoss mse;
    core::HuberLoss huber(0.5f);
    core::BinaryCrossEntropyLoss bce;
    core::SoftmaxCrossEntropyLoss softmax;
    for (core::Loss* loss : std::initializer_list<core::Loss*>{&mse, &huber, &bce, &softmax}) {
        for (const float* w : {static_cast<const float*>(nullptr), weights}) {
            // The total spans the stacked rows, where each target row counts once per member: the
            // weights sum to 5, which makes 15 for three members.
            const float total = core::Loss::total_weight(n, w) * members;
            // Both tensors start from the same logits with gradients of their own, so neither call
            // can affect the other's result.
            Tensor a(logits, true), b(logits, true);
            const float members_loss = loss->compute_members(a, target, w, total, members);
            const float copied_loss =
                loss->compute_rows(b, copied, w != nullptr ? copied_weights : nullptr, total);
            EXPECT_EQ(members_loss, copied_loss) << loss->kind().name;
            EXPECT_TRUE(identical_bits(a.grad, b.grad)) << loss->kind().name;
        }
        Tensor c(logits, true);
        // Four target rows times three members make 12, but the logits have 15 rows.
        EXPECT_THROW(loss->compute_members(c, target.topRows(4), nullptr, 12.0f, members),
                     std::invalid_argument);
    }
}

TEST(EnsembleLosses, CombinationsGiveTheMeanProbability) {
    std::mt19937 generator(9u);
    const Eigen::Index n = 4;
    Matrix stacked = random_matrix(generator, n * members, 3, 4.0f);
    stacked(0, 0) = 90.0f;  // far out: the combination stays finite
    // Row n is row 0 of member 1, so both extreme values take part in combining output row 0.
    stacked(n, 1) = -90.0f;
    Matrix out(n, 3);
    core::Loss::mean_of_members(stacked, members, out);
    core::MSELoss().combine_members(stacked, members, out);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index c = 0; c < 3; ++c) {
            double mean = 0.0;
            for (std::int32_t m = 0; m < members; ++m) mean += stacked(m * n + i, c);
            EXPECT_NEAR(out(i, c), mean / members, 1e-5);
        }
    }
    // The combined value is a logit, not a probability: its sigmoid has to equal the mean of the
    // members' sigmoids. For member probabilities 0.2, 0.4 and 0.9 the mean is 0.5 and the
    // combined logit 0.
    core::BinaryCrossEntropyLoss().combine_members(stacked, members, out);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index c = 0; c < 3; ++c) {
            double mean = 0.0;
            for (std::int32_t m = 0; m < members; ++m)
                mean += 1.0 / (1.0 + std::exp(-double{stacked(m * n + i, c)}));
            EXPECT_TRUE(std::isfinite(out(i, c)));
            EXPECT_NEAR(1.0 / (1.0 + std::exp(-double{out(i, c)})), mean / members, 1e-6);
        }
    }
    core::SoftmaxCrossEntropyLoss().combine_members(stacked, members, out);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::VectorXd mean = Eigen::VectorXd::Zero(3);
        for (std::int32_t m = 0; m < members; ++m) {
            const Eigen::VectorXd z = stacked.row(m * n + i).transpose().cast<double>();
            // Subtracting the row's maximum leaves the softmax unchanged and keeps each
            // exponential at 1 or below.
            const Eigen::VectorXd e = (z.array() - z.maxCoeff()).exp();
            mean += e / e.sum();
        }
        mean /= members;
        const Eigen::VectorXd z = out.row(i).transpose().cast<double>();
        EXPECT_TRUE(z.allFinite());
        const Eigen::VectorXd e = (z.array() - z.maxCoeff()).exp();
        for (Eigen::Index c = 0; c < 3; ++c) EXPECT_NEAR(e(c) / e.sum(), mean(c), 1e-6) << i;
        // With the maximum added back this is the log of the sum of exp(z), which is 0 when the
        // exponentials sum to 1. The ratio check above cannot see this, since a constant added to
        // the whole row cancels there.
        EXPECT_NEAR(std::log(e.sum()) + z.maxCoeff(), 0.0, 1e-5);  // log of probabilities
    }
}
