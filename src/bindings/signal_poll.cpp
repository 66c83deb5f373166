#include "bindings/signal_poll.hpp"

#include <atomic>
#include <exception>

#include <pythread.h>

#include "bindings/without_gil.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

class SignalPoll final : public core::Interruption {
public:
    bool requested() override {
        const WithGil lock;
        // A handler that raised leaves its exception set on this thread: the call raises it.
        return PyErr_CheckSignals() != 0;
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
        os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&record_main_thread));
    }
}

core::Interruption* signal_poll_for_this_thread() {
    return PyThread_get_thread_ident() == main_thread.load() ? &signal_poll : nullptr;
}

}  // namespace quillmere::bindings
