#pragma once
// The engine's own helper threads for splitting a product into blocks of rows.
//
// They are std::threads rather than an OpenMP team because the engine must keep working where
// OpenMP's run time gives up: a thread that cannot be created (a memory limit) leaves fewer
// helpers instead of ending the process, an exception thrown on a helper is carried back to the
// caller, and a process forked from one that used the helpers starts with none instead of
// waiting for ever on threads the child does not have.
//
// Which thread runs which task never matters to a result: every task writes its own rows.
//
// How many threads the engine uses is its own setting, thread_count(): from OMP_NUM_THREADS when
// that names a positive count (the first entry of a list), else the cores this process may run
// on; set_thread_count changes it for every later call.

#include <functional>

namespace quillmere::core {

// Runs task(0) ... task(count - 1), each exactly once, on the calling thread and at most
// threads - 1 helpers, and returns when all have finished. When a task throws, the tasks not yet
// started are skipped and the first exception is rethrown here once no helper still runs one.
// While another thread uses the helpers, or none could be created, the caller runs every task.
// With no more tasks than threads, each thread first takes a task of its own (the caller task 0,
// the helpers the next ones in a fixed order), so that rounds handing out the same tasks keep
// each on the thread, and in the cache, of the round before.
void run_tasks(int count, int threads, const std::function<void(int)>& task);

// Whether the calling thread is running a task of run_tasks: work inside a task stays on its
// thread rather than asking for helpers again.
bool in_task();

// The helper threads that exist now (for tests).
int helper_count();

// The engine's thread count (at least 1), and a new one (std::invalid_argument below 1).
int thread_count();
void set_thread_count(int threads);

// Threads the engine may use for independent pieces of work: thread_count(), but no more than
// the cores this process may run on (more threads would only take turns on them, each piece
// waiting for a time slice, and every split gives the same bits), nor than their share while
// several engine calls run at once (EngineCall), or 1 inside a task already running on the
// engine's threads.
int engine_threads();

// Marks a call into the engine (a fit, a predict) for its scope; calls nested on one thread
// count once. While n calls run at once in the process (models trained from several Python
// threads, a joblib threading backend) each takes at most cores / n threads, at least 1: the
// callers already keep the cores busy, and helpers beside them would only take turns with them.
class EngineCall {
public:
    EngineCall();
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

private:
    bool outermost_;
};

// The engine calls running now, on every thread.
int engine_calls();

// Makes engine_threads() count `cores` cores (0: the process's own again), so that tests split
// work as a larger machine would.
void override_core_count(int cores);

}  // namespace quillmere::core
