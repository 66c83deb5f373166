#include "layers/batch_norm_layer.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillmere::layers {

namespace {

std::int32_t checked_size(std::int32_t size) {
    if (size < 0) {
        throw std::invalid_argument("BatchNormLayer size must not be negative, got " +
                                    std::to_string(size) + ".");
    }
    return size;
}

float checked_setting(float value, bool ok, const char* rule) {
    if (!ok) {
        std::ostringstream message;
        message << "BatchNormLayer " << rule << ", got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

// Non-finite values are allowed: a fit that diverges leaves them, and what a model saves it must
// load again (they only make outputs NaN, as NaN weights of a dense layer do).
void require_shape(const core::Matrix& values, Eigen::Index size, const char* what) {
    core::require_row_shape(values, size, std::string("BatchNormLayer ") + what);
}

}  // namespace

const core::Kind<core::Layer> BatchNormLayer::kind_info{
    "BatchNormLayer",
    {{"size", core::SettingType::Integer, true},
     {"momentum", core::SettingType::Real, false, core::SettingValue{double{default_momentum}}},
     {"epsilon", core::SettingType::Real, false, core::SettingValue{double{default_epsilon}}}},
    {{"scale", 1, "size"},
     {"shift", 1, "size"},
     {"running_mean", 1, "size"},
     {"running_var", 1, "size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<BatchNormLayer>(
            d.real(1), d.real(2), std::move(d.tensors.at(0)), std::move(d.tensors.at(1)),
            std::move(d.tensors.at(2)), std::move(d.tensors.at(3)));
    }};

BatchNormLayer::BatchNormLayer(float momentum, float epsilon, core::Matrix scale,
                               core::Matrix shift, core::Matrix running_mean,
                               core::Matrix running_var)
    : BatchNormLayer(core::checked_count(scale.cols(), "BatchNormLayer size"), momentum, epsilon) {
    require_shape(scale, size(), "scale");
    require_shape(shift, size(), "shift");
    require_shape(running_mean, size(), "running mean");
    require_shape(running_var, size(), "running variance");
    // Training keeps the running variance at 0 or above (or NaN, or infinite): a negative one
    // is no state a fit can reach, only a damaged file.
    if ((running_var.array() < 0.0f).any()) {
        throw std::invalid_argument("BatchNormLayer running variance must not be negative.");
    }
    scale_.value = std::move(scale);
    shift_.value = std::move(shift);
    running_mean_ = std::move(running_mean);
    running_var_ = std::move(running_var);
}

std::vector<core::SettingValue> BatchNormLayer::settings() const {
    return {std::int64_t{size()}, double{momentum_}, double{epsilon_}};
}

std::vector<core::Matrix> BatchNormLayer::tensors() const {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a batch-normalisation layer while a fit call on another thread is "
            "training it.");
    }
    return {scale_.value, shift_.value, running_mean_, running_var_};
}

BatchNormLayer::BatchNormLayer(std::int32_t size, float momentum, float epsilon)
    : scale_(core::Matrix::Ones(1, checked_size(size)), true, core::Storage::when_needed),
      shift_(core::Matrix::Zero(1, size), true, core::Storage::when_needed),
      running_mean_(core::Matrix::Zero(1, size)),
      running_var_(core::Matrix::Ones(1, size)),
      momentum_(checked_setting(momentum, momentum >= 0.0f && momentum <= 1.0f,
                                "momentum must be between 0 and 1")),
      epsilon_(checked_setting(epsilon, std::isfinite(epsilon) && epsilon > 0.0f,
                               "epsilon must be a finite number above 0")) {}

std::vector<core::Tensor*> BatchNormLayer::parameters() { return {&scale_, &shift_}; }

Eigen::Index BatchNormLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    walk.require(width, size(), "A batch-normalisation layer");
    return size();
}

core::Tensor* BatchNormLayer::forward(core::Graph& graph, core::Tensor* x) {
    if (graph.context().training()) return train_forward(graph, x);
    // (x - running_mean) / sqrt(running_var + epsilon) · scale + shift, row by row.
    core::Tensor* out = graph.allocate_like(*x, false);
    const core::Matrix inv_std = ((running_var_.array() + epsilon_).sqrt().inverse()).matrix();
    for (Eigen::Index i = 0; i < x->value.rows(); ++i) {
        out->value.row(i).array() = (x->value.row(i).array() - running_mean_.array()) *
                                        inv_std.array() * scale_.value.array() +
                                    shift_.value.array();
    }
    return out;
}

core::Tensor* BatchNormLayer::train_forward(core::Graph& graph, core::Tensor* x) {
    const Eigen::Index n = x->value.rows();
    const auto cols = static_cast<std::int32_t>(x->value.cols());
    // The batch's mean and biased variance per column, summed in double.
    core::Tensor* inv_std = graph.allocate(1, cols, false);
    core::Tensor* normalized = graph.allocate_like(*x, graph.records(*x));
    if (n > 0) {
        const Eigen::RowVectorXd mean = x->value.cast<double>().colwise().sum() / double(n);
        const Eigen::RowVectorXd var =
            (x->value.cast<double>().rowwise() - mean).array().square().colwise().sum() / double(n);
        inv_std->value = (var.array() + double(epsilon_)).sqrt().inverse().cast<float>().matrix();
        const core::Matrix mean_f = mean.cast<float>();
        for (Eigen::Index i = 0; i < n; ++i) {
            normalized->value.row(i).array() =
                (x->value.row(i).array() - mean_f.array()) * inv_std->value.array();
        }
        const float keep = 1.0f - momentum_;
        running_mean_ = (keep * running_mean_.array() + momentum_ * mean_f.array()).matrix();
        if (n > 1) {
            const core::Matrix unbiased = (var * (double(n) / double(n - 1))).cast<float>();
            running_var_ = (keep * running_var_.array() + momentum_ * unbiased.array()).matrix();
        }
    } else {
        inv_std->value.setZero();
    }
    if (graph.records(*x)) graph.record({&normalize_backward, x, inv_std, normalized});

    const bool scaled_grad = graph.records(*normalized, scale_);
    core::Tensor* scaled = graph.allocate_like(*x, scaled_grad);
    scaled->value = (normalized->value.array().rowwise() * scale_.value.row(0).array()).matrix();
    if (scaled_grad) graph.record({&scale_backward, normalized, &scale_, scaled});
    return graph.add_bias(scaled, &shift_);
}

void BatchNormLayer::normalize_backward(const core::OpRecord& record) {
    // dX += inv_std / n · (n·dX̂ - Σ dX̂ - X̂ · Σ(dX̂ · X̂)), sums over the batch's rows
    core::Tensor& in = *record.input;
    if (!in.requires_grad) return;
    const core::Matrix& xhat = record.output->value;
    const core::Matrix& dxhat = record.output->grad;
    const Eigen::Index n = xhat.rows();
    if (n == 0) return;
    const Eigen::RowVectorXf sum_d = dxhat.colwise().sum();
    const Eigen::RowVectorXf sum_dx = (dxhat.array() * xhat.array()).matrix().colwise().sum();
    const Eigen::RowVectorXf factor = record.operand->value.row(0) / static_cast<float>(n);
    const float nf = static_cast<float>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        in.grad.row(i).array() += factor.array() * (nf * dxhat.row(i).array() - sum_d.array() -
                                                    xhat.row(i).array() * sum_dx.array());
    }
}

void BatchNormLayer::scale_backward(const core::OpRecord& record) {
    // dX̂ += dY · scale;  dscale += Σ_rows dY · X̂
    const core::Matrix& dy = record.output->grad;
    if (record.input->requires_grad) {
        record.input->grad.array() += (dy.array().rowwise() * record.operand->value.row(0).array());
    }
    if (record.operand->requires_grad) {
        record.operand->grad.row(0) +=
            (dy.array() * record.input->value.array()).matrix().colwise().sum();
    }
}

}  // namespace quillmere::layers
