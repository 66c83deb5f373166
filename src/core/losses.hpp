#pragma once
// Losses turn a batch's prediction and target into one float32 value and seed the backward pass.
//
// Writing a loss -- everything a new kind must provide:
//  - compute(prediction, target) returns the batch loss and, when the prediction requires a
//    gradient, assigns (never adds) d loss / d prediction to prediction.grad. The target has the
//    prediction's shape, one row per sample; a different shape throws std::invalid_argument before
//    any work.
//  - check_targets(outputs, y) (optional) refuses, before training starts, targets y that cannot
//    suit predictions of `outputs` columns, with std::invalid_argument naming what is wrong. The
//    base version requires y to have `outputs` columns; a loss with further needs adds to it.
//  - accumulate(prediction, target, sum) and finish(sum, rows) give the loss of a set passed in
//    blocks of consecutive rows, without any gradient: starting from sum = 0, accumulate each
//    block in order, then finish with the total row count. The result is compute()'s value for
//    the whole set in one pass, to the bit.
//  - what it is (see core/kind.hpp): kind() returns its static Kind and settings() its settings
//    in the Kind's order.
// Losses are stateless: one object may serve any number of models.

#include <vector>

#include "core/kind.hpp"
#include "core/tensor.hpp"

namespace quillmere::core {

class Loss {
public:
    virtual ~Loss() = default;
    virtual float compute(Tensor& prediction, const Matrix& target) = 0;
    virtual void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const;
    virtual float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                             float sum) const = 0;
    virtual float finish(float sum, Eigen::Index rows) const = 0;

    virtual const Kind<Loss>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }
};

// Sum of squared errors over each row's outputs, averaged over the rows (samples): with K outputs
// this is K times the element-wise mean.
class MSELoss : public Loss {
public:
    static const Kind<Loss> kind_info;
    const Kind<Loss>& kind() const override { return kind_info; }
    float compute(Tensor& prediction, const Matrix& target) override;
    float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                     float sum) const override;
    float finish(float sum, Eigen::Index rows) const override;
};

// Row-wise softmax over the logits, cross-entropy against target rows of class weights (one-hot
// for plain labels), averaged over the rows. Uses prediction.grad as its work matrix, so with no
// gradient requested it is left holding the shifted logits.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    static const Kind<Loss> kind_info;
    const Kind<Loss>& kind() const override { return kind_info; }
    float compute(Tensor& prediction, const Matrix& target) override;
    float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                     float sum) const override;
    float finish(float sum, Eigen::Index rows) const override;
    // Also needs at least one output column when there are samples; one column of integer labels
    // for several outputs gets a message saying how to make one-hot rows.
    void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const override;
};

}  // namespace quillmere::core
