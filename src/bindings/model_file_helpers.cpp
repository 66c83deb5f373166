// The native side of the model file: vantik._engine, whose helpers _model_file.py calls to
// describe a model as plain values and to build objects back from them.

#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "bindings/model_class.hpp"
#include "bindings/state.hpp"
#include "layers/sequential.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// A new object of a registered kind from a model file's parts; ValueError for an unknown type.
template <typename Base>
py::object build_kind(const std::string& type, const py::sequence& settings,
                      const py::sequence& tensors, const py::sequence& children) {
    // Each Base has its own registry, filled by the bind_kind calls, so a type is found only under
    // its own family and once its binding has run.
    const core::Kind<Base>* kind = core::Registry<Base>::instance().find(type);
    if (kind == nullptr)
        throw py::value_error("unknown type " + py::repr(py::str(type)).cast<std::string>() + ".");
    // description_from_parts checks the counts, the setting types and the tensor shapes before
    // build runs, so a malformed part raises without an object being made.
    return py::cast(kind->build(description_from_parts(*kind, settings, tensors, children)));
}

// Gives the type name and the settings in the order of the list passed in. All of them are
// written, even those a tensor's shape implies, because description_from_parts expects as many
// settings as the kind has; a pickled state leaves the implied ones out.
py::tuple described_part(const std::string& type, const std::vector<core::SettingValue>& settings) {
    py::list values;
    for (const auto& value : settings) values.append(setting_to_python(value));
    return py::make_tuple(type, values);
}

// What Model.save writes, as plain values: see _model_file.py.
py::dict model_description(const core::Model& model) {
    core::ModelDescription description = model.describe();
    py::list layers;
    // Taken by non-const reference so that the loop can empty each entry: with three layers, the
    // first one's matrices are released before the second one's arrays are made.
    for (auto& entry : description.layers) {
        py::list settings, tensors;
        for (const auto& value : entry.settings) settings.append(setting_to_python(value));
        for (const auto& tensor : entry.tensors) tensors.append(to_array(tensor));
        layers.append(
            py::make_tuple(entry.kind->name, settings, tensors, py::cast(entry.children)));
        entry.tensors.clear();  // each copy leaves as soon as its array holds it
    }
    py::dict result;
    result["layers"] = layers;
    result["model"] = py::cast(description.model);
    // The optional parts start as None, so every key is present in the result whatever the model
    // has, and a reader need not test for missing ones.
    result["optimizer"] = py::none();
    result["loss"] = py::none();
    result["regularizer"] = py::none();
    result["optimizer_state"] = py::none();
    result["schedule"] = py::none();
    // The loss is written under the optimizer's condition, so both are described or both stay
    // None.
    if (description.optimizer) {
        result["optimizer"] =
            described_part(description.optimizer->kind->name, description.optimizer->settings);
        // The schedule comes from the model itself rather than from the description. The optimizer
        // is dereferenced only inside this branch, where the description has shown that there is
        // one.
        if (const auto& schedule = model.optimizer()->schedule()) {
            result["schedule"] = described_part(schedule->kind().name, schedule->settings());
        }
        result["loss"] = described_part(description.loss->kind->name, description.loss->settings);
    }
    if (description.regularizer) {
        result["regularizer"] =
            described_part(description.regularizer->kind->name, description.regularizer->settings);
    }
    if (description.optimizer_state) {
        py::list slots;
        for (const auto& slot : description.optimizer_state->slots) slots.append(to_array(slot));
        // The tuple's order is step count, slots, schedule position; a reader has to unpack it by
        // position.
        result["optimizer_state"] = py::make_tuple(description.optimizer_state->step_count, slots,
                                                   description.optimizer_state->schedule_position);
    }
    return result;
}

}  // namespace

void bind_model_file_helpers(py::module_& m) {
    // For the model file (_model_file.py) and the tests: vantik._engine.
    py::module_ engine = m.def_submodule(
        "_engine",
        "The engine's helpers for the package's Python sources (not a public interface).");
    bind_kind_list(engine);
    bind_tensor_buffer(engine);
    engine.def(
        "model_description",
        [](const std::shared_ptr<core::Model>& model) { return model_description(*model); },
        py::arg("model"));
    // Builds one object from its parts. The family string picks the Base, and with it the registry
    // that is searched for the type; the remaining arguments pass through the same checks for
    // every family.
    engine.def(
        "build",
        [](const std::string& family, const std::string& type, const py::sequence& settings,
           const py::sequence& tensors, const py::sequence& children) -> py::object {
            if (family == "layer")
                return build_kind<core::Layer>(type, settings, tensors, children);
            if (family == "loss") return build_kind<core::Loss>(type, settings, tensors, children);
            if (family == "regularizer")
                return build_kind<core::Regularizer>(type, settings, tensors, children);
            if (family == "schedule")
                return build_kind<core::Schedule>(type, settings, tensors, children);
            if (family == "optimizer") {
                // children: the optimizer's schedule, if it has one.
                if (children.size() > 1 ||
                    (children.size() == 1 && !py::isinstance<core::Schedule>(children[0]))) {
                    // Checked before anything is built. The absence of a schedule is an empty
                    // sequence: a single None is not a Schedule and is refused here, as are two
                    // schedules.
                    throw py::value_error("An optimizer holds at most one schedule.");
                }
                // The schedule is withheld from the parts and an empty list passed instead,
                // because description_from_parts reads children as layers and refuses them for a
                // kind that is not a container. It is attached after the build, as unpickling in
                // bind_kind does.
                py::object built = build_kind<core::Optimizer>(type, settings, tensors, py::list());
                if (children.size() == 1) {
                    // The cast yields a shared pointer to the object that built already holds, so
                    // the schedule is set on the very optimizer that is returned.
                    built.cast<std::shared_ptr<core::Optimizer>>()->set_schedule(
                        children[0].cast<std::shared_ptr<core::Schedule>>());
                }
                return built;
            }
            // Family names are matched exactly, so "Layer" ends here just as a made-up name does.
            throw py::value_error("unknown family " +
                                  py::repr(py::str(family)).cast<std::string>() + ".");
        },
        py::arg("family"), py::arg("type"), py::arg("settings"), py::arg("tensors"),
        py::arg("children"));
    // The shapes of the parameters of these layers, in the order a model registers them.
    engine.def(
        "parameter_shapes",
        [](const py::sequence& layers) {
            // A temporary container gathers the layers, so the parameters come in the order in
            // which Sequential lists them.
            layers::Sequential all;
            for (const py::handle layer : layers) all.add(layer_item(layer));
            py::list shapes;
            // These are raw pointers, used only while the container is alive. Just the row and
            // column counts leave the function, as plain ints: a parameter of 3 rows and 2 columns
            // gives (3, 2).
            for (const core::Tensor* parameter : all.parameters()) {
                shapes.append(py::make_tuple(parameter->value.rows(), parameter->value.cols()));
            }
            return shapes;
        },
        py::arg("layers"));
    // How many of its Kind's slots an optimizer keeps per parameter (SGD without momentum: none).
    engine.def(
        "slot_count",
        [](const std::shared_ptr<core::Optimizer>& optimizer) {
            return optimizer->slots_per_parameter();
        },
        py::arg("optimizer"));
}

}  // namespace quillmere::bindings
