// Pickling and copying a Model: the containers first (see bindings.hpp), then the state.

#include <memory>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/model_class.hpp"
#include "bindings/state.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// (layers, optimizer, loss, regularizer, optimizer state): the last four are None before
// compile; the state is None unless the optimizer serves this model's current parameters.
py::tuple model_state(const core::Model& model) {
    return py::make_tuple(layer_tuple(model.layers()), py::cast(model.optimizer()),
                          py::cast(model.loss_fn()), py::cast(model.regularizer()),
                          optimizer_state_value(model.optimizer_state()));
}

std::shared_ptr<core::Model> model_from_state(const py::tuple& state) {
    state_size(state, 5, "Model");
    auto model = std::make_shared<core::Model>();
    for (const py::handle item : as_tuple(state[0], "Model layers")) {
        model->add(layer_item(item));
    }
    const auto optimizer = optional_item<core::Optimizer>(state[1], "optimizer", "Optimizer");
    const auto loss = optional_item<core::Loss>(state[2], "loss", "Loss");
    const auto regularizer =
        optional_item<core::Regularizer>(state[3], "regularizer", "Regularizer");
    if (optimizer || loss) {
        model->restore(optimizer, loss, regularizer, optimizer_state_from(state[4]));
    } else if (regularizer || !state[4].is_none()) {
        throw py::value_error("A Model state without optimizer and loss holds more.");
    }
    return model;
}

}  // namespace

void bind_model_pickling(ModelClass& model) {
    model
        .def(py::pickle([](const std::shared_ptr<core::Model>& self) { return model_state(*self); },
                        &model_from_state))
        .def(
            "__reduce_ex__",
            [](const std::shared_ptr<core::Model>& self, py::handle) {
                const py::object instance = py::cast(self);
                return reduce_flat(py::type::handle_of(instance), containers_below(self->layers()),
                                   model_state(*self));
            },
            py::arg("protocol"));
}

}  // namespace quillmere::bindings
