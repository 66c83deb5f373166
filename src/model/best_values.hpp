#pragma once
// What restore_best keeps: the record of the best epoch's values.

#include <cstddef>
#include <limits>
#include <vector>

#include "kernels/tensor.hpp"

namespace quillmere::core {

// The parameter values of the best epoch so far, for restore_best: the copies are allocated once,
// when the fit starts, and overwritten in place.
class BestValues {
public:
    BestValues(const std::vector<Tensor*>& params, bool enabled)
        : params_(params), enabled_(enabled) {
        if (!enabled) return;
        copies_.reserve(params.size());
        for (const Tensor* parameter : params) copies_.push_back(parameter->value);
    }
    // Keeps the current values when `loss` is below every loss offered before (NaN never is).
    void offer(float loss) {
        if (!enabled_ || !(loss < best_)) return;
        best_ = loss;
        kept_ = true;
        for (std::size_t i = 0; i < copies_.size(); ++i) copies_[i] = params_[i]->value;
    }
    void restore() const {
        if (!kept_) return;
        for (std::size_t i = 0; i < copies_.size(); ++i) params_[i]->value = copies_[i];
    }

private:
    const std::vector<Tensor*>& params_;
    bool enabled_;
    std::vector<Matrix> copies_;
    float best_ = std::numeric_limits<float>::infinity();
    bool kept_ = false;
};

}  // namespace quillmere::core
