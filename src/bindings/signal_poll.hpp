#pragma once
// Ctrl-C during fit and predict. CPython runs signal handlers only in the main thread, and only
// when something checks for them; the engine runs without the interpreter lock. A call made from
// the main thread therefore hands the engine a poll that takes the lock just long enough to run
// the pending handlers. When a handler raised (KeyboardInterrupt for SIGINT), the engine stops at
// its next boundary and `interruptible` turns that stop into the raised exception. Calls from
// other threads get no poll and cost nothing.

#include <pybind11/pybind11.h>

#include "bindings/without_gil.hpp"
#include "core/interruption.hpp"

namespace quillmere::bindings {

// Records which thread is the main one (again in a forked child) and registers the translation of
// core::Interrupted; run at module initialisation.
void init_signal_poll();

// The poll for the calling thread: null unless it is the main thread. Called with the lock held.
core::Interruption* signal_poll_for_this_thread();

// without_gil(work), where a stop asked for by the poll raises what the signal handler raised
// (through the exception translator that init_signal_poll registers). No try block of its own:
// at interpreter exit the thread may end by unwinding through here (see without_gil.hpp).
template <typename Work>
auto interruptible(Work&& work) {
    return without_gil(std::forward<Work>(work));
}

}  // namespace quillmere::bindings
