#include "bindings/signal_poll.hpp"

#include <atomic>
#include <exception>

#include <pybind11/eval.h>
#include <pythread.h>

#include "bindings/without_gil.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

#if defined(PYPY_VERSION)
// PyPy runs signal handlers between bytecodes rather than in PyErr_CheckSignals: a call of this
// one-bytecode function gives them the chance.
PyObject* bytecode_probe = nullptr;
#endif

class SignalPoll final : public core::Interruption {
public:
    bool requested() override {
        return with_gil([] {
            // A handler that raised leaves its exception set on this thread: the call raises it.
            if (PyErr_CheckSignals() != 0) return true;
#if defined(PYPY_VERSION)
            PyObject* result = PyObject_CallObject(bytecode_probe, nullptr);
            if (result == nullptr) return true;
            Py_DECREF(result);
#endif
            return false;
        });
    }
};

SignalPoll signal_poll;
std::atomic<unsigned long> main_thread{0};

void record_main_thread() {
    const py::object thread = py::module_::import("threading").attr("main_thread")();
    main_thread.store(thread.attr("ident").cast<unsigned long>());
}

}  // namespace

void init_signal_poll() {
    record_main_thread();
#if defined(PYPY_VERSION)
    bytecode_probe = py::eval("lambda: None").release().ptr();  // kept for the process's life
#endif
    // The handler that asked to stop left its exception set; it is what the call raises.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const core::Interrupted&) {
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
    // After a fork the child's only thread is its main thread.
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork")) {
        os.attr("register_at_fork")(py::arg("after_in_child") =
                                        py::cpp_function(&record_main_thread));
    }
}

core::Interruption* signal_poll_for_this_thread() {
    return PyThread_get_thread_ident() == main_thread.load() ? &signal_poll : nullptr;
}

}  // namespace quillmere::bindings
