// The embedding layers' classes: their constructors (list settings from any list or tuple of
// ints, bin edges from a list of 1-D arrays), the quantile helper and the copies of their arrays.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "bindings/state.hpp"
#include "layers/categorical_embedding_layer.hpp"
#include "layers/periodic_embedding_layer.hpp"
#include "layers/piecewise_linear_encoding_layer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

using layers::PiecewiseLinearEncodingLayer;

// Each column's edges (a 1-D array-like of at least 2 numbers) as the layer holds them: the
// bin counts and every edge in one row.
std::pair<core::IntegerList, core::Matrix> edges_from(const py::sequence& bin_edges) {
    core::IntegerList counts;
    std::vector<float> all;
    // An object, not a handle: an item of a sequence that is not a list or tuple (the rows of a
    // 2-D array) is a new object that only this reference keeps alive.
    for (const py::object item : bin_edges) {
        const std::string what = "bin_edges[" + std::to_string(counts.size()) + "]";
        const FloatArray edges = FloatArray::ensure(item);
        if (!edges) throw py::type_error(what + " must be an array of numbers.");
        if (edges.ndim() != 1 || edges.shape(0) < 2) {
            throw py::value_error(what + " must be 1-D with at least 2 edges.");
        }
        counts.push_back(edges.shape(0) - 1);
        all.insert(all.end(), edges.data(), edges.data() + edges.shape(0));
    }
    core::Matrix row(1, static_cast<Eigen::Index>(all.size()));
    std::copy(all.begin(), all.end(), row.data());
    return {counts, row};
}

py::list edge_arrays(const PiecewiseLinearEncodingLayer& layer) {
    py::list result;
    Eigen::Index at = 0;
    for (const std::int64_t count : layer.bin_counts()) {
        result.append(to_array(layer.bin_edges().middleCols(at, count + 1)).attr("reshape")(-1));
        at += count + 1;
    }
    return result;
}

// A copy of tensor `k` of the layer's saved ones (checked against a fit on another thread).
template <typename T>
auto saved(std::size_t k) {
    return [k](const std::shared_ptr<T>& self) { return core::Matrix(self->tensors().at(k)); };
}

}  // namespace

void bind_embedding_layers(py::module_& m) {
    using layers::CategoricalEmbeddingLayer;
    using layers::PeriodicEmbeddingLayer;
    // Sizes and lists by position or name, everything else by keyword.
    bind_kind<CategoricalEmbeddingLayer, core::Layer>(m)
        .def(py::init<std::int64_t, const core::IntegerList&, const core::IntegerList&,
                      std::int64_t, std::optional<std::uint32_t>>(),
             py::arg("input_size"), py::arg("columns"), py::arg("cardinalities"), py::arg("width"),
             py::kw_only(), py::arg("seed") = py::none())
        .def("get_embeddings", saved<CategoricalEmbeddingLayer>(0),
             "The tables stacked, column by column (sum(cardinalities) x width): column j's table "
             "starts at row sum(cardinalities[:j]), its row 0 the reserved row.");

    bind_kind<PiecewiseLinearEncodingLayer, core::Layer>(m)
        .def(py::init([](std::int64_t input_size, const core::IntegerList& columns,
                         const py::sequence& bin_edges, std::int64_t width, bool relu,
                         std::optional<std::uint32_t> seed) {
                 auto [counts, row] = edges_from(bin_edges);
                 return std::make_shared<PiecewiseLinearEncodingLayer>(
                     input_size, columns, counts, std::move(row), width, relu, seed);
             }),
             py::arg("input_size"), py::arg("columns"), py::arg("bin_edges"), py::arg("width"),
             py::kw_only(), py::arg("relu") = true, py::arg("seed") = py::none())
        .def_static(
            "quantile_bin_edges",
            [](const FloatArray& X, const core::IntegerList& columns, std::int64_t n_bins) {
                if (X.ndim() != 2) throw py::value_error("X must have 2 dimensions.");
                const Eigen::Map<const core::Matrix> view(X.data(), X.shape(0), X.shape(1));
                py::list result;
                for (const auto& edges :
                     PiecewiseLinearEncodingLayer::quantile_bin_edges(view, columns, n_bins)) {
                    py::array_t<float> array(static_cast<py::ssize_t>(edges.size()));
                    std::copy(edges.begin(), edges.end(), array.mutable_data());
                    result.append(array);
                }
                return result;
            },
            py::arg("X"), py::arg("columns"), py::arg("n_bins"),
            "Each listed column's bin edges from X: its quantiles at 0, 1/n_bins, ..., 1 (linear "
            "interpolation), duplicates collapsed; a constant column v gets [v, v + max(1, |v|)].")
        .def(
            "get_bin_edges",
            [](const std::shared_ptr<PiecewiseLinearEncodingLayer>& self) {
                return edge_arrays(*self);
            },
            "Each listed column's bin edges, a 1-D array each.")
        .def("get_weights", saved<PiecewiseLinearEncodingLayer>(1),
             "The features' maps stacked (sum(bin_counts) x width), one row per bin.")
        .def("get_bias", saved<PiecewiseLinearEncodingLayer>(2),
             "The features' biases side by side (1 x len(columns) * width).");

    bind_kind<PeriodicEmbeddingLayer, core::Layer>(m)
        .def(py::init<std::int64_t, const core::IntegerList&, std::int64_t, std::int64_t, float,
                      bool, std::optional<std::uint32_t>>(),
             py::arg("input_size"), py::arg("columns"), py::arg("n_frequencies"), py::arg("width"),
             py::kw_only(), py::arg("sigma") = PeriodicEmbeddingLayer::default_sigma,
             py::arg("lite") = false, py::arg("seed") = py::none())
        .def("get_frequencies", saved<PeriodicEmbeddingLayer>(0),
             "The trained frequencies (len(columns) x n_frequencies).")
        .def("get_weights", saved<PeriodicEmbeddingLayer>(1),
             "The maps (2 * n_frequencies x width), stacked feature after feature unless lite.")
        .def("get_bias", saved<PeriodicEmbeddingLayer>(2),
             "The biases (1 x len(columns) * width; lite: 1 x width).");
}

}  // namespace quillmere::bindings
