// Training-step throughput without Python, and the float32 GEMM rate of the same build.
//
//   step_benchmark [rounds] [parts]
//
// parts, a comma-separated list of W1 ... W5 and GEMM, runs only those (default: all). W4 is the
// digits shape (64-100-10, Adam, batch 200), W5 a tiny model over many rows (8-16-1, SGD, batch
// 512, 1e6 rows). With VANTIK_STEP_THREADS=1,2,4 in the environment each workload runs at each of
// those thread counts in turn, the counts alternated round by round, so that a loaded host slows
// them alike.
// For each workload it trains one epoch through Model::fit (no interpreter involved) and prints
// samples per second; it then times large square products with the engine's product routine and
// prints GFLOP/s, so a step's share of the machine's limit can be read off (a dense training step
// costs about 6 x weights FLOPs per sample).


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "kernels/products.hpp"
#include "core/random.hpp"
#include "layers/relu_layer.hpp"
#include "layers/dense_layer.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "optimizers/adam.hpp"
#include "optimizers/sgd.hpp"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
    const char* name;
    int features;
    std::vector<int> hidden;
    int outputs;
    bool softmax;
    bool adam;
    int batch;
    int rows;
};

// The thread counts of VANTIK_STEP_THREADS (empty: the engine's own count only).
std::vector<int> step_threads() {
    std::vector<int> counts;
    const char* text = std::getenv("VANTIK_STEP_THREADS");
    if (text == nullptr) return counts;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        const long count = std::strtol(at, &end, 10);
        if (end == at) break;
        if (count > 0) counts.push_back(static_cast<int>(count));
        at = *end == ',' ? end + 1 : end;
    }
    return counts;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run_workload(const Workload& w, int rounds) {
    core::set_seed(0);
    core::Model model;
    int width = w.features;
    long long weights = 0;
    for (int h : w.hidden) {
        model.add(std::make_shared<layers::DenseLayer>(width, h));
        model.add(std::make_shared<layers::ReLULayer>());
        weights += static_cast<long long>(width) * h + h;
        width = h;
    }
    model.add(std::make_shared<layers::DenseLayer>(width, w.outputs));
    weights += static_cast<long long>(width) * w.outputs + w.outputs;
    std::shared_ptr<core::Optimizer> optimizer;
    if (w.adam) {
        optimizer = std::make_shared<core::Adam>(1e-3f);
    } else {
        optimizer = std::make_shared<core::SGD>(1e-2f);
    }
    std::shared_ptr<core::Loss> loss;
    if (w.softmax) {
        loss = std::make_shared<core::SoftmaxCrossEntropyLoss>();
    } else {
        loss = std::make_shared<core::MSELoss>();
    }
    model.compile(optimizer, loss, nullptr);

    core::Matrix X = core::Matrix::Random(w.rows, w.features);
    core::Matrix y = core::Matrix::Zero(w.rows, w.outputs);
    for (int i = 0; i < w.rows; ++i) y(i, i % w.outputs) = 1.0f;

    std::vector<int> counts = step_threads();
    const bool sweep = !counts.empty();
    if (!sweep) counts.push_back(core::thread_count());
    std::vector<std::vector<double>> rates(counts.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t t = 0; t < counts.size(); ++t) {
            if (sweep) core::set_thread_count(counts[t]);
            const auto start = Clock::now();
            core::FitSettings settings;
            settings.epochs = 1;
            settings.batch_size = w.batch;
            settings.tol = 0.0f;
            settings.verbose = false;
            model.fit(X, y, settings);
            rates[t].push_back(w.rows / seconds_since(start));
        }
    }
    for (std::size_t t = 0; t < counts.size(); ++t) {
        const double rate = median(rates[t]);
        std::printf("%-3s %10.0f samples/s  %7.2f GFLOP/s (6 x %lld weights per sample)", w.name,
                    rate, rate * 6.0 * static_cast<double>(weights) / 1e9, weights);
        if (sweep) std::printf("  at %d threads", counts[t]);
        std::printf("\n");
    }
}

void run_gemm(Eigen::Index n, int rounds) {
    const core::Matrix a = core::Matrix::Random(n, n);
    const core::Matrix b = core::Matrix::Random(n, n);
    core::Matrix c(n, n);
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        core::product_into(c, a, b, false);
        rates.push_back(2.0 * n * n * n / seconds_since(start) / 1e9);
    }
    std::printf("GEMM %lldx%lldx%lld  %7.2f GFLOP/s\n", static_cast<long long>(n),
                static_cast<long long>(n), static_cast<long long>(n), median(rates));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string parts = argc > 2 ? "," + std::string(argv[2]) + "," : "";
    const auto wanted = [&](const std::string& part) {
        return parts.empty() || parts.find("," + part + ",") != std::string::npos;
    };
    std::printf("threads: %d\n", core::thread_count());
    const Workload workloads[] = {
        {"W1", 20, {64, 64}, 1, false, true, 32, 50000},
        {"W2", 100, {256, 256}, 10, true, true, 256, 50000},
        {"W3", 512, {1024, 1024}, 10, true, false, 1024, 20000},
        {"W4", 64, {100}, 10, true, true, 200, 50000},
        {"W5", 8, {16}, 1, false, false, 512, 1000000},
    };
    for (const Workload& w : workloads) {
        if (wanted(w.name)) run_workload(w, rounds);
    }
    if (wanted("GEMM")) {
        for (Eigen::Index n : {256, 1024, 2048}) run_gemm(n, rounds);
    }
    return 0;
}
