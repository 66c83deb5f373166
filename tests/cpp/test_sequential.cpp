// Sequential: stacks, layers held more than once, refused cycles and widths, nesting, and the
// layer graph a model walks.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "core/random.hpp"
#include "gradient_check.hpp"
#include "layer_helpers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "layers/relu_layer.hpp"
#include "layers/sequential.hpp"
#include "test_matrices.hpp"

using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::OpRecord;
using quillmere::core::Tensor;
using quillmere::layers::DenseLayer;
using quillmere::layers::LeakyReLULayer;
using quillmere::layers::ReLULayer;
using quillmere::layers::Sequential;

using vantik_testing::Affine;
using vantik_testing::kinds;
using vantik_testing::matrix;
using vantik_testing::message_of;
using vantik_testing::random_matrix;
using vantik_testing::ReLU;

// The result is the very same pointer, not a copy. The cursor stays at 1, the input's own
// allocation, so an empty stack takes no tensor from the graph.
TEST(Sequential, EmptyReturnsItsInput) {
    Sequential empty;
    Graph graph(true);
    Tensor* x = graph.allocate(3, 2, false);
    EXPECT_EQ(empty.forward(graph, x), x);
    EXPECT_TRUE(empty.parameters().empty());
    EXPECT_EQ(graph.cursor(), 1u);
    EXPECT_TRUE(graph.ops().empty());
}

TEST(Sequential, StackMapsBatchesAndRecordsInOrder) {
    auto first = std::make_shared<DenseLayer>(4, 3);
    auto second = std::make_shared<DenseLayer>(3, 1);
    Sequential model;
    model.add(first);
    model.add(std::make_shared<ReLULayer>());
    model.add(second);

    // Parameters follow the order of the layers, and the ReLU between the dense layers contributes
    // none.
    const std::vector<Tensor*> params = model.parameters();
    const std::vector<Tensor*> first_params = first->parameters();
    const std::vector<Tensor*> second_params = second->parameters();
    EXPECT_EQ(params, (std::vector<Tensor*>{first_params[0], first_params[1], second_params[0],
                                            second_params[1]}));

    // One model serves both batch sizes; a new graph per pass keeps the records of the first out
    // of the second.
    for (const int n : {1, 5}) {
        Graph graph(true);
        Tensor* x = graph.allocate(n, 4, false);
        x->value.setRandom();
        Tensor* out = model.forward(graph, x);
        EXPECT_EQ(out->value.rows(), n);
        EXPECT_EQ(out->value.cols(), 1);
        EXPECT_EQ(kinds(graph), (std::vector<OpRecord::Backward>{Affine, ReLU, Affine}));
        EXPECT_EQ(graph.ops().back().output, out);
    }
}

TEST(Sequential, LayerHeldTwiceIsAppliedTwiceAndTrainedOnce) {
    // Seeded before the layer is built, so that whatever its construction draws from this
    // generator repeats from run to run.
    quillmere::core::set_seed(21);
    auto shared = std::make_shared<DenseLayer>(3, 3);
    Sequential model;
    model.add(shared);
    model.add(shared);
    const std::vector<Tensor*> own = shared->parameters();
    Tensor* weights = own[0];
    Tensor* bias = own[1];
    // Its parameters are listed once, so an optimizer moves them once with the summed gradient.
    EXPECT_EQ(model.parameters(), (std::vector<Tensor*>{weights, bias}));

    std::mt19937 generator(5u);
    // A random bias makes its part in both applications visible in the output and in the gradient.
    bias->value = random_matrix(generator, 1, 3);
    const Matrix batch = random_matrix(generator, 4, 3);
    const Matrix seed = random_matrix(generator, 4, 3);

    Graph graph(true);
    Tensor* x = graph.allocate(4, 3, false);
    x->value = batch;
    Tensor* out = model.forward(graph, x);
    EXPECT_EQ(graph.ops().size(), 2u);
    // The expected result is worked out by hand: the same weights and bias applied to the batch,
    // then to that result. It is compared with a tolerance because the float products may be
    // summed in another order.
    const Matrix once = (batch * weights->value).rowwise() + bias->value.row(0);
    const Matrix twice = (once * weights->value).rowwise() + bias->value.row(0);
    EXPECT_TRUE(out->value.isApprox(twice, 1e-5f));

    // The objective below is the sum of out * seed, whose derivative with respect to out is seed.
    // Starting the backward pass from seed therefore gives the gradients of that objective, summed
    // over both uses of the layer.
    out->grad = seed;
    graph.backward();
    // Runs the model again on a graph of its own and reads the weights and bias as they are at
    // that moment, so a change to one element shows in the result. The sum is taken in double to
    // keep rounding small beside such changes.
    auto objective = [&] {
        Graph plain(false);
        Tensor* input = plain.allocate(4, 3, false);
        input->value = batch;
        const Matrix result = model.forward(plain, input)->value;
        return (result.cast<double>().array() * seed.cast<double>().array()).sum();
    };
    vantik_testing::expect_gradient_matches(*weights, objective, "shared weights");
    vantik_testing::expect_gradient_matches(*bias, objective, "shared bias");
}

// The stacks form the chain outer, middle, inner, dense, with dense also held directly by outer.
// Adding a stack to itself or to anything below it would close a loop that a forward pass could
// never leave.
TEST(Sequential, AddRefusesNullAndCycles) {
    auto outer = std::make_shared<Sequential>();
    auto middle = std::make_shared<Sequential>();
    auto inner = std::make_shared<Sequential>();
    auto dense = std::make_shared<DenseLayer>(2, 2);
    outer->add(middle);
    middle->add(inner);
    inner->add(dense);
    outer->add(dense);  // holding a layer twice is no cycle

    struct Case {
        std::shared_ptr<Sequential> target;
        std::shared_ptr<Layer> layer;
        const char* what;
    };
    const Case cases[] = {
        {outer, nullptr, "null"},
        {outer, outer, "itself"},
        {middle, outer, "its parent"},
        {inner, outer, "its grandparent"},
        {inner, middle, "its parent, one level down"},
    };
    for (const Case& c : cases) {
        // This copies the child list, so the comparison after the throw shows that a refused add
        // leaves the container as it was.
        const auto before = c.target->children();
        EXPECT_THROW(c.target->add(c.layer), std::invalid_argument) << c.what;
        EXPECT_EQ(c.target->children(), before) << c.what;
    }
    // The nested stack still runs and collects its parameters, the twice-held layer's once.
    EXPECT_EQ(outer->parameters().size(), 2u);
    Graph graph(false);
    Tensor* x = graph.allocate(1, 2, false);
    x->value.setOnes();
    EXPECT_EQ(outer->forward(graph, x)->value.cols(), 2);
}

// The width is carried through the layers in order: 4 becomes 3 in the first dense layer, the
// rectifier keeps 3, and the nested stack turns it into 2. An empty stack hands its input width
// back.
TEST(Sequential, OutputWidthNamesTheFirstMismatch) {
    auto nested = std::make_shared<Sequential>();
    nested->add(std::make_shared<DenseLayer>(3, 2));
    Sequential good;
    good.add(std::make_shared<DenseLayer>(4, 3));
    good.add(std::make_shared<LeakyReLULayer>(0.01f));
    good.add(nested);
    EXPECT_EQ(good.output_width(4, "X"), 2);
    EXPECT_EQ(Sequential().output_width(7, "X"), 7);

    Sequential bad_inner;
    bad_inner.add(std::make_shared<DenseLayer>(4, 3));
    bad_inner.add(std::make_shared<ReLULayer>());
    bad_inner.add(std::make_shared<DenseLayer>(2, 1));

    struct Case {
        const Sequential* layers;
        Eigen::Index width;
        std::string message;
    };
    // The wording depends on where the mismatch lies: at the first layer the message names the
    // input, further in it names the two widths that meet. In the last case both places are wrong,
    // and the one met first is reported.
    const Case cases[] = {
        {&good, 5, "X has 5 columns but the first layer expects 4."},
        {&bad_inner, 4, "A dense layer expects 2 inputs but the layer before it gives 3."},
        {&bad_inner, 3, "X has 3 columns but the first layer expects 4."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { c.layers->output_width(c.width, "X"); }), c.message);
    }
}

// Walking outer meets a, then b and a through inner, the same again for the second inner, and b
// last. Keeping first occurrences leaves a, b, although inner on its own would list b before a.
TEST(Sequential, ParametersInFirstOccurrenceOrder) {
    auto a = std::make_shared<DenseLayer>(2, 2);
    auto b = std::make_shared<DenseLayer>(2, 2);
    auto inner = std::make_shared<Sequential>();
    inner->add(b);
    inner->add(a);
    Sequential outer;
    outer.add(a);
    outer.add(inner);
    outer.add(inner);
    outer.add(b);
    const std::vector<Tensor*> pa = a->parameters();
    const std::vector<Tensor*> pb = b->parameters();
    EXPECT_EQ(outer.parameters(), (std::vector<Tensor*>{pa[0], pa[1], pb[0], pb[1]}));
    EXPECT_EQ(outer.members().size(), 4u);  // outer, a, inner, b
}

TEST(Sequential, NestingIsLimitedWhicheverWayItIsBuilt) {
    const int limit = Sequential::max_depth;
    // Top down: each new container goes inside the innermost one, so only the holders' depths
    // show how deep the whole stack is.
    auto top = std::make_shared<Sequential>();
    std::shared_ptr<Sequential> innermost = top;
    // The loop adds limit - 1 containers below top, making limit in all. Depth counts the
    // container levels underneath, hence limit - 1 for top.
    for (int level = 1; level < limit; ++level) {
        auto next = std::make_shared<Sequential>();
        innermost->add(next);
        innermost = next;
    }
    EXPECT_EQ(top->depth(), limit - 1);
    const auto before = innermost->children();
    // Neither innermost nor the new stack has a container below it, so the refusal can come only
    // from looking up through the holders to top.
    EXPECT_THROW(innermost->add(std::make_shared<Sequential>()), std::invalid_argument);
    EXPECT_EQ(innermost->children(), before);
    EXPECT_EQ(top->depth(), limit - 1);
    innermost->add(std::make_shared<DenseLayer>(1, 1));  // a plain layer adds no level

    // Bottom up: the deep stack itself goes into one more container.
    Sequential outside;
    // Top already has depth limit - 1; one more container around it would reach limit.
    EXPECT_THROW(outside.add(top), std::invalid_argument);
    EXPECT_TRUE(outside.children().empty());

    // The whole stack runs and is released without recursing once per level.
    Graph graph(false);
    Tensor* x = graph.allocate(1, 1, false);
    x->value.setOnes();
    EXPECT_EQ(top->forward(graph, x)->value.cols(), 1);
    // The release starts at the outer end. The innermost container outlives this line through its
    // own pointer and goes with the next one.
    top.reset();
    innermost.reset();
}

// A walk that followed every path would not finish here, so the calls return in reasonable time
// only if visited containers are remembered.
TEST(Sequential, SharedContainersAreWalkedOnce) {
    // Each level holds the level below twice: 2^60 paths, 61 distinct containers.
    auto level = std::make_shared<Sequential>();
    level->add(std::make_shared<DenseLayer>(2, 2));
    for (int i = 0; i < 60; ++i) {
        auto above = std::make_shared<Sequential>();
        above->add(level);
        above->add(level);
        level = above;
    }
    EXPECT_EQ(level->parameters().size(), 2u);
    // 61 containers and the one dense layer. Depth is 60, the number of container levels below the
    // top one.
    EXPECT_EQ(level->members().size(), 62u);
    // Null is never found, so the search cannot stop early and has to cover the whole structure.
    EXPECT_FALSE(level->contains(nullptr));
    EXPECT_EQ(level->depth(), 60);
}

// Every distinct layer once, each container after its children, children by index with repeats;
// walked without recursion, so the deepest nesting is listed too.
TEST(LayerGraph, ContainersAfterTheirChildrenEachOnce) {
    const auto a = std::make_shared<DenseLayer>(2, 2);
    const auto relu = std::make_shared<ReLULayer>();
    const auto b = std::make_shared<DenseLayer>(2, 1);
    const auto inner = std::make_shared<Sequential>();
    inner->add(a);
    inner->add(relu);
    const auto outer = std::make_shared<Sequential>();
    outer->add(inner);
    outer->add(a);
    outer->add(inner);
    // Listing outer first descends into inner, which gives a = 0, relu = 1, inner = 2; a is
    // already known when outer reaches it, so outer becomes 3 and b becomes 4. Outer's children
    // read {2, 0, 2} and the roots {3, 4, 3}: repeats stay in the index lists but not in layers.
    const quillmere::core::LayerGraph graph = quillmere::core::layer_graph({outer, b, outer});
    const std::vector<std::shared_ptr<Layer>> expected = {a, relu, inner, outer, b};
    EXPECT_EQ(graph.layers, expected);
    const std::vector<std::vector<std::size_t>> children = {{}, {}, {0, 1}, {2, 0, 2}, {}};
    EXPECT_EQ(graph.children, children);
    EXPECT_EQ(graph.roots, (std::vector<std::size_t>{3, 4, 3}));

    auto level = std::make_shared<Sequential>();
    level->add(a);
    // One container exists before the loop, so this ends with max_depth - 1 containers, the
    // greatest depth the limit lets through being respected; together with the dense layer there
    // are max_depth entries.
    for (int i = 0; i < Sequential::max_depth - 2; ++i) {
        auto above = std::make_shared<Sequential>();
        above->add(level);
        level = above;
    }
    const quillmere::core::LayerGraph deep = quillmere::core::layer_graph({level});
    // Stops the test on a wrong size, since front() and back() need a list that is not empty.
    ASSERT_EQ(deep.layers.size(), static_cast<std::size_t>(Sequential::max_depth));
    EXPECT_EQ(deep.layers.front(), a);
    EXPECT_EQ(deep.layers.back(), level);
    EXPECT_EQ(deep.roots, (std::vector<std::size_t>{deep.layers.size() - 1}));
}

// A change deep down must show in the version of every container above it, so that a holder can
// tell its contents changed without walking them. Outer holds inner both directly and through
// middle, and lives on the stack instead of in a shared_ptr.
TEST(Sequential, VersionReachesEveryHolder) {
    auto inner = std::make_shared<Sequential>();
    auto middle = std::make_shared<Sequential>();
    middle->add(inner);
    Sequential outer;
    outer.add(middle);
    outer.add(inner);
    const auto outer_before = outer.version();
    const auto middle_before = middle->version();
    inner->add(std::make_shared<ReLULayer>());
    // Only a difference is required; how far a version moves, or in which direction, is left open.
    EXPECT_NE(outer.version(), outer_before);
    EXPECT_NE(middle->version(), middle_before);
}

// Holders are kept per container with their count of adds: one held many times by another, or
// by many others, still refuses cycles, reaches every holder, and forgets a holder that goes.
TEST(Sequential, HoldersAreCountedPerContainer) {
    const auto wide = std::make_shared<Sequential>();
    wide->add(std::make_shared<ReLULayer>());
    auto twice = std::make_shared<Sequential>();
    twice->add(wide);
    twice->add(wide);
    std::vector<std::shared_ptr<Sequential>> holders;
    for (int k = 0; k < 100; ++k) {
        holders.push_back(std::make_shared<Sequential>());
        holders.back()->add(wide);
    }
    // Each of these holders already contains wide, so putting one inside wide would close a cycle.
    // The second holds it twice, the first is one among a hundred.
    EXPECT_THROW(wide->add(holders[7]), std::invalid_argument);
    EXPECT_THROW(wide->add(twice), std::invalid_argument);
    // Read after the refused adds, so the accepted add on the next line is what has to change it.
    const auto before = holders[99]->version();
    wide->add(std::make_shared<ReLULayer>());
    EXPECT_NE(holders[99]->version(), before);
    EXPECT_TRUE(wide->held());
    // Dropping twice must undo both of its adds. If one were left counted, wide would still report
    // itself held after the other holders are gone.
    twice.reset();
    holders.clear();
    EXPECT_FALSE(wide->held());
}
