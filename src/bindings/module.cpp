// Module entry: pybind11 checks the interpreter version the module was built for, creates the
// module and translates engine exceptions in the standard way.

#include "bindings/bindings.hpp"
#include "bindings/signal_poll.hpp"

PYBIND11_MODULE(vantik, m) {
    m.doc() = "C++ Core Engine for Corvantis";
    // Bases before derived classes: Layer (core) comes before the concrete layers.
    quillmere::bindings::bind_core(m);
    quillmere::bindings::bind_losses(m);
    quillmere::bindings::bind_optimizers(m);
    quillmere::bindings::bind_layers(m);
    quillmere::bindings::bind_model(m);
    quillmere::bindings::init_signal_poll();
}
