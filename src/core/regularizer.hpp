#pragma once
// Regularizers add a penalty on the parameters to the training objective.
//
// apply(parameters, batch_rows) adds the penalty's gradient to the gradient of every tensor in the
// list that requires one, never changes a value, and returns the penalty. It runs after the backward pass
// and before the optimizer's step, on the same list the optimizer holds, with the number of rows
// the batch trained on. kind() and settings() say what it is (see core/kind.hpp).

#include <cstdint>
#include <vector>

#include "core/kind.hpp"
#include "core/optimizer.hpp"
#include "kernels/tensor.hpp"

namespace quillmere::core {

class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const std::vector<Tensor*>& parameters, std::int32_t batch_rows = 1) = 0;

    // For a penalty whose gradient is value · s per element (s per tensor): returns true, sets
    // penalty to what apply would return and terms (resized to the list's length) to what apply
    // would add, changing no gradient, so that the optimizer's pass adds the terms as it reads
    // each gradient. False, having changed nothing, for any other penalty.
    virtual bool gradient_terms(const std::vector<Tensor*>& parameters, std::int32_t batch_rows,
                                std::vector<GradientTerm>& terms, float& penalty) {
        static_cast<void>(parameters), static_cast<void>(batch_rows), static_cast<void>(terms),
            static_cast<void>(penalty);
        return false;
    }

    virtual const Kind<Regularizer>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }
};

}  // namespace quillmere::core
