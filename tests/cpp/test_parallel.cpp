#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kernels/parallel.hpp"
#include "kernels/products.hpp"
#include "kernels/round_threads.hpp"

using quillmere::core::run_tasks;

namespace {

// Tasks that record how often each index ran and on which thread.
struct Record {
    explicit Record(int count) : runs(count), threads(count) {}
    void operator()(int i) {
        ++runs[i];
        threads[i] = std::this_thread::get_id();
    }
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> threads;
};

// Waits (a bounded time) until `count` tasks are running at once, so that each runs on a thread
// of its own; false if they never were.
bool meet(std::atomic<int>& arrived, int count) {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Every test of this program splits its work as a machine with 8 cores would: thread counts up
// to 8 then split as asked whatever cores this machine has.
class EightCores : public ::testing::Environment {
public:
    void SetUp() override { quillmere::core::override_core_count(8); }
    void TearDown() override { quillmere::core::override_core_count(0); }
};
::testing::Environment* const eight_cores = ::testing::AddGlobalTestEnvironment(new EightCores);

}  // namespace

// More threads than cores would only take turns on the cores: the engine uses at most as many
// as the process may run on, whatever thread count is set.
TEST(EngineThreads, NoMoreThanTheCores) {
    const int threads = quillmere::core::thread_count();
    quillmere::core::set_thread_count(6);
    for (const int cores : {1, 2, 4, 8}) {
        quillmere::core::override_core_count(cores);
        EXPECT_EQ(quillmere::core::engine_threads(), std::min(6, cores)) << cores << " cores";
    }
    EXPECT_EQ(quillmere::core::thread_count(), 6);
    quillmere::core::override_core_count(8);
    quillmere::core::set_thread_count(threads);
}

TEST(RunTasks, RunsEveryTaskExactlyOnce) {
    struct Case {
        int count, threads;
    };
    // Rounds of no more tasks than threads hand each thread its own task first.
    const Case cases[] = {{0, 4}, {1, 4},  {2, 1}, {2, 2}, {5, 2},
                          {7, 3}, {64, 4}, {3, 8}, {4, 4}, {6, 6}};
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            Record record(c.count);
            run_tasks(c.count, c.threads, std::ref(record));
            for (int i = 0; i < c.count; ++i) {
                ASSERT_EQ(record.runs[i].load(), 1)
                    << "task " << i << " of " << c.count << " with " << c.threads << " threads";
            }
        }
    }
}

// Rounds back to back, with the thread count changing so that helpers leave and rejoin: helpers
// that are still waiting for the next round, or already asleep, each take part in exactly the
// rounds they are wanted for.
TEST(RunTasks, ManyShortRoundsInARow) {
    const int thread_counts[] = {2, 4, 3, 2, 1, 4};
    for (int round = 0; round < 3000; ++round) {
        const int threads = thread_counts[round % 6];
        const int count = 1 + round % 5;
        Record record(count);
        run_tasks(count, threads, std::ref(record));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(record.runs[i].load(), 1) << "round " << round << ", task " << i;
        }
        // Now and then a pause: shorter than the helpers watch for the next round, about as
        // long (a helper may stop watching just as the round starts), or long enough for them
        // to fall asleep.
        if (round % 100 == 99) {
            const int pauses[] = {20, 100, 120, 5000};
            std::this_thread::sleep_for(std::chrono::microseconds(pauses[round / 100 % 4]));
        }
    }
    // Rounds that leave two helpers out for longer than they watch (they fall asleep while
    // rounds go on without them), then rounds that need them again.
    for (int stretch = 0; stretch < 3; ++stretch) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < until) {
            Record record(2);
            run_tasks(2, 2, std::ref(record));
            ASSERT_EQ(record.runs[0].load() + record.runs[1].load(), 2);
        }
        for (int again = 0; again < 3; ++again) {
            Record record(4);
            run_tasks(4, 4, std::ref(record));
            for (int i = 0; i < 4; ++i) ASSERT_EQ(record.runs[i].load(), 1) << "task " << i;
        }
    }
}

// Beside threads that keep every core busy, a watching thread's yields hand its core away and the
// threads go back to sleeping between rounds: every task still runs exactly once per round.
TEST(RunTasks, RoundsBesideBusyThreads) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        const int count = 2 + round % 3;
        Record record(count);
        run_tasks(count, count, std::ref(record));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(record.runs[i].load(), 1) << "round " << round << ", task " << i;
        }
    }
    stop = true;
    for (auto& thread : busy) thread.join();
}

TEST(RunTasks, OneThreadStaysOnTheCaller) {
    Record record(6);
    run_tasks(6, 1, std::ref(record));
    for (const auto& id : record.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RunTasks, UsesHelperThreads) {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    run_tasks(2, 2, [&](int) { met += meet(arrived, 2); });
    EXPECT_EQ(met.load(), 2) << "the two tasks never ran at the same time";
    EXPECT_GE(quillmere::core::helper_count(), 1);
}

// Work split inside a task stays on the task's thread, with one engine thread to spend, and the
// mark is gone once the tasks are done.
TEST(RunTasks, TasksInsideATaskStayOnItsThread) {
    using quillmere::core::engine_threads;
    using quillmere::core::in_task;
    EXPECT_FALSE(in_task());
    std::vector<std::thread::id> outer(2);
    std::vector<std::vector<std::thread::id>> inner(2, std::vector<std::thread::id>(3));
    std::atomic<int> marked{0}, single{0};
    run_tasks(2, 2, [&](int i) {
        outer[i] = std::this_thread::get_id();
        marked += in_task();
        single += engine_threads() == 1;
        run_tasks(3, 3, [&](int k) { inner[i][k] = std::this_thread::get_id(); });
    });
    EXPECT_EQ(marked.load(), 2);
    EXPECT_EQ(single.load(), 2);
    for (int i = 0; i < 2; ++i) {
        for (const auto& id : inner[i]) EXPECT_EQ(id, outer[i]);
    }
    EXPECT_FALSE(in_task());
}

// An exception thrown on a helper thread reaches the caller once every running task is done;
// tasks not yet started are skipped, and the helpers work as before afterwards.
TEST(RunTasks, CarriesAHelpersExceptionToTheCaller) {
    const auto caller = std::this_thread::get_id();
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<bool(std::exception_ptr)> expected;
    };
    const auto is = [](auto sample) {
        return [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const decltype(sample)&) {
                return true;
            } catch (...) {
                return false;
            }
        };
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, is(std::bad_alloc())},
        {"runtime_error", [] { throw std::runtime_error("x"); }, is(std::runtime_error("x"))},
    };
    for (const Case& c : cases) {
        std::atomic<int> arrived{0}, finished{0}, started{0};
        std::exception_ptr error;
        try {
            run_tasks(40, 2, [&](int i) {
                ++started;
                if (i < 2 && !meet(arrived, 2)) return;  // the first two run side by side
                if (i < 2 && std::this_thread::get_id() != caller) c.fail();
                if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            });
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << c.name << ": nothing was thrown";
        EXPECT_TRUE(c.expected(error)) << c.name;
        // The caller's own first task finished before run_tasks returned; the others were skipped.
        EXPECT_EQ(finished.load(), started.load() - 1) << c.name;
        EXPECT_LT(started.load(), 40) << c.name;

        Record record(9);
        run_tasks(9, 2, std::ref(record));
        for (int i = 0; i < 9; ++i) ASSERT_EQ(record.runs[i].load(), 1) << c.name;
    }
}

TEST(RunTasks, CallersOnSeveralThreadsAtOnce) {
    constexpr int callers = 4, rounds = 200, count = 6;
    std::vector<int> failures(callers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                Record record(count);
                run_tasks(count, 3, std::ref(record));
                for (int i = 0; i < count; ++i) failures[t] += record.runs[i].load() != 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < callers; ++t) EXPECT_EQ(failures[t], 0) << "caller " << t;
}

// A child forked after the helpers ran gets helpers of its own, and its products give the
// parent's bits; a child that hangs is ended by its alarm and fails the test.
TEST(RunTasks, WorksInAForkedChild) {
    using quillmere::core::Matrix;
    std::srand(3);
    const Matrix a = Matrix::Random(480, 300), b = Matrix::Random(300, 200);
    Matrix expected(480, 200);
    quillmere::core::product_into(expected, a, b, false, 2);
    ASSERT_GE(quillmere::core::helper_count(), 1);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        Matrix result(480, 200);
        quillmere::core::product_into(result, a, b, false, 2);
        Record record(8);
        run_tasks(8, 2, std::ref(record));
        bool ok = result == expected;
        for (int i = 0; i < 8; ++i) ok = ok && record.runs[i].load() == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A round timed at each candidate count, from the fewest threads up, each set against the best
// so far in alternate runs of rounds, takes the fastest one it reaches; a count must beat the best by the
// margin, and the search stops at the first that does not. Each case: the time of a round at each candidate, and the count to be chosen.
TEST(RoundThreads, TakesTheFastestCountTheSearchReaches) {
    using quillmere::core::RoundThreads;
    struct Case {
        std::vector<int> candidates;
        std::vector<double> times;
        int chosen;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 8}, {10, 6, 5, 5.5, 9}, 3},  // the best in the middle
        {{1, 2, 4, 8}, {10, 5, 2.5, 1.3}, 8},      // every thread pays
        {{1, 2, 4, 8}, {10, 13, 4, 1}, 1},         // a tiny model: the second thread costs
        {{1, 2, 4}, {10, 9.8, 5}, 1},              // 2% is within the margin: not taken
        {{1}, {10}, 1},
    };
    for (const Case& c : cases) {
        RoundThreads choice(c.candidates);
        for (int round = 0; round < 1000 && choice.searching(); ++round) {
            const int threads = choice.threads(64);
            const auto at = std::find(c.candidates.begin(), c.candidates.end(), threads);
            ASSERT_NE(at, c.candidates.end());
            // Spikes (another process took the core): the median over the pairs ignores them.
            const double spike = round % 13 == 4 ? 100.0 : 1.0;
            choice.measured(threads,
                            c.times[static_cast<std::size_t>(at - c.candidates.begin())] * spike);
        }
        EXPECT_FALSE(choice.searching());
        EXPECT_EQ(choice.best(), c.chosen) << "candidates up to " << c.candidates.back();
        EXPECT_EQ(choice.threads(64), c.chosen);
    }
}

// The count is kept within the engine's limit, and a search cut short by it ends; after
// recheck_rounds rounds the choice is timed again from one step below, and follows a host whose
// extra threads stopped paying.
TEST(RoundThreads, KeepsWithinTheLimitAndChecksAgain) {
    using quillmere::core::RoundThreads;
    RoundThreads choice({1, 2, 4});
    const auto step = [&](int limit, const std::vector<double>& times) {
        const int threads = choice.threads(limit);
        EXPECT_LE(threads, limit);
        choice.measured(threads, times[threads == 1 ? 0 : threads == 2 ? 1 : 2]);
    };
    for (int r = 0; r < 1000 && choice.searching(); ++r) step(64, {10, 6, 4});
    EXPECT_FALSE(choice.searching());
    EXPECT_EQ(choice.best(), 4);
    EXPECT_EQ(choice.threads(3), 2);  // 3 threads train as 2: the largest candidate within
    EXPECT_EQ(choice.threads(1), 1);
    for (long r = 0; r + 1 < RoundThreads::recheck_rounds; ++r) step(64, {10, 6, 4});
    EXPECT_FALSE(choice.searching());
    step(64, {10, 6, 4});
    EXPECT_TRUE(choice.searching());
    EXPECT_EQ(choice.threads(64), 2);  // one step below the choice first
    for (int r = 0; r < 1000 && choice.searching(); ++r) step(64, {10, 6, 7});  // 4 now slower
    EXPECT_FALSE(choice.searching());
    EXPECT_EQ(choice.best(), 2);

    RoundThreads limited({1, 2, 4});
    for (int r = 0; r < 1000; ++r) limited.measured(limited.threads(1), 1.0);
    EXPECT_FALSE(limited.searching());
    EXPECT_EQ(limited.best(), 1);
}

// Engine calls running at once share the cores: each takes cores / calls threads, at least one,
// and a call nested in another on the same thread counts once.
TEST(EngineCall, CallsAtOnceShareTheCores) {
    using quillmere::core::engine_threads;
    using quillmere::core::EngineCall;
    const int threads = quillmere::core::thread_count();
    quillmere::core::override_core_count(15);
    quillmere::core::set_thread_count(15);
    EXPECT_EQ(engine_threads(), 15);
    for (const int callers : {1, 2, 4, 8, 16}) {
        std::atomic<int> arrived{0}, leaving{0};
        std::vector<int> seen(static_cast<std::size_t>(callers));
        std::vector<std::thread> workers;
        for (int c = 0; c < callers; ++c) {
            workers.emplace_back([&, c] {
                const EngineCall call;
                const EngineCall nested;
                if (meet(arrived, callers)) seen[static_cast<std::size_t>(c)] = engine_threads();
                // Every caller reads its share before any leaves.
                meet(leaving, callers);
            });
        }
        for (auto& worker : workers) worker.join();
        const int share = std::max(1, 15 / callers);
        for (int c = 0; c < callers; ++c) {
            EXPECT_EQ(seen[static_cast<std::size_t>(c)], share) << callers << " callers";
        }
    }
    EXPECT_EQ(quillmere::core::engine_calls(), 0);
    EXPECT_EQ(engine_threads(), 15);
    quillmere::core::set_thread_count(4);
    {
        const EngineCall call;
        EXPECT_EQ(engine_threads(), 4);  // one call: the count asked for
    }
    quillmere::core::override_core_count(8);
    quillmere::core::set_thread_count(threads);
}
