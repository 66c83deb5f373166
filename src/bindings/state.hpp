#pragma once
// Conversions between engine objects and the plain values that pickling and model files hold.
// Every check raises a Python exception (TypeError for a value of the wrong kind, ValueError for a
// value that does not fit) before anything is built from it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/layer.hpp"
#include "core/optimizer.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::bindings {

// Arrays the engine reads as floats: C-contiguous float32 at a 4-byte-aligned address. NumPy
// converts (copies) any other array on the way in; an array that already is one is used as it is.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast |
                                                pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// A new C-contiguous float32 array holding a copy of the matrix.
pybind11::array_t<float> to_array(const core::Matrix& matrix);
// A 2-D array (of any numeric type, converted to float32) as a matrix.
core::Matrix to_matrix(pybind11::handle value, const char* what);

// A matrix made for the model file to read its data into (vantik._engine.Tensor, a writable
// float32 buffer of rows x cols): passed where a matrix is expected, its storage is taken over
// rather than copied, so a loaded model costs its tensors once. Empty afterwards.
struct TensorBuffer {
    core::Matrix matrix;
};
void bind_tensor_buffer(pybind11::module_& m);

// A matrix in a pickled state: its array, or for a matrix without elements its (rows, cols) shape.
// PyPy's pickle cannot hold two empty arrays in one pickle (their empty byte strings share one
// identity there and collide in its memo), so states never hold an empty array.
pybind11::object to_state_value(const core::Matrix& matrix);
// Either form back as a matrix (an array of any shape is checked as to_matrix checks it), or the
// matrix of a TensorBuffer, taken over.
core::Matrix from_state_value(pybind11::handle value, const char* what);

// A number (an int or a float, not a bool) as a double: TypeError naming `what` for anything
// else, ValueError for an int too large for a double.
double real_value(pybind11::handle value, const char* what);

void state_size(const pybind11::tuple& state, std::size_t size, const char* type_name);
pybind11::tuple as_tuple(pybind11::handle value, const char* what);

// The Python objects of the layers (the same ones that were added, as long as they live).
pybind11::tuple layer_tuple(const std::vector<std::shared_ptr<core::Layer>>& layers);
std::shared_ptr<core::Layer> layer_item(pybind11::handle value);

// None, or an instance of T (whose Python name is type_name).
template <typename T>
std::shared_ptr<T> optional_item(pybind11::handle value, const char* what, const char* type_name) {
    if (value.is_none()) return nullptr;
    if (!pybind11::isinstance<T>(value)) {
        throw pybind11::type_error(std::string("A Model state's ") + what +
                                   " must be None or a vantik." + type_name + ".");
    }
    return value.cast<std::shared_ptr<T>>();
}

// None, or (step count, tuple of arrays, schedule position).
pybind11::object optimizer_state_value(const std::optional<core::OptimizerState>& state);
std::optional<core::OptimizerState> optimizer_state_from(pybind11::handle value);

}  // namespace quillmere::bindings
