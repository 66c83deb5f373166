#include "kernels/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/per_process.hpp"
#include "kernels/per_thread.hpp"

namespace quillmere::core {

namespace {

// Whether the thread runs a task (TaskScope). A thread that cannot store the mark (see
// per_thread.hpp) runs its tasks unmarked: work inside them then asks for the helpers, finds them
// taken by the running round, and stays on the thread all the same.
using RunningTask = ThreadWord<struct RunningTaskMark>;

// How long a thread that waits for the helpers, or a helper that waits for the next round, keeps
// watching before it sleeps. A training step calls the helpers for every split product, with a
// few microseconds of serial work in between; a sleeping thread takes tens of microseconds to
// wake on a virtual machine, about what a product of a medium-sized layer takes. Watching costs
// its core only this long after each round, and yields it to any other thread that wants it.
constexpr std::chrono::microseconds watch_time{100};
// How long a helper that rounds leave out keeps watching them after its last part in one.
constexpr std::chrono::milliseconds left_out_watch_time{2};

// A yield that returns this late let another thread run on the core for a time slice. Two such
// yields close together mean the machine has more runnable threads than cores: yielding then
// hands the core away for a whole slice at every round, which rounds of a few tens of
// microseconds cannot afford (docs/design-figures.md), while a
// sleeping thread is woken ahead of them. So every thread then sleeps between rounds until the
// cores have been left alone for a while. (On a quiet virtual machine a few yields a second
// still come back late, one at a time, when the host takes the core.)
constexpr std::chrono::microseconds yield_taken{500};
constexpr std::chrono::milliseconds contention_window{50};
constexpr std::chrono::milliseconds sleep_after_contention{200};

// steady_clock ticks: when a yield last came back late, and before when no thread watches. Kept
// by a forked child, where they only delay watching.
std::atomic<std::chrono::steady_clock::rep> late_yield{0};
std::atomic<std::chrono::steady_clock::rep> watching_resumes{0};

// Notes a yield that came back late at `now`; whether it was the second close together.
bool contended(std::chrono::steady_clock::time_point now) {
    const auto ticks = now.time_since_epoch().count();
    const auto previous = late_yield.exchange(ticks, std::memory_order_relaxed);
    if (ticks - previous >= std::chrono::steady_clock::duration(contention_window).count()) {
        return false;
    }
    watching_resumes.store((now + sleep_after_contention).time_since_epoch().count(),
                           std::memory_order_relaxed);
    return true;
}

// Returns when done() holds or the watch time has passed, whether it held.
template <typename Done>
bool watch(const Done& done) {
    for (int spin = 0; spin < 64; ++spin) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    auto now = std::chrono::steady_clock::now();
    if (now.time_since_epoch().count() < watching_resumes.load(std::memory_order_relaxed)) {
        return done();
    }
    const auto until = now + watch_time;
    while (!done()) {
        if (now >= until) return false;
        std::this_thread::yield();
        const auto after = std::chrono::steady_clock::now();
        if (after - now > yield_taken && contended(after)) return done();
        now = after;
    }
    return true;
}

// Marks the calling thread as running a task for its scope.
class TaskScope {
public:
    TaskScope() : previous_(RunningTask::get()) { RunningTask::set(1); }
    ~TaskScope() { RunningTask::set(previous_); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    std::intptr_t previous_;
};

// One set of helpers for the whole process, used by one caller at a time: on a machine with few
// cores, callers in parallel Python threads already keep the cores busy, and a second set of
// helpers would only fight them for the same cores.
class Helpers {
public:
    // A forked child has only the thread that forked: the helpers it inherits are gone and their
    // state may be mid-round, so it starts a set of its own.
    explicit Helpers(const Helpers* /*inherited*/) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Runs the tasks with the helpers; false, having run nothing, while another caller has them.
    bool try_run(int count, int threads, const std::function<void(int)>& task) {
        std::unique_lock<std::mutex> user(user_, std::try_to_lock);
        if (!user.owns_lock()) return false;
        const int wanted = std::min(threads, count) - 1;
        grow(wanted);
        const int helpers = std::min(wanted, size_.load());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = &task;
            count_ = count;
            next_ = 0;
            failed_ = false;
            // Own tasks first only where one bit a task fits.
            participants_ = std::min(helpers + 1, 64);
            taken_.store(0, std::memory_order_relaxed);
            running_.store(helpers);
            // The round and its helper count in one store: a helper that sees the new round
            // sees which helpers take part in it, and the task it is to run.
            const std::uint64_t round = (round_.load(std::memory_order_relaxed) >> 32) + 1;
            round_.store(round << 32 | static_cast<std::uint32_t>(helpers),
                         std::memory_order_release);
            for (int h = 0; h < helpers; ++h) {
                Sleeper& sleeper = sleepers_[static_cast<std::size_t>(h)];
                if (sleeper.asleep) sleeper.wake.notify_one();
            }
        }
        work(0);
        std::exception_ptr error;
        watch([this] { return running_.load() == 0; });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [this] { return running_.load() == 0; });
            task_ = nullptr;
            std::swap(error, error_);
        }
        if (error) std::rethrow_exception(error);
        return true;
    }

    int size() const { return size_.load(); }

private:
    // Where a helper sleeps until a round needs it; made by the user before its helper starts,
    // and never moved (a deque keeps its elements in place as it grows).
    struct Sleeper {
        std::condition_variable wake;
        bool asleep = false;  // guarded by mutex_
        enum class Start { pending, ready, failed };
        Start start = Start::pending;  // guarded by mutex_: set by the helper as it starts
    };

    // Called by the user only. A thread that cannot be created (no memory for its stack, a
    // process limit) or cannot start (prepare_thread) just leaves fewer helpers; the next call
    // tries again.
    void grow(int wanted) {
        while (size_.load() < wanted) {
            const int index = size_.load();
            Sleeper* made = nullptr;
            try {
                // Left from a helper that could not be started, or made for this one.
                if (sleepers_.size() <= static_cast<std::size_t>(index)) sleepers_.emplace_back();
                Sleeper& sleeper = sleepers_[static_cast<std::size_t>(index)];
                sleeper.start = Sleeper::Start::pending;
                // The helper starts waiting for the round after this one, which it cannot miss
                // however late it first runs.
                threads_.emplace_back([this, index, &sleeper, round = round_.load() >> 32] {
                    helper_main(index, round, sleeper);
                });
                made = &sleeper;
            } catch (...) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [made] { return made->start != Sleeper::Start::pending; });
            if (made->start == Sleeper::Start::failed) {
                lock.unlock();
                threads_.back().join();
                threads_.pop_back();
                return;
            }
            ++size_;
        }
    }

    // What a thread makes at its first use, made as a helper starts: its malloc arena, so that
    // it never takes address space in the middle of a product, where the BLAS's buffer may need
    // it; and the C++ run time's per-thread exception state, made at a thread's first throw,
    // where glibc ends the process when it cannot allocate it (a helper's first throw is likely
    // a std::bad_alloc with memory exhausted). A spare block freed just before leaves it room.
    // False where even the spare block cannot be had: the helper then does not start.
    static bool prepare_thread() {
        constexpr std::size_t spare_bytes = 64 * 1024;
        void* spare = std::malloc(spare_bytes);
        if (spare == nullptr) return false;
        std::free(spare);
        // Read into a volatile: the function is declared pure, and a call whose result goes
        // unused is left out.
        volatile int uncaught = std::uncaught_exceptions();
        static_cast<void>(uncaught);
        return true;
    }

    void helper_main(int index, std::uint64_t seen, Sleeper& sleeper) {
        const bool ready = prepare_thread();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeper.start = ready ? Sleeper::Start::ready : Sleeper::Start::failed;
        }
        finished_.notify_all();
        if (!ready) return;
        // A round cannot end without the helpers it counts, so a round this helper has not seen
        // and is counted in is one to take part in; rounds without it pass it by. It watches as
        // long as rounds keep coming, up to left_out_watch_time after its last part, then sleeps
        // until the caller wakes it for a round: a helper that every round leaves out (a training
        // step of a few threads after a large predict) neither keeps a core busy nor touches the
        // lock.
        const auto needed = [&] {
            const std::uint64_t state = round_.load(std::memory_order_acquire);
            return state >> 32 != seen && index < static_cast<int>(state & 0xffffffffu);
        };
        auto last_part = std::chrono::steady_clock::now();
        for (;;) {
            bool wanted = watch(needed);
            // Rounds that leave it out keep it watching, up to a while after its last part: a
            // step's next large product needs it within microseconds.
            for (std::uint64_t round = seen; !wanted;) {
                const auto now = std::chrono::steady_clock::now();
                const std::uint64_t latest = round_.load(std::memory_order_acquire) >> 32;
                if (latest == round || now - last_part > left_out_watch_time ||
                    now.time_since_epoch().count() <
                        watching_resumes.load(std::memory_order_relaxed)) {
                    break;
                }
                round = latest;
                wanted = watch(needed);
            }
            if (!wanted) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeper.asleep = true;
                sleeper.wake.wait(lock, needed);
                sleeper.asleep = false;
            }
            seen = round_.load(std::memory_order_acquire) >> 32;
            work(index + 1);
            last_part = std::chrono::steady_clock::now();
            if (running_.fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_.notify_one();
            }
        }
    }

    // Takes tasks until none is left, or one has failed. Tasks and count are set under mutex_
    // before the round starts, so every thread that takes part sees them. In a round of no more
    // tasks than threads, thread `worker` (the caller 0, helper h h + 1) first takes task
    // `worker`, so that a caller handing out the same tasks round after round finds each on the
    // thread that ran it last, with its data in that core's cache; a task whose thread comes late
    // is taken by another, and each runs once.
    void work(int worker) {
        const TaskScope scope;
        const bool own_first = count_ <= participants_;
        const auto take = [&](int i) {
            if (!own_first) return true;
            const std::uint64_t bit = std::uint64_t{1} << i;
            return (taken_.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
        };
        const auto run = [&](int i) {
            try {
                (*task_)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                failed_ = true;
            }
        };
        if (own_first && worker < count_ && take(worker)) run(worker);
        for (int i = next_++; i < count_ && !failed_; i = next_++) {
            if (take(i)) run(i);
        }
    }

    std::mutex user_;                   // held by the caller using the helpers
    std::vector<std::thread> threads_;  // never joined: helpers live as long as the process
    std::atomic<int> size_{0};

    std::deque<Sleeper> sleepers_;  // one per helper, by index

    std::mutex mutex_;  // guards the round's state below
    std::condition_variable finished_;
    // The round's number (high 32 bits) and how many helpers take part in it (low 32 bits:
    // those with a lower index). Changed under mutex_, but also read without it by threads
    // watching for a change.
    std::atomic<std::uint64_t> round_{0};
    std::atomic<int> running_{0};  // of the helpers taking part, the ones not yet done
    const std::function<void(int)>* task_ = nullptr;
    int count_ = 0;
    std::exception_ptr error_;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    int participants_ = 1;                 // the caller and the helpers taking part, at most 64
    std::atomic<std::uint64_t> taken_{0};  // tasks begun, one bit each, where they fit
};

Helpers& helpers() { return per_process<Helpers>(); }

}  // namespace

void run_tasks(int count, int threads, const std::function<void(int)>& task) {
    if (count <= 0) return;
    if (threads > 1 && count > 1 && !in_task() && helpers().try_run(count, threads, task)) return;
    const TaskScope scope;
    for (int i = 0; i < count; ++i) task(i);
}

bool in_task() { return RunningTask::get() != 0; }

int helper_count() { return helpers().size(); }

namespace {

// The count OMP_NUM_THREADS names (its first entry, as OpenMP reads a list), or 0 when it names
// none.
int environment_threads() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    long count = 0;
    const char* digit = text;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        count = count * 10 + (*digit - '0');
        if (count > 1 << 16) return 0;
    }
    while (*digit == ' ' || *digit == '\t') ++digit;
    if (digit == text || (*digit != '\0' && *digit != ',')) return 0;
    return static_cast<int>(count);
}

// The cores this process may run on.
int available_cores() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
        const int count = CPU_COUNT(&cores);
        if (count > 0) return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int default_threads() {
    const int from_environment = environment_threads();
    return from_environment > 0 ? from_environment : available_cores();
}

// 0 until first read. A plain atomic: a forked child keeps the parent's setting.
std::atomic<int> configured_threads{0};

// The cores this process may run on: read when first needed and again at set_thread_count (0:
// not read yet), unless a test has set a count of its own.
std::atomic<int> known_cores{0};
std::atomic<int> overridden_cores{0};

}  // namespace

int thread_count() {
    int threads = configured_threads.load(std::memory_order_relaxed);
    if (threads == 0) {
        int expected = 0;
        threads = default_threads();
        if (!configured_threads.compare_exchange_strong(expected, threads)) threads = expected;
    }
    return threads;
}

void set_thread_count(int threads) {
    if (threads < 1) {
        throw std::invalid_argument("The thread count must be at least 1, got " +
                                    std::to_string(threads) + ".");
    }
    configured_threads.store(threads, std::memory_order_relaxed);
    known_cores.store(0, std::memory_order_relaxed);
}

namespace {

int usable_cores() {
    const int overridden = overridden_cores.load(std::memory_order_relaxed);
    if (overridden > 0) return overridden;
    int cores = known_cores.load(std::memory_order_relaxed);
    if (cores == 0) {
        cores = available_cores();
        known_cores.store(cores, std::memory_order_relaxed);
    }
    return cores;
}

}  // namespace

void override_core_count(int cores) { overridden_cores.store(cores, std::memory_order_relaxed); }

namespace {

std::atomic<int> running_calls{0};
thread_local bool in_call = false;

}  // namespace

EngineCall::EngineCall() : outermost_(!in_call) {
    if (!outermost_) return;
    in_call = true;
    running_calls.fetch_add(1, std::memory_order_relaxed);
}

EngineCall::~EngineCall() {
    if (!outermost_) return;
    running_calls.fetch_sub(1, std::memory_order_relaxed);
    in_call = false;
}

int engine_calls() { return running_calls.load(std::memory_order_relaxed); }

int engine_threads() {
    if (in_task()) return 1;
    const int cores = usable_cores();
    const int calls = engine_calls();
    const int share = calls > 1 ? std::max(1, cores / calls) : cores;
    return std::min(thread_count(), share);
}

}  // namespace quillmere::core
