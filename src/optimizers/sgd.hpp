#pragma once
// SGD. momentum 0:  value -= learning_rate · grad
// otherwise:   velocity = momentum · velocity - learning_rate · grad;
//              value += velocity, or with nesterov value += momentum · velocity - learning_rate · grad
// The velocities start at 0 and are the optimizer's state (none with momentum 0, where nesterov
// changes nothing).

#include "core/optimizer.hpp"

namespace quillmere::core {

class SGD : public Optimizer {
public:
    // std::invalid_argument for a momentum outside [0, 1) (and the learning rate's own checks).
    explicit SGD(float learning_rate, float momentum = 0.0f, bool nesterov = false);

    float momentum() const { return momentum_; }
    bool nesterov() const { return nesterov_; }
    const std::vector<Matrix>& velocities() const { return velocities_; }

    static const Kind<Optimizer> kind_info;
    const Kind<Optimizer>& kind() const override { return kind_info; }
    std::vector<SettingValue> settings() const override {
        return {double{learning_rate()}, double{momentum_}, nesterov_};
    }

    // The Kind's slot (each parameter's velocity), with momentum only: plain SGD keeps no state.
    int slots_per_parameter() const override { return momentum_ > 0.0f ? 1 : 0; }

protected:
    OptimizerState export_slots() const override;
    void prepare_step() override { rate_ = step_rate(); }
    void update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                const float* gradient) override;
    void reset_state(const std::vector<Tensor*>& parameters) override;
    void adopt_state(OptimizerState&& state) override;

private:
    float momentum_;
    bool nesterov_;
    std::vector<Matrix> velocities_;
    float rate_ = 0.0f;  // the current step's learning rate
};

}  // namespace quillmere::core
