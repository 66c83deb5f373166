#pragma once
// The Model class's binding, added to by the files of its concerns (see bind_model.cpp).

#include <memory>

#include <pybind11/pybind11.h>

#include "model/model.hpp"

namespace quillmere::bindings {

using ModelClass = pybind11::class_<core::Model, std::shared_ptr<core::Model>>;

// __repr__ and summary (model_repr.cpp).
void bind_model_repr(ModelClass& model);
// Pickling and copying (model_pickling.cpp).
void bind_model_pickling(ModelClass& model);
// vantik._engine, the native helpers of the model file (model_file_helpers.cpp).
void bind_model_file_helpers(pybind11::module_& m);

}  // namespace quillmere::bindings
