#pragma once
// How a fit reaches Python while it runs: its progress lines and its epoch callback.

#include <functional>
#include <string>

#include <pybind11/pybind11.h>

#include "model/model.hpp"

namespace quillmere::bindings {

// Each progress line through Python's sys.stdout, so that redirect_stdout and notebooks see it in
// order with what Python prints. Without a sys.stdout (pythonw) the line goes nowhere, as print's
// would. Python objects are plain pointers here: see with_gil.
void write_to_sys_stdout(const std::string& line);

// callback(epoch, logs) with the lock held; a true result stops training. Python objects are plain
// pointers here: see with_gil.
std::function<bool(const core::EpochLog&)> epoch_callback(pybind11::handle callback);

}  // namespace quillmere::bindings
