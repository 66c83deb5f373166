#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "model/training.hpp"
#include "kernels/parallel.hpp"
#include "kernels/products.hpp"
#include "kernels/round_threads.hpp"
#include "core/random.hpp"
#include "optimizers/adamw.hpp"
#include "optimizers/sgd.hpp"
#include "core/regularizer.hpp"
#include "layers/relu_layer.hpp"
#include "layers/batch_norm_layer.hpp"
#include "layers/batch_ensemble_layer.hpp"
#include "layers/categorical_embedding_layer.hpp"
#include "layers/periodic_embedding_layer.hpp"
#include "layers/piecewise_linear_encoding_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/ensemble_copy_layer.hpp"
#include "layers/ensemble_head_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/tanh_layer.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "model_helpers.hpp"
#include "test_matrices.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "regularizers/l2_regularizer.hpp"
#include "schedules/cyclic_cosine_schedule.hpp"

using namespace quillmere;
using vantik_testing::identical_bits;
using vantik_testing::next_shared_output;
using vantik_testing::seeded_by;
using vantik_testing::SmallModel;
using vantik_testing::X;
using vantik_testing::Y;

// Every operator new of this test program is counted (the storage of matrices comes from malloc
// through Eigen and is not): enough to see the engine's own containers and task objects.
namespace {
std::atomic<long> operator_news{0};
}  // namespace

void* operator new(std::size_t size) {
    operator_news.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Quiet fit settings.
core::FitSettings settings(std::int32_t epochs, std::int32_t batch_size, float tol,
                           std::int32_t n_iter_no_change) {
    core::FitSettings result;
    result.epochs = epochs;
    result.batch_size = batch_size;
    result.tol = tol;
    result.n_iter_no_change = n_iter_no_change;
    result.verbose = false;
    return result;
}

}  // namespace

// Large inputs are predicted block by block, several blocks at a time on the engine's threads; the
// result must be the one-pass forward result to the bit, whatever the thread count (3 threads
// leave a last round of one block), including a final block that absorbs a ragged remainder.
TEST(ModelPredict, BlocksGiveTheOnePassResultToTheBit) {
    core::set_seed(3);
    const auto first = std::make_shared<layers::DenseLayer>(20, 64);
    const auto second = std::make_shared<layers::DenseLayer>(64, 3);
    core::Model model;
    layers::Sequential one_pass;
    for (const std::shared_ptr<core::Layer>& layer :
         {std::shared_ptr<core::Layer>(first),
          std::shared_ptr<core::Layer>(std::make_shared<layers::ReLULayer>()),
          std::shared_ptr<core::Layer>(second)}) {
        model.add(layer);
        one_pass.add(layer);
    }
    const Eigen::Index rows = core::Model::predict_split_rows +
                              4 * core::Model::predict_block_rows + 2 * core::row_alignment + 7;
    const core::Matrix X = core::Matrix::Random(rows, 20);

    core::Graph graph(false);
    core::Tensor* input = graph.allocate(static_cast<std::int32_t>(rows), 20, false);
    input->value = X;
    const core::Matrix expected = one_pass.forward(graph, input)->value;

    const int threads = core::thread_count();
    for (int t : {1, 2, 3}) {
        core::set_thread_count(t);
        EXPECT_EQ(core::thread_count(), t);
        EXPECT_TRUE(identical_bits(model.predict(X), expected)) << t << " threads";
    }
    core::set_thread_count(threads);
}

namespace {

// Says stop every time it is asked.
class AlwaysStop : public core::Interruption {
public:
    bool requested() override {
        ++polls;
        return true;
    }
    std::atomic<int> polls{0};
};

}  // namespace

// A stop asked for while blocks of a large input run on several threads ends predict with
// Interrupted once the threads have finished the blocks they hold; the model predicts as before
// afterwards. The whole input takes far longer than the polling interval, so a poll after the
// first blocks asks.
TEST(ModelPredict, InterruptionStopsBetweenBlocksAtEveryThreadCount) {
    core::set_seed(4);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(20, 256));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::DenseLayer>(256, 256));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::DenseLayer>(256, 3));
    const core::Matrix X = core::Matrix::Random(128 * core::Model::predict_block_rows, 20);
    const int threads = core::thread_count();
    core::set_thread_count(1);
    const core::Matrix expected = model.predict(X);
    for (int t : {1, 2, 3}) {
        core::set_thread_count(t);
        AlwaysStop stop;
        EXPECT_THROW(model.predict(X, &stop), core::Interrupted) << t << " threads";
        EXPECT_GE(stop.polls.load(), 1) << t << " threads";
        EXPECT_TRUE(identical_bits(model.predict(X), expected)) << t << " threads";
    }
    core::set_thread_count(threads);
}

// Every layer kind, trained and then predicting at 1, 2, 3 and 4 threads (split as a machine
// with that many cores would split them): the same parameters, running statistics and
// predictions to the bit. Batches of 1024 rows make the products and the element-wise passes
// over 1024 x 128 elements split; predict's many rows split its row blocks too.
TEST(ModelFit, EveryLayerKindGivesTheSameBitsAtEveryThreadCount) {
    const int threads = core::thread_count();
    std::mt19937 generator(5u);
    const core::Matrix X = vantik_testing::random_matrix(generator, 2100, 32, 2.0f);
    core::Matrix y = core::Matrix::Zero(2100, 4);
    for (int i = 0; i < 2100; ++i) y(i, (i * 7 + (X(i, 0) > 0 ? 1 : 0)) % 4) = 1.0f;
    const core::Matrix X_many = vantik_testing::random_matrix(
        generator, core::Model::predict_split_rows + 3 * core::Model::predict_block_rows + 100, 32,
        2.0f);
    std::vector<core::Matrix> first;
    for (const int t : {1, 2, 3, 4}) {
        core::set_thread_count(t);
        core::set_seed(11);
        auto inner = std::make_shared<layers::Sequential>();
        const auto inner_dense = std::make_shared<layers::DenseLayer>(128, 128);
        inner->add(inner_dense);
        inner->add(std::make_shared<layers::TanhLayer>());
        const std::vector<std::shared_ptr<core::Layer>> held = {
            std::make_shared<layers::DenseLayer>(32, 128),
            std::make_shared<layers::BatchNormLayer>(128, 0.1f, 1e-5f),
            std::make_shared<layers::ReLULayer>(),
            std::make_shared<layers::DropoutLayer>(0.2f),
            inner,
            std::make_shared<layers::LeakyReLULayer>(0.05f),
            std::make_shared<layers::DenseLayer>(128, 64),
            std::make_shared<layers::SigmoidLayer>(),
            std::make_shared<layers::DenseLayer>(64, 4)};
        core::Model model;
        for (const auto& layer : held) model.add(layer);
        model.compile(std::make_shared<core::AdamW>(1e-3f, 1e-2f),
                      std::make_shared<core::SoftmaxCrossEntropyLoss>(),
                      std::make_shared<core::L2Regularizer>(1e-4f, false, true));
        core::FitSettings fit = settings(2, 1024, 0.0f, 3);
        fit.seed = 5u;
        model.fit(X, y, fit);
        std::vector<core::Matrix> results;
        for (const auto& layer : held) {
            for (core::Matrix& m : layer->tensors()) results.push_back(std::move(m));
        }
        for (core::Matrix& m : inner_dense->tensors()) results.push_back(std::move(m));
        results.push_back(model.predict(X));
        results.push_back(model.predict(X_many));
        if (t == 1) {
            first = results;
            continue;
        }
        ASSERT_EQ(results.size(), first.size());
        for (std::size_t k = 0; k < results.size(); ++k) {
            EXPECT_TRUE(identical_bits(results[k], first[k])) << t << " threads, result " << k;
        }
    }
    core::set_thread_count(threads);
}

// Batches of a model whose layers all keep rows apart train in shards of rows, each shard on a
// thread of its own; the shares of the gradients are added in shard order, so 1 to 4 threads
// give the same bits. A layer held twice, a nested container, sample weights of 0 (so that
// weighted batches of 512 rows keep 7 shards' worth instead of 8) and short batches.
TEST(ModelFit, ShardedBatchesGiveTheSameBitsAtEveryThreadCount) {
    const int threads = core::thread_count();
    core::override_core_count(4);
    core::set_rounds_timed(false);  // every thread count splits as it says
    std::mt19937 generator(9u);
    const core::Matrix X = vantik_testing::random_matrix(generator, 1300, 12, 2.0f);
    core::Matrix y = core::Matrix::Zero(1300, 3);
    for (int i = 0; i < 1300; ++i) y(i, (i * 5 + (X(i, 1) > 0 ? 1 : 0)) % 3) = 1.0f;
    std::vector<float> weights(1300);
    for (int i = 0; i < 1300; ++i)
        weights[i] = i % 9 == 4 ? 0.0f : 0.5f + static_cast<float>(i % 5) / 4;
    const core::WeightView weight_view{weights.data(), 1300};
    std::vector<std::vector<core::Matrix>> runs;
    for (const bool weighted : {false, true}) {
        for (const int t : {1, 2, 3, 4}) {
            core::set_thread_count(t);
            core::set_seed(3);
            const auto shared = std::make_shared<layers::DenseLayer>(64, 64);
            auto inner = std::make_shared<layers::Sequential>();
            inner->add(std::make_shared<layers::DenseLayer>(64, 32));
            inner->add(std::make_shared<layers::SigmoidLayer>());
            core::Model model;
            model.add(std::make_shared<layers::DenseLayer>(12, 64));
            model.add(std::make_shared<layers::ReLULayer>());
            model.add(shared);
            model.add(std::make_shared<layers::TanhLayer>());
            model.add(shared);
            model.add(std::make_shared<layers::LeakyReLULayer>(0.1f));
            model.add(inner);
            model.add(std::make_shared<layers::DenseLayer>(32, 3));
            model.compile(std::make_shared<core::Adam>(1e-3f),
                          std::make_shared<core::SoftmaxCrossEntropyLoss>(),
                          std::make_shared<core::L2Regularizer>(1e-3f, true, true));
            core::FitSettings fit = settings(2, 512, 0.0f, 3);
            fit.seed = 7u;
            if (weighted) fit.sample_weight = &weight_view;
            const core::FitResult result = model.fit(X, y, fit);
            std::vector<core::Matrix> values;
            for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
            values.push_back(
                core::Matrix::Map(result.epoch_losses.data(), 1,
                                  static_cast<Eigen::Index>(result.epoch_losses.size())));
            runs.push_back(std::move(values));
        }
    }
    core::set_rounds_timed(true);
    core::override_core_count(0);
    core::set_thread_count(threads);
    for (std::size_t run = 1; run < runs.size(); ++run) {
        const std::size_t first = run < 4 ? 0 : 4;
        if (run == first) continue;
        ASSERT_EQ(runs[run].size(), runs[first].size());
        for (std::size_t k = 0; k < runs[run].size(); ++k) {
            EXPECT_TRUE(identical_bits(runs[run][k], runs[first][k]))
                << "run " << run << ", result " << k;
        }
    }
    EXPECT_FALSE(identical_bits(runs[0][0], runs[4][0]));  // the weights do change the steps
}

// A tiny model's batches choose how many threads train their shards by timing them, the choice
// changing during the fit (the search, and whatever this host's load makes fastest): 1 to 15
// threads must still give the bits of one.
TEST(ModelFit, TimedShardRoundsGiveTheSameBitsAtEveryThreadCount) {
    const int threads = core::thread_count();
    core::override_core_count(15);
    std::mt19937 generator(5u);
    const core::Matrix X = vantik_testing::random_matrix(generator, 512 * 40 + 100, 8, 1.0f);
    core::Matrix y(X.rows(), 1);
    for (Eigen::Index i = 0; i < X.rows(); ++i) y(i, 0) = X(i, 0) * X(i, 1) - X(i, 2);
    std::vector<core::Matrix> first;
    for (int t = 1; t <= 15; ++t) {
        core::set_thread_count(t);
        core::set_seed(11);
        core::Model model;
        model.add(std::make_shared<layers::DenseLayer>(8, 16));
        model.add(std::make_shared<layers::ReLULayer>());
        model.add(std::make_shared<layers::DenseLayer>(16, 1));
        model.compile(std::make_shared<core::SGD>(1e-2f), std::make_shared<core::MSELoss>(),
                      nullptr);
        core::FitSettings fit = settings(3, 512, 0.0f, 3);
        fit.seed = 2u;
        const core::FitResult result = model.fit(X, y, fit);
        std::vector<core::Matrix> values;
        for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
        values.push_back(core::Matrix::Map(result.epoch_losses.data(), 1,
                                           static_cast<Eigen::Index>(result.epoch_losses.size())));
        if (t == 1) {
            first = std::move(values);
            continue;
        }
        ASSERT_EQ(values.size(), first.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            EXPECT_TRUE(identical_bits(values[k], first[k])) << t << " threads, result " << k;
        }
    }
    core::override_core_count(0);
    core::set_thread_count(threads);
}

// A batch's weighted mean is the same at any scale of its weights, so huge and tiny weights must
// train as moderate ones do, never overflow float32's sums: weights times a power of two give the
// same bits, each batch at a scale of its own (the rows unshuffled, so that rows of 2^120 and of
// 2^-120 make batches of their own), and the validation weights too; 1e37 everywhere trains
// within rounding of 1.
TEST(ModelFit, WeightsTrainTheSameAtAnyScale) {
    std::mt19937 generator(4u);
    const core::Matrix X = vantik_testing::random_matrix(generator, 96, 5, 1.0f);
    const core::Matrix y = vantik_testing::random_matrix(generator, 96, 2, 1.0f);
    const core::Matrix X_val = vantik_testing::random_matrix(generator, 40, 5, 1.0f);
    const core::Matrix y_val = vantik_testing::random_matrix(generator, 40, 2, 1.0f);
    const core::MatrixView X_view(X), y_view(y), X_val_view(X_val), y_val_view(y_val);
    const auto train = [&](const std::function<float(int)>& weight, bool shuffle) {
        std::vector<float> weights(96), val_weights(40);
        for (int i = 0; i < 96; ++i) weights[i] = weight(i);
        for (int i = 0; i < 40; ++i) val_weights[i] = weight(i);
        const core::WeightView weight_view{weights.data(), 96}, val_view{val_weights.data(), 40};
        core::set_seed(5);
        core::Model model;
        model.add(std::make_shared<layers::DenseLayer>(5, 16));
        model.add(std::make_shared<layers::TanhLayer>());
        model.add(std::make_shared<layers::DenseLayer>(16, 2));
        model.compile(std::make_shared<core::Adam>(1e-2f), std::make_shared<core::MSELoss>(),
                      std::make_shared<core::L2Regularizer>(1e-3f, true, true));
        core::FitSettings fit = settings(4, 32, 0.0f, 10);
        fit.seed = 2u;
        fit.shuffle = shuffle;
        fit.sample_weight = &weight_view;
        fit.X_val = &X_val_view;
        fit.y_val = &y_val_view;
        fit.val_weight = &val_view;
        const core::FitResult result = model.fit(X_view, y_view, fit);
        std::vector<core::Matrix> values;
        for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
        for (const auto* losses : {&result.epoch_losses, &result.val_losses}) {
            values.push_back(
                core::Matrix::Map(losses->data(), 1, static_cast<Eigen::Index>(losses->size())));
        }
        return values;
    };
    // Moderate weights, with rows of weight 0 among them.
    const auto base = [](int i) { return i % 7 == 3 ? 0.0f : std::ldexp(1.0f, i % 3 - 1); };
    for (const bool shuffle : {true, false}) {
        const std::vector<core::Matrix> expected = train(base, shuffle);
        for (const int exponent : {123, -100}) {
            const auto scaled = [&](int i) { return std::ldexp(base(i), exponent); };
            const std::vector<core::Matrix> got = train(scaled, shuffle);
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_TRUE(identical_bits(got[k], expected[k])) << exponent << ", result " << k;
            }
        }
        if (shuffle) continue;
        const auto mixed = [&](int i) {
            return std::ldexp(base(i), (i / 32) % 2 == 0 ? 120 : -120);
        };
        const std::vector<core::Matrix> got = train(mixed, false);
        // All but the validation losses: the validation rows are one weighted mean, of 2^120 and
        // 2^-120 together.
        for (std::size_t k = 0; k + 1 < got.size(); ++k) {
            EXPECT_TRUE(identical_bits(got[k], expected[k])) << "mixed, result " << k;
        }
    }
    const std::vector<core::Matrix> ones = train([](int) { return 1.0f; }, true);
    const std::vector<core::Matrix> huge = train([](int) { return 1e37f; }, true);
    for (std::size_t k = 0; k < ones.size(); ++k) {
        ASSERT_TRUE(huge[k].allFinite()) << "result " << k;
        EXPECT_TRUE(huge[k].isApprox(ones[k], 1e-4f)) << "result " << k;
    }
}

// A sparse X trains on exactly the values of its dense twin, each batch's rows written out
// densely as they are gathered: the same bits, in plain and in sharded batches (512 rows), with
// weights (some 0) and without, rows without any entry among them. Its structure is checked
// before anything else.
TEST(ModelFit, SparseRowsTrainLikeTheirDenseTwin) {
    std::mt19937 generator(6u);
    core::Matrix X = vantik_testing::random_matrix(generator, 700, 30, 1.0f);
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> indices;
    std::vector<float> values;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (Eigen::Index c = 0; c < X.cols(); ++c) {
            if ((i * 7 + c * 3) % 5 != 0 || i % 11 == 0) {
                X(i, c) = 0.0f;
                continue;
            }
            indices.push_back(static_cast<std::int32_t>(c));
            values.push_back(X(i, c));
        }
        offsets.push_back(static_cast<std::int64_t>(indices.size()));
    }
    const core::SparseRowsView sparse{X.rows(),       X.cols(),
                                      offsets.data(), indices.data(),
                                      values.data(),  static_cast<Eigen::Index>(values.size())};
    const core::Matrix y = vantik_testing::random_matrix(generator, 700, 2, 1.0f);
    std::vector<float> weights(700);
    for (int i = 0; i < 700; ++i)
        weights[i] = i % 13 == 0 ? 0.0f : 1.0f + static_cast<float>(i % 3);
    const core::WeightView weight_view{weights.data(), 700};
    const auto train = [&](bool use_sparse, std::int32_t batch_size, bool weighted) {
        core::set_seed(8);
        core::Model model;
        model.add(std::make_shared<layers::DenseLayer>(30, 24));
        model.add(std::make_shared<layers::ReLULayer>());
        model.add(std::make_shared<layers::DenseLayer>(24, 2));
        model.compile(std::make_shared<core::Adam>(1e-2f), std::make_shared<core::MSELoss>(),
                      nullptr);
        core::FitSettings fit = settings(3, batch_size, 0.0f, 10);
        fit.seed = 4u;
        if (weighted) fit.sample_weight = &weight_view;
        const core::FitResult result =
            use_sparse ? model.fit(sparse, y, fit) : model.fit(X, y, fit);
        std::vector<core::Matrix> values;
        for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
        values.push_back(core::Matrix::Map(result.epoch_losses.data(), 1,
                                           static_cast<Eigen::Index>(result.epoch_losses.size())));
        return values;
    };
    for (const std::int32_t batch_size : {32, 512}) {
        for (const bool weighted : {false, true}) {
            const std::vector<core::Matrix> dense = train(false, batch_size, weighted);
            const std::vector<core::Matrix> from_sparse = train(true, batch_size, weighted);
            for (std::size_t k = 0; k < dense.size(); ++k) {
                EXPECT_TRUE(identical_bits(from_sparse[k], dense[k]))
                    << batch_size << " rows, weighted " << weighted << ", result " << k;
            }
        }
    }

    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(30, 2));
    model.compile(std::make_shared<core::SGD>(1e-2f), std::make_shared<core::MSELoss>(), nullptr);
    const core::Matrix before = model.params()[0]->value;
    const auto refused = [&](const core::SparseRowsView& bad, const std::string& message) {
        try {
            model.fit(bad, y, settings(1, 32, 0.0f, 10));
            ADD_FAILURE() << "accepted: " << message;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    };
    std::vector<std::int64_t> bad_offsets = offsets;
    bad_offsets[0] = 1;
    refused({700, 30, bad_offsets.data(), indices.data(), values.data(), sparse.stored},
            "first row offset of 1");
    bad_offsets = offsets;
    bad_offsets[5] = bad_offsets[3];
    refused({700, 30, bad_offsets.data(), indices.data(), values.data(), sparse.stored},
            "row offsets that fall");
    refused({700, 30, offsets.data(), indices.data(), values.data(), sparse.stored - 1},
            "pass its");
    std::vector<std::int32_t> bad_indices = indices;
    bad_indices[offsets[2]] = 30;
    refused({700, 30, offsets.data(), bad_indices.data(), values.data(), sparse.stored},
            "column 30 in row 2");
    bad_indices = indices;
    std::swap(bad_indices[offsets[2]], bad_indices[offsets[2] + 1]);
    refused({700, 30, offsets.data(), bad_indices.data(), values.data(), sparse.stored},
            "unsorted or repeated columns in row 2");
    EXPECT_TRUE(identical_bits(model.params()[0]->value, before));
}

// Which batches are cut: by rows alone, and only where every layer keeps rows apart.
TEST(EpochTrainer, CutsBatchesByRowsWhereEveryLayerKeepsThemApart) {
    const core::Matrix X = core::Matrix::Zero(600, 4);
    const core::Matrix y = core::Matrix::Zero(600, 2);
    const core::MatrixView X_view(X), y_view(y);
    for (const bool with_dropout : {false, true}) {
        layers::Sequential layers;
        layers.add(std::make_shared<layers::DenseLayer>(4, 8));
        if (with_dropout) layers.add(std::make_shared<layers::DropoutLayer>(0.5f));
        layers.add(std::make_shared<layers::DenseLayer>(8, 2));
        core::MSELoss loss;
        core::SGD optimizer(0.1f);
        const std::vector<core::Tensor*> params = layers.parameters();
        optimizer.set_parameters(params);
        core::CallGenerator generator(1u);
        core::EpochTrainer trainer(layers, loss, nullptr, optimizer, params, X_view, y_view, 600,
                                   generator);
        const std::vector<int> expected =
            with_dropout ? std::vector<int>{1, 1, 1, 1, 1, 1} : std::vector<int>{1, 1, 2, 3, 7, 16};
        std::vector<int> shards;
        for (const std::int32_t rows : {1, 127, 128, 255, 450, 1100}) {
            shards.push_back(trainer.shards_for(rows));
        }
        EXPECT_EQ(shards, expected) << (with_dropout ? "with" : "without") << " a dropout layer";
    }
}

namespace {

// A compiled model: inputs -> 8 -> outputs, with the given loss and optimizer.
std::shared_ptr<core::Model> small_model(Eigen::Index inputs, Eigen::Index outputs,
                                         std::shared_ptr<core::Loss> loss,
                                         std::shared_ptr<core::Optimizer> optimizer) {
    auto model = std::make_shared<core::Model>();
    model->add(std::make_shared<layers::DenseLayer>(static_cast<std::int32_t>(inputs), 8));
    model->add(std::make_shared<layers::ReLULayer>());
    model->add(std::make_shared<layers::DenseLayer>(8, static_cast<std::int32_t>(outputs)));
    model->compile(std::move(optimizer), std::move(loss), nullptr);
    return model;
}

std::vector<core::Matrix> values_of(const core::Model& model) {
    std::vector<core::Matrix> values;
    for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
    return values;
}

}  // namespace

// The loss of a large set is summed block by block; it must be the one-pass loss to the bit, for
// each loss, including a final block that absorbs a ragged remainder.
TEST(ModelLoss, BlocksGiveTheOnePassLossToTheBit) {
    const Eigen::Index rows = core::Model::predict_split_rows +
                              2 * core::Model::predict_block_rows + 2 * core::row_alignment + 7;
    std::mt19937 generator(11);
    const core::Matrix X = vantik_testing::random_matrix(generator, rows, 5);
    const core::Matrix labels = vantik_testing::random_matrix(generator, rows, 3);
    core::Matrix one_hot = core::Matrix::Zero(rows, 3);
    for (Eigen::Index i = 0; i < rows; ++i) {
        Eigen::Index c = 0;
        labels.row(i).maxCoeff(&c);
        one_hot(i, c) = 1.0f;
    }
    const std::vector<std::pair<std::shared_ptr<core::Loss>, core::Matrix>> cases = {
        {std::make_shared<core::MSELoss>(), labels},
        {std::make_shared<core::SoftmaxCrossEntropyLoss>(), one_hot}};
    for (const auto& [loss, y] : cases) {
        core::set_seed(5);
        const auto model = small_model(5, 3, loss, std::make_shared<core::SGD>(0.1f));
        core::Tensor prediction(model->predict(X), false);
        const float expected = loss->compute(prediction, y);
        const float blocked = model->loss(X, y);
        EXPECT_EQ(std::memcmp(&blocked, &expected, sizeof(float)), 0)
            << blocked << " vs " << expected;
    }
}

// With validation data, early stopping watches the validation loss: targets that oppose the
// training targets get worse while training improves, so the fit stops after the first epoch
// plus `patience` epochs without improvement, and records both losses for each.
TEST(ModelFit, EarlyStoppingWatchesTheValidationLoss) {
    std::mt19937 generator(2);
    const core::Matrix X = vantik_testing::random_matrix(generator, 64, 4);
    const core::Matrix y = X.rowwise().sum() * 0.5f;
    const core::Matrix y_opposed = -y;
    const core::MatrixView X_view(X), y_view(y_opposed);
    core::FitSettings options = settings(100, 8, 0.0f, 3);
    options.X_val = &X_view;
    options.y_val = &y_view;
    core::set_seed(3);
    const auto model =
        small_model(4, 1, std::make_shared<core::MSELoss>(), std::make_shared<core::SGD>(0.05f));
    const core::FitResult result = model->fit(X, y, options);
    ASSERT_EQ(result.epoch_losses.size(), 4u);
    ASSERT_EQ(result.val_losses.size(), 4u);
    EXPECT_TRUE(result.stopped_early);
    EXPECT_LT(result.epoch_losses.back(), result.epoch_losses.front());
    for (std::size_t epoch = 1; epoch < 4; ++epoch) {
        EXPECT_GE(result.val_losses[epoch], result.val_losses[0]) << epoch;
    }
    // The recorded values are the model's loss on the set after each epoch: the last one is now.
    EXPECT_EQ(result.val_losses.back(), model->loss(X, y_opposed));
    EXPECT_EQ(model->history().val_losses, result.val_losses);
}

namespace {

// Says stop on its `stop_at`-th poll, keeping what the model looked like at each poll. Each poll
// takes a little longer than the polling interval, so every later boundary polls.
class StopOnPoll : public core::Interruption {
public:
    StopOnPoll(const core::Model& model, const core::Adam& adam, int stop_at)
        : model_(model), adam_(adam), stop_at_(stop_at) {}
    bool requested() override {
        ++polls;
        values = values_of(model_);
        steps = adam_.step_count();
        std::this_thread::sleep_for(core::InterruptionPoll::interval +
                                    std::chrono::milliseconds(1));
        return polls == stop_at_;
    }
    int polls = 0;
    std::vector<core::Matrix> values;
    std::int64_t steps = -1;

private:
    const core::Model& model_;
    const core::Adam& adam_;
    int stop_at_;
};

}  // namespace

// An interruption stops a fit at the boundary where it was polled: nothing trains after the poll,
// the optimizer's steps match the values, gradients are clear, the history holds the epochs
// completed, and the model trains on afterwards.
TEST(ModelFit, InterruptionStopsAtABatchBoundaryWithConsistentState) {
    std::mt19937 generator(4);
    const core::Matrix X = vantik_testing::random_matrix(generator, 50, 3);
    const core::Matrix y = X.rowwise().sum();
    core::set_seed(8);
    const auto adam = std::make_shared<core::Adam>(0.01f);
    const auto model = small_model(3, 1, std::make_shared<core::MSELoss>(), adam);
    for (int stop_at : {1, 4}) {
        StopOnPoll poll(*model, *adam, stop_at);
        core::FitSettings options = settings(1000000, 1, 0.0f, 1000001);
        options.interruption = &poll;
        const std::int64_t steps_before = adam->step_count();
        EXPECT_THROW(model->fit(X, y, options), core::Interrupted);
        EXPECT_EQ(poll.polls, stop_at);
        EXPECT_EQ(adam->step_count(), poll.steps);
        const std::vector<core::Matrix> after = values_of(*model);
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(identical_bits(after[i], poll.values[i])) << "parameter " << i;
            // Clear: pending (standing for 0 until a backward pass assigns it) or zero.
            const core::Tensor& parameter = *model->params()[i];
            EXPECT_TRUE(parameter.grad_pending || parameter.grad.isZero(0.0f)) << "parameter " << i;
        }
        EXPECT_EQ(model->history().epoch_losses.size(),
                  static_cast<std::size_t>((poll.steps - steps_before) / 50));
        EXPECT_FALSE(model->history().stopped_early);
    }
    const core::FitResult again = model->fit(X, y, settings(2, 10, 0.0f, 10));
    EXPECT_EQ(again.epoch_losses.size(), 2u);
    EXPECT_TRUE(std::isfinite(again.epoch_losses.back()));
}

// The epoch hook sees every completed epoch in order with both losses, and a true result stops
// the fit after that epoch as an early stop.
TEST(ModelFit, EpochHookSeesEachEpochAndCanStop) {
    std::mt19937 generator(6);
    const core::Matrix X = vantik_testing::random_matrix(generator, 20, 2);
    const core::Matrix y = X.col(0);
    const core::MatrixView X_view(X), y_view(y);
    core::set_seed(9);
    const auto model =
        small_model(2, 1, std::make_shared<core::MSELoss>(), std::make_shared<core::SGD>(0.1f));
    std::vector<core::EpochLog> seen;
    core::FitSettings options = settings(10, 4, 0.0f, 100);
    options.X_val = &X_view;
    options.y_val = &y_view;
    options.on_epoch = [&](const core::EpochLog& log) {
        seen.push_back(log);
        return log.epoch == 2;
    };
    const core::FitResult result = model->fit(X, y, options);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(result.stopped_early);
    for (std::size_t epoch = 0; epoch < seen.size(); ++epoch) {
        EXPECT_EQ(seen[epoch].epoch, static_cast<std::int32_t>(epoch));
        EXPECT_TRUE(seen[epoch].validated);
        EXPECT_EQ(seen[epoch].loss, result.epoch_losses[epoch]);
        EXPECT_EQ(seen[epoch].val_loss, result.val_losses[epoch]);
    }
}

namespace {

// Notes how each forward pass through it runs and, while training, draws one word from the
// call's generator; passes its input on.
class ContextProbe : public core::Layer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override {
        training.push_back(graph.context().training());
        if (graph.context().training()) {
            graph.context().draw([&](std::mt19937& g) { draws.push_back(g()); });
        }
        return x;
    }
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }
    const core::Kind<core::Layer>& kind() const override { return kind_info; }

    static inline const core::Kind<core::Layer> kind_info{"ContextProbe", {},     {}, {},
                                                          false,          nullptr};
    std::vector<bool> training;
    std::vector<std::uint32_t> draws;
};

}  // namespace

// fit's batches run as training and draw from the fit's generator (its own with a seed, else the
// shared one, which a seeded fit leaves alone); the validation loss and predict run as inference.
TEST(ModelFit, LayersSeeTrainingAndTheFitsGenerator) {
    std::mt19937 generator(4);
    const core::Matrix X = vantik_testing::random_matrix(generator, 4, 2);
    const core::Matrix y = X.col(0);
    const core::MatrixView X_view(X), y_view(y);
    const auto run = [&](std::optional<std::uint32_t> seed) {
        core::set_seed(5);
        auto probe = std::make_shared<ContextProbe>();
        core::Model model;
        model.add(std::make_shared<layers::DenseLayer>(2, 1, 1u));
        model.add(probe);
        model.compile(std::make_shared<core::SGD>(0.1f), std::make_shared<core::MSELoss>(),
                      nullptr);
        core::FitSettings options = settings(2, 2, 0.0f, 10);
        options.X_val = &X_view;
        options.y_val = &y_view;
        options.seed = seed;
        model.fit(X, y, options);
        model.predict(X);
        std::lock_guard<std::mutex> lock(core::shared_generator_mutex());
        return std::make_pair(probe, core::shared_generator()());
    };
    const auto [shared, after_shared] = run(std::nullopt);
    const auto [own, after_own] = run(5u);
    // Per epoch: two batches, then the validation pass; then predict.
    const std::vector<bool> expected = {true, true, false, true, true, false, false};
    EXPECT_EQ(shared->training, expected);
    EXPECT_EQ(own->training, expected);
    ASSERT_EQ(own->draws.size(), 4u);
    // The same stream either way: the fit's own generator is seeded as set_seed seeds the shared
    // one, and each epoch's shuffle comes before its batches' draws.
    EXPECT_EQ(shared->draws, own->draws);
    EXPECT_NE(own->draws[0], own->draws[1]);
    std::mt19937 untouched(5);
    EXPECT_EQ(after_own, untouched());
    EXPECT_NE(after_shared, after_own);
}

TEST(ForwardContext, InferenceDrawsNothing) {
    const core::ForwardContext inference = core::ForwardContext::inference();
    EXPECT_FALSE(inference.training());
    EXPECT_THROW(inference.draw([](std::mt19937&) {}), std::logic_error);
    core::CallGenerator own(3u);
    EXPECT_TRUE(core::ForwardContext::training(own).training());
}

// A training step allocates nothing once a fit's tensors exist, with its batches trained in
// shards on two threads too: a fit over 16 batches makes exactly the allocations of a fit over 4.
// A thread's own scratch (the loss's exponentials, a walk's stack) is made the first time that
// thread runs such a task, and on a busy machine the caller may take a late helper's tasks for a
// whole fit; so the pair of fits is repeated until it agrees. An allocation per batch would part
// every pair by at least 12.
namespace {

// Fits of 4 and of 16 batches of 256 rows make the same number of allocations (repeated until
// they agree, at most 6 times: a thread's own scratch is made on its first task of a kind, which
// a loaded machine may put into either fit), and the count sees the fit's own set-up.
// `codes` (given) puts category codes into X's columns.
void expect_no_allocation_per_batch(core::Model& model, Eigen::Index inputs, Eigen::Index classes,
                                    void (*codes)(core::Matrix& X) = nullptr) {
    const auto allocations_of_a_fit = [&](int batches) {
        core::Matrix X = core::Matrix::Random(256 * batches, inputs);
        if (codes != nullptr) codes(X);
        core::Matrix y = core::Matrix::Zero(256 * batches, classes);
        for (int i = 0; i < y.rows(); ++i) y(i, i % classes) = 1.0f;
        const long before = operator_news.load();
        model.fit(X, y, settings(1, 256, 0.0f, 2));
        return operator_news.load() - before;
    };
    allocations_of_a_fit(4);  // the fit's set-up
    std::vector<std::pair<long, long>> pairs;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const long four = allocations_of_a_fit(4);
        const long sixteen = allocations_of_a_fit(16);
        pairs.emplace_back(four, sixteen);
        if (four == sixteen) break;
    }
    EXPECT_GT(pairs.back().first, 0);  // the count sees the fit's own set-up
    std::string seen;
    for (const auto& [four, sixteen] : pairs)
        seen += " " + std::to_string(four) + "/" + std::to_string(sixteen);
    EXPECT_EQ(pairs.back().first, pairs.back().second) << "allocations of 4/16-batch fits:" << seen;
}

}  // namespace

namespace {

// expect_no_allocation_per_batch for a 100-256-256-10 network trained by this optimizer.
void expect_no_allocation_per_batch_of(std::shared_ptr<core::Optimizer> optimizer) {
    const int threads = core::thread_count();
    core::set_thread_count(2);
    core::set_seed(4);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(100, 256));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::DenseLayer>(256, 256));  // 256 x 256 x 256: split
    model.add(std::make_shared<layers::DenseLayer>(256, 10));
    model.compile(std::move(optimizer), std::make_shared<core::SoftmaxCrossEntropyLoss>(), nullptr);
    expect_no_allocation_per_batch(model, 100, 10);
    core::set_thread_count(threads);
}

}  // namespace

TEST(ModelFit, BatchesAfterTheFirstAllocateNothing) {
    expect_no_allocation_per_batch_of(std::make_shared<core::Adam>(1e-3f));
}

TEST(ModelFit, ScheduledBatchesAfterTheFirstAllocateNothing) {
    // AdamW under a schedule: its factor, the scheduled decay and the position add nothing.
    auto optimizer = std::make_shared<core::AdamW>(1e-3f, 0.01f);
    optimizer->set_schedule(std::make_shared<core::CyclicCosineSchedule>(1000));
    expect_no_allocation_per_batch_of(optimizer);
}

TEST(ModelFit, EnsembleBatchesAfterTheFirstAllocateNothing) {
    // 8 members of a 2 x 128 network: the copies, the member-wise steps, the heads, the loss
    // over the members' rows and the validation of a sharded batch.
    const int threads = core::thread_count();
    core::set_thread_count(2);
    core::set_seed(5);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(20, 20));
    model.add(std::make_shared<layers::EnsembleCopyLayer>(8));
    model.add(std::make_shared<layers::BatchEnsembleLayer>(20, 128, 8, true));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::BatchEnsembleLayer>(128, 128, 8));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::EnsembleHeadLayer>(128, 3, 8));
    model.compile(std::make_shared<core::Adam>(1e-3f),
                  std::make_shared<core::SoftmaxCrossEntropyLoss>(), nullptr);
    expect_no_allocation_per_batch(model, 20, 3);
    core::set_thread_count(threads);
}

TEST(ModelFit, EmbeddingBatchesAfterTheFirstAllocateNothing) {
    // Every embedding kind in one network: the code checks, the lookups and their scatter-adds,
    // the encodings, the per-feature maps (with the transposed copy of their weights), a
    // sharded batch.
    const int threads = core::thread_count();
    core::set_thread_count(2);
    core::set_seed(5);
    core::Matrix edges(1, 5 + 3);
    edges << -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, /**/ -1.0f, 0.0f, 1.0f;
    core::Model model;
    model.add(std::make_shared<layers::CategoricalEmbeddingLayer>(6, core::IntegerList{5, 0},
                                                                  core::IntegerList{4, 7}, 8));
    model.add(std::make_shared<layers::PiecewiseLinearEncodingLayer>(
        4 + 16, core::IntegerList{0, 3}, core::IntegerList{4, 2}, edges, 8, true));
    model.add(std::make_shared<layers::PeriodicEmbeddingLayer>(18 + 16, core::IntegerList{1, 2, 20},
                                                               6, 8, 0.1f, false));
    model.add(std::make_shared<layers::PeriodicEmbeddingLayer>(31 + 24, core::IntegerList{0, 4}, 6,
                                                               4, 0.1f, true));
    model.add(std::make_shared<layers::DenseLayer>(53 + 8, 64));
    model.add(std::make_shared<layers::ReLULayer>());
    model.add(std::make_shared<layers::DenseLayer>(64, 3));
    model.compile(std::make_shared<core::Adam>(1e-3f),
                  std::make_shared<core::SoftmaxCrossEntropyLoss>(), nullptr);
    expect_no_allocation_per_batch(model, 6, 3, [](core::Matrix& X) {
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            X(i, 5) = static_cast<float>(i % 6);
            X(i, 0) = static_cast<float>(i % 9);
        }
    });
    core::set_thread_count(threads);
}

// Gradients and the optimizer's state take memory only once a fit trains: a model that is built,
// compiled, saved or used to predict holds its values alone, and what it saves is what it saved
// with that memory made at compile.
TEST(ModelFit, GradientsAndOptimizerStateAreMadeByTheFirstFitThatTrains) {
    core::set_seed(8);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(6, 5));
    model.add(std::make_shared<layers::BatchNormLayer>(5, 0.1f, 1e-5f));
    model.add(std::make_shared<layers::DenseLayer>(5, 2));
    const auto adam = std::make_shared<core::Adam>(1e-2f);
    model.compile(adam, std::make_shared<core::MSELoss>(),
                  std::make_shared<core::L2Regularizer>(0.1f));
    const core::Matrix X = core::Matrix::Random(64, 6);
    const core::Matrix y = core::Matrix::Random(64, 2);
    const auto lacking = [&] {
        std::size_t count = 0;
        for (const core::Tensor* parameter : model.params()) count += parameter->lacks_gradient();
        return count;
    };
    model.predict(X);
    model.loss(X, y);
    model.fit(X, y, settings(0, 16, 0.0f, 2));  // no epoch: nothing to train
    EXPECT_EQ(lacking(), model.params().size());
    EXPECT_TRUE(adam->first_moments().empty());
    // The state saved before any training is the zeros compile used to make.
    const std::optional<core::OptimizerState> fresh = model.optimizer_state();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->step_count, 0);
    ASSERT_EQ(fresh->slots.size(), 2 * model.params().size());
    for (std::size_t k = 0; k < fresh->slots.size(); ++k) {
        const core::Matrix& value = model.params()[k / 2]->value;
        EXPECT_TRUE(
            identical_bits(fresh->slots[k], core::Matrix::Zero(value.rows(), value.cols())));
    }

    model.fit(X, y, settings(1, 16, 0.0f, 2));
    EXPECT_EQ(lacking(), 0u);
    ASSERT_EQ(adam->first_moments().size(), model.params().size());
    EXPECT_EQ(adam->step_count(), 4);
}

TEST(ModelFit, SeededFitLeavesTheSharedGeneratorAlone) {
    core::set_seed(77);
    const std::uint32_t next = next_shared_output();
    core::set_seed(77);
    SmallModel seeded(std::make_shared<core::SGD>(0.1f));
    seeded.model.fit(X, Y, seeded_by(5u, 3));
    EXPECT_EQ(next_shared_output(), next);
}
