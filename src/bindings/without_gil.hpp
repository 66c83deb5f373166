#pragma once
// Runs engine work with the interpreter lock released, in a way that is safe at interpreter exit.
//
// When the interpreter is finalizing, a thread that takes the lock back is ended (CPython up to
// 3.13 calls pthread_exit, which unwinds the stack). Unwinding would release the call's argument
// references without the lock, and a scoped release object, taking the lock back in its noexcept
// destructor, would abort the whole process. So a thread that finishes its engine work after
// finalization has begun never takes the lock back: it parks until the process ends, as newer
// CPython does with such threads itself. A thread ended anyway (finalization began between the
// check and the taking back, or while a callback ran Python code) parks where the unwinding
// starts to reach this code, so that no destructor runs without the lock.
// Exceptions from the work are carried past the point where the lock is taken back and rethrown
// with the lock held.

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace quillmere::bindings {

// Whether the interpreter has begun to shut down; callable without the lock. PyPy ends no thread
// that takes its lock late, so there the answer does not matter.
inline bool interpreter_finalizing() {
#if defined(PYPY_VERSION)
    return false;
#elif PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Called without the lock once finalization has begun: the thread waits for the process to end.
[[noreturn]] inline void park_until_exit() {
    for (;;) pause();
}

// How many without_gil calls on this thread have released the lock and not taken it back (0
// while a with_gil call holds it). Late in finalization PyGILState_Check answers 1 on every
// thread (its key is gone), so it cannot tell a thread that let the lock go from the one that
// finalizes; this count can.
inline int& lock_released_depth() {
    thread_local int depth = 0;
    return depth;
}

template <typename Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    constexpr bool returns_nothing = std::is_void_v<Result>;
    std::optional<std::conditional_t<returns_nothing, bool, Result>> result;
    std::exception_ptr error;
    PyThreadState* state = PyEval_SaveThread();
    ++lock_released_depth();
    try {
        if constexpr (returns_nothing) {
            work();
            result.emplace(true);
        } else {
            result.emplace(work());
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended; it must unwind all the way
    } catch (...) {
        error = std::current_exception();
    }
    if (interpreter_finalizing()) park_until_exit();
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
    --lock_released_depth();
    if (error) std::rethrow_exception(error);
    if constexpr (!returns_nothing) return std::move(*result);
}

// Runs work with the interpreter lock held, on a thread running engine work inside without_gil
// (which released it) or on any other thread. When the interpreter is finalizing, the thread parks
// before asking for the lock. It can still be ended while the work runs Python code, which takes
// the lock back now and then; it parks as soon as the unwinding reaches here. The work must
// therefore hold its Python objects as plain pointers rather than pybind11 objects, whose
// destructors would release them on the way without the lock.
template <typename Work>
auto with_gil(Work&& work) -> std::invoke_result_t<Work> {
#if !defined(PYPY_VERSION)
    // A thread already holding the lock never parks: it is the one finalizing.
    if (interpreter_finalizing() && (lock_released_depth() > 0 || PyGILState_Check() == 0)) {
        park_until_exit();
    }
#endif
    const PyGILState_STATE state = PyGILState_Ensure();
    const int released = std::exchange(lock_released_depth(), 0);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
            work();
            lock_released_depth() = released;
            PyGILState_Release(state);
        } else {
            auto result = work();
            lock_released_depth() = released;
            PyGILState_Release(state);
            return result;
        }
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    } catch (...) {
        lock_released_depth() = released;
        PyGILState_Release(state);
        throw;
    }
}

// module.function(arguments...), called from C++ with the lock held in a way that is safe at
// interpreter exit. Python code lets go of the lock now and then (file I/O, NumPy's copies, the
// interpreter's switches between threads), and a thread ended where it takes it back parks here
// instead of unwinding through its callers' pybind11 objects; in between, Python objects are plain
// pointers for the same reason. The module is imported on first use.
template <typename... Arguments>
pybind11::object call_python(const char* module, const char* function, Arguments... arguments) {
    static_assert((std::is_same_v<Arguments, pybind11::handle> && ...), "arguments are handles");
    PyObject* result = nullptr;
    try {
        PyObject* imported = PyImport_ImportModule(module);
        PyObject* callable =
            imported == nullptr ? nullptr : PyObject_GetAttrString(imported, function);
        Py_XDECREF(imported);
        if (callable != nullptr) {
            result = PyObject_CallFunctionObjArgs(callable, arguments.ptr()..., nullptr);
            Py_DECREF(callable);
        }
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace quillmere::bindings
