#include "model/row_blocks.hpp"

#include <cstddef>
#include <memory>
#include <optional>

#include "kernels/per_thread.hpp"

namespace quillmere::core {

namespace {

constexpr std::size_t kept_graph_bytes = std::size_t{8} << 20;
using KeptGraph = PerThread<std::optional<Graph>>;
thread_local bool kept_graph_in_use = false;

}  // namespace

PredictGraph::PredictGraph() {
    if (!kept_graph_in_use) {
        std::optional<Graph>& kept = KeptGraph::get();
        if (!kept) kept.emplace(false);
        kept_graph_in_use = true;
        graph_ = &*kept;
    } else {
        own_ = std::make_unique<Graph>(false);
        graph_ = own_.get();
    }
}

PredictGraph::~PredictGraph() {
    if (own_) return;
    std::optional<Graph>& kept = *KeptGraph::find();
    kept->reset();
    if (!kept_ || kept->pool_bytes() > kept_graph_bytes) kept.reset();
    kept_graph_in_use = false;
}

}  // namespace quillmere::core
