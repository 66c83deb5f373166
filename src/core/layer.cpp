#include "core/layer.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere::core {

void WidthWalk::require(Eigen::Index width, Eigen::Index required, const char* layer) {
    if (width != required) {
        if (first_) {
            throw std::invalid_argument(std::string(input_name_) + " has " + std::to_string(width) +
                                        " columns but the first layer expects " +
                                        std::to_string(required) + ".");
        }
        throw std::invalid_argument(mismatch(layer, width, required));
    }
    first_ = false;
}

std::string WidthWalk::mismatch(const char* layer, Eigen::Index width, Eigen::Index required) {
    return std::string(layer) + " expects " + std::to_string(required) +
           " inputs but the layer before it gives " + std::to_string(width) + ".";
}

Eigen::Index output_width(const Layer& layer, Eigen::Index width, const char* input_name) {
    WidthWalk walk(input_name);
    return widths_through(layer, width, walk);
}

namespace {

// The containers being walked on this thread, each with the index of its next layer: kept
// between calls, so a walk in the steady state allocates nothing. A walk uses the entries above
// those it found (a layer's own forward may walk a container of its own) and leaves them as found.
using WalkStack = std::vector<std::pair<const LayerList*, std::size_t>>;
thread_local WalkStack walk_stack;

class WalkScope {
public:
    WalkScope() : base_(walk_stack.size()) {}
    ~WalkScope() { walk_stack.resize(base_); }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

    // Calls leaf(layer) for every layer that is not a container, in forward order.
    template <typename Leaf>
    void walk(const Layer& root, Leaf&& leaf) {
        const LayerList* top = root.contained();
        if (top == nullptr) {
            leaf(root);
            return;
        }
        walk_stack.emplace_back(top, 0);
        while (walk_stack.size() > base_) {
            auto& [layers, next] = walk_stack.back();
            if (next == layers->size()) {
                walk_stack.pop_back();
                continue;
            }
            const Layer& child = *(*layers)[next++];
            if (const LayerList* inner = child.contained()) {
                walk_stack.emplace_back(inner, 0);
            } else {
                leaf(child);
            }
        }
    }

private:
    std::size_t base_;
};

}  // namespace

Tensor* forward_through(Layer& layer, Graph& graph, Tensor* x) {
    WalkScope scope;
    // Layers are held non-const by their containers; the walk only reads the lists.
    scope.walk(layer, [&](const Layer& leaf) { x = const_cast<Layer&>(leaf).forward(graph, x); });
    return x;
}

Eigen::Index widths_through(const Layer& layer, Eigen::Index width, WidthWalk& walk) {
    WalkScope scope;
    scope.walk(layer, [&](const Layer& leaf) { width = leaf.output_width(width, walk); });
    return width;
}

}  // namespace quillmere::core
