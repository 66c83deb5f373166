#include "layers/feature_linear.hpp"

#include <algorithm>

#include <cmath>

#include "core/random.hpp"
#include "kernels/narrow_products.hpp"
#include "kernels/parallel.hpp"
#include "kernels/small_products.hpp"

namespace quillmere::layers {

namespace {

using core::Matrix;
using RowMap = Eigen::Map<Matrix>;
using ConstRowMap = Eigen::Map<const Matrix>;

// Runs body(f) for every feature, on several threads when the products are large enough to pay
// for them. Each feature's products are computed whole by one thread, so the split never
// changes a result.
template <typename Body>
void each_feature(const FeatureBlocks& blocks, Eigen::Index rows, const Body& body) {
    const Eigen::Index work = rows * blocks.input_cols() * std::max<Eigen::Index>(blocks.width, 1);
    const int threads = std::min(core::pass_threads(work), blocks.count());
    if (threads <= 1) {
        for (std::int32_t f = 0; f < blocks.count(); ++f) body(f);
        return;
    }
    core::run_tasks(blocks.count(), threads, [task = &body](int f) { (*task)(f); });
}

// Every product below is the engine's small-product kernel on the operands as they are stored
// (strided blocks of the batch, a transposed copy of the weights): it allocates nothing and sums
// each element over k in order, whatever rows or threads a call has.
void forward_into(Matrix& out, const Matrix& in, const Matrix& weights, const Matrix& bias,
                  const FeatureBlocks& blocks) {
    const Eigen::Index rows = in.rows(), width = blocks.width;
    if (blocks.shared) {
        // Every feature's block, row after row, is one row of a (rows · features) x size matrix.
        const Eigen::Index size = weights.rows(), all_rows = rows * blocks.count();
        core::small_product(out.data(), width, in.data(), size, 1, weights.data(), width, all_rows,
                            width, size, false);
        RowMap(out.data(), all_rows, width).rowwise() += bias.row(0);
        return;
    }
    each_feature(blocks, rows, [&](std::int32_t f) {
        const auto size = blocks.sizes[static_cast<std::size_t>(f)];
        const auto start = blocks.starts[static_cast<std::size_t>(f)];
        const Eigen::Index first = Eigen::Index{f} * width;
        core::small_product(out.data() + first, out.cols(), in.data() + start, in.cols(), 1,
                            weights.data() + start * width, width, rows, width, size, false);
        out.middleCols(first, width).rowwise() += bias.row(0).segment(first, width);
    });
}

void feature_linear_backward(const core::OpRecord& record) {
    // Per feature: dIn_f += dY_f · W_fᵀ; dW_f += In_fᵀ · dY_f; db_f += column sums of dY_f
    // (shared: the sums over every feature's rows, as one product each).
    const auto& blocks = *static_cast<const FeatureBlocks*>(record.context);
    core::Tensor& in = *record.input;
    const Matrix& weights = record.operand->value;
    core::Tensor& weight_grad = *record.operand_gradient();
    core::Tensor& bias_grad = *record.bias_gradient();
    const Matrix& dy = record.output->grad;
    const Eigen::Index rows = dy.rows(), width = blocks.width;
    // Wᵀ (width x all the weights' rows), row-major, in the calling thread's buffer.
    const float* transposed =
        in.requires_grad ? core::transposed_copy(weights.data(), width, weights.rows(), width)
                         : nullptr;
    if (blocks.shared) {
        const Eigen::Index size = weights.rows(), all_rows = rows * blocks.count();
        if (in.requires_grad) {
            core::small_product(in.grad.data(), size, dy.data(), width, 1, transposed, size,
                                all_rows, size, width, true);
        }
        if (weight_grad.requires_grad) {
            core::small_product(weight_grad.grad.data(), width, in.value.data(), 1, size, dy.data(),
                                width, size, width, all_rows, true);
        }
        if (bias_grad.requires_grad) {
            bias_grad.grad.row(0) += ConstRowMap(dy.data(), all_rows, width).colwise().sum();
        }
        return;
    }
    const Eigen::Index all_weight_rows = weights.rows();
    each_feature(blocks, rows, [&](std::int32_t f) {
        const auto size = blocks.sizes[static_cast<std::size_t>(f)];
        const auto start = blocks.starts[static_cast<std::size_t>(f)];
        const Eigen::Index first = Eigen::Index{f} * width;
        const float* d = dy.data() + first;
        if (in.requires_grad) {
            core::small_product(in.grad.data() + start, in.grad.cols(), d, dy.cols(), 1,
                                transposed + start, all_weight_rows, rows, size, width, true);
        }
        if (weight_grad.requires_grad) {
            core::small_product(weight_grad.grad.data() + start * width, width,
                                in.value.data() + start, 1, in.value.cols(), d, dy.cols(), size,
                                width, rows, true);
        }
        if (bias_grad.requires_grad) {
            bias_grad.grad.row(0).segment(first, width) +=
                dy.middleCols(first, width).colwise().sum();
        }
    });
}

}  // namespace

core::Tensor* feature_linear(core::Graph& graph, core::Tensor* in, core::Tensor* weights,
                             core::Tensor* bias, const FeatureBlocks& blocks) {
    const bool needs_grad = graph.records(*in, *weights) || graph.records(*bias);
    core::Tensor* out = graph.allocate_pending(static_cast<std::int32_t>(in->value.rows()),
                                               blocks.count() * blocks.width, needs_grad);
    forward_into(out->value, in->value, weights->value, bias->value, blocks);
    if (needs_grad) {
        core::OpRecord op{&feature_linear_backward, in, weights, out, 0.0f, &blocks, bias};
        op.operand_sink = graph.sink_of(weights);
        op.bias_sink = graph.sink_of(bias);
        graph.record(op);
    }
    return out;
}

void draw_feature_linear(std::mt19937& generator, core::Matrix& weights, core::Matrix& bias,
                         const FeatureBlocks& blocks) {
    const auto limit = [](std::int32_t size) {
        return 1.0f / std::sqrt(static_cast<float>(std::max(size, 1)));
    };
    // The feature each weight row and bias column belongs to (shared: one map, of sizes[0] rows).
    const std::int32_t maps = blocks.shared ? 1 : blocks.count();
    for (std::int32_t f = 0; f < maps; ++f) {
        const auto size = blocks.sizes[static_cast<std::size_t>(f)];
        const float bound = limit(size);
        const auto first = blocks.shared ? 0 : blocks.starts[static_cast<std::size_t>(f)];
        for (Eigen::Index r = first; r < first + size; ++r) {
            for (Eigen::Index c = 0; c < weights.cols(); ++c) {
                weights(r, c) = core::uniform_float(generator, -bound, bound);
            }
        }
    }
    for (std::int32_t f = 0; f < maps; ++f) {
        const float bound = limit(blocks.sizes[static_cast<std::size_t>(f)]);
        for (Eigen::Index c = 0; c < blocks.width; ++c) {
            bias(0, Eigen::Index{f} * blocks.width + c) =
                core::uniform_float(generator, -bound, bound);
        }
    }
}

}  // namespace quillmere::layers
