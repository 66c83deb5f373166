#pragma once
// Losses turn a batch's prediction and target into one float32 value and seed the backward pass.
//
// Writing a loss -- everything a new kind must provide:
//  - compute(prediction, target) returns the batch loss and, when the prediction requires a
//    gradient, assigns (never adds) d loss / d prediction to prediction.grad. The target has the
//    prediction's shape, one row per sample; a different shape throws std::invalid_argument before
//    any work.
//  - compute_rows(prediction, target, weights, total_weight) is compute() for some of a batch's
//    rows: the gradient as compute() assigns it for those rows in the whole batch (divided by the
//    whole batch's total_weight), and the rows' share of the loss, unfinished: finish() of the
//    shares of the batch's blocks of rows, added in order, is the batch loss.
//  - check_targets(outputs, y) (optional) refuses, before training starts, targets y that cannot
//    suit predictions of `outputs` columns, with std::invalid_argument naming what is wrong. The
//    base version requires y to have `outputs` columns; a loss with further needs adds to it.
//  - accumulate(prediction, target, sum) and finish(sum, total_weight) give the loss of a set
//    passed in blocks of consecutive rows, without any gradient: starting from sum = 0, accumulate
//    each block in order, then finish with the set's total_weight(). The result is compute()'s
//    value for the whole set in one pass, to the bit.
//  - Sample weights: every function takes the rows' weights (null: each row weighs 1). A loss is
//    a sum of per-row terms l_i; the weighted loss of a batch is Σ w_i·l_i / Σ w_i, each term
//    multiplied by its weight before it is added, so weights of 1 give the unweighted value to
//    the bit. Rows of weight 0 are skipped: they add nothing to the loss, get a gradient of exactly
//    0, and their values (NaN included) are never read into a sum.
//  - Ensembles (see layers/ensemble_copy_layer.hpp): compute_members(prediction, target, weights,
//    total_weight, members) is compute_rows() for `members` blocks of target.rows() rows, member
//    after member, each block against the same targets and weights (never copied); the caller
//    passes the batch's total weight times the members, so the loss is the mean of the members'
//    losses. combine_members(stacked, members, out) gives the ensemble's prediction from its
//    members': the mean of the outputs, which a classification loss replaces by the logits of the
//    mean of the members' probabilities.
//  - what it is (see core/kind.hpp): kind() returns its static Kind and settings() its settings
//    in the Kind's order.
// Losses are stateless: one object may serve any number of models.

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/kind.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

// The weight of each row: weights[i], or 1 for every row when there are none.
struct RowWeights {
    const float* weights = nullptr;
    float operator[](Eigen::Index i) const { return weights != nullptr ? weights[i] : 1.0f; }
};

// For the losses whose gradient is element by element: prediction.grad(i, c) =
// (derivative(p, t) · w_i) / total, and exactly 0 on the rows of weight 0. The prediction holds
// `members` blocks of target.rows() rows, each against the same targets and weights.
template <typename Derivative>
void assign_weighted_gradient(Tensor& prediction, const Eigen::Ref<const Matrix>& target,
                              RowWeights w, float total, Derivative derivative,
                              std::int32_t members = 1) {
    Matrix& grad = prediction.grad;
    const Eigen::Index n = target.rows(), columns = target.cols();
    reshape(grad, n * members, columns);
    prediction.grad_pending = false;
    for (std::int32_t m = 0; m < members; ++m) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const float weight = w[i];
            const float* p = prediction.value.row(m * n + i).data();
            const float* t = target.row(i).data();
            float* g = grad.row(m * n + i).data();
            for (Eigen::Index c = 0; c < columns; ++c) {
                g[c] = weight == 0.0f ? 0.0f : (derivative(p[c], t[c]) * weight) / total;
            }
        }
    }
}

// log Σ_j e^(v_j) over a vector's values, finite for any finite ones: the largest plus the log of
// the sum of e^(v_j - largest), added in order.
template <typename Values>
float log_sum_exp(const Values& v) {
    const float top = v.maxCoeff();
    float sum = 0.0f;
    for (Eigen::Index j = 0; j < v.size(); ++j) sum += std::exp(v(j) - top);
    return top + std::log(sum);
}

class Loss {
public:
    virtual ~Loss() = default;
    virtual float compute(Tensor& prediction, const Matrix& target,
                          const float* weights = nullptr) = 0;
    virtual float compute_rows(Tensor& prediction, const Matrix& target, const float* weights,
                               float total_weight) = 0;
    virtual void check_targets(Eigen::Index outputs, const Eigen::Ref<const Matrix>& y) const;
    virtual float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target,
                             float sum, const float* weights = nullptr) const = 0;
    virtual float finish(float sum, float total_weight) const = 0;
    // compute_rows() itself for one member; std::invalid_argument for more, unless the kind
    // trains ensembles (every kind of the module does).
    virtual float compute_members(Tensor& prediction, const Matrix& target, const float* weights,
                                  float total_weight, std::int32_t members);
    // The mean of the members' outputs: out(i, c) = (Σ_m stacked(m·n + i, c)) / members, summed
    // member after member, for n = out.rows().
    virtual void combine_members(const Matrix& stacked, std::int32_t members,
                                 Eigen::Ref<Matrix> out) const;
    static void mean_of_members(const Matrix& stacked, std::int32_t members,
                                Eigen::Ref<Matrix> out);

    // The divisor of `rows` rows: their row count without weights, else the sum of the weights
    // (in double, rounded once), which is the row count for weights of 1.
    static float total_weight(Eigen::Index rows, const float* weights);
    // Multiplies the weights by the power of two that brings `largest` (their largest, > 0) into
    // [1, 2). The weighted mean is the same to the bit (every product and sum in it is scaled by
    // that power, exactly), but no finite weights can now overflow its float32 sums: 1e37 trains
    // as 1 does. A weight below 2^-149 of the largest adds nothing to float32 sums anyway: it
    // becomes 0.
    static void scale_to_unit(float* weights, Eigen::Index count, float largest);
    // std::invalid_argument naming both shapes unless they are equal.
    static void require_same_shape(const Matrix& prediction,
                                   const Eigen::Ref<const Matrix>& target);
    // A classification loss's label smoothing: value, or std::invalid_argument "<kind>
    // label_smoothing must be at least 0 and below 1, got <value>." outside [0, 1).
    static float checked_label_smoothing(float value, const char* kind);
    // The same for `members` blocks of predictions against one target.
    static void require_member_shape(const Matrix& prediction,
                                     const Eigen::Ref<const Matrix>& target, std::int32_t members);

    virtual const Kind<Loss>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }
};

// The losses that are a sum of one term per element (prediction p, target t): Derived gives
//     float term(float p, float t) const        the element's share of the loss
//     float derivative(float p, float t) const  d term / d p
// and a row's term is the sum over its elements, in storage order, each times the row's weight;
// the batch loss is the weighted mean of the rows' terms. Derived also gives its static
// `kind_info`. Each kind's file defines term and derivative and instantiates this template for
// itself (`template class ElementwiseLoss<Kind>;`), so the loops are compiled where the formulas
// are seen and inlined.
template <typename Derived>
class ElementwiseLoss : public Loss {
public:
    float compute(Tensor& prediction, const Matrix& target,
                  const float* weights = nullptr) override;
    float compute_rows(Tensor& prediction, const Matrix& target, const float* weights,
                       float total_weight) override;
    float compute_members(Tensor& prediction, const Matrix& target, const float* weights,
                          float total_weight, std::int32_t members) override;
    float accumulate(const Matrix& prediction, const Eigen::Ref<const Matrix>& target, float sum,
                     const float* weights = nullptr) const override;
    float finish(float sum, float total_weight) const override { return sum / total_weight; }
    const Kind<Loss>& kind() const override { return Derived::kind_info; }

private:
    // Adds the rows' terms, each times its row's weight, to sum element by element, row after row
    // (storage order), in float32; rows of weight 0 are not read. The prediction holds `members`
    // blocks of target.rows() rows.
    float add_rows(const Matrix& prediction, const Eigen::Ref<const Matrix>& target, float sum,
                   RowWeights w, std::int32_t members = 1) const;
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <typename Derived>
float ElementwiseLoss<Derived>::compute(Tensor& prediction, const Matrix& target,
                                        const float* weights) {
    const float n = total_weight(prediction.value.rows(), weights);
    return finish(compute_rows(prediction, target, weights, n), n);
}

template <typename Derived>
float ElementwiseLoss<Derived>::compute_rows(Tensor& prediction, const Matrix& target,
                                             const float* weights, float total_weight) {
    require_same_shape(prediction.value, target);
    return compute_members(prediction, target, weights, total_weight, 1);
}

template <typename Derived>
float ElementwiseLoss<Derived>::compute_members(Tensor& prediction, const Matrix& target,
                                                const float* weights, float total_weight,
                                                std::int32_t members) {
    require_member_shape(prediction.value, target, members);
    const RowWeights w{weights};
    if (prediction.requires_grad) {
        const Derived& loss = self();
        assign_weighted_gradient(
            prediction, target, w, total_weight,
            [&loss](float p, float t) { return loss.derivative(p, t); }, members);
    }
    return add_rows(prediction.value, target, 0.0f, w, members);
}

template <typename Derived>
float ElementwiseLoss<Derived>::accumulate(const Matrix& prediction,
                                           const Eigen::Ref<const Matrix>& target, float sum,
                                           const float* weights) const {
    require_same_shape(prediction, target);
    return add_rows(prediction, target, sum, RowWeights{weights});
}

template <typename Derived>
float ElementwiseLoss<Derived>::add_rows(const Matrix& prediction,
                                         const Eigen::Ref<const Matrix>& target, float sum,
                                         RowWeights w, std::int32_t members) const {
    const Derived& loss = self();
    const Eigen::Index n = target.rows(), columns = target.cols();
    for (std::int32_t m = 0; m < members; ++m) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const float weight = w[i];
            if (weight == 0.0f) continue;
            const float* p = prediction.row(m * n + i).data();
            const float* t = target.row(i).data();
            for (Eigen::Index c = 0; c < columns; ++c) sum += loss.term(p[c], t[c]) * weight;
        }
    }
    return sum;
}

}  // namespace quillmere::core
