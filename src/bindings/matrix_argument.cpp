/*
 * Recognises a SciPy sparse matrix by its type and turns it into a view over three contiguous
 * arrays: row offsets, column indices and values. is_sparse decides first, and load_sparse relies
 * on its answer because it calls SciPy's own methods on the object. The matrix is brought to
 * canonical CSR before its arrays are taken, and the view is built last, once their lengths agree
 * with the shape. The arrays stay in the argument object, since the view holds only raw pointers
 * into them.
 */
#include "bindings/matrix_argument.hpp"

#include <limits>
#include <string>

namespace py = pybind11;

namespace quillmere::bindings {

bool FitRowsArgument::is_sparse(py::handle source) {
    // Known by its type's module, so that SciPy is never imported for a dense X.
    const py::object module = py::type::handle_of(source).attr("__module__");
    // rfind from position 0 is a prefix test, so a submodule such as scipy.sparse._csr matches
    // too. The tocsr check keeps out that package's other objects, which load_sparse could not
    // convert.
    return py::isinstance<py::str>(module) &&
           module.cast<std::string>().rfind("scipy.sparse", 0) == 0 && py::hasattr(source, "tocsr");
}

void FitRowsArgument::load_sparse(py::handle source) {
    matrix = py::reinterpret_borrow<py::object>(source);
    const py::tuple shape = matrix.attr("shape");
    if (shape.size() != 2) {
        throw py::value_error(
            "X must be two-dimensional, one row per sample; got a sparse array "
            "of " +
            std::to_string(shape.size()) + " dimensions.");
    }
    if (matrix.attr("format").cast<std::string>() != "csr") matrix = matrix.attr("tocsr")();
    if (!matrix.attr("has_canonical_format").cast<bool>()) {
        // sum_duplicates works in place, and a matrix that was CSR already is still the caller's
        // own object, so it is copied first.
        matrix = matrix.attr("copy")();
        matrix.attr("sum_duplicates")();
    }
    constexpr int Forced = py::array::c_style;
    offsets =
        py::array_t<std::int64_t, Forced | py::array::forcecast>::ensure(matrix.attr("indptr"));
    values = py::array_t<float, Forced | py::array::forcecast>::ensure(matrix.attr("data"));
    const py::array given = matrix.attr("indices");
    if (py::isinstance<py::array_t<std::int32_t, Forced>>(given)) {
        indices = py::reinterpret_borrow<py::array_t<std::int32_t>>(given);
    } else {
        // Checked here: a cast would wrap an index beyond 32 bits onto a column that exists.
        const auto wide = py::array_t<std::int64_t, Forced | py::array::forcecast>::ensure(given);
        if (!wide) throw py::error_already_set();
        indices = py::array_t<std::int32_t>(wide.size());
        const std::int64_t* from = wide.data();
        std::int32_t* to = indices.mutable_data();
        for (py::ssize_t k = 0; k < wide.size(); ++k) {
            if (from[k] < 0 || from[k] > std::numeric_limits<std::int32_t>::max()) {
                throw py::value_error("The sparse X has column index " + std::to_string(from[k]) +
                                      ", beyond the engine's 32-bit column counts.");
            }
            to[k] = static_cast<std::int32_t>(from[k]);
        }
    }
    if (!offsets || !values) throw py::error_already_set();
    const auto rows = shape[0].cast<Eigen::Index>();
    // Row r runs from offsets[r] to offsets[r + 1], so 3 rows need 4 offsets, and every stored
    // value needs its column index.
    if (offsets.size() != rows + 1 || indices.size() != values.size()) {
        throw py::value_error("The sparse X's arrays do not match its shape: " +
                              std::to_string(offsets.size()) + " row offsets for " +
                              std::to_string(rows) + " rows, " + std::to_string(indices.size()) +
                              " column indices for " + std::to_string(values.size()) + " values.");
    }
    sparse = core::SparseRowsView{rows,           shape[1].cast<Eigen::Index>(),
                                  offsets.data(), indices.data(),
                                  values.data(),  values.size()};
}

}  // namespace quillmere::bindings
