#pragma once
// A matrix argument of fit or predict, converted the way pybind11 converts core::MatrixView (the
// same signature text, the same conversions), but safe at interpreter exit.
//
// Converting an array of another type or order runs NumPy's cast, which lets go of the interpreter
// lock while it copies. A daemon thread doing so while the interpreter exits is ended where it
// takes the lock back, and the unwinding would release pybind11's references to the call's
// arguments without the lock (see without_gil.hpp). The thread parks instead as soon as the
// unwinding leaves pybind11's conversion.

#include <cxxabi.h>

#include <optional>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/without_gil.hpp"
#include "core/tensor.hpp"

namespace quillmere::bindings {

struct MatrixArgument : core::MatrixView {
    explicit MatrixArgument(const core::MatrixView& view) : core::MatrixView(view) {}
};

}  // namespace quillmere::bindings

namespace pybind11::detail {

template <>
struct type_caster<quillmere::bindings::MatrixArgument> {
    using Argument = quillmere::bindings::MatrixArgument;
    using Inner = make_caster<quillmere::core::MatrixView>;
    static constexpr auto name = Inner::name;

    bool load(handle source, bool convert) {
        try {
            if (!inner_.load(source, convert)) return false;
        } catch (abi::__forced_unwind&) {
            quillmere::bindings::park_until_exit();
        }
        value_.emplace(static_cast<quillmere::core::MatrixView&>(inner_));
        return true;
    }

    template <typename T>
    using cast_op_type = const Argument&;
    operator const Argument&() { return *value_; }

private:
    Inner inner_;
    std::optional<Argument> value_;
};

}  // namespace pybind11::detail
