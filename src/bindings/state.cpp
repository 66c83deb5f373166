#include "bindings/state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace py = pybind11;

namespace quillmere::bindings {

py::array_t<float> to_array(const core::Matrix& matrix) {
    py::array_t<float> array({matrix.rows(), matrix.cols()});
    std::copy(matrix.data(), matrix.data() + matrix.size(), array.mutable_data());
    return array;
}

core::Matrix to_matrix(py::handle value, const char* what) {
    const FloatArray array = FloatArray::ensure(value);
    if (!array) throw py::type_error(std::string(what) + " must be an array of numbers.");
    if (array.ndim() != 2) {
        throw py::value_error(std::string(what) + " must have 2 dimensions, not " +
                              std::to_string(array.ndim()) + ".");
    }
    return Eigen::Map<const core::Matrix>(array.data(), array.shape(0), array.shape(1));
}

py::object to_state_value(const core::Matrix& matrix) {
    if (matrix.size() == 0) return py::make_tuple(matrix.rows(), matrix.cols());
    return to_array(matrix);
}

core::Matrix from_state_value(py::handle value, const char* what) {
    if (!py::isinstance<py::tuple>(value)) return to_matrix(value, what);
    const auto shape = py::reinterpret_borrow<py::tuple>(value);
    const auto extent = [&](std::size_t k) -> Eigen::Index {
        const py::handle item = shape[k];
        if (!py::isinstance<py::int_>(item) || py::isinstance<py::bool_>(item)) {
            throw py::type_error(std::string(what) + " given by shape must have int extents.");
        }
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow != 0 || n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
            throw py::value_error(std::string(what) + " has an extent out of range.");
        }
        return static_cast<Eigen::Index>(n);
    };
    if (shape.size() != 2) {
        throw py::value_error(std::string(what) + " given by shape must have 2 extents, not " +
                              std::to_string(shape.size()) + ".");
    }
    const Eigen::Index rows = extent(0), cols = extent(1);
    if (rows != 0 && cols != 0) {
        throw py::value_error(std::string(what) + " given by shape must have no elements.");
    }
    return core::Matrix(rows, cols);
}

double real_value(py::handle value, const char* what) {
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value))) {
        throw py::type_error(std::string(what) + " must be a number.");
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " is too large for a float.");
    }
    return number;
}

void state_size(const py::tuple& state, std::size_t size, const char* type_name) {
    if (state.size() != size) {
        throw py::value_error(std::string("A ") + type_name + " state has " + std::to_string(size) +
                              " values, got " + std::to_string(state.size()) + ".");
    }
}

py::tuple as_tuple(py::handle value, const char* what) {
    if (!py::isinstance<py::tuple>(value)) {
        throw py::type_error(std::string(what) + " must be a tuple.");
    }
    return py::reinterpret_borrow<py::tuple>(value);
}

py::tuple layer_tuple(const std::vector<std::shared_ptr<core::Layer>>& layers) {
    py::tuple result(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) result[i] = py::cast(layers[i]);
    return result;
}

std::shared_ptr<core::Layer> layer_item(py::handle value) {
    if (!py::isinstance<core::Layer>(value)) {
        throw py::type_error("Expected a Layer, got " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                             ".");
    }
    return value.cast<std::shared_ptr<core::Layer>>();
}

py::object optimizer_state_value(const std::optional<core::OptimizerState>& state) {
    if (!state) return py::none();
    py::tuple slots(state->slots.size());
    for (std::size_t k = 0; k < state->slots.size(); ++k) slots[k] = to_state_value(state->slots[k]);
    return py::make_tuple(state->step_count, slots);
}

std::optional<core::OptimizerState> optimizer_state_from(py::handle value) {
    if (value.is_none()) return std::nullopt;
    const py::tuple pair = as_tuple(value, "An optimizer state");
    if (pair.size() != 2) throw py::value_error("An optimizer state has 2 values.");
    if (!py::isinstance<py::int_>(pair[0]) || py::isinstance<py::bool_>(pair[0])) {
        throw py::type_error("An optimizer state's step count must be an int.");
    }
    core::OptimizerState state;
    int overflow = 0;
    const long long steps = PyLong_AsLongLongAndOverflow(pair[0].ptr(), &overflow);
    if (overflow != 0 || steps < 0 || steps > core::Optimizer::max_step_count) {
        throw py::value_error("An optimizer state's step count must lie in 0 .. 2**53.");
    }
    state.step_count = steps;
    for (const py::handle slot : as_tuple(pair[1], "An optimizer state's arrays")) {
        state.slots.push_back(from_state_value(slot, "An optimizer state array"));
    }
    return state;
}

}  // namespace quillmere::bindings
