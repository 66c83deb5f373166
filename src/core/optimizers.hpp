#pragma once
// Optimizers own the update rule.
//
// Writing an optimizer -- everything a new kind must provide:
//  - prepare_step() and update(): a step is prepare_step() once (count the step, read the rate,
//    work out the step's constants), then update() over every element of every tensor in
//    params() that requires a gradient, in ranges of elements that may run on several threads
//    at once and in any order. So update() computes each element from that element's own
//    values alone, reads only what prepare_step() set, and allocates nothing.
//  - step() (one update per tensor, on the calling thread, gradients left as they are) and
//    step_and_clear() (the training loop's pass) are built from those two.
//  - reset_state() (only when the rule keeps per-parameter state) starts that state afresh for
//    the current params(); it is called by set_parameters after the list is replaced and must
//    leave the optimizer as it was if it throws.
//  - what it is (see core/kind.hpp): kind() returns its static Kind (whose slots name the
//    state arrays of each parameter), settings() its settings in the Kind's order.
// set_parameters(list) is called by every compile (and every registration after a change of the
// model's layers). The parameter tensors belong to the layers; the list only points at them.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/kind.hpp"
#include "core/share_tree.hpp"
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

// A term added to a parameter's gradient as the update reads it: grad = value · scale + grad,
// as L2Regularizer::apply adds it. Inactive: the gradient as it is.
struct GradientTerm {
    bool active = false;
    float scale = 0.0f;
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

    // Replaces the parameter list; per-parameter state starts afresh: made now, or (when_needed)
    // by make_state at the first step, until which the state is empty and export_state gives its
    // zeros.
    void set_parameters(const std::vector<Tensor*>& parameters, Storage state = Storage::now);
    // Makes the state set_parameters left to be made when needed; nothing otherwise. A failure
    // leaves it still to be made.
    void make_state();
    // Moves every trained value by its gradient, and changes no gradient. (This and
    // step_and_clear make the state, and the gradients of parameters that have none, first.)
    void step();
    // A training step's whole pass over the parameters, each element read and written once: for
    // parameter i, when terms (null: none) holds an active terms[i], its gradient term first;
    // then the update; then the gradient cleared (left pending: it stands for 0 until the next
    // backward pass assigns it). Each element gets the arithmetic of L2Regularizer::apply, step()
    // and the clearing of gradients in turn, so the same bits, whichever of up to `threads`
    // threads runs it: large parameter lists are shared out in fixed ranges of elements. terms,
    // when given, has one entry per parameter. With shares (a batch trained in shards), each
    // element's gradient is the sum the tree gives, the pass cut into one range per block.
    void step_and_clear(const std::vector<GradientTerm>* terms, int threads,
                        ShareTree* shares = nullptr);
    // The fewest trained elements step_and_clear shares out, and the fewest per thread.
    static constexpr Eigen::Index min_split_elements = Eigen::Index{1} << 15;
    static constexpr Eigen::Index min_elements_per_thread = Eigen::Index{1} << 14;

    const std::vector<Tensor*>& params() const { return params_; }
    // Set while a fit call steps this optimizer; guarded by usage_mutex().
    Usage& usage() { return usage_; }

    // The per-parameter state (the Kind's slots); optimizers without any have a step count of 0
    // and no slots. A kind whose state depends on its settings says so here.
    virtual int slots_per_parameter() const { return static_cast<int>(kind().slots.size()); }
    virtual OptimizerState export_state() const { return {}; }
    // Throws std::invalid_argument unless the state fits this parameter list: its layout and
    // shapes, a step count in 0 .. max_step_count (and 0 for an optimizer without state).
    void check_state(const std::vector<Tensor*>& parameters, const OptimizerState& state) const;
    // Replaces the state for the current parameter list, after check_state, which changes nothing.
    void import_state(OptimizerState state);
    // Far beyond any real training, and far from overflowing when stepped on. A step count
    // stays there once it reaches it (the bias corrections are 1 long before).
    static constexpr std::int64_t max_step_count = std::int64_t{1} << 53;

    virtual const Kind<Optimizer>& kind() const = 0;
    // Every optimizer's first setting is its learning rate.
    virtual std::vector<SettingValue> settings() const { return {double{learning_rate()}}; }

protected:
    // Once per step, before any update().
    virtual void prepare_step() = 0;
    // Elements begin .. end - 1 (in storage order) of parameter i, which requires a gradient,
    // with gradient[k] the gradient of element begin + k: read with the term when it is active.
    virtual void update(std::size_t i, Eigen::Index begin, Eigen::Index end,
                        const GradientTerm& term, const float* gradient) = 0;

    // Calls kernel(read) with read(value, gradient, k) the gradient of element k as update() is
    // to take it (term added), the choice fixed at compile time so that each variant's loop
    // vectorizes.
    template <typename Kernel>
    static void with_gradient(const GradientTerm& term, Kernel&& kernel);

    virtual void reset_state(const std::vector<Tensor*>& parameters);
    // Takes a state that import_state has checked.
    virtual void adopt_state(OptimizerState&& state) { static_cast<void>(state); }
    // Whether the state is still to be made (set_parameters when_needed); export_state then
    // gives zero_state().
    bool state_pending() const { return state_pending_; }
    // The state of a fresh start for params(): step count 0, every slot zero.
    OptimizerState zero_state() const;

    std::vector<Tensor*> params_;
    std::atomic<float> learning_rate_;

private:
    Usage usage_;
    bool state_pending_ = false;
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
    OptimizerState export_state() const override;

protected:
    void prepare_step() override { rate_ = learning_rate(); }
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

    // Slots: each parameter's first moment, then its second.
    OptimizerState export_state() const override;

protected:
    void prepare_step() override { prepare_step_with_decay(0.0f); }
    void update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                const float* gradient) override;
    void reset_state(const std::vector<Tensor*>& parameters) override;
    void adopt_state(OptimizerState&& state) override;
    // A step of Adam's that first moves every value by value -= decay · value (decay 0: none).
    void prepare_step_with_decay(float decay);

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

template <typename Kernel>
void Optimizer::with_gradient(const GradientTerm& term, Kernel&& kernel) {
    const float scale = term.scale;
    const auto plain = [](const float*, const float* gradient, Eigen::Index k) {
        return gradient[k];
    };
    const auto with_term = [scale](const float* value, const float* gradient, Eigen::Index k) {
        return value[k] * scale + gradient[k];
    };
    if (term.active) {
        kernel(with_term);
    } else {
        kernel(plain);
    }
}

}  // namespace quillmere::core
