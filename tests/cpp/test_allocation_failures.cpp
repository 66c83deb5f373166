// An allocation that fails anywhere in predict or fit leaves the engine as it was: the call throws
// std::bad_alloc, and the next calls give the results of a model that never saw the failure.
//
// This program's malloc fails the one allocation a test arms it for, counted from the arming on
// every thread: Eigen's storage, operator new (which takes its memory from malloc) and the
// engine's per-thread objects all come from it. Each test arms the 1st, 2nd, 3rd... allocation of
// a call in turn until a call makes fewer allocations than the count, so every allocation the call
// makes fails once. Under AddressSanitizer the failing malloc forwards to the sanitizer's own.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "core/random.hpp"
#include "kernels/parallel.hpp"
#include "layers/dense_layer.hpp"
#include "layers/relu_layer.hpp"
#include "losses/mse_loss.hpp"
#include "model/model.hpp"
#include "optimizers/sgd.hpp"
#include "test_matrices.hpp"

namespace {

// The allocations still to succeed before the armed one fails; negative: none is armed. Read and
// changed with the compiler's atomic built-ins: malloc runs before the sanitizer is ready, and
// may use nothing it instruments.
long allocations_before_failure = -1;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" void* __interceptor_malloc(std::size_t size);
#define VANTIK_TEST_REAL_MALLOC __interceptor_malloc
#else
extern "C" void* __libc_malloc(std::size_t size);
#define VANTIK_TEST_REAL_MALLOC __libc_malloc
#endif

extern "C" __attribute__((no_sanitize("address", "undefined"))) void* malloc(std::size_t size) {
    if (__atomic_load_n(&allocations_before_failure, __ATOMIC_RELAXED) >= 0 &&
        __atomic_fetch_sub(&allocations_before_failure, 1, __ATOMIC_RELAXED) == 0) {
        return nullptr;
    }
    return VANTIK_TEST_REAL_MALLOC(size);
}

namespace {

using quillmere::core::Matrix;
namespace core = quillmere::core;
namespace layers = quillmere::layers;

// Arms the allocation `index` (0: the next one) for its scope; failed() says whether it failed.
class ArmedFailure {
public:
    explicit ArmedFailure(long index) {
        __atomic_store_n(&allocations_before_failure, index, __ATOMIC_SEQ_CST);
    }
    ~ArmedFailure() { __atomic_store_n(&allocations_before_failure, -1, __ATOMIC_SEQ_CST); }
    ArmedFailure(const ArmedFailure&) = delete;
    ArmedFailure& operator=(const ArmedFailure&) = delete;
    // Whether the armed allocation was reached.
    static bool reached() {
        return __atomic_load_n(&allocations_before_failure, __ATOMIC_SEQ_CST) < 0;
    }
};

using vantik_testing::identical_bits;

Matrix random_matrix(std::uint32_t seed, Eigen::Index rows, Eigen::Index cols) {
    std::mt19937 generator(seed);
    return vantik_testing::random_matrix(generator, rows, cols);
}

// A 48-64-64-8 ReLU net from a fixed seed, compiled with plain SGD (no state, so a copy of its
// values is a model in the same state).
std::shared_ptr<core::Model> network(const std::vector<Matrix>& values = {}) {
    core::set_seed(5);
    auto model = std::make_shared<core::Model>();
    const int sizes[] = {48, 64, 64, 8};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) model->add(std::make_shared<layers::ReLULayer>());
        if (values.empty()) {
            model->add(std::make_shared<layers::DenseLayer>(sizes[k], sizes[k + 1]));
        } else {
            model->add(std::make_shared<layers::DenseLayer>(Matrix(values[2 * k]),
                                                            Matrix(values[2 * k + 1])));
        }
    }
    model->compile(std::make_shared<core::SGD>(0.05f), std::make_shared<core::MSELoss>(), nullptr);
    return model;
}

std::vector<Matrix> values_of(const core::Model& model) {
    std::vector<Matrix> values;
    for (const core::Tensor* parameter : model.params()) values.push_back(parameter->value);
    return values;
}

core::FitSettings one_epoch() {
    core::FitSettings settings;
    settings.epochs = 1;
    settings.batch_size = 256;  // shards of 64 rows
    settings.verbose = false;
    settings.seed = 9;
    return settings;
}

constexpr long max_allocations = 2000;

class AllocationFailures : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        threads_ = core::thread_count();
        core::set_thread_count(GetParam());
    }
    void TearDown() override { core::set_thread_count(threads_); }

private:
    int threads_ = 1;
};

TEST_P(AllocationFailures, PredictFailsWholeAtEveryAllocation) {
    const Matrix X = random_matrix(1, 3000, 48);  // split into row blocks
    const Matrix few = X.topRows(5);
    const auto model = network();
    const Matrix expected = model->predict(X);
    long failures = 0;
    for (long index = 0; index < max_allocations; ++index) {
        // Each thread's kept graph holds the few rows' tensors, which the large call must grow.
        model->predict(few);
        bool threw = false;
        {
            const ArmedFailure armed(index);
            try {
                model->predict(X);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!ArmedFailure::reached()) break;
        }
        failures += threw ? 1 : 0;
        ASSERT_TRUE(identical_bits(model->predict(X), expected))
            << "after failing allocation " << index;
    }
    EXPECT_GT(failures, 5);
}

TEST_P(AllocationFailures, FitFailsLeavingAModelThatTrainsLikeAFreshCopy) {
    const Matrix X = random_matrix(2, 512, 48);
    const Matrix y = random_matrix(3, 512, 8);
    const auto model = network();
    long failures = 0;
    long index = 0;
    for (; index < max_allocations; ++index) {
        bool threw = false;
        {
            const ArmedFailure armed(index);
            try {
                model->fit(X, y, one_epoch());
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!ArmedFailure::reached()) break;
        }
        failures += threw ? 1 : 0;
        // Whatever the failed fit left (the steps it completed) trains on as a fresh model with
        // the same values does: no gradient, share or scratch of the failed step survives.
        const auto copy = network(values_of(*model));
        ASSERT_TRUE(identical_bits(model->predict(X), copy->predict(X))) << index;
        model->fit(X, y, one_epoch());
        copy->fit(X, y, one_epoch());
        const std::vector<Matrix> trained = values_of(*model), expected = values_of(*copy);
        for (std::size_t k = 0; k < trained.size(); ++k) {
            ASSERT_TRUE(identical_bits(trained[k], expected[k]))
                << "after failing allocation " << index;
        }
    }
    EXPECT_LT(index, max_allocations);
    EXPECT_GT(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(Threads, AllocationFailures, ::testing::Values(1, 2));

}  // namespace
