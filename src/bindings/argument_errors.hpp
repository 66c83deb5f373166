#pragma once
// pybind11 reports arguments that match no signature with the repr of every argument, which for
// arrays is their contents, and without saying which argument is wrong. A method passed here keeps
// its binding, its speed and its docstring, but such a mistake is reported the way Python reports
// it for its own functions: the unexpected keyword, the missing arguments, the surplus positional
// argument, or, for a type that cannot be converted, the names and types (never the values) of
// what was given beside the expected signature.

#include <pybind11/pybind11.h>

namespace quillmere::bindings {

// Adds to the method `name` of `cls` (already defined, one signature) a last overload that takes
// any call its signature refused and raises the short TypeError.
void report_argument_mistakes_briefly(pybind11::object cls, const char* name);

// An argument that binds only in pybind11's second pass, where conversions are allowed.
struct SecondPass {
    pybind11::object value;
};

}  // namespace quillmere::bindings
