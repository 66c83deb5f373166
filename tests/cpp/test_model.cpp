#include <gtest/gtest.h>
#include <omp.h>

#include <memory>

#include "model/model.hpp"
#include "core/products.hpp"
#include "core/random.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "test_matrices.hpp"

using namespace quillmere;
using vantik_testing::identical_bits;

// Large inputs are predicted block by block; the result must be the one-pass forward result to the
// bit, whatever the thread count, including a final block that absorbs a ragged remainder.
TEST(ModelPredict, BlocksGiveTheOnePassResultToTheBit) {
    core::set_seed(3);
    const auto first = std::make_shared<layers::DenseLayer>(20, 64);
    const auto second = std::make_shared<layers::DenseLayer>(64, 3);
    core::Model model;
    layers::Sequential one_pass;
    for (const std::shared_ptr<core::Layer>& layer :
         {std::shared_ptr<core::Layer>(first), std::shared_ptr<core::Layer>(std::make_shared<layers::ReLULayer>()),
          std::shared_ptr<core::Layer>(second)}) {
        model.add(layer);
        one_pass.add(layer);
    }
    const Eigen::Index rows = 2 * core::Model::predict_block_rows + 2 * core::row_alignment + 7;
    const core::Matrix X = core::Matrix::Random(rows, 20);

    core::Graph graph(false);
    core::Tensor* input = graph.allocate(static_cast<std::int32_t>(rows), 20, false);
    input->value = X;
    const core::Matrix expected = one_pass.forward(graph, input)->value;

    const int threads = omp_get_max_threads();
    for (int t : {1, 2}) {
        omp_set_num_threads(t);
        EXPECT_TRUE(identical_bits(model.predict(X), expected)) << t << " threads";
    }
    omp_set_num_threads(threads);
}
