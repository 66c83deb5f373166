#include "bindings/state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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

void bind_tensor_buffer(py::module_& m) {
    py::class_<TensorBuffer>(m, "Tensor", py::buffer_protocol())
        .def(py::init([](std::int32_t rows, std::int32_t cols) {
                 if (rows < 0 || cols < 0)
                     throw py::value_error("A tensor's extents must not be negative.");
                 return TensorBuffer{core::Matrix(rows, cols)};
             }),
             py::arg("rows"), py::arg("cols"))
        .def_buffer([](TensorBuffer& tensor) {
            const core::Matrix& m = tensor.matrix;
            return py::buffer_info(tensor.matrix.data(), static_cast<py::ssize_t>(sizeof(float)),
                                   py::format_descriptor<float>::format(), 2, {m.rows(), m.cols()},
                                   {static_cast<py::ssize_t>(sizeof(float)) * m.cols(),
                                    static_cast<py::ssize_t>(sizeof(float))});
        });
}

core::Matrix from_state_value(py::handle value, const char* what) {
    if (py::isinstance<TensorBuffer>(value)) return std::move(value.cast<TensorBuffer&>().matrix);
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
        throw py::type_error(
            "Expected a Layer, got " +
            py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ".");
    }
    return value.cast<std::shared_ptr<core::Layer>>();
}

namespace {

// A count of steps: an int in 0 .. 2**53.
std::int64_t step_count_from(py::handle value, const char* what) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string("An optimizer state's ") + what + " must be an int.");
    }
    int overflow = 0;
    const long long steps = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || steps < 0 || steps > core::Optimizer::max_step_count) {
        throw py::value_error(std::string("An optimizer state's ") + what +
                              " must lie in 0 .. 2**53.");
    }
    return steps;
}

}  // namespace

py::object optimizer_state_value(const std::optional<core::OptimizerState>& state) {
    if (!state) return py::none();
    py::tuple slots(state->slots.size());
    for (std::size_t k = 0; k < state->slots.size(); ++k)
        slots[k] = to_state_value(state->slots[k]);
    return py::make_tuple(state->step_count, slots, state->schedule_position);
}

std::optional<core::OptimizerState> optimizer_state_from(py::handle value) {
    if (value.is_none()) return std::nullopt;
    const py::tuple pair = as_tuple(value, "An optimizer state");
    // (step count, arrays, schedule position); states pickled before schedules have 2 values.
    if (pair.size() != 2 && pair.size() != 3) {
        throw py::value_error("An optimizer state has 3 values.");
    }
    core::OptimizerState state;
    state.step_count = step_count_from(pair[0], "step count");
    for (const py::handle slot : as_tuple(pair[1], "An optimizer state's arrays")) {
        state.slots.push_back(from_state_value(slot, "An optimizer state array"));
    }
    if (pair.size() == 3) state.schedule_position = step_count_from(pair[2], "schedule position");
    return state;
}

}  // namespace quillmere::bindings
