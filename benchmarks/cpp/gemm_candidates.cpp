// Single-thread float32 GEMM rates of a BLAS library, or of Eigen, on the products the training
// workloads compute: the forward product of each dense layer and its two backward products.
// Used to choose the BLAS behind the engine's products.
//
//   g++ -O3 -DNDEBUG -DEIGEN_DONT_PARALLELIZE -ffp-contract=off [-march=native] \
//       -I/usr/include/eigen3 gemm_candidates.cpp -o gemm_candidates -ldl
//   OPENBLAS_NUM_THREADS=1 BLIS_NUM_THREADS=1 MKL_NUM_THREADS=1 OMP_NUM_THREADS=1 \
//       ./gemm_candidates LIBRARY.so [SYMBOL_PREFIX]      # a cblas_sgemm found by dlopen
//   ./gemm_candidates eigen                               # Eigen's own product
//
// Each rate is the best of five timings of at least 0.2 s, so a busy machine costs less.

#include <dlfcn.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Clock = std::chrono::steady_clock;

// The CBLAS enum values are fixed by the interface.
constexpr int row_major = 101, no_trans = 111, trans = 112;
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                       float, float*, int);

struct Shape {
    const char* name;
    int m, n, k;
    bool trans_a, trans_b;
};

// Y = X·W (batch x in · in x out), dX = dY·Wᵀ, dW = Xᵀ·dY for each layer of W2 and W3.
void layer_shapes(const char* workload, int batch, int in, int out, Shape* shapes) {
    static char names[64][48];
    static int used = 0;
    const auto name = [&](const char* what) {
        std::snprintf(names[used], sizeof names[used], "%s %d-%d %s", workload, in, out, what);
        return names[used++];
    };
    shapes[0] = {name("X.W"), batch, out, in, false, false};
    shapes[1] = {name("dY.Wt"), batch, in, out, false, true};
    shapes[2] = {name("Xt.dY"), in, out, batch, true, false};
}

template <typename Run>
double gflops(const Shape& s, Run run) {
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        int calls = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        do {
            run();
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 0.2);
        best = std::max(best, 2.0 * s.m * s.n * s.k * calls / elapsed / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY.so [SYMBOL_PREFIX] | eigen\n", argv[0]);
        return 2;
    }
    const std::string library = argv[1];
    Sgemm sgemm = nullptr;
    if (library != "eigen") {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        const std::string symbol = std::string(argc > 2 ? argv[2] : "") + "cblas_sgemm";
        sgemm = reinterpret_cast<Sgemm>(dlsym(handle, symbol.c_str()));
        if (sgemm == nullptr) {
            std::fprintf(stderr, "no %s in %s\n", symbol.c_str(), library.c_str());
            return 1;
        }
    }

    Shape shapes[1 + 6 * 3];
    shapes[0] = {"square 1024", 1024, 1024, 1024, false, false};
    const int layers[][3] = {{100, 256, 256},   {256, 256, 256},    {256, 10, 256},
                             {512, 1024, 1024}, {1024, 1024, 1024}, {1024, 10, 1024}};
    for (int i = 0; i < 6; ++i) {
        layer_shapes(i < 3 ? "W2" : "W3", layers[i][2], layers[i][0], layers[i][1],
                     shapes + 1 + 3 * i);
    }

    std::srand(7);
    for (const Shape& s : shapes) {
        // Operands stored as the engine stores them: a transposed operand is the stored matrix
        // read transposed.
        const Matrix a = s.trans_a ? Matrix::Random(s.k, s.m) : Matrix::Random(s.m, s.k);
        const Matrix b = s.trans_b ? Matrix::Random(s.n, s.k) : Matrix::Random(s.k, s.n);
        Matrix c = Matrix::Zero(s.m, s.n);
        double rate;
        if (sgemm != nullptr) {
            rate = gflops(s, [&] {
                sgemm(row_major, s.trans_a ? trans : no_trans, s.trans_b ? trans : no_trans, s.m,
                      s.n, s.k, 1.0f, a.data(), static_cast<int>(a.cols()), b.data(),
                      static_cast<int>(b.cols()), 1.0f, c.data(), s.n);
            });
        } else if (s.trans_a) {
            rate = gflops(s, [&] { c.noalias() += a.transpose() * b; });
        } else if (s.trans_b) {
            rate = gflops(s, [&] { c.noalias() += a * b.transpose(); });
        } else {
            rate = gflops(s, [&] { c.noalias() += a * b; });
        }
        std::printf("%-24s %5d x %5d x %5d  %7.2f GFLOP/s\n", s.name, s.m, s.n, s.k, rate);
    }
    return 0;
}
