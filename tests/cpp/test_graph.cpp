#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph.hpp"
#include "kernels/parallel.hpp"
#include "core/random.hpp"
#include "gradient_check.hpp"
#include "layers/relu_layer.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "test_matrices.hpp"

using quillmere::core::checked_count;
using quillmere::core::Graph;
using quillmere::core::Matrix;
using quillmere::core::OpRecord;
using quillmere::core::Tensor;
using quillmere::layers::LeakyReLULayer;
using quillmere::layers::ReLULayer;

using vantik_testing::matrix;
using vantik_testing::random_matrix;

namespace {

// The rectifiers' operations, written in their layers' files.
Tensor* relu(Graph& graph, Tensor* x) { return ReLULayer::apply(graph, x); }
Tensor* leaky_relu(Graph& graph, Tensor* x, float alpha) {
    return LeakyReLULayer::apply(graph, x, alpha);
}

double weighted_sum(const Matrix& values, const Matrix& weights) {
    return (values.cast<double>().array() * weights.cast<double>().array()).sum();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pool

TEST(GraphPool, NewGraphAppendsOnFirstAllocationAndReservesRecords) {
    Graph graph(true);
    EXPECT_EQ(graph.pool_size(), 0u);
    EXPECT_EQ(graph.cursor(), 0u);
    EXPECT_GE(graph.ops().capacity(), Graph::reserved_records);
    EXPECT_EQ(Graph::reserved_records, 10000u);

    Tensor* t = graph.allocate(2, 3, true);
    EXPECT_EQ(graph.pool_size(), 1u);
    EXPECT_EQ(graph.cursor(), 1u);
    EXPECT_EQ(t->value.rows(), 2);
    EXPECT_EQ(t->value.cols(), 3);
    EXPECT_TRUE(t->requires_grad);
    EXPECT_EQ(t->grad.rows(), 2);
    EXPECT_EQ(t->grad.cols(), 3);
    EXPECT_TRUE((t->grad.array() == 0.0f).all());
}

TEST(GraphPool, ResetHandsOutTheSameTensorsAndStorageWithZeroedGradients) {
    Graph graph(true);
    const int shapes[3][2] = {{2, 3}, {1, 4}, {3, 3}};
    const bool wants_grad[3] = {true, false, true};
    std::vector<Tensor*> first;
    std::vector<const float*> value_data;
    std::vector<const float*> grad_data;
    for (int k = 0; k < 3; ++k) {
        Tensor* t = graph.allocate(shapes[k][0], shapes[k][1], wants_grad[k]);
        t->value.setConstant(7.0f);
        if (t->requires_grad) t->grad.setConstant(9.0f);
        first.push_back(t);
        value_data.push_back(t->value.data());
        grad_data.push_back(t->grad.data());
    }
    graph.reset();
    EXPECT_EQ(graph.cursor(), 0u);
    EXPECT_EQ(graph.pool_size(), 3u);

    for (int k = 0; k < 3; ++k) {
        Tensor* t = graph.allocate(shapes[k][0], shapes[k][1], wants_grad[k]);
        EXPECT_EQ(t, first[k]) << k;
        EXPECT_EQ(t->value.data(), value_data[k]) << k;
        EXPECT_EQ(t->grad.data(), grad_data[k]) << k;
        EXPECT_EQ(t->requires_grad, wants_grad[k]) << k;
        if (wants_grad[k]) {
            EXPECT_TRUE((t->grad.array() == 0.0f).all()) << k;
        }
    }
    EXPECT_EQ(graph.pool_size(), 3u);
}

TEST(GraphPool, ReshapeKeepsStorageOnlyForTheSameElementCount) {
    Graph graph(true);
    Tensor* t = graph.allocate(4, 3, true);
    const float* value_data = t->value.data();
    const float* grad_data = t->grad.data();

    graph.reset();
    ASSERT_EQ(graph.allocate(2, 6, true), t);
    EXPECT_EQ(t->value.rows(), 2);
    EXPECT_EQ(t->value.cols(), 6);
    EXPECT_EQ(t->value.data(), value_data);
    EXPECT_EQ(t->grad.rows(), 2);
    EXPECT_EQ(t->grad.cols(), 6);
    EXPECT_EQ(t->grad.data(), grad_data);

    graph.reset();
    ASSERT_EQ(graph.allocate(2, 3, true), t);
    EXPECT_EQ(t->value.rows(), 2);
    EXPECT_EQ(t->value.cols(), 3);
    EXPECT_NE(t->value.data(), value_data);
    EXPECT_EQ(t->grad.rows(), 2);
    EXPECT_EQ(t->grad.cols(), 3);
    EXPECT_NE(t->grad.data(), grad_data);
    EXPECT_TRUE((t->grad.array() == 0.0f).all());
}

TEST(GraphPool, DisabledGraphGivesNoGradientsAndRecordsNothing) {
    Graph graph(false);
    Tensor* fresh = graph.allocate(2, 2, true);
    EXPECT_FALSE(fresh->requires_grad);
    EXPECT_EQ(fresh->grad.size(), 0);

    Tensor weights(matrix(2, 2, {1, 2, 3, 4}), true);
    Tensor bias(matrix(1, 2, {1, -1}), true);
    weights.grad.setConstant(0.5f);
    bias.grad.setConstant(0.25f);
    fresh->value = matrix(2, 2, {1, 0, 0, 1});

    Tensor* product = graph.matmul(fresh, &weights);
    Tensor* shifted = graph.add_bias(product, &bias);
    Tensor* rectified = relu(graph, shifted);
    Tensor* leaky = leaky_relu(graph, shifted, 0.5f);
    EXPECT_TRUE(graph.ops().empty());
    for (Tensor* t : {product, shifted, rectified, leaky}) {
        EXPECT_FALSE(t->requires_grad);
        EXPECT_EQ(t->grad.size(), 0);
    }
    EXPECT_EQ(shifted->value, matrix(2, 2, {2, 1, 4, 3}));
    EXPECT_EQ(leaky->value, shifted->value);

    graph.backward();
    EXPECT_TRUE((weights.grad.array() == 0.5f).all());
    EXPECT_TRUE((bias.grad.array() == 0.25f).all());
}

TEST(GraphPool, ReuseWithoutGradientKeepsTheOldGradientUntouched) {
    Graph graph(true);
    Tensor* t = graph.allocate(2, 2, true);
    t->grad = matrix(2, 2, {1, 2, 3, 4});
    const float* grad_data = t->grad.data();

    graph.reset();
    ASSERT_EQ(graph.allocate(3, 1, false), t);
    EXPECT_FALSE(t->requires_grad);
    EXPECT_EQ(t->grad.rows(), 2);
    EXPECT_EQ(t->grad.cols(), 2);
    EXPECT_EQ(t->grad.data(), grad_data);
    EXPECT_EQ(t->grad, matrix(2, 2, {1, 2, 3, 4}));

    graph.reset();
    ASSERT_EQ(graph.allocate(3, 1, true), t);
    EXPECT_TRUE(t->requires_grad);
    EXPECT_EQ(t->grad.rows(), 3);
    EXPECT_EQ(t->grad.cols(), 1);
    EXPECT_TRUE((t->grad.array() == 0.0f).all());
}

TEST(GraphPool, EmptyShapes) {
    const int shapes[][2] = {{0, 3}, {2, 0}, {0, 0}};
    for (const auto& shape : shapes) {
        Graph graph(true);
        Tensor* t = graph.allocate(shape[0], shape[1], true);
        EXPECT_EQ(t->value.rows(), shape[0]);
        EXPECT_EQ(t->value.cols(), shape[1]);
        EXPECT_EQ(t->value.size(), 0);
        EXPECT_TRUE(t->requires_grad);
        EXPECT_EQ(t->grad.rows(), shape[0]);
        EXPECT_EQ(t->grad.cols(), shape[1]);
        EXPECT_EQ(t->grad.size(), 0);
    }
}

TEST(GraphPool, FewerAllocationsLeaveTheRestFree) {
    Graph graph(true);
    std::vector<Tensor*> first;
    for (int k = 0; k < 9; ++k) first.push_back(graph.allocate(1, k + 1, k % 2 == 0));
    graph.reset();
    for (int k = 0; k < 7; ++k) EXPECT_EQ(graph.allocate(1, k + 1, k % 2 == 0), first[k]);
    EXPECT_EQ(graph.cursor(), 7u);
    EXPECT_EQ(graph.pool_size(), 9u);
    graph.reset();
    EXPECT_EQ(graph.pool_size(), 9u);
}

TEST(GraphPool, NegativeCountsThrowAndChangeNothing) {
    const int shapes[][2] = {{-1, 2}, {2, -1}, {-3, -4}};
    for (const auto& shape : shapes) {
        // Two pooled tensors, one handed out: a request would reuse the second one...
        Graph graph(true);
        graph.allocate(2, 2, true);
        Tensor* spare = graph.allocate(1, 3, true);
        graph.reset();
        graph.allocate(2, 2, true);
        EXPECT_THROW(graph.allocate(shape[0], shape[1], true), std::invalid_argument);
        EXPECT_EQ(graph.cursor(), 1u);
        EXPECT_EQ(graph.pool_size(), 2u);
        EXPECT_EQ(spare->value.rows(), 1);
        EXPECT_EQ(spare->value.cols(), 3);

        // ...and with every tensor handed out it would append one.
        graph.allocate(1, 3, true);
        EXPECT_THROW(graph.allocate(shape[0], shape[1], false), std::invalid_argument);
        EXPECT_EQ(graph.cursor(), 2u);
        EXPECT_EQ(graph.pool_size(), 2u);
    }
}

TEST(GraphPool, CheckedCountNarrowsOnlyWhatFits) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(checked_count(0, "rows"), 0);
    EXPECT_EQ(checked_count(largest, "rows"), largest);
    for (std::int64_t count : {largest + 1, std::int64_t{1} << 40}) {
        EXPECT_THROW(checked_count(count, "X's row count"), std::length_error) << count;
    }
    try {
        checked_count(largest + 1, "X's row count");
        FAIL() << "no exception";
    } catch (const std::length_error& error) {
        EXPECT_NE(std::string(error.what()).find("X's row count 2147483648"), std::string::npos)
            << error.what();
    }
}

// ---------------------------------------------------------------------------------------------
// Operations and their records

TEST(GraphOps, ValuesAndRecords) {
    Graph graph(true);
    Tensor x(matrix(2, 3, {1, -2, 3, -4, 0, 2}), true);
    Tensor w(matrix(3, 2, {1, 0, 0, 1, 1, 1}), true);
    Tensor b(matrix(1, 3, {0.5f, -0.5f, 1}), true);
    const float alpha = 0.25f;

    struct Case {
        OpRecord::Backward kind;
        Tensor* output;
        Tensor* operand;
        float scalar;
        Matrix expected;
    };
    const std::vector<Case> cases = {
        {&Graph::matmul_backward, graph.matmul(&x, &w), &w, 0.0f, matrix(2, 2, {4, 1, -2, 2})},
        {&Graph::add_bias_backward, graph.add_bias(&x, &b), &b, 0.0f,
         matrix(2, 3, {1.5f, -2.5f, 4, -3.5f, -0.5f, 3})},
        {&ReLULayer::backward, relu(graph, &x), nullptr, 0.0f, matrix(2, 3, {1, 0, 3, 0, 0, 2})},
        {&LeakyReLULayer::backward, leaky_relu(graph, &x, alpha), nullptr, alpha,
         matrix(2, 3, {1, -0.5f, 3, -1, 0, 2})},
    };
    ASSERT_EQ(graph.ops().size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const OpRecord& record = graph.ops()[k];
        const Case& c = cases[k];
        EXPECT_EQ(record.backward_fn, c.kind) << k;
        EXPECT_EQ(record.input, &x) << k;
        EXPECT_EQ(record.operand, c.operand) << k;
        EXPECT_EQ(record.output, c.output) << k;
        EXPECT_EQ(record.scalar, c.scalar) << k;
        EXPECT_EQ(c.output->value, c.expected) << k;
        EXPECT_TRUE(c.output->requires_grad) << k;
        EXPECT_TRUE((c.output->grad.array() == 0.0f).all()) << k;
    }
    // Operands are read, never written.
    EXPECT_EQ(x.value, matrix(2, 3, {1, -2, 3, -4, 0, 2}));
}

// affine(x, w, b) is matmul then add_bias in one tensor: the same bits forward and backward, where
// its output gradient is assigned by the step after it (a rectifier, another affine step's dX
// product) instead of being zeroed and added to, on products small enough for Eigen and large
// enough for the BLAS and for split rows, at every thread count; and on passes large enough to
// be split over threads (700 x 200), the same bits as on one thread.
TEST(GraphOps, AffineGivesTheBitsOfProductThenBias) {
    struct Shape {
        int rows, in, hidden;
    };
    const int threads = quillmere::core::thread_count();
    for (const Shape shape :
         {Shape{5, 4, 3}, Shape{133, 13, 100}, Shape{300, 64, 200}, Shape{700, 8, 200}}) {
        std::mt19937 generator(static_cast<std::uint32_t>(shape.rows));
        const Matrix x0 = random_matrix(generator, shape.rows, shape.in);
        const Matrix w0[3] = {random_matrix(generator, shape.in, shape.hidden),
                              random_matrix(generator, shape.hidden, shape.hidden),
                              random_matrix(generator, shape.hidden, 3)};
        const Matrix b0[3] = {random_matrix(generator, 1, shape.hidden),
                              random_matrix(generator, 1, shape.hidden),
                              random_matrix(generator, 1, 3)};
        const Matrix seed = random_matrix(generator, shape.rows, 3);
        std::vector<Matrix> one_thread;
        for (const int t : {1, 2, 3, 4}) {
            quillmere::core::set_thread_count(t);
            // x -> affine -> relu -> affine -> affine, once fused and once as separate steps.
            std::vector<Matrix> grads[2];
            Matrix outs[2];
            for (const bool fused : {true, false}) {
                Tensor x(x0, true);
                Tensor w[3] = {{w0[0], true}, {w0[1], true}, {w0[2], true}};
                Tensor b[3] = {{b0[0], true}, {b0[1], true}, {b0[2], true}};
                Graph graph(true);
                auto step = [&](Tensor* in, int k) {
                    return fused ? graph.affine(in, &w[k], &b[k])
                                 : graph.add_bias(graph.matmul(in, &w[k]), &b[k]);
                };
                Tensor* out = step(step(relu(graph, step(&x, 0)), 1), 2);
                out->grad = seed;
                graph.backward();
                outs[fused] = out->value;
                grads[fused] = {x.grad,    w[0].grad, w[1].grad, w[2].grad,
                                b[0].grad, b[1].grad, b[2].grad};
            }
            EXPECT_EQ(outs[true], outs[false]) << shape.rows << " rows, threads " << t;
            for (std::size_t k = 0; k < grads[0].size(); ++k) {
                EXPECT_EQ(grads[true][k], grads[false][k])
                    << shape.rows << " rows, threads " << t << ", gradient " << k;
            }
            grads[true].push_back(outs[true]);
            if (t == 1) one_thread = grads[true];
            EXPECT_EQ(grads[true], one_thread) << shape.rows << " rows, threads " << t;
        }
    }
    quillmere::core::set_thread_count(threads);
}

TEST(GraphOps, OperandsWithoutGradientAreNotRecorded) {
    Graph graph(true);
    Tensor* input = graph.allocate(1, 2, false);
    input->value = matrix(1, 2, {-1, 2});
    Tensor weights(matrix(2, 1, {3, 4}), true);

    Tensor* rectified = relu(graph, input);
    EXPECT_TRUE(graph.ops().empty());
    EXPECT_FALSE(rectified->requires_grad);
    EXPECT_EQ(rectified->grad.size(), 0);
    EXPECT_EQ(rectified->value, matrix(1, 2, {0, 2}));

    Tensor* product = graph.matmul(rectified, &weights);
    ASSERT_EQ(graph.ops().size(), 1u);
    EXPECT_EQ(graph.ops()[0].backward_fn, &Graph::matmul_backward);
    EXPECT_TRUE(product->requires_grad);
    EXPECT_EQ(product->value, matrix(1, 1, {8}));

    product->grad(0, 0) = 1.0f;
    graph.backward();
    EXPECT_EQ(weights.grad, matrix(2, 1, {0, 2}));
    EXPECT_EQ(rectified->grad.size(), 0);
    EXPECT_EQ(input->grad.size(), 0);
}

TEST(GraphBackward, MatMulWorkedExample) {
    Graph graph(true);
    Tensor x(matrix(1, 2, {1, -2}), true);
    Tensor w(matrix(2, 1, {3, 4}), true);
    x.grad = matrix(1, 2, {0.5f, 0.5f});
    w.grad = matrix(2, 1, {1, 1});
    Tensor* out = graph.matmul(&x, &w);
    EXPECT_EQ(out->value, matrix(1, 1, {-5}));
    out->grad(0, 0) = 1.0f;
    graph.backward();
    // (1, 1) + (1, -2) and (0.5, 0.5) + (3, 4): contributions are added to what was held.
    EXPECT_EQ(w.grad, matrix(2, 1, {2, -1}));
    EXPECT_EQ(x.grad, matrix(1, 2, {3.5f, 4.5f}));
}

TEST(GraphBackward, AddBiasSumsColumns) {
    Graph graph(true);
    Tensor x(Matrix::Zero(2, 2), true);
    Tensor b(Matrix::Zero(1, 2), true);
    b.grad = matrix(1, 2, {0.5f, -1});
    x.grad.setOnes();
    Tensor* out = graph.add_bias(&x, &b);
    out->grad = matrix(2, 2, {1, 2, 3, 4});
    graph.backward();
    // Column sums (4, 6) added to (0.5, -1); the input gets out.grad added to its ones.
    EXPECT_EQ(b.grad, matrix(1, 2, {4.5f, 5}));
    EXPECT_EQ(x.grad, matrix(2, 2, {2, 3, 4, 5}));
}

TEST(GraphBackward, GradientsAccumulateAcrossUsesAndCalls) {
    Graph graph(true);
    Tensor x(matrix(1, 2, {2, -1}), true);
    x.grad.setConstant(10.0f);
    Tensor* rectified = relu(graph, &x);
    Tensor* leaky = leaky_relu(graph, &x, 0.5f);
    rectified->grad.setConstant(1.0f);
    leaky->grad.setConstant(1.0f);
    graph.backward();
    // 10 + relu's (1, 0) + leaky's (1, 0.5)
    EXPECT_EQ(x.grad, matrix(1, 2, {12, 10.5f}));

    // The record stays until a reset: a second walk adds the same contributions again.
    graph.backward();
    EXPECT_EQ(x.grad, matrix(1, 2, {14, 11}));
}

TEST(GraphBackward, OnlyOperandGradientWhenInputHasNone) {
    Graph graph(true);
    Tensor x(matrix(1, 2, {1, -2}), false);
    x.grad = matrix(1, 1, {42});  // stale storage of a tensor without a gradient
    Tensor w(matrix(2, 1, {3, 4}), true);
    Tensor* out = graph.matmul(&x, &w);
    out->grad(0, 0) = 2.0f;
    graph.backward();
    EXPECT_EQ(w.grad, matrix(2, 1, {2, -4}));
    EXPECT_EQ(x.grad, matrix(1, 1, {42}));
}

TEST(GraphBackward, EmptyRecordChangesNothing) {
    Tensor w(matrix(1, 2, {1, 2}), true);
    w.grad = matrix(1, 2, {3, 4});
    Graph graph(true);
    graph.backward();
    EXPECT_EQ(w.grad, matrix(1, 2, {3, 4}));

    // A reset empties the record: nothing recorded before it runs again.
    Tensor* out = relu(graph, &w);
    out->grad.setConstant(1.0f);
    graph.reset();
    graph.backward();
    EXPECT_EQ(w.grad, matrix(1, 2, {3, 4}));
}

TEST(GraphBackward, MatchesFiniteDifferences) {
    for (const bool leaky : {false, true}) {
        std::mt19937 generator(leaky ? 11u : 7u);
        Tensor x(random_matrix(generator, 3, 4), true);
        Tensor w1(random_matrix(generator, 4, 5), true);
        Tensor b1(random_matrix(generator, 1, 5), true);
        Tensor w2(random_matrix(generator, 5, 2), true);
        const Matrix seed = random_matrix(generator, 3, 2);
        const float alpha = 0.1f;

        auto forward = [&](Graph& graph, Tensor** pre_activation) {
            Tensor* z = graph.add_bias(graph.matmul(&x, &w1), &b1);
            if (pre_activation) *pre_activation = z;
            Tensor* a = leaky ? leaky_relu(graph, z, alpha) : relu(graph, z);
            return graph.matmul(a, &w2);
        };

        Graph graph(true);
        Tensor* z = nullptr;
        Tensor* out = forward(graph, &z);
        ASSERT_EQ(graph.ops().size(), 4u);
        // Every rectifier input is far enough from its kink for the finite-difference steps.
        ASSERT_GT(z->value.cwiseAbs().minCoeff(), 0.05f) << "leaky " << leaky;
        out->grad = seed;
        graph.backward();

        auto objective = [&] {
            Graph plain(false);
            return weighted_sum(forward(plain, nullptr)->value, seed);
        };
        const std::string kind = leaky ? "leaky " : "relu ";
        vantik_testing::expect_gradient_matches(x, objective, kind + "x");
        vantik_testing::expect_gradient_matches(w1, objective, kind + "w1");
        vantik_testing::expect_gradient_matches(b1, objective, kind + "b1");
        vantik_testing::expect_gradient_matches(w2, objective, kind + "w2");
    }
}

// ---------------------------------------------------------------------------------------------
// Steady state: a repeated training step makes nothing new

TEST(GraphSteadyState, SecondCycleCreatesNoTensorAndReplacesNoStorage) {
    std::mt19937 generator(3u);
    Tensor w1(random_matrix(generator, 4, 3), true);
    Tensor b1(random_matrix(generator, 1, 3), true);
    Tensor w2(random_matrix(generator, 3, 1), true);
    const Matrix batch = random_matrix(generator, 5, 4);

    Graph graph(true);
    const std::size_t capacity = graph.ops().capacity();
    EXPECT_GE(capacity, Graph::reserved_records);

    struct Snapshot {
        std::vector<Tensor*> tensors;
        std::vector<const float*> values;
        std::vector<const float*> grads;
    };
    auto cycle = [&] {
        Snapshot snapshot;
        Tensor* input = graph.allocate(5, 4, false);
        input->value = batch;
        Tensor* target = graph.allocate(5, 1, false);
        target->value.setOnes();
        Tensor* product = graph.matmul(input, &w1);
        Tensor* h = graph.add_bias(product, &b1);
        Tensor* a = relu(graph, h);
        Tensor* out = graph.matmul(a, &w2);
        out->grad = out->value - target->value;
        graph.backward();
        for (Tensor* t : {input, target, product, h, a, out}) {
            snapshot.tensors.push_back(t);
            snapshot.values.push_back(t->value.data());
            snapshot.grads.push_back(t->grad.data());
        }
        graph.reset();
        return snapshot;
    };

    const Snapshot first = cycle();
    const std::size_t pool = graph.pool_size();
    EXPECT_EQ(pool, 6u);
    const Snapshot second = cycle();
    EXPECT_EQ(graph.pool_size(), pool);
    EXPECT_EQ(second.tensors, first.tensors);
    EXPECT_EQ(second.values, first.values);
    EXPECT_EQ(second.grads, first.grads);
    EXPECT_EQ(graph.ops().capacity(), capacity);
}
