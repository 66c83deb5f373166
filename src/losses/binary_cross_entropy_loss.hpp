#pragma once
// BinaryCrossEntropyLoss: one logit per label (the sigmoid is inside the loss), targets in [0, 1];
// binary classification with one output, multi-label with one output per label. Each element
// contributes
//     softplus(z) - t·z = max(z, 0) - t·z + log1p(e^-|z|)
// which is finite for any finite logit z; a row's term is the sum over its labels, averaged over
// the rows (weighted: see core/loss.hpp). Gradient by z: (sigmoid(z) - t), scaled like the loss.
// With label_smoothing ε every target t is read as t·(1-ε) + ε/2 (PyTorch's definition for K
// classes, with the two classes of a label); ε = 0 is the plain loss, to the bit.

#include "core/loss.hpp"

namespace quillmere::core {

class BinaryCrossEntropyLoss : public ElementwiseLoss<BinaryCrossEntropyLoss> {
public:
    // std::invalid_argument unless 0 <= label_smoothing < 1.
    explicit BinaryCrossEntropyLoss(float label_smoothing = 0.0f);

    float label_smoothing() const { return label_smoothing_; }

    static const Kind<Loss> kind_info;
    std::vector<SettingValue> settings() const override { return {double{label_smoothing_}}; }
    float term(float z, float t) const;
    float derivative(float z, float t) const;
    // The logits of the mean of the members' probabilities, per label: logit((1/k) Σ_m σ(z_m)) =
    // logsumexp_m(log σ(z_m)) - logsumexp_m(log σ(-z_m)), with log σ(z) = -softplus(-z), so a
    // sigmoid of the result gives back the mean probability, finite for any finite logits.
    void combine_members(const Matrix& stacked, std::int32_t members,
                         Eigen::Ref<Matrix> out) const override;
    // Also needs every target in [0, 1].
    void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const override;

private:
    float smoothed(float t) const { return smooth_ ? t * keep_ + share_ : t; }

    float label_smoothing_;
    bool smooth_;
    float keep_;
    float share_;
};
extern template class ElementwiseLoss<BinaryCrossEntropyLoss>;

}  // namespace quillmere::core
