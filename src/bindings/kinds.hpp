#pragma once
// The Python face every kind gets from its Kind (core/kind.hpp), written once for all of them:
// its entry in its family's registry, pickling and copying, a repr showing its settings, and a
// read-only property per setting. A kind's registration is one call in its family's binding file,
// followed by its constructor:
//
//     bind_kind<layers::LeakyReLULayer, core::Layer>(m)
//         .def(py::init<float>(), py::arg("alpha") = 0.01f);
//
// A pickled state is a tuple: the settings that no tensor's shape implies, then the tensors (an
// empty one as its shape, see state.hpp), then for a container the tuple of its layers. The
// model file and the pickles read their values through the same checks: a value of the wrong type
// is a TypeError, one out of range a ValueError.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/state.hpp"
#include "core/kind.hpp"
#include "core/layer.hpp"
#include "core/loss.hpp"
#include "core/optimizer.hpp"
#include "core/regularizer.hpp"
#include "core/schedule.hpp"

namespace quillmere::bindings {

// The shape a kind's setting has in Python, and back: float (a float32 value), int, bool, and a
// tuple of ints for an int list (taken from a list or tuple).
pybind11::object setting_to_python(const core::SettingValue& value);
core::SettingValue setting_from_python(pybind11::handle value, const core::SettingInfo& entry,
                                       const char* type_name);

// "Name(1, 2, alpha=0.5)": positional settings by value, the others by name. Floats are written
// as the shortest text that reads back as the same float32.
std::string settings_repr(const char* type_name, const core::StaticList<core::SettingInfo>& entries,
                          const std::vector<core::SettingValue>& values);
// A layer's repr; a container lists its layers (the first thousand of a very large one, then
// "..."), written without recursion.
std::string layer_repr(const core::Layer& layer);

// Whether setting `index` of a kind is implied by the shape of one of its tensors.
bool implied(const core::StaticList<core::TensorInfo>& tensors, const char* setting);

// Checks every tensor's shape against the kind's extents. With `imply`, settings that a tensor
// implies take their value from it (they must agree where several do); ValueError otherwise.
void check_tensor_shapes(const char* type_name, const core::StaticList<core::SettingInfo>& settings,
                         const core::StaticList<core::TensorInfo>& tensors, core::Description& d,
                         std::vector<bool> known);

// The shape of `tensor` for these values of the kind's settings.
std::pair<std::int64_t, std::int64_t> tensor_shape(
    const core::StaticList<core::SettingInfo>& settings, const core::TensorInfo& tensor,
    const std::vector<core::SettingValue>& values);

// The copies of an object's tensors and its layers (containers only); nothing for the families
// without them.
template <typename Object>
std::vector<core::Matrix> tensors_of(const Object& object) {
    if constexpr (std::is_base_of_v<core::Layer, Object>) return object.tensors();
    return {};
}
template <typename Object>
const core::LayerList* children_of(const Object& object) {
    if constexpr (std::is_base_of_v<core::Layer, Object>) return object.contained();
    return nullptr;
}

// An optimizer's repr ends with its schedule, when it has one: "Adam(schedule=...)".
std::string with_schedule(std::string repr, const std::shared_ptr<const core::Schedule>& schedule);

template <typename Object>
std::string repr_of(const Object& object) {
    if constexpr (std::is_base_of_v<core::Layer, Object>) return layer_repr(object);
    std::string repr = settings_repr(object.kind().name, object.kind().settings, object.settings());
    if constexpr (std::is_base_of_v<core::Optimizer, Object>) {
        return with_schedule(std::move(repr), object.schedule());
    }
    return repr;
}

// The pickled state of an object.
template <typename Object>
pybind11::tuple state_of(const Object& object) {
    const auto& kind = object.kind();
    const std::vector<core::SettingValue> settings = object.settings();
    pybind11::list items;
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        if (!implied(kind.tensors, kind.settings[i].name))
            items.append(setting_to_python(settings[i]));
    }
    for (const core::Matrix& tensor : tensors_of(object)) items.append(to_state_value(tensor));
    if (const core::LayerList* children = children_of(object)) items.append(layer_tuple(*children));
    // An optimizer's schedule (None without one) comes last.
    if constexpr (std::is_base_of_v<core::Optimizer, Object>) {
        items.append(pybind11::cast(std::const_pointer_cast<core::Schedule>(object.schedule())));
    }
    return pybind11::tuple(items);
}

// An optimizer's pickled state, split into its settings and its schedule: the state without the
// last item and that item, which must be None or a Schedule. A state with one item less (pickled
// before optimizers had schedules) is all settings.
std::pair<pybind11::tuple, std::shared_ptr<const core::Schedule>> split_schedule(
    const pybind11::tuple& state, const core::Kind<core::Optimizer>& kind);

// A description from a pickled state.
template <typename Base>
core::Description description_from_state(const core::Kind<Base>& kind,
                                         const pybind11::tuple& state) {
    std::size_t size = kind.tensors.size() + (kind.container ? 1 : 0);
    for (const auto& entry : kind.settings) size += implied(kind.tensors, entry.name) ? 0 : 1;
    state_size(state, size, kind.name);
    core::Description d;
    std::vector<bool> known(kind.settings.size(), false);
    std::size_t k = 0;
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        if (implied(kind.tensors, kind.settings[i].name)) {
            d.settings.emplace_back(std::int64_t{0});
            continue;
        }
        d.settings.push_back(setting_from_python(state[k++], kind.settings[i], kind.name));
        known[i] = true;
    }
    for (const auto& entry : kind.tensors) {
        d.tensors.push_back(
            from_state_value(state[k++], (std::string(kind.name) + " " + entry.name).c_str()));
    }
    check_tensor_shapes(kind.name, kind.settings, kind.tensors, d, std::move(known));
    if (kind.container) {
        for (const pybind11::handle item :
             as_tuple(state[k], (std::string(kind.name) + " layers").c_str())) {
            d.children.push_back(layer_item(item));
        }
    }
    return d;
}

// A description from a model file's parts: every setting (in the kind's order), the tensors, and
// the layers of a container.
template <typename Base>
core::Description description_from_parts(const core::Kind<Base>& kind,
                                         const pybind11::sequence& settings,
                                         const pybind11::sequence& tensors,
                                         const pybind11::sequence& children) {
    if (settings.size() != kind.settings.size() || tensors.size() != kind.tensors.size() ||
        (!kind.container && children.size() != 0)) {
        throw pybind11::value_error(std::string("A ") + kind.name + " is described by " +
                                    std::to_string(kind.settings.size()) + " settings and " +
                                    std::to_string(kind.tensors.size()) + " tensors.");
    }
    core::Description d;
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        d.settings.push_back(setting_from_python(settings[i], kind.settings[i], kind.name));
    }
    for (std::size_t t = 0; t < kind.tensors.size(); ++t) {
        d.tensors.push_back(from_state_value(
            tensors[t], (std::string(kind.name) + " " + kind.tensors[t].name).c_str()));
    }
    check_tensor_shapes(kind.name, kind.settings, kind.tensors, d,
                        std::vector<bool>(kind.settings.size(), true));
    for (const pybind11::handle child : children) d.children.push_back(layer_item(child));
    return d;
}

// Registers T under its Kind's name and gives its class the methods every kind has.
template <typename T, typename Base>
pybind11::class_<T, Base, std::shared_ptr<T>> bind_kind(pybind11::module_& m) {
    namespace py = pybind11;
    const core::Kind<Base>* kind = &T::kind_info;
    core::Registry<Base>::instance().add(*kind);
    py::class_<T, Base, std::shared_ptr<T>> cls(m, kind->name);
    cls.def("__repr__", [](const std::shared_ptr<T>& self) { return repr_of(*self); });
    cls.def(py::pickle([](const std::shared_ptr<T>& self) { return state_of(*self); },
                       [kind](const py::tuple& state) {
                           // The kind is T's own, so what it builds is a T.
                           if constexpr (std::is_base_of_v<core::Optimizer, T>) {
                               auto [settings, schedule] = split_schedule(state, *kind);
                               auto built = std::static_pointer_cast<T>(
                                   kind->build(description_from_state(*kind, settings)));
                               built->set_schedule(std::move(schedule));
                               return built;
                           } else {
                               return std::static_pointer_cast<T>(
                                   kind->build(description_from_state(*kind, state)));
                           }
                       }));
    for (std::size_t i = 0; i < kind->settings.size(); ++i) {
        const char* name = kind->settings[i].name;
        if (py::hasattr(cls, name)) continue;  // e.g. Optimizer.learning_rate, which may be set
        switch (kind->settings[i].type) {
            case core::SettingType::Real:
                cls.def_property_readonly(name, [i](const std::shared_ptr<T>& self) {
                    return std::get<double>(self->settings()[i]);
                });
                break;
            case core::SettingType::Integer:
                cls.def_property_readonly(name, [i](const std::shared_ptr<T>& self) {
                    return std::get<std::int64_t>(self->settings()[i]);
                });
                break;
            case core::SettingType::Flag:
                cls.def_property_readonly(name, [i](const std::shared_ptr<T>& self) {
                    return std::get<bool>(self->settings()[i]);
                });
                break;
            case core::SettingType::IntegerList:
                // A tuple: the setting cannot be changed through it.
                cls.def_property_readonly(name, [i](const std::shared_ptr<T>& self) {
                    return py::reinterpret_steal<py::tuple>(
                        setting_to_python(self->settings()[i]).release());
                });
                break;
        }
    }
    return cls;
}

// Refuses pickling and copying of an abstract base with TypeError naming a concrete example.
void refuse_abstract(pybind11::handle cls, const char* name, const char* example);

// Registers kinds() in `m` (vantik._engine): every registered kind by name, with its family,
// settings, tensors, slots and whether it is a container. The model file and the tests read the
// module's kinds there.
void bind_kind_list(pybind11::module_& m);

}  // namespace quillmere::bindings
