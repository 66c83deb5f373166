#pragma once
// pybind11 reports arguments that match no signature with the repr of every argument, which for
// arrays is their contents, and without saying which argument is wrong. A method passed here keeps
// its binding and its docstring, but such a mistake is reported the way Python reports it for its
// own functions: the unexpected keyword, the missing arguments, the surplus positional argument,
// or, for a type that cannot be converted, the names and types (never the values) of what was
// given beside the expected signature.

#include <pybind11/pybind11.h>

namespace quillmere::bindings {

// Replaces the method `name` of `cls` (already defined, one signature) by a wrapper that calls it
// and rewrites only pybind11's "incompatible function arguments" TypeError.
void report_argument_mistakes_briefly(pybind11::object cls, const char* name);

}  // namespace quillmere::bindings
