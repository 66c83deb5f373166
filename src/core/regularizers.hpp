#pragma once
// Regularizers add a penalty on the parameters to the training objective.
//
// apply(parameters) adds the penalty's gradient to the gradient of every tensor in the list that
// requires one, never changes a value, and returns the penalty. It runs after the backward pass
// and before the optimizer's step, on the same list the optimizer holds. kind() and settings()
// say what it is (see core/kind.hpp).

#include <vector>

#include "core/kind.hpp"
#include "core/tensor.hpp"

namespace quillmere::core {

class Regularizer {
public:
    virtual ~Regularizer() = default;
    virtual float apply(const std::vector<Tensor*>& parameters) = 0;

    virtual const Kind<Regularizer>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }
};

// ½·l2·Σw² over every element of every listed tensor (weights and biases alike; the penalty is
// not divided by the sample count); adds l2·w to each gradient element.
class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2) : l2_(l2) {}
    float apply(const std::vector<Tensor*>& parameters) override;
    float l2() const { return l2_; }

    static const Kind<Regularizer> kind_info;
    const Kind<Regularizer>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override { return {double{l2_}}; }

private:
    float l2_;
};

}  // namespace quillmere::core
