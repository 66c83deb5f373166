#pragma once
// The marks a running fit or predict puts on what it uses (see core/usage.hpp).

#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/usage.hpp"
#include "model/model.hpp"

namespace quillmere::core {

// Marks the model, every layer below it and (for fit) the optimizer as used by a running call, for
// the call's lifetime: predict reads its layers, fit trains them. Constructed with usage_mutex()
// held; the structure it marked cannot change until it is gone.
class Model::CallMark {
public:
    CallMark(Model& model, Optimizer* optimizer)
        : model_(model), members_(model.members()), optimizer_(optimizer) {
        if (optimizer_ != nullptr) {
            if (optimizer_->usage().active()) {
                throw std::runtime_error("The optimizer is already in use by another fit call.");
            }
            for (const Layer* layer : members_) {
                if (layer->usage().active()) {
                    throw std::runtime_error(
                        "Cannot train a layer that another fit or predict call is using.");
                }
            }
            optimizer_->usage().acquire_training();
            for (Layer* layer : members_) layer->usage().acquire_training();
        } else {
            for (const Layer* layer : members_) {
                if (layer->usage().trained_elsewhere()) {
                    throw std::runtime_error(
                        "Cannot use a layer that a fit call in another thread is training.");
                }
            }
            for (Layer* layer : members_) layer->usage().acquire();
        }
        model_.in_use_.acquire();
    }
    ~CallMark() {
        std::lock_guard<std::recursive_mutex> lock(usage_mutex());
        model_.in_use_.release();
        if (optimizer_ != nullptr) {
            for (Layer* layer : members_) layer->usage().release_training();
            optimizer_->usage().release_training();
        } else {
            for (Layer* layer : members_) layer->usage().release();
        }
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;

private:
    Model& model_;
    const std::vector<Layer*>& members_;
    Optimizer* optimizer_;
};


}  // namespace quillmere::core
