#pragma once
// Adam: m = (1-β1)·g + β1·m;  v = (g·g)·(1-β2) + β2·v;
// value -= ((m / c1) · learning_rate) / (sqrt(v / c2) + ε),  c1 = 1-β1ᵗ, c2 = 1-β2ᵗ

#include "core/optimizer.hpp"

namespace quillmere::core {

class Adam : public Optimizer {
public:
    static constexpr float default_beta1 = 0.9f;
    static constexpr float default_beta2 = 0.999f;
    static constexpr float default_epsilon = 1e-8f;

    // std::invalid_argument for a beta outside [0, 1) or an epsilon that is not a finite number
    // above 0 (and the learning rate's own checks).
    explicit Adam(float learning_rate, float beta1 = default_beta1, float beta2 = default_beta2,
                  float epsilon = default_epsilon);

    float beta1() const { return beta1_; }
    float beta2() const { return beta2_; }
    float epsilon() const { return epsilon_; }

    static const Kind<Optimizer> kind_info;
    const Kind<Optimizer>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {double{learning_rate()}, double{beta1_}, double{beta2_}, double{epsilon_}};
    }

    std::int64_t step_count() const { return step_count_; }
    const std::vector<Matrix>& first_moments() const { return first_moments_; }
    const std::vector<Matrix>& second_moments() const { return second_moments_; }

protected:
    // Slots: each parameter's first moment, then its second.
    OptimizerState export_slots() const override;
    void prepare_step() override { prepare_step_with_decay(step_rate(), 0.0f); }
    void update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                const float* gradient) override;
    void reset_state(const std::vector<Tensor*>& parameters) override;
    void adopt_state(OptimizerState&& state) override;
    // A step of Adam's at this rate that first moves every value by value -= decay · value
    // (decay 0: none).
    void prepare_step_with_decay(float rate, float decay);

private:
    // The current step's constants.
    struct StepConstants {
        float c1 = 1.0f, c2 = 1.0f, rate = 0.0f, decay = 0.0f;
    };

    float beta1_;
    float beta2_;
    float epsilon_;
    std::vector<Matrix> first_moments_;
    std::vector<Matrix> second_moments_;
    // 64 bits: a 32-bit count overflows after 2^31 steps, well within reach of long training.
    std::int64_t step_count_ = 0;
    StepConstants current_;
};

}  // namespace quillmere::core
