#include "kernels/products.hpp"

#ifdef VANTIK_USE_BLAS
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "kernels/per_process.hpp"

// A BLAS built with its own symbol prefix (the packaged OpenBLAS that wheels carry names its calls
// scipy_cblas_sgemm and so on, so that it never clashes with another copy in the process) is
// reached through the same names here: VANTIK_BLAS_PREFIX is that prefix, empty by default.
#ifndef VANTIK_BLAS_PREFIX
#define VANTIK_BLAS_PREFIX
#endif
#define VANTIK_BLAS_JOIN(prefix, name) prefix##name
#define VANTIK_BLAS_NAME_OF(prefix, name) VANTIK_BLAS_JOIN(prefix, name)
#define VANTIK_BLAS_NAME(name) VANTIK_BLAS_NAME_OF(VANTIK_BLAS_PREFIX, name)
#define cblas_sgemm VANTIK_BLAS_NAME(cblas_sgemm)
#define openblas_set_num_threads VANTIK_BLAS_NAME(openblas_set_num_threads)
#define openblas_get_num_threads VANTIK_BLAS_NAME(openblas_get_num_threads)
#define openblas_get_parallel VANTIK_BLAS_NAME(openblas_get_parallel)
#define openblas_get_config VANTIK_BLAS_NAME(openblas_get_config)
#define openblas_get_corename VANTIK_BLAS_NAME(openblas_get_corename)

// The CBLAS call, declared here rather than through a cblas.h, which differs between libraries
// and on Debian is whichever one the system's alternatives point to. Every CBLAS with 32-bit
// integers has this signature; the enumeration values are fixed by the interface.
extern "C" void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                            const float* a, int lda, const float* b, int ldb, float beta, float* c,
                            int ldc);
constexpr int cblas_row_major = 101, cblas_no_trans = 111, cblas_trans = 112;

// OpenBLAS's own calls, weak so that any other CBLAS can be linked in its place.
extern "C" {
void openblas_set_num_threads(int threads) __attribute__((weak));
int openblas_get_num_threads() __attribute__((weak));
int openblas_get_parallel() __attribute__((weak));
char* openblas_get_config() __attribute__((weak));
char* openblas_get_corename() __attribute__((weak));
}
#endif

namespace quillmere::core {

namespace {

// Below this many multiply-adds a product finishes faster on one thread than it takes to wake a
// second one (measured with the benchmarks' training workloads).
constexpr double min_parallel_work = 1 << 21;

// Two products of at least this many multiply-adds each share a round of the helpers, each whole
// on a thread: a product of 2^19 multiply-adds takes longer than a round trip of the helpers
// (docs/design-figures.md). W2's 256-10 layer, 655k each, shares a round; W1's 64-64 layer at
// 32 rows, 131k, stays on one thread.
constexpr double min_pair_work = 1 << 19;

// From this many multiply-adds per destination row OpenBLAS is faster than Eigen in the portable
// build, and about as fast as Eigen compiled for AVX2 (docs/design-figures.md). Below it,
// in matrix-vector shapes, Eigen's lighter set-up wins.
constexpr Eigen::Index min_blas_row_work = 1024;

}  // namespace

bool computed_in_halves(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    const double work =
        static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
    if (rows < 2 * row_alignment || rows >= halved_below_rows || work < min_parallel_work)
        return false;
    // Two chunks of whole blocks, as product_block would make them: halves only where the longer
    // one would hold more than 53% of the rows (256 rows: 144 of them; 100 or 200 rows split
    // 48/52 and 96/104, where a second call would cost more than the imbalance).
    const Eigen::Index blocks = rows / row_alignment;
    const Eigen::Index second = (blocks + 1) / 2 * row_alignment;
    return static_cast<double>(std::max(second, rows - second)) > 0.53 * static_cast<double>(rows);
}

int product_threads(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    const double work =
        static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
    if (work < min_parallel_work) return 1;
    return engine_threads();
}

int pair_threads(double work1, double work2) {
    if (std::min(work1, work2) < min_pair_work) return 1;
    return std::min(2, engine_threads());
}

#ifdef VANTIK_USE_BLAS

namespace {

// What was linked, found out once before the first product. Every BLAS call runs on the
// thread that makes it: the engine shares a product's rows between threads itself, and the
// library's own splitting would wake threads of its own beside the engine's. OpenBLAS's pthreads
// build runs a call on one thread once told so, and hands its working buffers out under a lock,
// so callers on several threads at once never share one (its serial build does not lock, and two
// models trained in parallel threads got different results). Its other builds and any other
// library are not known to be safe: their calls take turns.
struct Library {
    std::string name = "cblas";
    bool openblas = false;
    bool concurrent_calls = false;
    Eigen::Index row_alignment = core::row_alignment;
};

// OpenBLAS kernels (as openblas_get_corename names them) whose sgemm gives every destination
// element the same sum when a call's rows are split anywhere on a multiple of 12, measured for
// plain and transposed operands over 10 shapes from 100 to 2,000 rows and depths from 10 to
// 1,024 (docs/design.md). Nehalem's needs multiples of 8; unlisted kernels keep 48.
bool splits_on_twelve_rows(const std::string& core) {
    static const char* const measured[] = {"haswell",     "zen",      "skylakex", "cooperlake",
                                           "sandybridge", "prescott", "core2",    "penryn",
                                           "dunnington",  "atom",     "barcelona"};
    std::string lower;
    for (const char c : core) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* name : measured) {
        if (lower == name) return true;
    }
    return false;
}

// Calls that may not run at the same time take turns under this lock, which a forked child
// (where the thread holding it is gone) gets afresh.
struct Turns {
    explicit Turns(const Turns* /*inherited*/) {}
    std::mutex mutex;
};

// OpenBLAS takes a working buffer (128 MiB of address space on x86-64, touched only as used) for
// each call running at the same time and keeps it for later calls; when it cannot get one, as
// under a memory limit, it retries for ever. So a call that would need a buffer more than
// OpenBLAS has first checks that the address space for one is there. When it is not, the call
// waits for a running call's buffer (same result, later), or, with none running, reports
// std::bad_alloc instead of hanging. One call at a time may add a buffer: a second check made
// before the first call's buffer exists would count the same free space twice.
class BufferGate {
public:
    // The calls running in the parent are not running in a forked child, whose buffers they
    // still hold: the child starts counting afresh.
    explicit BufferGate(const BufferGate* /*inherited*/) {}

    static BufferGate& current() { return per_process<BufferGate>(); }

    // Returns whether this call adds a buffer; pass that to leave().
    bool enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (closing_) {
                lock.unlock();
                for (;;) pause();  // the process is ending: this thread waits for the end
            }
            if (running_ < buffers_) {
                ++running_;
                return false;
            }
            if (!adding_) {
                if (room_for_buffer()) {
                    ++buffers_;
                    ++running_;
                    adding_ = true;
                    return true;
                }
                if (running_ == 0) throw std::bad_alloc();
            }
            freed_.wait(lock);
        }
    }

    void leave(bool added) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            if (added) adding_ = false;
        }
        freed_.notify_all();
    }

    // At process exit the libraries' finalizers free OpenBLAS's buffers, while a thread the
    // exit does not wait for (a Python daemon thread) may be inside a product using one. Called
    // before them: lets the calls under way finish, and holds every later call back.
    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        closing_ = true;
        freed_.wait(lock, [this] { return running_ == 0; });
    }

private:
    // Room for a buffer and a margin: until OpenBLAS has taken its buffer, other threads may
    // still take address space (a thread's first allocation reserves a 64 MiB malloc arena).
    static bool room_for_buffer() {
        constexpr std::size_t buffer_bytes = (std::size_t{128} << 20) + (std::size_t{64} << 10);
        constexpr std::size_t margin_bytes = std::size_t{64} << 20;
        void* room = mmap(nullptr, buffer_bytes + margin_bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED) return false;
        munmap(room, buffer_bytes + margin_bytes);
        return true;
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    int running_ = 0;
    int buffers_ = 0;
    bool adding_ = false;   // a call that adds a buffer is running
    bool closing_ = false;  // the process is exiting
};

Library& library() {
    static Library* const found = [] {
        auto* lib = new Library;
        if (openblas_get_config != nullptr && openblas_get_parallel != nullptr) {
            const int parallel = openblas_get_parallel();
            if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
            std::string config = openblas_get_config();
            // "OpenBLAS 0.3.21 DYNAMIC_ARCH ..." -> "openblas 0.3.21"
            std::string name = "openblas";
            const auto version_start = config.find(' ');
            if (version_start != std::string::npos) {
                const auto version_end = config.find(' ', version_start + 1);
                name += config.substr(version_start, version_end - version_start);
            }
            static const char* const kinds[] = {" (serial)", " (pthreads)", " (openmp)"};
            if (parallel >= 0 && parallel <= 2) name += kinds[parallel];
            lib->name = name;
            lib->openblas = true;
            lib->concurrent_calls = parallel == 1;
            if (openblas_get_corename != nullptr &&
                splits_on_twelve_rows(openblas_get_corename())) {
                lib->row_alignment = 12;
            }
            // Handlers registered with atexit run before the libraries' finalizers.
            std::atexit([] { BufferGate::current().close(); });
        }
        return lib;
    }();
    return *found;
}

// Every call runs on the thread that makes it (see Library). threadpoolctl, or a caller through
// the library's own function, may have raised OpenBLAS's thread count since it was set to 1; the
// library would then split a call over threads of its own, and its sums would change with the
// thread count. So the count is put back to 1 before a call: in the usual case, one read.
void keep_calls_on_their_thread() {
    if (openblas_get_num_threads == nullptr || openblas_set_num_threads == nullptr) return;
    if (openblas_get_num_threads() == 1) return;
    static std::mutex resetting;
    const std::lock_guard<std::mutex> lock(resetting);
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
}

// c += a·b. beta = 1 leaves c as it is before the first sum is added; any other beta makes the
// library scale it first.
void sgemm_add(float* c, Eigen::Index ldc, const BlasOperand& a, const BlasOperand& b,
               Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    cblas_sgemm(cblas_row_major, a.transposed ? cblas_trans : cblas_no_trans,
                b.transposed ? cblas_trans : cblas_no_trans, static_cast<int>(rows),
                static_cast<int>(cols), static_cast<int>(depth), 1.0f, a.data,
                static_cast<int>(a.stride), b.data, static_cast<int>(b.stride), 1.0f, c,
                static_cast<int>(ldc));
}

}  // namespace

bool uses_blas(Eigen::Index cols, Eigen::Index depth) {
    return cols > 0 && depth > 0 && cols * depth >= min_blas_row_work;
}

void blas_product(float* c, Eigen::Index ldc, const BlasOperand& a, const BlasOperand& b,
                  Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, bool accumulate) {
    // An assigned product zeroes its rows here and accumulates into them: the same sums as the
    // library's own assignment, which clears them element by element, several times slower.
    if (!accumulate) {
        for (Eigen::Index i = 0; i < rows; ++i) std::fill_n(c + i * ldc, cols, 0.0f);
    }
    Library& lib = library();
    std::unique_lock<std::mutex> turn(per_process<Turns>().mutex, std::defer_lock);
    if (!lib.concurrent_calls) turn.lock();
    if (lib.openblas) keep_calls_on_their_thread();
    const bool added = lib.openblas && BufferGate::current().enter();
    sgemm_add(c, ldc, a, b, rows, cols, depth);
    if (lib.openblas) BufferGate::current().leave(added);
}

const char* product_library() { return library().name.c_str(); }

Eigen::Index blas_row_alignment() { return library().row_alignment; }

#else

bool uses_blas(Eigen::Index, Eigen::Index) { return false; }

void blas_product(float*, Eigen::Index, const BlasOperand&, const BlasOperand&, Eigen::Index,
                  Eigen::Index, Eigen::Index, bool) {}

const char* product_library() { return "eigen"; }

Eigen::Index blas_row_alignment() { return row_alignment; }

#endif

}  // namespace quillmere::core
