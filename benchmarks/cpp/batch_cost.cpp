// Engine CPU time per training batch for the small tabular shapes, without Python.
//
//   batch_cost [threads] [epochs] [wine|digits|cancer|diabetes|w1]
//   batch_cost [threads] bits
//
// wine:   133 rows x 13 features, 13-100-3, ReLU, softmax cross-entropy, Adam (one batch an epoch)
// digits: 200 rows x 64 features, 64-100-10, ReLU, softmax cross-entropy, Adam
// cancer: 200 rows x 30 features, 30-100-1, ReLU, binary cross-entropy, Adam
// diabetes: 200 rows x 10 features, 10-100-1, ReLU, squared error, Adam
// w1:     32 rows x 20 features, 20-64-64-1, ReLU, squared error, Adam (the benchmarks' W1)
// Each fit runs `epochs` epochs over 20 full batches; the CPU time of the fit (the training
// thread's on one thread, the whole process's on more) divided by the batches is printed, the
// median of 5 fits. CPU time rather than wall time, so a
// busy machine inflates the figure less.
// `bits` instead trains small models of every layer kind and loss (with and without sample
// weights) and prints a hash of their trained parameters: two builds whose hashes agree computed
// the same bits.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/parallel.hpp"
#include "core/random.hpp"
#include "losses/binary_cross_entropy_loss.hpp"
#include "losses/huber_loss.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "layers/relu_layer.hpp"
#include "layers/batch_norm_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/tanh_layer.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "model/model.hpp"
#include "optimizers/adam.hpp"

using namespace quillmere;

namespace {

struct Shape {
    const char* name;
    int rows;
    int features;
    int hidden;
    int outputs;
    bool regression = false;  // squared error instead of cross-entropy
    int second_hidden = 0;    // a second hidden layer of this width (0: none)
};

// On one thread the training thread's own CPU time: the process's would also count OpenBLAS's
// worker thread, which yields in a loop for its first moments (about 0.1 s) though it is never
// given work. On more threads the whole process's, the engine's helpers included.
double cpu_seconds() {
    timespec t{};
    clock_gettime(core::thread_count() == 1 ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID,
                  &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void run(const Shape& s, int epochs) {
    constexpr int batches = 20;
    core::set_seed(0);
    core::Model model;
    model.add(std::make_shared<layers::DenseLayer>(s.features, s.hidden));
    model.add(std::make_shared<layers::ReLULayer>());
    int width = s.hidden;
    if (s.second_hidden > 0) {
        model.add(std::make_shared<layers::DenseLayer>(width, s.second_hidden));
        model.add(std::make_shared<layers::ReLULayer>());
        width = s.second_hidden;
    }
    model.add(std::make_shared<layers::DenseLayer>(width, s.outputs));
    std::shared_ptr<core::Loss> loss;
    if (s.regression) {
        loss = std::make_shared<core::MSELoss>();
    } else if (s.outputs == 1) {
        loss = std::make_shared<core::BinaryCrossEntropyLoss>();
    } else {
        loss = std::make_shared<core::SoftmaxCrossEntropyLoss>();
    }
    model.compile(std::make_shared<core::Adam>(1e-3f), loss, nullptr);
    const int rows = s.rows * batches;
    const core::Matrix X = core::Matrix::Random(rows, s.features);
    core::Matrix y = core::Matrix::Zero(rows, s.outputs);
    for (int i = 0; i < rows; ++i) {
        if (s.outputs == 1) {
            y(i, 0) = static_cast<float>(i % 2);
        } else {
            y(i, i % s.outputs) = 1.0f;
        }
    }

    std::vector<double> costs;
    for (int r = 0; r < 5; ++r) {
        core::FitSettings settings;
        settings.epochs = epochs;
        settings.batch_size = s.rows;
        settings.tol = 0.0f;
        settings.n_iter_no_change = epochs + 1;
        settings.verbose = false;
        const double start = cpu_seconds();
        model.fit(X, y, settings);
        costs.push_back((cpu_seconds() - start) / (static_cast<double>(epochs) * batches));
    }
    std::sort(costs.begin(), costs.end());
    std::printf("%-6s %8.2f us CPU per batch (median of 5; min %.2f)\n", s.name, costs[2] * 1e6,
                costs[0] * 1e6);
}

// FNV-1a over the bytes of every parameter of `layers`.
std::uint64_t hash_parameters(const std::vector<std::shared_ptr<core::Layer>>& layers,
                              std::uint64_t hash) {
    for (const auto& layer : layers) {
        for (const core::Matrix& m : layer->tensors()) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(m.data());
            for (std::size_t k = 0; k < sizeof(float) * static_cast<std::size_t>(m.size()); ++k) {
                hash = (hash ^ bytes[k]) * 1099511628211ull;
            }
        }
    }
    return hash;
}

void bits() {
    using Layers = std::vector<std::shared_ptr<core::Layer>>;
    const auto mlp = [](int in, int out, std::shared_ptr<core::Layer> activation) {
        return Layers{std::make_shared<layers::DenseLayer>(in, 40), std::move(activation),
                      std::make_shared<layers::DenseLayer>(40, out)};
    };
    struct Case {
        Layers layers;
        std::shared_ptr<core::Loss> loss;
        int outputs;
        int batch;
    };
    std::uint64_t hash = 14695981039346656037ull;
    for (int rows : {300, 2000}) {
        core::set_seed(3);
        std::vector<Case> cases;
        cases.push_back({mlp(13, 3, std::make_shared<layers::ReLULayer>()),
                         std::make_shared<core::SoftmaxCrossEntropyLoss>(), 3, 133});
        cases.push_back({mlp(13, 10, std::make_shared<layers::LeakyReLULayer>(0.1f)),
                         std::make_shared<core::SoftmaxCrossEntropyLoss>(), 10, 200});
        cases.push_back({mlp(13, 17, std::make_shared<layers::TanhLayer>()),
                         std::make_shared<core::SoftmaxCrossEntropyLoss>(), 17, 512});
        cases.push_back({mlp(13, 2, std::make_shared<layers::SigmoidLayer>()),
                         std::make_shared<core::MSELoss>(), 2, 64});
        cases.push_back({mlp(13, 1, std::make_shared<layers::DropoutLayer>(0.3f)),
                         std::make_shared<core::BinaryCrossEntropyLoss>(), 1, 256});
        Layers normed = mlp(13, 4, std::make_shared<layers::BatchNormLayer>(40, 0.1f, 1e-5f));
        normed.push_back(std::make_shared<layers::ReLULayer>());
        normed.push_back(std::make_shared<layers::DenseLayer>(4, 4));
        cases.push_back({normed, std::make_shared<core::HuberLoss>(1.0f), 4, 1024});
        for (const Case& c : cases) {
            for (bool weighted : {false, true}) {
                core::Model model;
                for (const auto& layer : c.layers) model.add(layer);
                model.compile(std::make_shared<core::Adam>(1e-2f), c.loss, nullptr);
                const core::Matrix X = core::Matrix::Random(rows, 13) * 2.0f;
                core::Matrix y = core::Matrix::Zero(rows, c.outputs);
                std::vector<float> w(static_cast<std::size_t>(rows));
                for (int i = 0; i < rows; ++i) {
                    y(i, (i * 7 + static_cast<int>(X(i, 0) > 0)) % c.outputs) = 1.0f;
                    w[static_cast<std::size_t>(i)] = static_cast<float>(i % 3);
                }
                const core::WeightView weights{w.data(), rows};
                core::FitSettings settings;
                settings.epochs = 3;
                settings.batch_size = c.batch;
                settings.verbose = false;
                if (weighted) settings.sample_weight = &weights;
                model.fit(X, y, settings);
                hash = hash_parameters(c.layers, hash);
            }
        }
    }
    std::printf("parameter hash: %016llx\n", static_cast<unsigned long long>(hash));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) core::set_thread_count(std::max(1, std::atoi(argv[1])));
    std::printf("threads: %d\n", core::thread_count());
    if (argc > 2 && std::string(argv[2]) == "bits") {
        bits();
        return 0;
    }
    const int epochs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const std::string only = argc > 3 ? argv[3] : "";
    for (const Shape& shape :
         {Shape{"wine", 133, 13, 100, 3}, Shape{"digits", 200, 64, 100, 10},
          Shape{"cancer", 200, 30, 100, 1}, Shape{"diabetes", 200, 10, 100, 1, true},
          Shape{"w1", 32, 20, 64, 1, true, 64}}) {
        if (only.empty() || only == shape.name) run(shape, epochs);
    }
    return 0;
}
