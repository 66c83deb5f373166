#pragma once
// Optimizers own the update rule.
//
// Writing an optimizer -- everything a new kind must provide:
//  - step() runs once per mini-batch after the backward pass and the regularizer. It moves the
//    value of every tensor in params() that requires a gradient, in list order, and never changes
//    a gradient (the training loop clears them afterwards). It allocates nothing.
//  - reset_state() (only when the rule keeps per-parameter state) starts that state afresh for
//    the current params(); it is called by set_parameters after the list is replaced and must
//    leave the optimizer as it was if it throws.
// set_parameters(list) is called by every compile (and every registration after a change of the
// model's layers). The parameter tensors belong to the layers; the list only points at them.

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/tensor.hpp"
#include "core/usage.hpp"

namespace quillmere::core {

// What an optimizer has learnt about its parameter list, to save and restore: a step count and
// slots_per_parameter() matrices per parameter, parameter by parameter in list order, each of its
// parameter's shape.
struct OptimizerState {
    std::int64_t step_count = 0;
    std::vector<Matrix> slots;
};

class Optimizer {
public:
    // Throws std::invalid_argument for a negative or non-finite rate (0 is allowed).
    explicit Optimizer(float learning_rate);
    virtual ~Optimizer() = default;

    // The rate may change at any time, from any thread (a fit's epoch hook, another thread): each
    // step reads it once, so a change takes effect at the next step and keeps any other state.
    // The setter checks as the constructor does.
    float learning_rate() const { return learning_rate_.load(std::memory_order_relaxed); }
    void set_learning_rate(float learning_rate);

    // Replaces the parameter list; per-parameter state starts afresh.
    void set_parameters(const std::vector<Tensor*>& parameters);
    virtual void step() = 0;

    const std::vector<Tensor*>& params() const { return params_; }
    // Set while a fit call steps this optimizer; guarded by usage_mutex().
    Usage& usage() { return usage_; }

    // The per-parameter state; optimizers without any have a step count of 0 and no slots.
    virtual int slots_per_parameter() const { return 0; }
    virtual OptimizerState export_state() const { return {}; }
    // Throws std::invalid_argument unless the state fits this parameter list: its layout and
    // shapes, a step count in 0 .. max_step_count (and 0 for an optimizer without state).
    void check_state(const std::vector<Tensor*>& parameters, const OptimizerState& state) const;
    // Replaces the state for the current parameter list, after check_state, which changes nothing.
    void import_state(OptimizerState state);
    // Far beyond any real training, and far from overflowing when stepped on.
    static constexpr std::int64_t max_step_count = std::int64_t{1} << 53;

protected:
    virtual void reset_state(const std::vector<Tensor*>& parameters);
    // Takes a state that import_state has checked.
    virtual void adopt_state(OptimizerState&& state) { static_cast<void>(state); }

    std::vector<Tensor*> params_;
    std::atomic<float> learning_rate_;

private:
    Usage usage_;
};

// momentum 0:  value -= learning_rate · grad
// otherwise:   velocity = momentum · velocity - learning_rate · grad;
//              value += velocity, or with nesterov value += momentum · velocity - learning_rate · grad
// The velocities start at 0 and are the optimizer's state (none with momentum 0, where nesterov
// changes nothing).
class SGD : public Optimizer {
public:
    // std::invalid_argument for a momentum outside [0, 1) (and the learning rate's own checks).
    explicit SGD(float learning_rate, float momentum = 0.0f, bool nesterov = false);
    void step() override;

    float momentum() const { return momentum_; }
    bool nesterov() const { return nesterov_; }
    const std::vector<Matrix>& velocities() const { return velocities_; }

    // Slots: each parameter's velocity, with momentum only.
    int slots_per_parameter() const override { return momentum_ > 0.0f ? 1 : 0; }
    OptimizerState export_state() const override;

protected:
    void reset_state(const std::vector<Tensor*>& parameters) override;
    void adopt_state(OptimizerState&& state) override;

private:
    float momentum_;
    bool nesterov_;
    std::vector<Matrix> velocities_;
};

// m = (1-β1)·g + β1·m;  v = (g·g)·(1-β2) + β2·v;
// value -= ((m / c1) · learning_rate) / (sqrt(v / c2) + ε),  c1 = 1-β1ᵗ, c2 = 1-β2ᵗ
class Adam : public Optimizer {
public:
    static constexpr float default_beta1 = 0.9f;
    static constexpr float default_beta2 = 0.999f;
    static constexpr float default_epsilon = 1e-8f;

    // std::invalid_argument for a beta outside [0, 1) or an epsilon that is not a finite number
    // above 0 (and the learning rate's own checks).
    explicit Adam(float learning_rate, float beta1 = default_beta1, float beta2 = default_beta2,
                  float epsilon = default_epsilon);
    void step() override;

    float beta1() const { return beta1_; }
    float beta2() const { return beta2_; }
    float epsilon() const { return epsilon_; }

    std::int64_t step_count() const { return step_count_; }
    const std::vector<Matrix>& first_moments() const { return first_moments_; }
    const std::vector<Matrix>& second_moments() const { return second_moments_; }

    // Slots: each parameter's first moment, then its second.
    int slots_per_parameter() const override { return 2; }
    OptimizerState export_state() const override;

protected:
    void reset_state(const std::vector<Tensor*>& parameters) override;
    void adopt_state(OptimizerState&& state) override;
    // Adam's step with every value first moved by value -= decay · value (decay 0: none).
    void step_with_decay(float decay);

private:
    float beta1_;
    float beta2_;
    float epsilon_;
    std::vector<Matrix> first_moments_;
    std::vector<Matrix> second_moments_;
    // 64 bits: a 32-bit count overflows after 2^31 steps, well within reach of long training.
    std::int64_t step_count_ = 0;
};

}  // namespace quillmere::core
