#pragma once
// How the gradients of a batch trained in shards are added up.
//
// Shard s of a batch leaves its share of parameter i's gradient in a tensor of its own (shard 0
// in the parameter's own grad). The shares are added pairwise over a fixed binary tree of the
// shards: node [a, b) is the sum of [a, m) and [m, b), m = a + (b - a + 1) / 2. So a gradient's
// bits depend on the shard count alone, not on how many threads add it up.
//
// The shards run in blocks of consecutive shards, one block a thread, and the optimizer's pass
// over the trained elements (laid end to end, parameter after parameter) is cut into as many
// ranges as there are blocks, range k on the thread of block k. A thread that has trained its
// block adds up each subtree of the block for the other ranges (gather_block), where its shares
// are still in its own cache; the pass then reads one finished sum per subtree from the other
// threads instead of every share, and adds up its own block's shares as it goes.

#include <Eigen/Core>
#include <vector>

#include "kernels/tensor.hpp"

namespace quillmere::core {

// Where range c of `chunks` ranges over `total` trained elements starts: equal ranges, each
// after the first starting on a 64-byte line of the elements laid end to end, so that two threads
// seldom write the same line. Where a range ends changes no bit: an update computes each element
// alone, with every operation rounded on its own.
inline Eigen::Index range_start(Eigen::Index total, int chunks, int c) {
    return c >= chunks ? total : total * c / chunks / 16 * 16;
}

// Calls piece(i, from, to) for each trained parameter i (requires_grad) that elements first ..
// end - 1 of the trained elements laid end to end reach, with from .. to - 1 its own elements.
template <typename Piece>
void for_each_piece(const std::vector<Tensor*>& params, Eigen::Index first, Eigen::Index end,
                    Piece&& piece) {
    Eigen::Index offset = 0;
    for (std::size_t i = 0; i < params.size() && offset < end; ++i) {
        if (!params[i]->requires_grad) continue;
        const Eigen::Index size = params[i]->value.size();
        const Eigen::Index from = std::max(first, offset), to = std::min(end, offset + size);
        if (from < to) piece(i, from - offset, to - offset);
        offset += size;
    }
}

class ShareTree {
public:
    // Elements added up at a time: a few of these blocks stay in the core's first cache.
    static constexpr Eigen::Index block = 512;

    // Shard 0's share of parameter i is params[i]->grad, shard s's the grad of shares[s - 1][i]
    // (which exists wherever the parameter requires a gradient). Allocates the working space for
    // `shards` shards in up to `max_blocks` blocks; reset is called before the steady state.
    void reset(const std::vector<Tensor*>& params, const std::vector<std::vector<Tensor*>>& shares,
               int shards, int max_blocks);
    // The tree of the next batch: `shards` shards (at most the count given to reset) in `blocks`
    // blocks (at least 1, at most the shards and the reset's max_blocks).
    void arrange(int shards, int blocks);

    int shards() const { return shards_; }
    int blocks() const { return blocks_; }
    // The first shard of block k (block_first(blocks()) is shards()).
    int block_first(int k) const { return shards_ * k / blocks_; }
    Eigen::Index trained_elements() const { return total_; }

    // Once block k's shards are trained: its pending shares become zeros, and each largest
    // subtree of two or more of its shards is added up, for every other block's range, into the
    // subtree's first share.
    void gather_block(int k);

    // The gradient of elements begin .. end - 1 of parameter i (at most `block` of them), for the
    // pass's range `chunk`, after every block is gathered: a pointer p with p[j] element j's.
    const float* gradient(int chunk, std::size_t i, Eigen::Index begin, Eigen::Index end);

private:
    struct Node {
        int first = 0, end = 0;     // shards first .. end - 1
        int left = -1, right = -1;  // children, -1 for a leaf
        int gathered_by = -1;       // the block that added it up for the others' ranges, or -1
    };

    int build(int first, int end);
    void mark(int node);
    int block_of(int shard) const;
    // Shard `shard`'s share of parameter i, and its gradient's elements.
    Tensor& share(int shard, std::size_t i) const;
    float* leaf(int shard, std::size_t i) const;
    // The node's sum over elements begin .. end - 1 for range `chunk`, using scratch levels from
    // `level` on.
    const float* sum(int node, int chunk, std::size_t i, Eigen::Index begin, Eigen::Index end,
                     int level);

    const std::vector<Tensor*>* params_ = nullptr;
    const std::vector<std::vector<Tensor*>>* shares_ = nullptr;
    Eigen::Index total_ = 0;
    int max_shards_ = 1, max_blocks_ = 1, levels_ = 1;
    int shards_ = 1, blocks_ = 1;
    std::vector<Node> nodes_;
    // levels_ blocks of floats for each range.
    std::vector<float> scratch_;
};

}  // namespace quillmere::core
