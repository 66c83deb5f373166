/*
 * Adds the shards' gradients pairwise over a tree kept in a flat vector, root at index 0. reset
 * sizes the scratch and arrange builds the tree and marks the subtrees each block can finish
 * alone. gather_block then stores those sums in the shares themselves, and gradient walks down
 * from the root, stopping at leaves and finished sums. Both go through sum, so every range adds in
 * the same tree order. All blocks must be gathered before gradient is called.
 */
#include "kernels/share_tree.hpp"

#include <algorithm>

namespace quillmere::core {

namespace {

// Levels of a tree of `shards` leaves: 1 for a single leaf.
int height(int shards) {
    int levels = 1;
    while (shards > 1) {
        // The larger half sets the depth, so halves round up: 5 shards go 3, 2, 1, giving 4
        // levels.
        shards = (shards + 1) / 2;
        ++levels;
    }
    return levels;
}

}  // namespace

void ShareTree::reset(const std::vector<Tensor*>& params,
                      const std::vector<std::vector<Tensor*>>& shares, int shards, int max_blocks) {
    params_ = &params;
    shares_ = &shares;
    total_ = 0;
    for (const Tensor* tensor : params) {
        if (tensor->requires_grad) total_ += tensor->value.size();
    }
    max_shards_ = std::max(shards, 1);
    max_blocks_ = std::clamp(max_blocks, 1, max_shards_);
    // A node's left sum takes the level below its own and its right sum the one below that,
    // so the deepest path (right, right, ...) needs two levels per step down.
    levels_ = 2 * (height(max_shards_) - 1) + 1;
    scratch_.assign(static_cast<std::size_t>(max_blocks_ * levels_ * block), 0.0f);
    nodes_.reserve(static_cast<std::size_t>(2 * max_shards_));
    // Zero matches no clamped count, so the arrange below cannot return early and rebuilds the
    // tree.
    shards_ = 0;
    blocks_ = 0;
    arrange(max_shards_, 1);
}

int ShareTree::build(int first, int end) {
    const int at = static_cast<int>(nodes_.size());
    nodes_.push_back({first, end, -1, -1, -1});
    if (end - first > 1) {
        const int middle = first + (end - first + 1) / 2;
        const int left = build(first, middle);
        const int right = build(middle, end);
        // Stored through the index, after both recursive calls have appended their own nodes.
        nodes_[static_cast<std::size_t>(at)].left = left;
        nodes_[static_cast<std::size_t>(at)].right = right;
    }
    return at;
}

void ShareTree::arrange(int shards, int blocks) {
    shards = std::clamp(shards, 1, max_shards_);
    // With no more blocks than shards, no block is empty.
    blocks = std::clamp(blocks, 1, std::min(shards, max_blocks_));
    if (shards == shards_ && blocks == blocks_) return;
    shards_ = shards;
    blocks_ = blocks;
    nodes_.clear();  // within the reserved capacity: no allocation
    build(0, shards_);
    if (blocks_ > 1) mark(0);
}

// With 5 shards in 2 blocks, block 1 starts at shard 2: [0, 2) is marked for block 0 and [3, 5)
// for block 1, while shard 2 stays a lone leaf.
void ShareTree::mark(int n) {
    // The largest subtrees of two or more shards that lie inside one block.
    Node& node = nodes_[static_cast<std::size_t>(n)];
    if (node.left < 0) return;
    const int k = block_of(node.first);
    if (block_of(node.end - 1) == k) {
        node.gathered_by = k;
        return;
    }
    mark(node.left);
    mark(node.right);
}

int ShareTree::block_of(int shard) const {
    int k = 0;
    while (block_first(k + 1) <= shard) ++k;
    return k;
}

Tensor& ShareTree::share(int shard, std::size_t i) const {
    return shard == 0 ? *(*params_)[i] : *(*shares_)[static_cast<std::size_t>(shard - 1)][i];
}

float* ShareTree::leaf(int shard, std::size_t i) const { return share(shard, i).grad.data(); }

void ShareTree::gather_block(int k) {
    const std::vector<Tensor*>& params = *params_;
    for (int s = block_first(k); s < block_first(k + 1); ++s) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i]->requires_grad) share(s, i).settle_gradient();
        }
    }
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        if (nodes_[n].gathered_by != k) continue;
        for (int c = 0; c < blocks_; ++c) {
            // Range k keeps its separate shares, because sum still adds them up when chunk is k.
            if (c == k) continue;
            for_each_piece(params, range_start(total_, blocks_, c),
                           range_start(total_, blocks_, c + 1),
                           [&](std::size_t i, Eigen::Index from, Eigen::Index to) {
                               float* into = leaf(nodes_[n].first, i);
                               for (Eigen::Index b = from; b < to; b += block) {
                                   const Eigen::Index e = std::min(b + block, to);
                                   // Range k's scratch: this thread passes over range k later.
                                   const float* total = sum(static_cast<int>(n), k, i, b, e, 0);
                                   // Overwrites the first share, itself one of the addends, so a
                                   // second call for the same batch would count shares twice.
                                   std::copy(total, total + (e - b), into + b);
                               }
                           });
        }
    }
}

// The pointer leads into a share or into the range's scratch, where the next call for the same
// chunk may overwrite it.
const float* ShareTree::gradient(int chunk, std::size_t i, Eigen::Index begin, Eigen::Index end) {
    return sum(0, chunk, i, begin, end, 0);
}

const float* ShareTree::sum(int n, int chunk, std::size_t i, Eigen::Index begin, Eigen::Index end,
                            int level) {
    const Node& node = nodes_[static_cast<std::size_t>(n)];
    if (node.left < 0 || (node.gathered_by >= 0 && node.gathered_by != chunk)) {
        return leaf(node.first, i) + begin;
    }
    const float* __restrict a = sum(node.left, chunk, i, begin, end, level + 1);
    // Starting two levels down leaves the left sum, possibly held at level + 1, intact.
    const float* __restrict b = sum(node.right, chunk, i, begin, end, level + 2);
    // Each range has its own levels_ slots, so threads on different ranges do not collide: with 7
    // levels, chunk 1 at level 2 uses slot 9, from float 4608.
    float* __restrict out =
        scratch_.data() + static_cast<std::size_t>((chunk * levels_ + level) * block);
    const Eigen::Index count = end - begin;
    for (Eigen::Index j = 0; j < count; ++j) out[j] = a[j] + b[j];
    return out;
}

}  // namespace quillmere::core
