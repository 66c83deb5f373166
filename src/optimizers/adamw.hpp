#pragma once
// AdamW: Adam with decoupled weight decay. Each step first shrinks every trained value,
//     value -= (learning_rate · weight_decay) · value
// then takes Adam's step with the gradient alone (the decay never enters the moments). Every
// parameter decays, biases and batch-normalisation scale and shift included. Its state is Adam's.

#include "optimizers/adam.hpp"

namespace quillmere::core {

class AdamW : public Adam {
public:
    static constexpr float default_weight_decay = 0.01f;

    // std::invalid_argument for a negative or non-finite weight decay (and Adam's checks).
    AdamW(float learning_rate, float weight_decay, float beta1 = default_beta1,
          float beta2 = default_beta2, float epsilon = default_epsilon);

    float weight_decay() const { return weight_decay_; }

    static const Kind<Optimizer> kind_info;
    const Kind<Optimizer>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {double{learning_rate()}, double{weight_decay_}, double{beta1()}, double{beta2()},
                double{epsilon()}};
    }

protected:
    // The decay follows the step's rate, schedule included.
    void prepare_step() override {
        const float rate = step_rate();
        prepare_step_with_decay(rate, rate * weight_decay_);
    }

private:
    float weight_decay_;
};

}  // namespace quillmere::core
