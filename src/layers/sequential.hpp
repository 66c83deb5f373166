#pragma once
// Sequential: an ordered container of layers that is itself a layer. It shares ownership of its
// children, may hold one layer several times, and only grows. It never contains itself: add()
// refuses a container that holds this one, directly or through nested containers, so a forward
// pass or a parameter walk always ends. Containers nest at most max_depth levels deep. Every walk
// (forward, widths, parameters, the destructor) uses a work list of its own, never recursion, so
// any accepted depth works on any thread's stack.
//
// Each container knows the distinct containers that hold it (non-owning, with the number of adds,
// removed when the holder goes), so a change deep inside reaches every container above it: their
// depth and version are kept current, and a model sees that its layers changed since it last
// looked. An add costs time in the containers above the one added to, never in the layers below
// the one added: a container held many times, or holding many layers, adds at constant cost.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class Sequential : public core::Layer {
public:
    // Levels of containers inside containers that add() accepts, counting the outermost.
    static constexpr int max_depth = 2000;

    Sequential() = default;
    Sequential(const Sequential&) = delete;
    Sequential& operator=(const Sequential&) = delete;
    ~Sequential() override;

    // Throws std::invalid_argument for an empty pointer, a layer that would create a cycle or
    // nesting deeper than max_depth, and std::runtime_error while a running call uses this
    // container. A refused add changes nothing.
    void add(std::shared_ptr<core::Layer> layer);

    // Runs the children in order; an empty container returns x itself.
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    // Every parameter below, once, in the order the forward pass first meets it: a layer held
    // several times is trained as one layer.
    std::vector<core::Tensor*> parameters() override;
    // Walks the children in order.
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;

    // The output width for an input of `width` columns named `what` ("X").
    Eigen::Index output_width(Eigen::Index width, const char* what) const;

    // Whether target is this container or is held by it at any depth.
    bool contains(const core::Layer* target) const;

    const core::LayerList* contained() const override { return &children_; }

    // This container and every distinct layer below it, each once, in first-occurrence order.
    std::vector<core::Layer*> members();

    // Levels of containers below this one (0 when it holds none).
    int depth() const { return depth_; }
    // Changes whenever a layer is added here or in any container below; guarded by
    // core::usage_mutex().
    std::uint64_t version() const { return version_; }

    const std::vector<std::shared_ptr<core::Layer>>& children() const { return children_; }

private:
    // Whether target is this container or one holding it at any depth.
    bool holds_above(const Sequential* target);

    std::vector<std::shared_ptr<core::Layer>> children_;
    // The containers holding this one, with how many times each added it; guarded by
    // core::usage_mutex().
    std::unordered_map<Sequential*, std::size_t> holders_;
    int depth_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace quillmere::layers
