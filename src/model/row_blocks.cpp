/*
 * Lends a thread's one cached graph to a PredictGraph for its lifetime, or gives it a private
 * graph when that lease cannot be had.
 */
#include "model/row_blocks.hpp"

#include <cstddef>
#include <memory>
#include <optional>

#include "kernels/per_thread.hpp"

namespace quillmere::core {

namespace {

constexpr std::size_t kept_graph_bytes = std::size_t{8} << 20;
using KeptGraph = PerThread<std::optional<Graph>>;
// Whether the thread's kept graph is leased; a thread that cannot store the mark leases none.
using KeptGraphInUse = ThreadWord<struct KeptGraphLeased>;

}  // namespace

PredictGraph::PredictGraph() {
    if (KeptGraphInUse::get() == 0 && KeptGraphInUse::set(1)) {
        try {
            std::optional<Graph>& kept = KeptGraph::get();
            if (!kept) kept.emplace(false);
            graph_ = &*kept;
        } catch (...) {
            // No destructor runs after a throwing constructor, so the mark is cleared here; left
            // set, it would deny this thread its kept graph from then on.
            KeptGraphInUse::set(0);
            throw;
        }
    } else {
        own_ = std::make_unique<Graph>(false);
        graph_ = own_.get();
    }
}

PredictGraph::~PredictGraph() {
    if (own_) return;
    std::optional<Graph>& kept = *KeptGraph::find();
    kept->reset();
    // A pool of exactly 8 << 20 = 8388608 bytes is still kept.
    if (!kept_ || kept->pool_bytes() > kept_graph_bytes) kept.reset();
    KeptGraphInUse::set(0);
}

}  // namespace quillmere::core
