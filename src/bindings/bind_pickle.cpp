// Pickling and copying. Every concrete class reduces to a tuple of plain values, NumPy arrays and
// the Python objects it holds, so pickle's memo (and copy.deepcopy's) keeps an object that occurs
// twice -- a layer added twice, one optimizer -- one object after loading. copy.copy therefore
// shares what an object holds: a copied Model or Sequential holds the same layer objects, while a
// copied DenseLayer has weights of its own. The abstract bases refuse with TypeError.

#include <memory>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "bindings/bindings.hpp"
#include "bindings/state.hpp"
#include "core/losses.hpp"
#include "model/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizers.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

template <typename T, typename... Bases>
using Class = py::class_<T, Bases..., std::shared_ptr<T>>;

// The class registered under `name`, reopened to add methods.
template <typename T, typename... Bases>
Class<T, Bases...> reopen(py::module_& m, const char* name) {
    return py::reinterpret_borrow<Class<T, Bases...>>(m.attr(name));
}

void refuse_abstract(py::module_& m, const char* name, const char* example) {
    const std::string message = std::string("vantik.") + name +
                                " is an abstract base and cannot be pickled or copied; use a "
                                "concrete class such as vantik." + example + ".";
    py::object cls = m.attr(name);
    // A plain handle, not the holder: the instance may be one whose __init__ never ran.
    cls.attr("__getstate__") = py::cpp_function(
        [message](py::handle) -> py::object { throw py::type_error(message); },
        py::is_method(cls), py::name("__getstate__"));
}

// Methods without arguments besides the instance and a state of no values.
template <typename T, typename... Bases>
void pickle_stateless(py::module_& m, const char* name) {
    const std::string type_name = name;
    reopen<T, Bases...>(m, name).def(py::pickle(
        [](const std::shared_ptr<T>&) { return py::tuple(); },
        [type_name](const py::tuple& state) {
            state_size(state, 0, type_name.c_str());
            return std::make_shared<T>();
        }));
}

// Classes whose state is one float32 setting.
template <typename T, typename Base>
void pickle_setting(py::module_& m, const char* name, float (T::*setting)() const) {
    const std::string type_name = name;
    reopen<T, Base>(m, name).def(py::pickle(
        [setting](const std::shared_ptr<T>& self) {
            return py::make_tuple(static_cast<double>((self.get()->*setting)()));
        },
        [type_name](const py::tuple& state) {
            state_size(state, 1, type_name.c_str());
            return std::make_shared<T>(float_setting(state[0], type_name.c_str()));
        }));
}

}  // namespace

void bind_pickle(py::module_& m) {
    refuse_abstract(m, "Layer", "DenseLayer");
    refuse_abstract(m, "Loss", "MSELoss");
    refuse_abstract(m, "Regularizer", "L2Regularizer");
    refuse_abstract(m, "Optimizer", "Adam");

    pickle_stateless<core::MSELoss, core::Loss>(m, "MSELoss");
    pickle_stateless<core::SoftmaxCrossEntropyLoss, core::Loss>(m, "SoftmaxCrossEntropyLoss");
    pickle_stateless<layers::ReLULayer, core::Layer>(m, "ReLULayer");
    pickle_setting<core::L2Regularizer, core::Regularizer>(m, "L2Regularizer",
                                                           &core::L2Regularizer::l2);
    pickle_setting<layers::LeakyReLULayer, core::Layer>(m, "LeakyReLULayer",
                                                        &layers::LeakyReLULayer::alpha);
    // An optimizer on its own keeps its settings only: its per-parameter state belongs to the
    // model it serves, which pickles it with its parameter list.
    pickle_setting<core::SGD, core::Optimizer>(m, "SGD", &core::Optimizer::learning_rate);
    pickle_setting<core::Adam, core::Optimizer>(m, "Adam", &core::Optimizer::learning_rate);

    reopen<layers::DenseLayer, core::Layer>(m, "DenseLayer")
        .def(py::pickle(
            [](const std::shared_ptr<layers::DenseLayer>& self) {
                const auto values = self->saved_values();
                return py::make_tuple(to_state_value(values.first), to_state_value(values.second));
            },
            [](const py::tuple& state) {
                state_size(state, 2, "DenseLayer");
                return std::make_shared<layers::DenseLayer>(
                    from_state_value(state[0], "DenseLayer weights"),
                    from_state_value(state[1], "DenseLayer bias"));
            }));

    reopen<layers::Sequential, core::Layer>(m, "Sequential")
        .def(py::pickle(
            [](const std::shared_ptr<layers::Sequential>& self) {
                return py::make_tuple(layer_tuple(self->children()));
            },
            [](const py::tuple& state) {
                state_size(state, 1, "Sequential");
                auto container = std::make_shared<layers::Sequential>();
                for (const py::handle item : as_tuple(state[0], "Sequential layers")) {
                    container->add(layer_item(item));
                }
                return container;
            }));

    // (layers, optimizer, loss, regularizer, optimizer state): the last four are None before
    // compile; the state is None unless the optimizer serves this model.
    reopen<core::Model>(m, "Model")
        .def(py::pickle(
            [](const std::shared_ptr<core::Model>& self) {
                return py::make_tuple(layer_tuple(self->layers()), py::cast(self->optimizer()),
                                      py::cast(self->loss_fn()), py::cast(self->regularizer()),
                                      optimizer_state_value(self->optimizer_state()));
            },
            [](const py::tuple& state) {
                state_size(state, 5, "Model");
                auto model = std::make_shared<core::Model>();
                for (const py::handle item : as_tuple(state[0], "Model layers")) {
                    model->add(layer_item(item));
                }
                const auto optimizer = optional_item<core::Optimizer>(state[1], "optimizer", "Optimizer");
                const auto loss = optional_item<core::Loss>(state[2], "loss", "Loss");
                const auto regularizer = optional_item<core::Regularizer>(state[3], "regularizer", "Regularizer");
                if (optimizer || loss) {
                    model->restore(optimizer, loss, regularizer,
                                   optimizer_state_from(state[4]));
                } else if (regularizer || !state[4].is_none()) {
                    throw py::value_error("A Model state without optimizer and loss holds more.");
                }
                return model;
            }));
}

}  // namespace quillmere::bindings
