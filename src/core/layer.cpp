#include "core/layer.hpp"

#include "kernels/per_thread.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmere::core {

void WidthWalk::require(Eigen::Index width, Eigen::Index required, const char* layer) {
    if (width != required && width != unknown_width) {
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

class WalkScope {
public:
    WalkScope() : stack_(PerThread<WalkStack>::get()), base_(stack_.size()) {}
    ~WalkScope() { stack_.resize(base_); }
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
        stack_.emplace_back(top, 0);
        while (stack_.size() > base_) {
            auto& [layers, next] = stack_.back();
            if (next == layers->size()) {
                stack_.pop_back();
                continue;
            }
            const Layer& child = *(*layers)[next++];
            if (const LayerList* inner = child.contained()) {
                stack_.emplace_back(inner, 0);
            } else {
                leaf(child);
            }
        }
    }

private:
    WalkStack& stack_;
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

std::vector<std::pair<const Layer*, std::vector<Eigen::Index>>> traced_checks(const Layer& layer,
                                                                              Eigen::Index cols) {
    // Once per call, never per batch: the leaves in order, then each check traced back.
    std::vector<const Layer*> leaves;
    {
        WalkScope scope;
        scope.walk(layer, [&](const Layer& leaf) { leaves.push_back(&leaf); });
    }
    std::vector<std::pair<const Layer*, std::vector<Eigen::Index>>> checks;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        std::vector<Eigen::Index> at = leaves[i]->checked_columns();
        if (at.empty()) continue;
        bool traced = true;
        for (std::size_t before = i; before-- > 0 && traced;) {
            for (Eigen::Index& column : at) {
                column = leaves[before]->copied_from(column);
                if (column < 0) traced = false;
            }
        }
        bool inside = traced;
        for (const Eigen::Index column : at) inside = inside && column < cols;
        if (inside) checks.emplace_back(leaves[i], std::move(at));
    }
    return checks;
}

void check_input_through(const Layer& layer, const MatrixView& x) {
    for (const auto& [leaf, at] : traced_checks(layer, x.cols())) leaf->check_columns(x, at);
}

bool rows_apart_through(const Layer& layer) {
    WalkScope scope;
    bool apart = true;
    scope.walk(layer, [&](const Layer& leaf) { apart = apart && leaf.rows_apart(); });
    return apart;
}

std::int32_t row_copies_through(const Layer& layer) {
    WalkScope scope;
    std::int32_t copies = 1;
    scope.walk(layer, [&](const Layer& leaf) { copies *= leaf.row_copies(); });
    return copies;
}

LayerGraph layer_graph(const LayerList& roots) {
    LayerGraph graph;
    std::unordered_map<const Layer*, std::size_t> ids;
    // The index of `layer` once it is finished, or nothing while it still has children to walk.
    struct Frame {
        const std::shared_ptr<Layer>* layer;  // null for the roots' frame
        const LayerList* children;
        std::size_t next;
        std::vector<std::size_t> child_ids;
    };
    std::vector<Frame> stack;
    stack.push_back({nullptr, &roots, 0, {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.children->size()) {
            const std::shared_ptr<Layer>& child = (*frame.children)[frame.next];
            const auto found = ids.find(child.get());
            if (found != ids.end()) {
                frame.child_ids.push_back(found->second);
                ++frame.next;
            } else if (const LayerList* inner = child->contained()) {
                // A container is walked once: the first time it is met.
                stack.push_back({&child, inner, 0, {}});
            } else {
                ids.emplace(child.get(), graph.layers.size());
                frame.child_ids.push_back(graph.layers.size());
                graph.layers.push_back(child);
                graph.children.emplace_back();
                ++frame.next;
            }
            continue;
        }
        Frame done = std::move(frame);
        stack.pop_back();
        if (done.layer == nullptr) {
            graph.roots = std::move(done.child_ids);
            continue;
        }
        const std::size_t id = graph.layers.size();
        ids.emplace(done.layer->get(), id);
        graph.layers.push_back(*done.layer);
        graph.children.push_back(std::move(done.child_ids));
        Frame& parent = stack.back();
        parent.child_ids.push_back(id);
        ++parent.next;
    }
    return graph;
}

}  // namespace quillmere::core
