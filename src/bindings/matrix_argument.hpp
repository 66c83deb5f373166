#pragma once
// Array arguments of fit or predict, converted the way pybind11 converts their underlying types
// (the same signature text, the same conversions), but safe at interpreter exit.
//
// Converting an array of another type or order runs NumPy's cast, which lets go of the interpreter
// lock while it copies. A daemon thread doing so while the interpreter exits is ended where it
// takes the lock back, and the unwinding would release pybind11's references to the call's
// arguments without the lock (see without_gil.hpp). The thread parks instead as soon as the
// unwinding leaves pybind11's conversion.

#include <cxxabi.h>

#include <cstdint>
#include <optional>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/without_gil.hpp"
#include "kernels/tensor.hpp"
#include "model/fit_settings.hpp"

namespace quillmere::bindings {

// A two-dimensional float32 matrix: X, y, and the validation data's.
struct MatrixArgument : core::MatrixView {
    explicit MatrixArgument(const core::MatrixView& view) : core::MatrixView(view) {}
};

// A weights argument as float32, converted (copied) only when it must be.
using WeightArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

struct WeightArgument : WeightArray {
    explicit WeightArgument(const WeightArray& weights) : WeightArray(weights) {}
};

// fit's X: a matrix as MatrixArgument converts it, or a SciPy sparse matrix (or array), read as
// compressed sparse rows without ever being densified whole (see core::SparseRowsView). Another
// sparse format is converted to CSR, one with unsorted or repeated columns summed and sorted in a
// copy, float64 values made float32 and int64 column indices int32 (the engine's 32-bit counts);
// a CSR matrix of float32 values and int32 indices is read in place, but for its row offsets.
struct FitRowsArgument {
    std::optional<core::MatrixView> dense;
    // The sparse matrix's arrays, as the engine reads them, and the view of them.
    pybind11::object matrix;
    pybind11::array_t<std::int64_t> offsets;
    pybind11::array_t<std::int32_t> indices;
    pybind11::array_t<float> values;
    std::optional<core::SparseRowsView> sparse;

    // Whether `source` is one of SciPy's sparse matrices or arrays.
    static bool is_sparse(pybind11::handle source);
    // Reads a SciPy sparse matrix (with the interpreter lock); ValueError for one that is not
    // two-dimensional or whose column indices are out of 32-bit range.
    void load_sparse(pybind11::handle source);
};

}  // namespace quillmere::bindings

namespace pybind11::detail {

// Loads `Argument` as pybind11 loads `Value`, parking the thread if the interpreter ends it
// during the conversion.
template <typename Argument, typename Value>
struct exit_safe_caster {
    using Inner = make_caster<Value>;
    static constexpr auto name = Inner::name;

    bool load(handle source, bool convert) {
        try {
            if (!inner_.load(source, convert)) return false;
        } catch (abi::__forced_unwind&) {
            quillmere::bindings::park_until_exit();
        }
        value_.emplace(static_cast<Value&>(inner_));
        return true;
    }

    template <typename T>
    using cast_op_type = const Argument&;
    operator const Argument&() { return *value_; }

private:
    Inner inner_;
    std::optional<Argument> value_;
};

template <>
struct type_caster<quillmere::bindings::MatrixArgument>
    : exit_safe_caster<quillmere::bindings::MatrixArgument, quillmere::core::MatrixView> {};

template <>
struct type_caster<quillmere::bindings::WeightArgument>
    : exit_safe_caster<quillmere::bindings::WeightArgument, quillmere::bindings::WeightArray> {};

// Named as a dense matrix is, so fit's signature reads as it always has.
template <>
struct type_caster<quillmere::bindings::FitRowsArgument> {
    using Dense =
        exit_safe_caster<quillmere::bindings::MatrixArgument, quillmere::core::MatrixView>;
    static constexpr auto name = Dense::name;

    bool load(handle source, bool convert) {
        if (quillmere::bindings::FitRowsArgument::is_sparse(source)) {
            try {
                value_.load_sparse(source);
            } catch (abi::__forced_unwind&) {
                quillmere::bindings::park_until_exit();
            }
            return true;
        }
        if (!dense_.load(source, convert)) return false;
        value_.dense.emplace(static_cast<const quillmere::bindings::MatrixArgument&>(dense_));
        return true;
    }

    template <typename T>
    using cast_op_type = const quillmere::bindings::FitRowsArgument&;
    operator const quillmere::bindings::FitRowsArgument&() { return value_; }

private:
    Dense dense_;
    quillmere::bindings::FitRowsArgument value_;
};

}  // namespace pybind11::detail
