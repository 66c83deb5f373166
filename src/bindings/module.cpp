// Module entry of one engine build: pybind11 checks the interpreter version the module was built
// for, creates the module and translates engine exceptions in the standard way. The module Python
// imports (src/dispatch/entry.cpp) loads one such build and calls this.

#include <pybind11/numpy.h>

#include "bindings/bindings.hpp"
#include "core/products.hpp"

PYBIND11_MODULE(vantik, m) {
    m.doc() = "C++ Core Engine for Corvantis";
    // pybind11 looks NumPy's C API up on the first array conversion, releasing the interpreter
    // lock while it does. Done here, at import, a daemon thread's first fit or predict cannot be
    // the one caught in that look-up by interpreter exit.
    pybind11::detail::npy_api::get();
    m.attr("__version__") = VANTIK_VERSION;
    m.attr("blas") = quillmere::core::product_library();
    // Bases before derived classes: Layer (core) comes before the concrete layers.
    quillmere::bindings::bind_core(m);
    quillmere::bindings::bind_losses(m);
    quillmere::bindings::bind_optimizers(m);
    quillmere::bindings::bind_layers(m);
    quillmere::bindings::bind_model(m);
    quillmere::bindings::bind_pickle(m);
    quillmere::bindings::bind_model_file(m);
}
