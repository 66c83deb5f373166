// Module entry of one engine build: pybind11 checks the interpreter version the module was built
// for, creates the module and translates engine exceptions in the standard way. The module Python
// imports (src/dispatch/entry.cpp) loads one such build and calls this.

#include <pybind11/numpy.h>

#include "bindings/bindings.hpp"
#include "kernels/products.hpp"
#include "bindings/signal_poll.hpp"

PYBIND11_MODULE(vantik, m) {
    m.doc() = "C++ Core Engine for Corvantis";
    m.attr("__version__") = VANTIK_VERSION;
    m.attr("blas") = quillmere::core::product_library();
    quillmere::bindings::bind_core(m);
    quillmere::bindings::bind_losses(m);
    quillmere::bindings::bind_schedules(m);
    quillmere::bindings::bind_optimizers(m);
    quillmere::bindings::bind_layers(m);
    quillmere::bindings::bind_model(m);
    quillmere::bindings::init_signal_poll();
    // pybind11 looks NumPy's C API up once, on first use, releasing and retaking the interpreter
    // lock inside a once-only call; a thread doing that first lookup while the interpreter exits
    // would abort the process. When NumPy is already loaded, look it up now, during import (the
    // import itself stays free of NumPy otherwise).
    if (pybind11::module_::import("sys").attr("modules").contains("numpy")) {
        static_cast<void>(pybind11::dtype::of<float>());
    }
}
