#pragma once
// Optimizers own the update rule. set_parameters(list) is called by every compile (and every add
// on a compiled model) and replaces the list -- per-parameter state starts afresh. step() runs once
// per mini-batch after the backward pass and the regularizer, moves every value whose tensor
// requires a gradient, and never changes a gradient (the training loop clears them afterwards).
// The parameter tensors belong to the layers; the lists only point at them.

#include <cstdint>
#include <vector>

#include "core/tensor.hpp"
#include "core/usage.hpp"

namespace quillmere::core {

// What an optimizer has learnt about its parameter list, to save and restore: a step count and
// slots_per_parameter() matrices per parameter, parameter by parameter in list order, each of its
// parameter's shape.
struct OptimizerState {
    std::int32_t step_count = 0;
    std::vector<Matrix> slots;
};

class Optimizer {
public:
    explicit Optimizer(float learning_rate) : learning_rate_(learning_rate) {}
    virtual ~Optimizer() = default;
    virtual void set_parameters(const std::vector<Tensor*>& parameters) = 0;
    virtual void step() = 0;

    const std::vector<Tensor*>& params() const { return params_; }
    float learning_rate() const { return learning_rate_; }
    // Set while a fit call steps this optimizer; guarded by usage_mutex().
    UsageCount& usage() { return usage_; }
    TrainingThreads& trainers() { return trainers_; }

    // The per-parameter state; optimizers without any have a step count of 0 and no slots.
    virtual int slots_per_parameter() const { return 0; }
    virtual OptimizerState export_state() const { return {}; }
    // Throws std::invalid_argument unless the state fits this parameter list: its layout and
    // shapes, a step count that is not negative (and 0 for an optimizer without state).
    void check_state(const std::vector<Tensor*>& parameters, const OptimizerState& state) const;
    // Replaces the state for the current parameter list, after check_state, which changes nothing.
    void import_state(OptimizerState state);

protected:
    // Takes a state that import_state has checked.
    virtual void adopt_state(OptimizerState&& state) { static_cast<void>(state); }

    std::vector<Tensor*> params_;
    float learning_rate_;
    UsageCount usage_;
    TrainingThreads trainers_;
};

// value -= learning_rate · grad
class SGD : public Optimizer {
public:
    explicit SGD(float learning_rate) : Optimizer(learning_rate) {}
    void set_parameters(const std::vector<Tensor*>& parameters) override;
    void step() override;
};

// m = (1-β1)·g + β1·m;  v = (g·g)·(1-β2) + β2·v;
// value -= ((m / c1) · learning_rate) / (sqrt(v / c2) + ε),  c1 = 1-β1ᵗ, c2 = 1-β2ᵗ
class Adam : public Optimizer {
public:
    explicit Adam(float learning_rate) : Optimizer(learning_rate) {}
    void set_parameters(const std::vector<Tensor*>& parameters) override;
    void step() override;

    std::int32_t step_count() const { return step_count_; }
    const std::vector<Matrix>& first_moments() const { return first_moments_; }
    const std::vector<Matrix>& second_moments() const { return second_moments_; }

    // Slots: each parameter's first moment, then its second.
    int slots_per_parameter() const override { return 2; }
    OptimizerState export_state() const override;

protected:
    void adopt_state(OptimizerState&& state) override;

private:
    std::vector<Matrix> first_moments_;
    std::vector<Matrix> second_moments_;
    std::int32_t step_count_ = 0;
    float beta1_ = 0.9f;
    float beta2_ = 0.999f;
    float epsilon_ = 1e-8f;
};

}  // namespace quillmere::core
