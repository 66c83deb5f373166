#include "layers/feature_linear.hpp"

#include <algorithm>

#include <cmath>

#include "core/random.hpp"
#include "kernels/parallel.hpp"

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

void forward_into(Matrix& out, const Matrix& in, const Matrix& weights, const Matrix& bias,
                  const FeatureBlocks& blocks) {
    const Eigen::Index rows = in.rows(), width = blocks.width;
    if (blocks.shared) {
        // Every feature's block, row after row, is one row of a (rows · features) x size matrix.
        const Eigen::Index size = weights.rows();
        const ConstRowMap all(in.data(), rows * blocks.count(), size);
        RowMap result(out.data(), rows * blocks.count(), width);
        result.noalias() = all * weights;
        result.rowwise() += bias.row(0);
        return;
    }
    each_feature(blocks, rows, [&](std::int32_t f) {
        const auto size = blocks.sizes[static_cast<std::size_t>(f)];
        const auto start = blocks.starts[static_cast<std::size_t>(f)];
        auto result = out.middleCols(Eigen::Index{f} * width, width);
        result.noalias() = in.middleCols(start, size) * weights.middleRows(start, size);
        result.rowwise() += bias.row(0).segment(Eigen::Index{f} * width, width);
    });
}

void feature_linear_backward(const core::OpRecord& record) {
    // Per feature: dIn_f += dY_f · W_fᵀ; dW_f += In_fᵀ · dY_f; db_f += column sums of dY_f
    // (shared: the sums over every feature's rows, as one product).
    const auto& blocks = *static_cast<const FeatureBlocks*>(record.context);
    core::Tensor& in = *record.input;
    const Matrix& weights = record.operand->value;
    core::Tensor& weight_grad = *record.operand_gradient();
    core::Tensor& bias_grad = *record.bias_gradient();
    const Matrix& dy = record.output->grad;
    const Eigen::Index rows = dy.rows(), width = blocks.width;
    if (blocks.shared) {
        const Eigen::Index size = weights.rows(), all_rows = rows * blocks.count();
        const ConstRowMap d_all(dy.data(), all_rows, width);
        if (in.requires_grad) {
            RowMap(in.grad.data(), all_rows, size).noalias() += d_all * weights.transpose();
        }
        if (weight_grad.requires_grad) {
            weight_grad.grad.noalias() += ConstRowMap(in.value.data(), all_rows, size).transpose() * d_all;
        }
        if (bias_grad.requires_grad) bias_grad.grad.row(0) += d_all.colwise().sum();
        return;
    }
    each_feature(blocks, rows, [&](std::int32_t f) {
        const auto size = blocks.sizes[static_cast<std::size_t>(f)];
        const auto start = blocks.starts[static_cast<std::size_t>(f)];
        const auto d = dy.middleCols(Eigen::Index{f} * width, width);
        if (in.requires_grad) {
            in.grad.middleCols(start, size).noalias() += d * weights.middleRows(start, size).transpose();
        }
        if (weight_grad.requires_grad) {
            weight_grad.grad.middleRows(start, size).noalias() +=
                in.value.middleCols(start, size).transpose() * d;
        }
        if (bias_grad.requires_grad) {
            bias_grad.grad.row(0).segment(Eigen::Index{f} * width, width) += d.colwise().sum();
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
    const auto limit = [](std::int32_t size) { return 1.0f / std::sqrt(static_cast<float>(std::max(size, 1))); };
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
            bias(0, Eigen::Index{f} * blocks.width + c) = core::uniform_float(generator, -bound, bound);
        }
    }
}

}  // namespace quillmere::layers
