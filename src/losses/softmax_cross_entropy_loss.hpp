#pragma once
// SoftmaxCrossEntropyLoss: row-wise softmax over the logits, cross-entropy against target rows of
// class weights (one-hot for plain labels), averaged over the rows. Uses prediction.grad as its
// work matrix, so with no gradient requested it is left holding the shifted logits.
// With label_smoothing ε each target row y becomes (1-ε)·y + ε/K over the K classes (PyTorch's
// CrossEntropyLoss(label_smoothing=ε)); the gradient is softmax - that smoothed row. ε = 0 is
// the plain loss, to the bit.

#include "core/loss.hpp"

namespace quillmere::core {

class SoftmaxCrossEntropyLoss : public Loss {
public:
    // std::invalid_argument unless 0 <= label_smoothing < 1.
    explicit SoftmaxCrossEntropyLoss(float label_smoothing = 0.0f);

    float label_smoothing() const { return label_smoothing_; }

    static const Kind<Loss> kind_info;
    const Kind<Loss>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override { return {double{label_smoothing_}}; }
    float compute(Tensor& prediction, const Matrix& target,
                  const float* weights = nullptr) override;
    float compute_rows(Tensor& prediction, const Matrix& target, const float* weights,
                       float total_weight) override;
    float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target, float sum,
                     const float* weights = nullptr) const override;
    float compute_members(Tensor& prediction, const Matrix& target, const float* weights,
                          float total_weight, std::int32_t members) override;
    float finish(float sum, float total_weight) const override;
    // The logits of the mean of the members' probabilities: per class c,
    // log((1/k) Σ_m softmax(z_m)_c) = logsumexp_m(log_softmax(z_m)_c) - log k, so that a softmax
    // of the result gives back those mean probabilities.
    void combine_members(const Matrix& stacked, std::int32_t members,
                         Eigen::Ref<Matrix> out) const override;
    // Also needs at least two output columns when there are samples (a softmax over one output is
    // always 1); one column of integer labels for several outputs gets a message saying how to
    // make one-hot rows.
    void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const override;

private:
    float label_smoothing_;
};

}  // namespace quillmere::core
