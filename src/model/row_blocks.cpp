#include "model/row_blocks.hpp"

#include <cstddef>
#include <memory>

namespace quillmere::core {

namespace {

constexpr std::size_t kept_graph_bytes = std::size_t{8} << 20;
thread_local std::unique_ptr<Graph> kept_graph;
thread_local bool kept_graph_in_use = false;

}  // namespace

PredictGraph::PredictGraph() {
    if (!kept_graph_in_use) {
        if (!kept_graph) kept_graph = std::make_unique<Graph>(false);
        kept_graph_in_use = true;
        graph_ = kept_graph.get();
    } else {
        own_ = std::make_unique<Graph>(false);
        graph_ = own_.get();
    }
}

PredictGraph::~PredictGraph() {
    if (own_) return;
    kept_graph->reset();
    if (kept_graph->pool_bytes() > kept_graph_bytes) kept_graph.reset();
    kept_graph_in_use = false;
}

}  // namespace quillmere::core
