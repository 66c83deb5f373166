#pragma once
// L2Regularizer: ½·s·Σw² over every element of every listed tensor; adds s·w to each gradient
// element, where s = l2, or with per_sample s = l2 / batch_rows. With biases every trained tensor
// counts (dense weights and biases, batch-normalisation scale and shift); without, only tensors
// marked as weights (Tensor::is_weight: a dense layer's weight matrix).

#include <cstdint>
#include <vector>

#include "core/regularizer.hpp"

namespace quillmere::core {

class L2Regularizer : public Regularizer {
public:
    explicit L2Regularizer(float l2, bool biases = true, bool per_sample = false)
        : l2_(l2), biases_(biases), per_sample_(per_sample) {}
    float apply(const std::vector<Tensor*>& parameters, std::int32_t batch_rows = 1) override;
    bool gradient_terms(const std::vector<Tensor*>& parameters, std::int32_t batch_rows,
                        std::vector<GradientTerm>& terms, float& penalty) override;
    float l2() const { return l2_; }
    bool biases() const { return biases_; }
    bool per_sample() const { return per_sample_; }

    static const Kind<Regularizer> kind_info;
    const Kind<Regularizer>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {double{l2_}, biases_, per_sample_};
    }

private:
    float l2_;
    bool biases_;
    bool per_sample_;
};

}  // namespace quillmere::core
