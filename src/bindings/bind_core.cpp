#include <memory>

#include "bindings/bindings.hpp"
#include "kernels/parallel.hpp"
#include "core/random.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_core(py::module_& m) {
    m.def("set_seed", &core::set_seed, py::arg("seed"),
          "Seed Corvantis's shared random number generator.");
    m.def("set_num_threads", &core::set_thread_count, py::arg("n"),
          "Set how many threads the engine shares large work between (at least 1); the results "
          "are the same to the bit for every count.");
    m.def("get_num_threads", &core::thread_count,
          "The engine's thread count: set_num_threads' value, else OMP_NUM_THREADS, else the "
          "cores this process may use.");
}

}  // namespace quillmere::bindings
