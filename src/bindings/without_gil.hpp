#pragma once
// Runs engine work with the interpreter lock released, in a way that is safe at interpreter exit.
//
// When the interpreter is finalizing, taking the lock back ends the calling thread (CPython calls
// pthread_exit, which unwinds the stack). A scoped release object would take the lock back in its
// destructor, which is noexcept, so that unwinding would abort the whole process; taking it back
// as a plain call lets the thread end quietly. Exceptions from the work are carried past the
// point where the lock is taken back and rethrown with the lock held.

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace quillmere::bindings {

template <typename Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    constexpr bool returns_nothing = std::is_void_v<Result>;
    std::optional<std::conditional_t<returns_nothing, bool, Result>> result;
    std::exception_ptr error;
    PyThreadState* state = PyEval_SaveThread();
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
    PyEval_RestoreThread(state);
    if (error) std::rethrow_exception(error);
    if constexpr (!returns_nothing) return std::move(*result);
}

// Holds the interpreter lock for its scope, on a thread running engine work inside without_gil
// (which released it) or on any other thread. Taken as a plain call for the reason above: when
// the interpreter is finalizing, the constructor ends the thread, and nothing here is left to
// undo. Engine code between here and without_gil never catches that unwinding.
class WithGil {
public:
    WithGil() : state_(PyGILState_Ensure()) {}
    ~WithGil() { PyGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace quillmere::bindings
