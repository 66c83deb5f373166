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
// Losses are stateless: one object may serve any number of models.

#include "core/tensor.hpp"

namespace quillmere::core {

class Loss {
public:
    virtual ~Loss() = default;
    virtual float compute(Tensor& prediction, const Matrix& target) = 0;
    virtual void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const;
};

// Sum of squared errors over each row's outputs, averaged over the rows (samples): with K outputs
// this is K times the element-wise mean.
class MSELoss : public Loss {
public:
    float compute(Tensor& prediction, const Matrix& target) override;
};

// Row-wise softmax over the logits, cross-entropy against target rows of class weights (one-hot
// for plain labels), averaged over the rows. Uses prediction.grad as its work matrix, so with no
// gradient requested it is left holding the shifted logits.
class SoftmaxCrossEntropyLoss : public Loss {
public:
    float compute(Tensor& prediction, const Matrix& target) override;
    // Also needs at least one output column when there are samples.
    void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const override;
};

}  // namespace quillmere::core
