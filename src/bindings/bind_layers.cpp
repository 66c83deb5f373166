#include <memory>

#include <pybind11/eigen.h>

#include "bindings/bindings.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_layers(py::module_& m) {
    // The two sizes have no keyword names: they can only be passed by position.
    py::class_<layers::DenseLayer, core::Layer, std::shared_ptr<layers::DenseLayer>>(m, "DenseLayer")
        .def(py::init<std::int32_t, std::int32_t>())
        .def("get_weights", held(&layers::DenseLayer::get_weights))
        .def("get_bias", held(&layers::DenseLayer::get_bias));

    py::class_<layers::ReLULayer, core::Layer, std::shared_ptr<layers::ReLULayer>>(m, "ReLULayer")
        .def(py::init<>());
    py::class_<layers::LeakyReLULayer, core::Layer, std::shared_ptr<layers::LeakyReLULayer>>(
        m, "LeakyReLULayer")
        .def(py::init<float>(), py::arg("alpha") = 0.01f);

    py::class_<layers::Sequential, core::Layer, std::shared_ptr<layers::Sequential>>(m, "Sequential")
        .def(py::init<>())
        .def("add", held(&layers::Sequential::add), py::arg("layer").none(false));
}

}  // namespace quillmere::bindings
