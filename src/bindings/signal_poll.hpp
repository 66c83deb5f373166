#pragma once
// Ctrl-C during fit and predict. CPython runs signal handlers only in the main thread, and only
// when something checks for them; the engine runs without the interpreter lock. A call made from
// the main thread therefore hands the engine a poll that takes the lock just long enough to run
// the pending handlers. When a handler raised (KeyboardInterrupt for SIGINT), the engine stops at
// its next boundary with core::Interrupted, which leaves without_gil like any engine error and is
// translated into the exception the handler raised. Calls from other threads get no poll and cost
// nothing.

#include <pybind11/pybind11.h>

#include "core/interruption.hpp"

namespace quillmere::bindings {

// Records which thread is the main one (again in a forked child) and registers the translation of
// core::Interrupted; run at module initialisation.
void init_signal_poll();

// The poll for the calling thread: null unless it is the main thread. Called with the lock held.
core::Interruption* signal_poll_for_this_thread();

}  // namespace quillmere::bindings
