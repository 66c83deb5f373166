/*
 * Checks that gradient shares from several shards are summed in one fixed pairwise order, however
 * the work is split into blocks, and that flat element ranges cover the trained parameters. The
 * fixture builds random shares from a seed, so two instances with equal arguments hold equal
 * numbers: one goes through the tree, the other stays untouched as the reference. The tree is used
 * in the order reset, arrange, gather_block for each block, then gradient to read the sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/share_tree.hpp"

using quillmere::core::Matrix;
using quillmere::core::range_start;
using quillmere::core::ShareTree;
using quillmere::core::Tensor;

namespace {

// Parameters of odd sizes (one frozen, one longer than a block) and every shard's share of their
// gradients, random, with one share pending and filled with NaN: it must count as 0.
struct Shares {
    // A deque keeps its elements in place when it grows at the end, so the pointers in params and
    // shares stay valid while further tensors are added.
    std::deque<Tensor> tensors;
    std::vector<Tensor*> params;
    // shares[s - 1][i] is shard s's share of parameter i, and null where the parameter is frozen.
    // Shard 0 has no list because its share is the parameter's own gradient.
    std::vector<std::vector<Tensor*>> shares;

    Shares(int shard_count, unsigned seed) {
        std::mt19937 generator(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        const struct {
            Eigen::Index rows, cols;
            bool trained;
        } shapes[] = {{37, 29, true}, {1, 29, true}, {5, 3, false}, {29, 41, true}, {1, 3, true}};
        const auto filled = [&](Eigen::Index rows, Eigen::Index cols) {
            Tensor& tensor = tensors.emplace_back(Matrix(rows, cols), true);
            for (Eigen::Index j = 0; j < tensor.grad.size(); ++j)
                tensor.grad.data()[j] = normal(generator);
            return &tensor;
        };
        for (const auto& shape : shapes) {
            Tensor* param = filled(shape.rows, shape.cols);
            // Set only after the gradient was filled, so a frozen parameter still has numbers in
            // its storage that must not enter the result.
            param->requires_grad = shape.trained;
            params.push_back(param);
        }
        for (int s = 1; s < shard_count; ++s) {
            std::vector<Tensor*>& list = shares.emplace_back();
            for (const Tensor* param : params) {
                list.push_back(param->requires_grad
                                   ? filled(param->value.rows(), param->value.cols())
                                   : nullptr);
            }
        }
        // shares[1] exists from three shards on. Entry 3 is the trained 29x41 parameter, so the
        // pointer is not null; were its NaN read, it would spread into the sums.
        if (shard_count > 2) {
            Tensor& pending = *shares[1][3];
            pending.grad.setConstant(std::numeric_limits<float>::quiet_NaN());
            pending.grad_pending = true;
        }
    }

    float element(int shard, std::size_t i, Eigen::Index j) const {
        const Tensor& t = shard == 0 ? *params[i] : *shares[static_cast<std::size_t>(shard - 1)][i];
        return t.grad_pending ? 0.0f : t.grad.data()[j];
    }

    // The pairwise sum over shards first .. end - 1, split as the tree splits.
    float pairwise(int first, int end, std::size_t i, Eigen::Index j) const {
        // The range must not be empty, or the recursion would not end. The left half takes the odd
        // shard: five shards split into 3 and 2, giving ((0 + 1) + 2) + (3 + 4).
        if (end - first == 1) return element(first, i, j);
        const int middle = first + (end - first + 1) / 2;
        return pairwise(first, middle, i, j) + pairwise(middle, end, i, j);
    }
};

}  // namespace

// Whatever the blocks, every element's gradient is the pairwise sum of its shares over the fixed
// tree, to the bit: the blocks only change which thread adds up which part.
TEST(ShareTree, PairwiseSumsToTheBitForEveryBlockCount) {
    for (int shards : {2, 3, 4, 5, 7, 8, 16}) {
        const Shares reference(shards, 11);
        for (int blocks = 1; blocks <= shards; ++blocks) {
            const std::string where =
                std::to_string(shards) + " shards in " + std::to_string(blocks) + " blocks";
            // Built anew for each block count, so nothing an earlier round gathered can carry over
            // into this one.
            Shares actual(shards, 11);
            ShareTree tree;
            tree.reset(actual.params, actual.shares, 16, 16);
            tree.arrange(shards, blocks);
            ASSERT_EQ(tree.blocks(), blocks) << where;
            // One past the last block, the first shard is the shard count, which closes the last
            // block's range.
            ASSERT_EQ(tree.block_first(blocks), shards) << where;
            // The blocks in an order of their own, as threads may finish them.
            for (int k = blocks - 1; k >= 0; --k) tree.gather_block(k);
            int mismatches = 0;
            for (int c = 0; c < blocks; ++c) {
                // The ranges count trained elements across all parameters; for_each_piece turns
                // each into a parameter index and a span within that parameter.
                quillmere::core::for_each_piece(
                    actual.params, range_start(tree.trained_elements(), blocks, c),
                    range_start(tree.trained_elements(), blocks, c + 1),
                    [&](std::size_t i, Eigen::Index from, Eigen::Index to) {
                        // Reads at most ShareTree::block elements at a time, the last step being
                        // shorter. The returned pointer stands for element b, hence got[j - b].
                        for (Eigen::Index b = from; b < to; b += ShareTree::block) {
                            const Eigen::Index e = std::min(b + ShareTree::block, to);
                            const float* got = tree.gradient(c, i, b, e);
                            for (Eigen::Index j = b; j < e; ++j) {
                                const float want = reference.pairwise(0, shards, i, j);
                                // Float addition is not associative, so another summation order
                                // could differ in the last bit. Comparing bytes catches that, and
                                // tells -0 from 0 as well.
                                if (std::memcmp(&got[j - b], &want, sizeof(float)) != 0)
                                    ++mismatches;
                            }
                        }
                    });
            }
            EXPECT_EQ(mismatches, 0) << where;
        }
    }
}

// The ranges cover the trained elements once, in order, frozen parameters skipped.
TEST(ShareTree, RangesCoverTheTrainedElementsOnce) {
    const Shares shares(1, 3);
    Eigen::Index trained = 0;
    for (const Tensor* p : shares.params) trained += p->requires_grad ? p->value.size() : 0;
    for (int chunks : {1, 2, 3, 7}) {
        Eigen::Index next = 0;
        for (int c = 0; c < chunks; ++c) {
            // The trained sizes add up to 1073 + 29 + 1189 + 3 = 2294, which is no multiple of 16.
            // The starts are still aligned, and the last range takes the uneven end.
            EXPECT_EQ(range_start(trained, chunks, c) % 16, 0);
            quillmere::core::for_each_piece(shares.params, range_start(trained, chunks, c),
                                            range_start(trained, chunks, c + 1),
                                            [&](std::size_t i, Eigen::Index from, Eigen::Index to) {
                                                EXPECT_TRUE(shares.params[i]->requires_grad);
                                                // Empty pieces are not handed out, so a callback may
                                                // rely on having at least one element.
                                                EXPECT_LT(from, to);
                                                next += to - from;
                                            });
        }
        EXPECT_EQ(next, trained) << chunks << " ranges";
    }
}
