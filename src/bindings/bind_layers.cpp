// The layers: the Layer base, every concrete layer with its constructor, and the containers'
// pickling, which lists the containers below a free-standing one first (children before holders),
// so that pickle and deepcopy meet every container with its layers already done and never recurse
// through the nesting.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "bindings/state.hpp"
#include "core/usage.hpp"
#include "layers/relu_layer.hpp"
#include "layers/batch_norm_layer.hpp"
#include "layers/dense_layer.hpp"
#include "layers/dropout_layer.hpp"
#include "layers/ensemble_copy_layer.hpp"
#include "layers/ensemble_head_layer.hpp"
#include "layers/ensemble_scale_layer.hpp"
#include "layers/batch_ensemble_layer.hpp"
#include "layers/sequential.hpp"
#include "layers/sigmoid_layer.hpp"
#include "layers/tanh_layer.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "layers/gelu_layer.hpp"
#include "layers/layer_norm_layer.hpp"
#include "layers/mish_layer.hpp"
#include "layers/selu_layer.hpp"
#include "layers/silu_layer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The array as a matrix view; a 1-D array is one row only where `row_allowed` (a bias).
Eigen::Map<const core::Matrix> matrix_view(const FloatArray& array, Eigen::Index rows,
                                           Eigen::Index cols, bool row_allowed,
                                           const char* method) {
    if (array.ndim() == 2) return {array.data(), array.shape(0), array.shape(1)};
    if (array.ndim() == 1 && row_allowed) return {array.data(), 1, array.shape(0)};
    throw py::value_error(std::string(method) + " expects shape (" + std::to_string(rows) + ", " +
                          std::to_string(cols) + "), got " + shape_text(array) + ".");
}

// A size or member count of an ensemble kind, checked here as a Python integer so that one
// beyond 32 bits is named with its range instead of matching no signature (the messages are the
// layers' own).
std::int32_t ensemble_size(std::int64_t value, const char* kind, const char* name) {
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(kind) + " " + name + " must be " +
                              (value < 1 ? "at least 1" : "at most 2147483647") + ", got " +
                              std::to_string(value) + ".");
    }
    return static_cast<std::int32_t>(value);
}

// Containers nested less deeply than this are pickled recursively when pickled on their own.
constexpr int shallow_depth = 32;

}  // namespace

py::tuple containers_below(const core::LayerList& roots) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    const core::LayerGraph graph = core::layer_graph(roots);
    py::list containers;
    for (const auto& layer : graph.layers) {
        if (layer->contained() != nullptr) containers.append(py::cast(layer));
    }
    return py::tuple(containers);
}

py::tuple reduce_flat(py::handle cls, const py::tuple& below, py::object state) {
    py::list arguments;
    arguments.append(cls);
    for (const py::handle container : below) arguments.append(container);
    // copyreg.__newobj__(cls, *arguments) is cls.__new__(cls, ...), which ignores the extra
    // arguments: they are there to be pickled (or deep-copied) before the state.
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::tuple(arguments),
                          std::move(state));
}

namespace {

// A getter that returns a copy of one of a layer's matrices.
template <typename T>
auto copied(const core::Matrix& (T::*values)() const) {
    return
        [values](const std::shared_ptr<T>& self) { return core::Matrix((self.get()->*values)()); };
}

}  // namespace

void bind_layers(py::module_& m) {
    py::class_<core::Layer, std::shared_ptr<core::Layer>> layer(m, "Layer");
    refuse_abstract(layer, "Layer", "DenseLayer");

    // The two sizes can only be passed by position; the seed only by keyword.
    bind_kind<layers::DenseLayer, core::Layer>(m)
        .def(py::init<std::int32_t, std::int32_t, std::optional<std::uint32_t>>(),
             py::arg("input_size"), py::arg("output_size"), py::pos_only(), py::kw_only(),
             py::arg("seed") = py::none())
        .def("get_weights", held(&layers::DenseLayer::get_weights))
        .def("get_bias", held(&layers::DenseLayer::get_bias))
        .def(
            "set_weights",
            [](const std::shared_ptr<layers::DenseLayer>& self, const FloatArray& weights) {
                self->set_weights(matrix_view(weights, self->input_size(), self->output_size(),
                                              false, "set_weights"));
            },
            py::arg("weights").none(false))
        .def(
            "set_bias",
            [](const std::shared_ptr<layers::DenseLayer>& self, const FloatArray& bias) {
                self->set_bias(matrix_view(bias, 1, self->output_size(), true, "set_bias"));
            },
            py::arg("bias").none(false));

    bind_kind<layers::ReLULayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::LeakyReLULayer, core::Layer>(m).def(py::init<float>(),
                                                          py::arg("alpha") = 0.01f);

    bind_kind<layers::SigmoidLayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::TanhLayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::DropoutLayer, core::Layer>(m).def(py::init<float>(), py::arg("rate"));
    using layers::BatchNormLayer;
    bind_kind<BatchNormLayer, core::Layer>(m)
        .def(py::init<std::int32_t, float, float>(), py::arg("size"), py::kw_only(),
             py::arg("momentum") = BatchNormLayer::default_momentum,
             py::arg("epsilon") = BatchNormLayer::default_epsilon)
        .def("get_scale", copied(&BatchNormLayer::scale))
        .def("get_shift", copied(&BatchNormLayer::shift))
        .def("get_running_mean", copied(&BatchNormLayer::running_mean))
        .def("get_running_var", copied(&BatchNormLayer::running_var));

    bind_kind<layers::SiLULayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::GELULayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::MishLayer, core::Layer>(m).def(py::init<>());
    bind_kind<layers::SELULayer, core::Layer>(m).def(py::init<>());
    using layers::LayerNormLayer;
    bind_kind<LayerNormLayer, core::Layer>(m)
        .def(py::init<std::int32_t, float>(), py::arg("size"), py::kw_only(),
             py::arg("epsilon") = LayerNormLayer::default_epsilon)
        .def("get_scale", copied(&LayerNormLayer::scale))
        .def("get_shift", copied(&LayerNormLayer::shift));

    // The ensemble's kinds: sizes and members by position, the rest by keyword. Their tensors are
    // read as copies, taken as a saved model takes them.
    const auto tensor = [](std::size_t i) {
        return [i](const std::shared_ptr<core::Layer>& self) { return self->tensors().at(i); };
    };
    using Seed = std::optional<std::uint32_t>;
    using layers::BatchEnsembleLayer;
    using layers::EnsembleCopyLayer;
    using layers::EnsembleHeadLayer;
    using layers::EnsembleScaleLayer;
    // Sizes are taken as Python's integers and checked here, so that one beyond 32 bits is named
    // with its range instead of matching no signature.
    bind_kind<EnsembleCopyLayer, core::Layer>(m).def(
        py::init([](std::int64_t members) {
            return std::make_shared<EnsembleCopyLayer>(
                ensemble_size(members, "EnsembleCopyLayer", "members"));
        }),
        py::arg("members"));
    bind_kind<BatchEnsembleLayer, core::Layer>(m)
        .def(py::init([](std::int64_t input_size, std::int64_t output_size, std::int64_t members,
                         bool random_signs, Seed seed) {
                 constexpr const char* kind = "BatchEnsembleLayer";
                 return std::make_shared<BatchEnsembleLayer>(
                     ensemble_size(input_size, kind, "input_size"),
                     ensemble_size(output_size, kind, "output_size"),
                     ensemble_size(members, kind, "members"), random_signs, seed);
             }),
             py::arg("input_size"), py::arg("output_size"), py::arg("members"), py::pos_only(),
             py::kw_only(), py::arg("random_signs") = false, py::arg("seed") = py::none())
        .def("get_weights", tensor(0))
        .def("get_input_scales", tensor(1))
        .def("get_output_scales", tensor(2))
        .def("get_biases", tensor(3));
    bind_kind<EnsembleScaleLayer, core::Layer>(m)
        .def(py::init([](std::int64_t size, std::int64_t members, bool random_signs, Seed seed) {
                 constexpr const char* kind = "EnsembleScaleLayer";
                 return std::make_shared<EnsembleScaleLayer>(
                     ensemble_size(size, kind, "size"), ensemble_size(members, kind, "members"),
                     random_signs, seed);
             }),
             py::arg("size"), py::arg("members"), py::pos_only(), py::kw_only(),
             py::arg("random_signs") = true, py::arg("seed") = py::none())
        .def("get_scales", tensor(0));
    bind_kind<EnsembleHeadLayer, core::Layer>(m)
        .def(py::init([](std::int64_t input_size, std::int64_t output_size, std::int64_t members,
                         Seed seed) {
                 constexpr const char* kind = "EnsembleHeadLayer";
                 return std::make_shared<EnsembleHeadLayer>(
                     ensemble_size(input_size, kind, "input_size"),
                     ensemble_size(output_size, kind, "output_size"),
                     ensemble_size(members, kind, "members"), seed);
             }),
             py::arg("input_size"), py::arg("output_size"), py::arg("members"), py::pos_only(),
             py::kw_only(), py::arg("seed") = py::none())
        .def("get_weights", tensor(0))
        .def("get_biases", tensor(1));

    bind_embedding_layers(m);

    bind_kind<layers::Sequential, core::Layer>(m)
        .def(py::init<>())
        .def("add", held(&layers::Sequential::add), py::arg("layer").none(false))
        .def_property_readonly(
            "layers",
            [](const std::shared_ptr<layers::Sequential>& self) {
                return layer_tuple(self->children());
            },
            "The layers added, in order, as a tuple of the same objects.")
        .def(
            "__reduce_ex__",
            [](const std::shared_ptr<layers::Sequential>& self, py::handle /* protocol */) {
                // A shallow container inside another (or a model) leaves the listing to the
                // outermost one; a deep one lists what is below it, as it may be pickled on its own.
                const py::object instance = py::cast(self);
                const bool listed_above = self->held() && self->depth() < shallow_depth;
                const py::tuple below =
                    listed_above ? py::tuple() : containers_below(self->children());
                return reduce_flat(py::type::handle_of(instance), below, state_of(*self));
            },
            py::arg("protocol"));
}

}  // namespace quillmere::bindings
