#include "layers/sequential.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillmere::layers {

namespace {

Sequential* as_container(core::Layer* layer) { return dynamic_cast<Sequential*>(layer); }

// Calls visit(layer) for `root` and every distinct layer below it, in the order a forward pass
// first meets them; a container met again is not walked again, so shared sub-containers cost
// once. Iterative: the depth of nesting never reaches the thread's stack.
template <typename Visit>
void walk_distinct(Sequential& root, Visit&& visit) {
    std::unordered_set<const core::Layer*> seen{&root};
    visit(static_cast<core::Layer*>(&root));
    std::vector<std::pair<const core::LayerList*, std::size_t>> stack{{root.contained(), 0}};
    while (!stack.empty()) {
        auto& [layers, next] = stack.back();
        if (next == layers->size()) {
            stack.pop_back();
            continue;
        }
        core::Layer* child = (*layers)[next++].get();
        if (!seen.insert(child).second) continue;
        visit(child);
        if (const core::LayerList* inner = child->contained()) stack.emplace_back(inner, 0);
    }
}

// Removes one add of `holder` from the container's holders.
void forget_holder(std::unordered_map<Sequential*, std::size_t>& holders, Sequential* holder) {
    const auto found = holders.find(holder);
    if (found != holders.end() && --found->second == 0) holders.erase(found);
}

}  // namespace

const core::Kind<core::Layer> Sequential::kind_info{
    "Sequential", {}, {}, {}, true, [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        auto container = std::make_shared<Sequential>();
        for (auto& child : d.children) container->add(std::move(child));
        return container;
    }};

Sequential::~Sequential() {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    // Children whose last owner is this container are emptied here first, so that destroying
    // them recurses no further: a chain of any length is released in one loop.
    std::vector<std::pair<Sequential*, std::shared_ptr<core::Layer>>> pending;
    for (auto& child : children_) pending.emplace_back(this, std::move(child));
    children_.clear();
    while (!pending.empty()) {
        auto [holder, layer] = std::move(pending.back());
        pending.pop_back();
        Sequential* inner = as_container(layer.get());
        if (inner == nullptr) continue;
        forget_holder(inner->holders_, holder);
        if (layer.use_count() == 1) {
            for (auto& child : inner->children_) pending.emplace_back(inner, std::move(child));
            inner->children_.clear();
        }
    }
}

bool Sequential::holds_above(const Sequential* target) {
    std::unordered_set<const Sequential*> seen{this};
    std::vector<Sequential*> work{this};
    while (!work.empty()) {
        Sequential* container = work.back();
        work.pop_back();
        if (container == target) return true;
        for (const auto& entry : container->holders_) {
            if (seen.insert(entry.first).second) work.push_back(entry.first);
        }
    }
    return false;
}

void Sequential::add(std::shared_ptr<core::Layer> layer) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().active()) {
        throw std::runtime_error(
            "Cannot add to a Sequential while a fit or predict call is using it.");
    }
    if (!layer) {
        throw std::invalid_argument("A Sequential cannot hold an empty layer.");
    }
    Sequential* inner = as_container(layer.get());
    // The depth each container above would need: this one, then its holders, level by level.
    std::unordered_map<Sequential*, int> raised;
    if (inner != nullptr) {
        // A cycle needs `inner` to be this container or one above it: the walk goes up through
        // the holders, so it never depends on how much the added container holds.
        if (holds_above(inner)) {
            throw std::invalid_argument("A Sequential cannot contain itself.");
        }
        std::vector<std::pair<Sequential*, int>> work{{this, inner->depth_ + 1}};
        while (!work.empty()) {
            const auto [container, depth] = work.back();
            work.pop_back();
            const auto known = raised.find(container);
            if (depth <= (known == raised.end() ? container->depth_ : known->second)) continue;
            if (depth >= max_depth) {
                throw std::invalid_argument("Containers nest at most " + std::to_string(max_depth) +
                                            " levels deep; this add would nest them deeper.");
            }
            raised[container] = depth;
            for (const auto& entry : container->holders_) work.emplace_back(entry.first, depth + 1);
        }
    }
    // Room first (growing geometrically), so that nothing below can fail half-way.
    if (children_.size() == children_.capacity()) children_.reserve(2 * children_.size() + 4);
    if (inner != nullptr) ++inner->holders_[this];
    children_.push_back(std::move(layer));
    for (const auto& [container, depth] : raised) container->depth_ = depth;
    // Every container above sees the change.
    std::unordered_set<Sequential*> seen{this};
    std::vector<Sequential*> work{this};
    while (!work.empty()) {
        Sequential* container = work.back();
        work.pop_back();
        ++container->version_;
        for (const auto& entry : container->holders_) {
            if (seen.insert(entry.first).second) work.push_back(entry.first);
        }
    }
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* x) {
    return core::forward_through(*this, graph, x);
}

std::vector<core::Tensor*> Sequential::parameters() {
    std::vector<core::Tensor*> result;
    walk_distinct(*this, [&](core::Layer* layer) {
        if (layer->contained() != nullptr) return;
        const std::vector<core::Tensor*> own = layer->parameters();
        result.insert(result.end(), own.begin(), own.end());
    });
    return result;
}

Eigen::Index Sequential::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    return core::widths_through(*this, width, walk);
}

Eigen::Index Sequential::output_width(Eigen::Index width, const char* what) const {
    return core::output_width(*this, width, what);
}

bool Sequential::contains(const core::Layer* target) const {
    bool found = false;
    walk_distinct(const_cast<Sequential&>(*this),
                  [&](core::Layer* layer) { found |= layer == target; });
    return found;
}

std::vector<core::Layer*> Sequential::members() {
    std::vector<core::Layer*> result;
    walk_distinct(*this, [&](core::Layer* layer) { result.push_back(layer); });
    return result;
}

}  // namespace quillmere::layers
