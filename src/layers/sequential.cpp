#include "layers/sequential.hpp"

#include <stdexcept>
#include <string>

#include "layers/dense_layer.hpp"

namespace quillmere::layers {

void Sequential::add(std::shared_ptr<core::Layer> layer) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (in_use_.active()) {
        throw std::runtime_error("Cannot add to a Sequential while a fit or predict call is using it.");
    }
    if (!layer) {
        throw std::invalid_argument("Sequential.add needs a layer, not None.");
    }
    if (const auto* container = dynamic_cast<const Sequential*>(layer.get());
        container != nullptr && container->contains(this)) {
        throw std::invalid_argument("A Sequential cannot contain itself.");
    }
    children_.push_back(std::move(layer));
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* x) {
    core::Tensor* t = x;
    for (const auto& child : children_) {
        t = child->forward(graph, t);
    }
    return t;
}

std::vector<core::Tensor*> Sequential::parameters() {
    std::vector<core::Tensor*> result;
    result.reserve(2 * children_.size());
    for (const auto& child : children_) {
        const std::vector<core::Tensor*> own = child->parameters();
        result.insert(result.end(), own.begin(), own.end());
    }
    return result;
}

void Sequential::acquire_tree(bool trains) {
    in_use_.acquire();
    for (const auto& child : children_) {
        if (auto* container = dynamic_cast<Sequential*>(child.get())) {
            container->acquire_tree(trains);
        } else if (auto* dense = dynamic_cast<DenseLayer*>(child.get())) {
            dense->acquire_use(trains);
        }
    }
}

void Sequential::release_tree(bool trains) {
    in_use_.release();
    for (const auto& child : children_) {
        if (auto* container = dynamic_cast<Sequential*>(child.get())) {
            container->release_tree(trains);
        } else if (auto* dense = dynamic_cast<DenseLayer*>(child.get())) {
            dense->release_use(trains);
        }
    }
}

bool Sequential::contains(const core::Layer* target) const {
    if (target == this) return true;
    for (const auto& child : children_) {
        if (child.get() == target) return true;
        const auto* container = dynamic_cast<const Sequential*>(child.get());
        if (container != nullptr && container->contains(target)) return true;
    }
    return false;
}

namespace {

// Activations keep the width; dense layers must receive exactly their input size.
Eigen::Index walk_widths(const core::Layer& layer, Eigen::Index width, bool& seen_dense,
                         const char* what) {
    if (const auto* dense = dynamic_cast<const DenseLayer*>(&layer)) {
        if (dense->input_size() != width) {
            if (!seen_dense) {
                throw std::invalid_argument(std::string(what) + " has " + std::to_string(width) +
                                            " columns but the first layer expects " +
                                            std::to_string(dense->input_size()) + ".");
            }
            throw std::invalid_argument("A dense layer expects " +
                                        std::to_string(dense->input_size()) +
                                        " inputs but the layer before it gives " +
                                        std::to_string(width) + ".");
        }
        seen_dense = true;
        return dense->output_size();
    }
    if (const auto* container = dynamic_cast<const Sequential*>(&layer)) {
        for (const auto& child : container->children()) {
            width = walk_widths(*child, width, seen_dense, what);
        }
    }
    return width;
}

}  // namespace

Eigen::Index Sequential::output_width(Eigen::Index width, const char* what) const {
    bool seen_dense = false;
    return walk_widths(*this, width, seen_dense, what);
}

}  // namespace quillmere::layers
