/*
 * Brings each row to mean 0 and a variance near 1, then applies a trained factor and offset per
 * column. The forward pass runs as three steps, normalising, scaling and shifting, each reading
 * the tensor the one before it filled, and the gradients travel back through them in reverse. The
 * inverse deviation of each row is kept in a tensor of its own, because the backward step needs it
 * again. Work is split by rows where a row writes only its own results; the gradient of the scale,
 * which all rows add to, is summed in one loop.
 */
#include "layers/layer_norm_layer.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/graph.hpp"

namespace quillmere::layers {

namespace {

std::int32_t checked_size(std::int32_t size) {
    // Zero passes: the tensors then have no columns, and the forward pass guards its divisions by
    // the column count.
    if (size < 0) {
        throw std::invalid_argument("LayerNormLayer size must not be negative, got " +
                                    std::to_string(size) + ".");
    }
    return size;
}

float checked_epsilon(float epsilon) {
    // The comparison alone would let infinity through. An epsilon above 0 keeps the root in the
    // forward pass from being 0 when all values of a row are equal.
    if (!(std::isfinite(epsilon) && epsilon > 0.0f)) {
        std::ostringstream message;
        message << "LayerNormLayer epsilon must be a finite number above 0, got " << epsilon << ".";
        throw std::invalid_argument(message.str());
    }
    return epsilon;
}

// Non-finite values are allowed: a fit that diverges leaves them, and what a model saves it must
// load again (they only make outputs NaN, as NaN weights of a dense layer do).
void require_shape(const core::Matrix& values, Eigen::Index size, const char* what) {
    core::require_row_shape(values, size, std::string("LayerNormLayer ") + what);
}

}  // namespace

const core::Kind<core::Layer> LayerNormLayer::kind_info{
    "LayerNormLayer",
    {{"size", core::SettingType::Integer, true},
     {"epsilon", core::SettingType::Real, false, core::SettingValue{double{default_epsilon}}}},
    {{"scale", 1, "size"}, {"shift", 1, "size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // Only epsilon is read from the settings; the size comes from the width of the scale
        // tensor.
        return std::make_shared<LayerNormLayer>(d.real(1), std::move(d.tensors.at(0)),
                                                std::move(d.tensors.at(1)));
    }};

// scale_ is declared before shift_, so checked_size has run by the time size is used unchecked for
// the shift.
LayerNormLayer::LayerNormLayer(std::int32_t size, float epsilon)
    : scale_(core::Matrix::Ones(1, checked_size(size)), true, core::Storage::when_needed),
      shift_(core::Matrix::Zero(1, size), true, core::Storage::when_needed),
      epsilon_(checked_epsilon(epsilon)) {}

// The delegated constructor takes its size from the scale and fills in ones and zeros; both shapes
// are checked before either is replaced. A scale of 4 columns with a shift of 3 throws at the
// second check.
LayerNormLayer::LayerNormLayer(float epsilon, core::Matrix scale, core::Matrix shift)
    : LayerNormLayer(core::checked_count(scale.cols(), "LayerNormLayer size"), epsilon) {
    require_shape(scale, size(), "scale");
    require_shape(shift, size(), "shift");
    scale_.value = std::move(scale);
    shift_.value = std::move(shift);
}

std::vector<core::SettingValue> LayerNormLayer::settings() const {
    return {std::int64_t{size()}, double{epsilon_}};
}

std::vector<core::Matrix> LayerNormLayer::tensors() const {
    // Held until the returned copies are built, so the check and both copies fall under one lock.
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a layer-normalisation layer while a fit call on another thread is "
            "training it.");
    }
    return {scale_.value, shift_.value};
}

Eigen::Index LayerNormLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    walk.require(width, size(), "A layer-normalisation layer");
    return size();
}

core::Tensor* LayerNormLayer::forward(core::Graph& graph, core::Tensor* x) {
    const Eigen::Index rows = x->value.rows(), cols = x->value.cols();
    const bool normalize_grad = graph.records(*x);
    // Carries one number per row to normalize_backward and takes no gradient itself.
    core::Tensor* inv_std = graph.allocate(static_cast<std::int32_t>(rows), 1, false);
    core::Tensor* normalized = graph.allocate_like(*x, normalize_grad);
    const float epsilon = epsilon_;
    // Each row on its own (so any split of the rows gives the same bits): its mean and biased
    // variance summed in double, left to right.
    core::split_rows(rows, cols, [&](Eigen::Index first, Eigen::Index count) {
        for (Eigen::Index i = first; i < first + count; ++i) {
            const float* in = x->value.row(i).data();
            float* out = normalized->value.row(i).data();
            double sum = 0.0;
            for (Eigen::Index c = 0; c < cols; ++c) sum += in[c];
            const double mean = cols > 0 ? sum / static_cast<double>(cols) : 0.0;
            double squares = 0.0;
            for (Eigen::Index c = 0; c < cols; ++c) {
                const double d = in[c] - mean;
                squares += d * d;
            }
            const double var = cols > 0 ? squares / static_cast<double>(cols) : 0.0;
            // Epsilon goes inside the root, and the result is rounded to float only at the end.
            // The row 1, 3 has mean 2 and var 1, giving about -1 and 1. The row 2, 2 has var 0, so
            // inv is about 316 with the default epsilon, and the outputs are 0.
            const float inv = static_cast<float>(1.0 / std::sqrt(var + epsilon));
            const auto mean_f = static_cast<float>(mean);
            inv_std->value(i, 0) = inv;
            for (Eigen::Index c = 0; c < cols; ++c) out[c] = (in[c] - mean_f) * inv;
        }
    });
    if (normalize_grad) graph.record({&normalize_backward, x, inv_std, normalized});

    // Decided anew, since the scale may need a gradient when x does not.
    const bool scaled_grad = graph.records(*normalized, scale_);
    core::Tensor* scaled = graph.allocate_like(*x, scaled_grad);
    const float* scale = scale_.value.data();
    core::split_rows(rows, cols, [&](Eigen::Index first, Eigen::Index count) {
        for (Eigen::Index i = first; i < first + count; ++i) {
            const float* in = normalized->value.row(i).data();
            float* out = scaled->value.row(i).data();
            for (Eigen::Index c = 0; c < cols; ++c) out[c] = in[c] * scale[c];
        }
    });
    if (scaled_grad) {
        core::OpRecord op{&scale_backward, normalized, &scale_, scaled};
        // scale_backward fetches this target through operand_gradient(), so the gradient need not
        // land in scale_ directly.
        op.operand_sink = graph.sink_of(&scale_);
        graph.record(op);
    }
    return graph.add_bias(scaled, &shift_);
}

// Two sums are needed because each x also moves its row's mean and variance, and so all outputs of
// the row. Take X̂ = (-1, 1), dX̂ = (1, 0) and inv = 1: sum_d is 1, sum_dh is -1, and both entries
// of dX come to 0, as fits a row of two values, whose outputs stay near -1 and 1 however far apart
// they move.
void LayerNormLayer::normalize_backward(const core::OpRecord& record) {
    // Row by row: dX += inv / n · (n·dX̂ - Σ dX̂ - X̂ · Σ(dX̂ · X̂)), the sums over the row's
    // n features
    core::Tensor& in = *record.input;
    if (!in.requires_grad) return;
    const core::Matrix& xhat = record.output->value;
    const core::Matrix& dxhat = record.output->grad;
    const core::Matrix& inv_std = record.operand->value;
    const Eigen::Index cols = xhat.cols();
    const float n = static_cast<float>(cols);
    core::split_rows(xhat.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        for (Eigen::Index i = first; i < first + count; ++i) {
            const float* h = xhat.row(i).data();
            const float* d = dxhat.row(i).data();
            float* dx = in.grad.row(i).data();
            float sum_d = 0.0f, sum_dh = 0.0f;
            for (Eigen::Index c = 0; c < cols; ++c) {
                sum_d += d[c];
                sum_dh += d[c] * h[c];
            }
            // With no columns n is 0, but the loop that would use this quotient then has no turns.
            const float factor = inv_std(i, 0) / n;
            for (Eigen::Index c = 0; c < cols; ++c) {
                dx[c] += factor * ((n * d[c] - sum_d) - h[c] * sum_dh);
            }
        }
    });
}

void LayerNormLayer::scale_backward(const core::OpRecord& record) {
    // dX̂ += dY · scale;  dscale += Σ_rows dY · X̂ (row after row)
    const core::Matrix& dy = record.output->grad;
    const core::Matrix& xhat = record.input->value;
    const Eigen::Index cols = dy.cols();
    if (record.input->requires_grad) {
        const float* scale = record.operand->value.data();
        core::Matrix& dxhat = record.input->grad;
        core::split_rows(dy.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index i = first; i < first + count; ++i) {
                const float* g = dy.row(i).data();
                float* out = dxhat.row(i).data();
                for (Eigen::Index c = 0; c < cols; ++c) out[c] += g[c] * scale[c];
            }
        });
    }
    core::Tensor& scale_grad = *record.operand_gradient();
    if (scale_grad.requires_grad) {
        float* total = scale_grad.grad.data();
        // Not split like the loop above: the rows all add into the same elements of total, so
        // threads would collide there. One fixed row order also keeps the rounding the same for
        // any number of threads.
        for (Eigen::Index i = 0; i < dy.rows(); ++i) {
            const float* g = dy.row(i).data();
            const float* h = xhat.row(i).data();
            for (Eigen::Index c = 0; c < cols; ++c) total[c] += g[c] * h[c];
        }
    }
}

}  // namespace quillmere::layers
