#pragma once
// Optimizers own the update rule.
//
// Writing an optimizer -- everything a new kind must provide:
//  - prepare_step() and update(): a step is prepare_step() once (count the step, read the rate
//    with step_rate(), work out the step's constants), then update() over every element of
//    every tensor in params() that requires a gradient, in ranges of elements that may run on
//    several threads at once and in any order. So update() computes each element from that
//    element's own values alone, reads only what prepare_step() set, and allocates nothing.
//  - step() (one update per tensor, on the calling thread, gradients left as they are) and
//    step_and_clear() (the training loop's pass) are built from those two.
//  - export_slots() and adopt_state() (only when the rule keeps state) give and take the state
//    saved with a model: the step count and the per-parameter slots.
//  - reset_state() (only when the rule keeps per-parameter state) starts that state afresh for
//    the current params(); it is called by set_parameters after the list is replaced and must
//    leave the optimizer as it was if it throws.
//  - what it is (see core/kind.hpp): kind() returns its static Kind (whose slots name the
//    state arrays of each parameter), settings() its settings in the Kind's order.
// set_parameters(list) is called by every compile (and every registration after a change of the
// model's layers). The parameter tensors belong to the layers; the list only points at them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/kind.hpp"
#include "core/schedule.hpp"
#include "kernels/share_tree.hpp"
#include "kernels/tensor.hpp"
#include "core/usage.hpp"

namespace quillmere::core {

// What an optimizer has learnt about its parameter list, to save and restore: a step count and
// slots_per_parameter() matrices per parameter, parameter by parameter in list order, each of its
// parameter's shape.
// With a schedule, also the steps taken under it (0 without one).
struct OptimizerState {
    std::int64_t step_count = 0;
    std::vector<Matrix> slots;
    std::int64_t schedule_position = 0;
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
    // With a schedule, this is the base rate the schedule's factor multiplies (see step_rate).
    float learning_rate() const { return learning_rate_.load(std::memory_order_relaxed); }
    void set_learning_rate(float learning_rate);

    // The schedule, set once before the optimizer is first used (null: none). Its position is
    // the number of steps taken under it since the state last started afresh (0 without a
    // schedule); it is part of the state.
    void set_schedule(std::shared_ptr<const Schedule> schedule) { schedule_ = std::move(schedule); }
    const std::shared_ptr<const Schedule>& schedule() const { return schedule_; }
    std::int64_t schedule_position() const {
        return schedule_position_.load(std::memory_order_relaxed);
    }
    // The rate of the next step: learning_rate() without a schedule, else
    // float32(learning_rate() · factor(position)) with the product in double.
    float step_rate() const;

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
    OptimizerState export_state() const;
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
    // The kind's own part of the state: step count and slots.
    virtual OptimizerState export_slots() const { return {}; }
    // Takes a state that import_state has checked.
    virtual void adopt_state(OptimizerState&& state) { static_cast<void>(state); }
    // Whether the state is still to be made (set_parameters when_needed); export_state then
    // gives zero_state() for the slots.
    bool state_pending() const { return state_pending_; }
    // The state of a fresh start for params(): step count 0, every slot zero.
    OptimizerState zero_state() const;

    // A kind's checks of its settings: value, or std::invalid_argument "<what> must be <rule>,
    // got <value>." unless ok; checked_fraction requires 0 <= value < 1.
    static float checked(float value, bool ok, const char* what, const char* rule);
    static float checked_fraction(float value, const char* what);
    // One zero matrix per parameter, of its shape; built aside so a failure changes nothing.
    static std::vector<Matrix> zeros_like(const std::vector<Tensor*>& parameters);

    std::vector<Tensor*> params_;
    std::atomic<float> learning_rate_;

private:
    // After prepare_step: the next step is one further along the schedule.
    void advance_schedule();

    Usage usage_;
    std::shared_ptr<const Schedule> schedule_;
    // Written by the stepping thread only; atomic so that another thread may read it.
    std::atomic<std::int64_t> schedule_position_{0};
    bool state_pending_ = false;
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
