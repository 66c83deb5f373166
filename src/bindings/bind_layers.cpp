#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/state.hpp"
#include "layers/activation_layers.hpp"
#include "layers/batch_norm_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/tanh_layer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The array as a matrix view; a 1-D array is one row only where `row_allowed` (a bias).
Eigen::Map<const core::Matrix> matrix_view(const FloatArray& array, Eigen::Index rows,
                                           Eigen::Index cols, bool row_allowed, const char* method) {
    if (array.ndim() == 2) return {array.data(), array.shape(0), array.shape(1)};
    if (array.ndim() == 1 && row_allowed) return {array.data(), 1, array.shape(0)};
    throw py::value_error(std::string(method) + " expects shape (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + "), got " + shape_text(array) + ".");
}

}  // namespace

void bind_layers(py::module_& m) {
    // The two sizes can only be passed by position; the seed only by keyword.
    py::class_<layers::DenseLayer, core::Layer, std::shared_ptr<layers::DenseLayer>>(m, "DenseLayer")
        .def(py::init<std::int32_t, std::int32_t, std::optional<std::uint32_t>>(),
             py::arg("input_size"), py::arg("output_size"), py::pos_only(), py::kw_only(),
             py::arg("seed") = py::none())
        .def("get_weights", held(&layers::DenseLayer::get_weights))
        .def("get_bias", held(&layers::DenseLayer::get_bias))
        .def(
            "set_weights",
            [](const std::shared_ptr<layers::DenseLayer>& self, const FloatArray& weights) {
                self->set_weights(matrix_view(weights, self->input_size(), self->output_size(),
                                              false, "set_weights"));
            },
            py::arg("weights").none(false))
        .def(
            "set_bias",
            [](const std::shared_ptr<layers::DenseLayer>& self, const FloatArray& bias) {
                self->set_bias(matrix_view(bias, 1, self->output_size(), true, "set_bias"));
            },
            py::arg("bias").none(false))
        .def_property_readonly("input_size", held(&layers::DenseLayer::input_size))
        .def_property_readonly("output_size", held(&layers::DenseLayer::output_size));

    py::class_<layers::ReLULayer, core::Layer, std::shared_ptr<layers::ReLULayer>>(m, "ReLULayer")
        .def(py::init<>());
    py::class_<layers::LeakyReLULayer, core::Layer, std::shared_ptr<layers::LeakyReLULayer>>(
        m, "LeakyReLULayer")
        .def(py::init<float>(), py::arg("alpha") = 0.01f)
        .def_property_readonly("alpha", held(&layers::LeakyReLULayer::alpha));

    py::class_<layers::SigmoidLayer, core::Layer, std::shared_ptr<layers::SigmoidLayer>>(
        m, "SigmoidLayer")
        .def(py::init<>());
    py::class_<layers::TanhLayer, core::Layer, std::shared_ptr<layers::TanhLayer>>(m, "TanhLayer")
        .def(py::init<>());
    py::class_<layers::DropoutLayer, core::Layer, std::shared_ptr<layers::DropoutLayer>>(
        m, "DropoutLayer")
        .def(py::init<float>(), py::arg("rate"))
        .def_property_readonly("rate", held(&layers::DropoutLayer::rate));
    using layers::BatchNormLayer;
    py::class_<BatchNormLayer, core::Layer, std::shared_ptr<BatchNormLayer>>(m, "BatchNormLayer")
        .def(py::init<std::int32_t, float, float>(), py::arg("size"), py::kw_only(),
             py::arg("momentum") = 0.1f, py::arg("epsilon") = 1e-5f)
        .def_property_readonly("size", held(&BatchNormLayer::size))
        .def_property_readonly("momentum", held(&BatchNormLayer::momentum))
        .def_property_readonly("epsilon", held(&BatchNormLayer::epsilon))
        .def("get_scale", [](const std::shared_ptr<BatchNormLayer>& self) { return core::Matrix(self->scale()); })
        .def("get_shift", [](const std::shared_ptr<BatchNormLayer>& self) { return core::Matrix(self->shift()); })
        .def("get_running_mean",
             [](const std::shared_ptr<BatchNormLayer>& self) { return core::Matrix(self->running_mean()); })
        .def("get_running_var",
             [](const std::shared_ptr<BatchNormLayer>& self) { return core::Matrix(self->running_var()); });

    py::class_<layers::Sequential, core::Layer, std::shared_ptr<layers::Sequential>>(m, "Sequential")
        .def(py::init<>())
        .def("add", held(&layers::Sequential::add), py::arg("layer").none(false))
        // The same Python objects that were added, as long as they live.
        .def_property_readonly("layers", [](const std::shared_ptr<layers::Sequential>& self) {
            return layer_tuple(self->children());
        });
}

}  // namespace quillmere::bindings
