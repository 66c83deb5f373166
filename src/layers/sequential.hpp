#pragma once
// Sequential: an ordered container of layers that is itself a layer. It shares ownership of its
// children, may hold one layer several times, and only grows. It never contains itself: add()
// refuses a container that holds this one, directly or through nested containers, so a forward
// pass or a parameter walk always ends.

#include <memory>
#include <vector>

#include "core/layer.hpp"
#include "core/usage.hpp"

namespace quillmere::layers {

class Sequential : public core::Layer {
public:
    // Throws std::invalid_argument for an empty pointer or a layer that would create a cycle, and
    // std::runtime_error while a running fit or predict call uses this container.
    void add(std::shared_ptr<core::Layer> layer);

    // Runs the children in order; an empty container returns x itself.
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    // The children's parameters concatenated in child order (a layer held twice appears twice).
    std::vector<core::Tensor*> parameters() override;

    // Whether target is this container or is held by it at any depth.
    bool contains(const core::Layer* target) const;

    // The width of the output for an input of `width` columns, walking dense layers through
    // nested containers; std::invalid_argument names the first dense layer whose input size
    // differs. `what` names the input in that message ("X").
    Eigen::Index output_width(Eigen::Index width, const char* what) const;

    const std::vector<std::shared_ptr<core::Layer>>& children() const { return children_; }

    // Marks this container and every container and dense layer inside it as used by a running
    // call (trains: a fit), or releases that mark; the caller holds core::usage_mutex().
    void acquire_tree(bool trains = false);
    void release_tree(bool trains = false);

private:
    std::vector<std::shared_ptr<core::Layer>> children_;
    core::UsageCount in_use_;
};

}  // namespace quillmere::layers
