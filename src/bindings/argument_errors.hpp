#pragma once
// pybind11 reports arguments that match no signature with the repr of every argument, which for
// arrays is their contents, and without saying which argument is wrong. A method passed here keeps
// its binding, its speed and its docstring, but such a mistake is reported the way Python reports
// it for its own functions: the unexpected keyword, the missing arguments, the surplus positional
// argument, or, for a type that cannot be converted, the names and types (never the values) of
// what was given beside the expected signature.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace quillmere::bindings {

// Adds to the method `name` of `cls` (already defined, one signature, no docstring text beyond
// the signature line) a last overload that takes any call its signature refused and raises the
// short TypeError. An integer parameter refusing a Python integer out of its range is named with
// that range: a signed 32-bit one, or an unsigned 32-bit one for the names in `unsigned_ints`.
void report_argument_mistakes_briefly(pybind11::object cls, const char* name,
                                      std::vector<std::string> unsigned_ints = {});

// An argument that binds only in pybind11's second pass, where conversions are allowed.
struct SecondPass {
    pybind11::object value;
};

}  // namespace quillmere::bindings
