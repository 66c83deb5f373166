#include "losses/softmax_cross_entropy_loss.hpp"

#include "kernels/per_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmere::core {

namespace {

const char* const one_output_message =
    "SoftmaxCrossEntropyLoss needs at least two outputs: a softmax over one output is always 1, "
    "so the loss is 0 whatever the targets and nothing is learnt. Give the model two outputs and "
    "y one-hot rows of two columns, or keep one output and use BinaryCrossEntropyLoss.";

void require_output_columns(const Matrix& logits) {
    if (logits.rows() == 0) return;
    if (logits.cols() == 0) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one output column.");
    }
    if (logits.cols() == 1) throw std::invalid_argument(one_output_message);
}

// Rows are independent, so a block of rows runs every step (max shift, exponentials, log-sum-exp,
// its share of the loss, and with `gradient` its gradient, scaled by 1/n) while it is in cache;
// the loss accumulates row after row onto total. Each row of `work` is written with the row of
// `logits` minus its maximum (the two may be one matrix), and is left holding those shifted
// logits, or the gradient. The shift keeps every exponential at most 1 and the logarithm finite
// for any finite logits, so no clamping constant is needed.
//
// Each exponential is computed once, by Eigen's packet exp: the shifted rows are copied into
// aligned rows padded to a whole number of packets, so that no element falls to a scalar head
// or tail whose last bits could differ, and a row's values never depend on its place in the
// batch. A row's sum of exponentials and its share of the loss are summed left to right.
// An ensemble's logits hold several blocks of target.rows() rows (one a member): row i reads
// target row and weight i mod target.rows().
//
// With smoothing ε, each target weight t is read as t·(1-ε) + ε/classes.
float add_cross_entropy_rows(const Matrix& logits, Matrix& work,
                             const Eigen::Ref<const Matrix>& target, float total, bool gradient,
                             float n, RowWeights w, float smoothing) {
    const Eigen::Index target_rows = target.rows();
    constexpr Eigen::Index packet = Eigen::internal::packet_traits<float>::size;
    const Eigen::Index classes = work.cols();
    const Eigen::Index stride = (classes + packet - 1) / packet * packet;
    // Up to 64 rows, and about 16 KiB of exponentials, at a time (one row where a row is more).
    const Eigen::Index block_rows =
        std::clamp<Eigen::Index>(4096 / std::max<Eigen::Index>(stride, 1), 1, 64);
    // Kept per thread and grown only: no allocation once the first batch has run.
    Eigen::ArrayXf& exps = PerThread<Eigen::ArrayXf, struct SoftmaxExponentials>::get();
    if (exps.size() < block_rows * stride) reshape(exps, block_rows * stride, 1);
    // Raw rows rather than Eigen's row expressions: with a few classes a row is a handful of
    // floats, and an expression's set-up would cost more than its arithmetic.
    const Eigen::Index logits_stride = logits.cols(), work_stride = work.cols();
    const bool smooth = smoothing != 0.0f;
    const float keep = 1.0f - smoothing;
    const float share = smoothing / static_cast<float>(classes);
    for (Eigen::Index first = 0; first < work.rows(); first += block_rows) {
        const Eigen::Index rows = std::min(block_rows, work.rows() - first);
        for (Eigen::Index r = 0; r < rows; ++r) {
            // logits and work may be one matrix: each element is read before it is written.
            const float* in = logits.data() + (first + r) * logits_stride;
            float* shifted = work.data() + (first + r) * work_stride;
            float* __restrict padded = exps.data() + r * stride;
            float row_max = in[0];
            for (Eigen::Index c = 1; c < classes; ++c) row_max = in[c] > row_max ? in[c] : row_max;
            for (Eigen::Index c = 0; c < classes; ++c) {
                const float value = in[c] - row_max;
                shifted[c] = value;
                padded[c] = value;
            }
            std::fill(padded + classes, padded + stride, 0.0f);
        }
        auto block = exps.head(rows * stride);
        block = block.exp();
        for (Eigen::Index r = 0; r < rows; ++r) {
            const Eigen::Index i = first + r;
            const Eigen::Index sample = i % target_rows;
            float* __restrict g = work.data() + i * work_stride;
            const float weight = w[sample];
            if (weight == 0.0f) {
                std::fill_n(g, classes, 0.0f);
                continue;
            }
            const float* __restrict e = exps.data() + r * stride;
            float row_sum = e[0];
            for (Eigen::Index c = 1; c < classes; ++c) row_sum = row_sum + e[c];
            const float log_sum = std::log(row_sum);
            const float* __restrict weights = target.data() + sample * target.outerStride();
            float row_loss = 0.0f;
            const auto smoothed = [&](Eigen::Index c) {
                return smooth ? weights[c] * keep + share : weights[c];
            };
            for (Eigen::Index c = 0; c < classes; ++c) {
                row_loss = row_loss + (g[c] - log_sum) * smoothed(c);
            }
            total += row_loss * weight;
            if (gradient) {
                // Element by element, so the compiler's vector divisions give the same bits.
                for (Eigen::Index c = 0; c < classes; ++c) {
                    g[c] = ((e[c] / row_sum - smoothed(c)) * weight) / n;
                }
            }
        }
    }
    return total;
}

// One column of whole numbers: what class labels look like.
bool looks_like_labels(const Eigen::Ref<const Matrix>& y) {
    if (y.cols() != 1 || y.rows() == 0) return false;
    for (Eigen::Index i = 0; i < y.rows(); ++i) {
        const float value = y(i, 0);
        if (!std::isfinite(value) || value < 0.0f || std::floor(value) != value) return false;
    }
    return true;
}

}  // namespace

const Kind<Loss> SoftmaxCrossEntropyLoss::kind_info{
    "SoftmaxCrossEntropyLoss",
    {{"label_smoothing", SettingType::Real, false, SettingValue{0.0}}},
    {},
    {},
    false,
    [](Description&& d) -> std::shared_ptr<Loss> {
        return std::make_shared<SoftmaxCrossEntropyLoss>(d.real(0));
    }};

SoftmaxCrossEntropyLoss::SoftmaxCrossEntropyLoss(float label_smoothing)
    : label_smoothing_(checked_label_smoothing(label_smoothing, "SoftmaxCrossEntropyLoss")) {}

void SoftmaxCrossEntropyLoss::check_targets(Eigen::Index outputs,
                                            const Eigen::Ref<const Matrix>& y) const {
    if (outputs > 1 && looks_like_labels(y)) {
        const std::string classes = std::to_string(outputs);
        throw std::invalid_argument(
            "y has one column of class labels, but SoftmaxCrossEntropyLoss expects one-hot rows "
            "with one column per class (" +
            classes +
            " here). Convert the integer labels with: "
            "y = numpy.eye(" +
            classes + ", dtype=numpy.float32)[labels]");
    }
    Loss::check_targets(outputs, y);
    if (outputs == 0 && y.rows() > 0) {
        throw std::invalid_argument("SoftmaxCrossEntropyLoss needs at least one output column.");
    }
    if (outputs == 1 && y.rows() > 0) throw std::invalid_argument(one_output_message);
}

float SoftmaxCrossEntropyLoss::compute(Tensor& prediction, const Matrix& target,
                                       const float* weights) {
    const float n = total_weight(prediction.value.rows(), weights);
    return finish(compute_rows(prediction, target, weights, n), n);
}

float SoftmaxCrossEntropyLoss::compute_rows(Tensor& prediction, const Matrix& target,
                                            const float* weights, float total_weight) {
    return compute_members(prediction, target, weights, total_weight, 1);
}

float SoftmaxCrossEntropyLoss::compute_members(Tensor& prediction, const Matrix& target,
                                               const float* weights, float total_weight,
                                               std::int32_t members) {
    require_member_shape(prediction.value, target, members);
    const Matrix& logits = prediction.value;
    require_output_columns(logits);
    Matrix& work = prediction.grad;
    reshape(work, logits.rows(), logits.cols());
    prediction.grad_pending = false;
    return add_cross_entropy_rows(logits, work, target, 0.0f, prediction.requires_grad,
                                  total_weight, RowWeights{weights}, label_smoothing_);
}

float SoftmaxCrossEntropyLoss::accumulate(const Matrix& prediction,
                                          const Eigen::Ref<const Matrix>& target, float sum,
                                          const float* weights) const {
    require_same_shape(prediction, target);
    require_output_columns(prediction);
    Matrix work(prediction.rows(), prediction.cols());
    return add_cross_entropy_rows(prediction, work, target, sum, false, 1.0f, RowWeights{weights},
                                  label_smoothing_);
}

void SoftmaxCrossEntropyLoss::combine_members(const Matrix& stacked, std::int32_t members,
                                              Eigen::Ref<Matrix> out) const {
    const Eigen::Index n = out.rows(), classes = out.cols();
    if (classes == 0) return;
    const float log_members = std::log(static_cast<float>(members));
    // Each member's log-probabilities of one sample, member after member; kept per thread.
    Matrix& log_probabilities = PerThread<Matrix, struct MemberLogProbabilities>::get();
    reshape(log_probabilities, members, classes);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (std::int32_t m = 0; m < members; ++m) {
            const auto z = stacked.row(m * n + i);
            const float log_sum = log_sum_exp(z);
            for (Eigen::Index c = 0; c < classes; ++c) log_probabilities(m, c) = z(c) - log_sum;
        }
        for (Eigen::Index c = 0; c < classes; ++c) {
            out(i, c) = log_sum_exp(log_probabilities.col(c)) - log_members;
        }
    }
}

float SoftmaxCrossEntropyLoss::finish(float sum, float total_weight) const {
    return -sum / total_weight;
}

}  // namespace quillmere::core
