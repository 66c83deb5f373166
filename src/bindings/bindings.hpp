#pragma once
// The module's registration steps, one per file, run by the module entry in this order: a base
// class must be registered before any class derived from it.

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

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

void bind_core(pybind11::module_& m);        // set_seed, Layer
void bind_losses(pybind11::module_& m);      // Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer, L2Regularizer
void bind_optimizers(pybind11::module_& m);  // Optimizer, SGD, Adam
void bind_layers(pybind11::module_& m);      // DenseLayer, ReLULayer, LeakyReLULayer, Sequential
void bind_model(pybind11::module_& m);       // Model
void bind_pickle(pybind11::module_& m);      // pickling and copying of every class above
void bind_model_file(pybind11::module_& m);  // Model.save, Model.load

}  // namespace quillmere::bindings
