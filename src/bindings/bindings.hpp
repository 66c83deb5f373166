#pragma once
// The module's registration steps, run by the module entry in this order: a base class must be
// registered before any class derived from it.

#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/layer.hpp"

namespace quillmere::bindings {

// Methods receive their object through its holder. An instance made by __new__ whose __init__
// never ran has no holder, and pybind11 refuses it with RuntimeError; given a plain reference or
// pointer instead, it would hand the method freshly allocated, unconstructed memory.
template <typename T, typename R, typename... Args>
auto held(R (T::*method)(Args...)) {
    return [method](const std::shared_ptr<T>& self, Args... args) -> R {
        return (self.get()->*method)(std::forward<Args>(args)...);
    };
}

template <typename T, typename R, typename... Args>
auto held(R (T::*method)(Args...) const) {
    return [method](const std::shared_ptr<T>& self, Args... args) -> R {
        return (self.get()->*method)(std::forward<Args>(args)...);
    };
}

// One file per family of classes: each class is registered once, with its pickling and its part
// of the model file (see kinds.hpp), and never reopened.
void bind_core(pybind11::module_& m);              // set_seed, the thread count
void bind_losses(pybind11::module_& m);            // Loss and Regularizer and their kinds
void bind_schedules(pybind11::module_& m);         // Schedule and its kinds (before the optimizers)
void bind_optimizers(pybind11::module_& m);        // Optimizer and its kinds
void bind_layers(pybind11::module_& m);            // Layer and its kinds
void bind_embedding_layers(pybind11::module_& m);  // the embedding kinds (from bind_layers)
void bind_model(pybind11::module_& m);             // Model, its pickling and file, the kinds' list

// The containers below `roots` (children before holders), and a __reduce_ex__ result that pickles
// them before the object's state, so that pickling never recurses through nested containers.
pybind11::tuple containers_below(const std::vector<std::shared_ptr<core::Layer>>& roots);
pybind11::tuple reduce_flat(pybind11::handle cls, const pybind11::tuple& below,
                            pybind11::object state);

}  // namespace quillmere::bindings
