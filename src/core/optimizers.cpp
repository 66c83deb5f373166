/*
 * Turns gradients into new parameter values by two rules: gradient descent with optional momentum,
 * and Adam. A step calls prepare_step once to fix its constants, then update over ranges of
 * elements; step covers whole tensors on the calling thread, while step_and_clear also adds
 * gradient shares and a gradient term, clears the gradients, and splits a large list over threads.
 * params_ and the state vectors share one index, so set_parameters has to come before stepping and
 * rebuilds both. Saved state passes check_state before adopt_state takes it, because the adopting
 * code indexes without checking again.
 */
#include "core/optimizers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"

namespace quillmere::core {

namespace {

float checked_rate(float learning_rate) {
    // isfinite is needed beside the sign test: NaN < 0 is false, so NaN would otherwise pass.
    if (!std::isfinite(learning_rate) || learning_rate < 0.0f) {
        std::ostringstream message;
        message << "learning_rate must be a finite number >= 0, got " << learning_rate << ".";
        throw std::invalid_argument(message.str());
    }
    return learning_rate;
}

// value, or std::invalid_argument "<what> must be <rule>, got <value>." unless ok.
float checked(float value, bool ok, const char* what, const char* rule) {
    if (!ok) {
        std::ostringstream message;
        message << what << " must be " << rule << ", got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

// NaN fails both comparisons and is rejected too. Staying below 1 keeps 1 - beta^t above 0 for t
// >= 1, and Adam divides by it.
float checked_fraction(float value, const char* what) {
    return checked(value, value >= 0.0f && value < 1.0f, what, "at least 0 and below 1");
}

// One zero matrix per parameter, of its shape; built aside so a failure changes nothing.
std::vector<Matrix> zeros_like(const std::vector<Tensor*>& parameters) {
    std::vector<Matrix> zeros;
    zeros.reserve(parameters.size());
    for (const Tensor* tensor : parameters) {
        zeros.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
    }
    return zeros;
}

}  // namespace

Optimizer::Optimizer(float learning_rate) : learning_rate_(checked_rate(learning_rate)) {}

void Optimizer::set_learning_rate(float learning_rate) {
    // The check runs before the store, so a rejected rate leaves the old one in force. Relaxed
    // order is enough because no other data is published through this value.
    learning_rate_.store(checked_rate(learning_rate), std::memory_order_relaxed);
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters) {
    // State first: if it cannot be built, the optimizer keeps its list and state.
    reset_state(parameters);
    params_ = parameters;
}

// Default for a rule that keeps nothing per parameter.
void Optimizer::reset_state(const std::vector<Tensor*>&) {}

SGD::SGD(float learning_rate, float momentum, bool nesterov)
    : Optimizer(learning_rate),
      momentum_(checked_fraction(momentum, "SGD momentum")),
      nesterov_(nesterov) {}
// SGD's velocities exist with momentum only (see SGD::slots_per_parameter).
const Kind<Optimizer> SGD::kind_info{
    "SGD",
    {{"learning_rate", SettingType::Real},
     {"momentum", SettingType::Real, false, SettingValue{0.0}},
     {"nesterov", SettingType::Flag, false, SettingValue{false}}},
    {}, {"velocity"}, false,
    [](Description&& d) -> std::shared_ptr<Optimizer> {
        // The positions follow the settings list above: 0 is learning_rate, 1 momentum, 2
        // nesterov. Reordering that list means changing these indices as well.
        return std::make_shared<SGD>(d.real(0), d.real(1), d.flag(2));
    }};

const Kind<Optimizer> Adam::kind_info{
    "Adam",
    {{"learning_rate", SettingType::Real},
     {"beta_1", SettingType::Real, false, SettingValue{double{Adam::default_beta1}}},
     {"beta_2", SettingType::Real, false, SettingValue{double{Adam::default_beta2}}},
     {"epsilon", SettingType::Real, false, SettingValue{double{Adam::default_epsilon}}}},
    {}, {"m", "v"}, false,
    [](Description&& d) -> std::shared_ptr<Optimizer> {
        // Indices match the order of the four settings above, which is also the constructor's
        // argument order.
        return std::make_shared<Adam>(d.real(0), d.real(1), d.real(2), d.real(3));
    }};

void SGD::update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                 bool clear) {
    Tensor* tensor = params_[i];
    float* __restrict value = tensor->value.data();
    float* __restrict grad = tensor->grad.data();
    const float rate = rate_;
    // This branch has to come before velocities_ is indexed, since with momentum 0 reset_state
    // leaves that vector empty.
    if (momentum_ == 0.0f) {
        with_gradient(term, clear, [&](auto read, auto clear_gradient) {
            for (Eigen::Index j = begin; j < end; ++j) {
                // The gradient is read before value[j] changes, because an active term computes
                // value · scale + grad from the old value. It is also read before the clearing
                // below.
                const float g = read(value, grad, j);
                if constexpr (decltype(clear_gradient)::value) grad[j] = 0.0f;
                value[j] = value[j] - rate * g;
            }
        });
        return;
    }
    const float mu = momentum_;
    float* __restrict velocity = velocities_[i].data();
    // The flags arrive as types, so if constexpr settles them when compiling and the loop carries
    // no test per element.
    const auto kernel = [&](auto read, auto clear_gradient, auto nesterov) {
        for (Eigen::Index j = begin; j < end; ++j) {
            const float g = read(value, grad, j);
            if constexpr (decltype(clear_gradient)::value) grad[j] = 0.0f;
            const float step = rate * g;
            // With mu 0.9, rate 0.1, g 1 and velocity 0, step is 0.1 and velocity becomes -0.1.
            // The plain form then moves the value by -0.1, the nesterov form by 0.9 · -0.1 - 0.1 =
            // -0.19.
            velocity[j] = mu * velocity[j] - step;
            if constexpr (decltype(nesterov)::value) {
                value[j] = value[j] + (mu * velocity[j] - step);
            } else {
                value[j] = value[j] + velocity[j];
            }
        }
    };
    with_gradient(term, clear, [&](auto read, auto clear_gradient) {
        if (nesterov_) {
            kernel(read, clear_gradient, std::true_type{});
        } else {
            kernel(read, clear_gradient, std::false_type{});
        }
    });
}

void SGD::reset_state(const std::vector<Tensor*>& parameters) {
    // The constructor has ruled out negative momentum, so this test is the exact opposite of the
    // momentum_ == 0 branch in update, and it agrees with slots_per_parameter.
    velocities_ = momentum_ > 0.0f ? zeros_like(parameters) : std::vector<Matrix>();
}

// SGD counts no steps, so the count is 0; the velocities are copied in parameter order.
OptimizerState SGD::export_state() const { return {0, velocities_}; }

// One slot per parameter in list order is already the layout of velocities_, so the vector moves
// over whole.
void SGD::adopt_state(OptimizerState&& state) { velocities_ = std::move(state.slots); }

// epsilon must be above 0 because an element whose gradients have all been 0 has v = 0: the update
// is then 0 / epsilon = 0 instead of 0 / 0.
Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon)
    : Optimizer(learning_rate),
      beta1_(checked_fraction(beta1, "Adam beta_1")),
      beta2_(checked_fraction(beta2, "Adam beta_2")),
      epsilon_(checked(epsilon, std::isfinite(epsilon) && epsilon > 0.0f, "Adam epsilon",
                       "a finite number above 0")) {}

void Adam::reset_state(const std::vector<Tensor*>& parameters) {
    // Build the new state aside first, so a failed allocation leaves the optimizer as it was.
    std::vector<Matrix> first = zeros_like(parameters);
    std::vector<Matrix> second = zeros_like(parameters);
    first_moments_ = std::move(first);
    second_moments_ = std::move(second);
    // The count restarts with the moments: the bias corrections assume that both began at zero
    // step_count_ steps ago.
    step_count_ = 0;
}

void Adam::prepare_step_with_decay(float decay) {
    // Counting comes first so that t is at least 1; t = 0 would make c1 and c2 zero, and update
    // divides by them.
    if (step_count_ < max_step_count) ++step_count_;
    // The bias corrections once per step, in double, then rounded to float32.
    const double t = static_cast<double>(step_count_);
    current_.c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2_), t));
    current_.c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1_), t));
    // Read once here, so ranges running on different threads use the same rate even if
    // set_learning_rate is called during the step.
    current_.rate = learning_rate();
    current_.decay = decay;
}

void Adam::update(std::size_t i, Eigen::Index begin, Eigen::Index end, const GradientTerm& term,
                  bool clear) {
    Tensor* tensor = params_[i];
    float* __restrict value = tensor->value.data();
    float* __restrict grad = tensor->grad.data();
    float* __restrict m = first_moments_[i].data();
    float* __restrict v = second_moments_[i].data();
    const float beta1 = beta1_, beta2 = beta2_, epsilon = epsilon_;
    const float one_minus_beta1 = 1.0f - beta1;
    const float one_minus_beta2 = 1.0f - beta2;
    const float c1 = current_.c1, c2 = current_.c2, rate = current_.rate, decay = current_.decay;
    const auto kernel = [&](auto read, auto clear_gradient, auto decays) {
        for (Eigen::Index j = begin; j < end; ++j) {
            const float g = read(value, grad, j);
            if constexpr (decltype(clear_gradient)::value) grad[j] = 0.0f;
            float w = value[j];
            // Decay shrinks the value directly and never enters g, so the moments do not see it. g
            // was read above from the value before decay.
            if constexpr (decltype(decays)::value) w = w - decay * w;
            m[j] = one_minus_beta1 * g + beta1 * m[j];
            v[j] = (g * g) * one_minus_beta2 + beta2 * v[j];
            // On a first step with g = 2 and the default betas, m = 0.2 and v = 0.004, while c1 =
            // 0.1 and c2 = 0.001. The corrected ratio is 2 / sqrt(4) = 1, so the value moves by
            // about the learning rate.
            value[j] = w - ((m[j] / c1) * rate) / (std::sqrt(v[j] / c2) + epsilon);
        }
    };
    with_gradient(term, clear, [&](auto read, auto clear_gradient) {
        if (decay != 0.0f) {
            kernel(read, clear_gradient, std::true_type{});
        } else {
            kernel(read, clear_gradient, std::false_type{});
        }
    });
}

void Optimizer::step() {
    prepare_step();
    const GradientTerm none;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        // The final false keeps the gradients, and the inactive term leaves them as they are read.
        // Skipped parameters still hold their index i, which the state vectors rely on.
        if (params_[i]->requires_grad) update(i, 0, params_[i]->value.size(), none, false);
    }
}

namespace {

// grad[j] += share[j] for each share in turn, j in begin .. end - 1; a pending share is 0.
void add_shares(Tensor& tensor, std::size_t i, Eigen::Index begin, Eigen::Index end,
                GradientShares shares) {
    float* __restrict grad = tensor.grad.data();
    for (std::size_t s = 0; s < shares.count; ++s) {
        const Tensor* holder = shares.lists[s][i];
        // A null holder means that this list has no share for parameter i, so it adds nothing.
        if (holder == nullptr || holder->grad_pending) continue;
        const float* __restrict share = holder->grad.data();
        // Only begin .. end - 1 is written, so threads holding different ranges of one tensor do
        // not collide. Shares are added in list order for each element, so the rounded sum does
        // not depend on how the ranges are cut.
        for (Eigen::Index j = begin; j < end; ++j) grad[j] += share[j];
    }
}

}  // namespace

void Optimizer::step_and_clear(const std::vector<GradientTerm>* terms, int threads,
                               GradientShares shares) {
    prepare_step();
    const GradientTerm none;
    Eigen::Index total = 0;
    for (const Tensor* tensor : params_) {
        // Counts the same tensors that run walks below; if the two tests differed, the offsets
        // would no longer match total.
        if (tensor->requires_grad) total += tensor->value.size();
    }
    // Elements first .. end - 1 of the trained parameters laid end to end.
    const auto run = [&](Eigen::Index first, Eigen::Index end) {
        Eigen::Index offset = 0;
        for (std::size_t i = 0; i < params_.size() && offset < end; ++i) {
            if (!params_[i]->requires_grad) continue;
            const Eigen::Index size = params_[i]->value.size();
            // Clips the range to this tensor. With sizes 10 and 20 and the range 8 .. 15, the
            // first tensor gets its elements 8 and 9, the second its elements 0 to 5. An empty
            // tensor gives from == to and is skipped.
            const Eigen::Index from = std::max(first, offset), to = std::min(end, offset + size);
            if (from < to) {
                // Shares go in before update, which reads the gradient and then clears it in the
                // same pass.
                if (shares.count > 0) add_shares(*params_[i], i, from - offset, to - offset, shares);
                update(i, from - offset, to - offset, terms != nullptr ? (*terms)[i] : none, true);
            }
            offset += size;
        }
    };
    // With 8 threads, 40000 elements give min(8, 40000 / 16384) = 2 chunks. A thread count below 1
    // is taken as 1.
    const Eigen::Index chunks =
        total < min_split_elements
            ? 1
            : std::min<Eigen::Index>(std::max(threads, 1), total / min_elements_per_thread);
    if (chunks <= 1) {
        run(0, total);
        return;
    }
    // Equal shares, each starting on a 64-byte line of the list laid end to end, so that two
    // threads seldom write the same line. Where a share ends changes no bit: each element is
    // computed alone, with every operation rounded on its own.
    const auto share_start = [&](Eigen::Index c) { return total * c / chunks / 16 * 16; };
    // The last share ends at total itself, since rounding down would drop the tail, here elements
    // 40000 to 40009. The tasks hold a pointer to this local, so it has to outlive them.
    const auto share = [&](int c) {
        run(share_start(c), c + 1 == chunks ? total : share_start(c + 1));
    };
    // One captured pointer: std::function holds it without allocating.
    run_tasks(static_cast<int>(chunks), static_cast<int>(chunks),
              [task = &share](int c) { (*task)(c); });
}

void Optimizer::check_state(const std::vector<Tensor*>& parameters,
                            const OptimizerState& state) const {
    const auto per_parameter = static_cast<std::size_t>(slots_per_parameter());
    if (state.step_count < 0 || state.step_count > max_step_count ||
        (per_parameter == 0 && state.step_count != 0)) {
        throw std::invalid_argument("This optimizer's state cannot have a step count of " +
                                    std::to_string(state.step_count) + ".");
    }
    // With no slots per parameter this demands an empty list, so the division by per_parameter
    // below is never reached with 0.
    if (state.slots.size() != per_parameter * parameters.size()) {
        throw std::invalid_argument("The optimizer state holds " +
                                    std::to_string(state.slots.size()) + " arrays; " +
                                    std::to_string(per_parameter * parameters.size()) +
                                    " are needed for " + std::to_string(parameters.size()) +
                                    " parameters.");
    }
    for (std::size_t k = 0; k < state.slots.size(); ++k) {
        // Slots are grouped by parameter: with two per parameter, arrays 0 and 1 belong to
        // parameter 0, arrays 2 and 3 to parameter 1.
        const Matrix& value = parameters[k / per_parameter]->value;
        // Rows and columns are compared separately because 2 × 3 and 3 × 2 hold equally many
        // elements.
        if (state.slots[k].rows() != value.rows() || state.slots[k].cols() != value.cols()) {
            throw std::invalid_argument("Optimizer state array " + std::to_string(k) +
                                        " does not have the shape of its parameter.");
        }
    }
}

void Optimizer::import_state(OptimizerState state) {
    // Throws before anything is replaced, so a state that does not fit leaves the current one in
    // use.
    check_state(params_, state);
    adopt_state(std::move(state));
}

OptimizerState Adam::export_state() const {
    OptimizerState state;
    state.step_count = step_count_;
    state.slots.reserve(2 * first_moments_.size());
    for (std::size_t i = 0; i < first_moments_.size(); ++i) {
        // Interleaves the moments as m0, v0, m1, v1, the order that adopt_state takes apart.
        state.slots.push_back(first_moments_[i]);
        state.slots.push_back(second_moments_[i]);
    }
    return state;
}

void Adam::adopt_state(OptimizerState&& state) {
    const std::size_t count = state.slots.size() / 2;
    // Both vectors are allocated before any member changes, so a failure here keeps the old
    // moments and count.
    std::vector<Matrix> first(count);
    std::vector<Matrix> second(count);
    for (std::size_t i = 0; i < count; ++i) {
        first[i] = std::move(state.slots[2 * i]);
        second[i] = std::move(state.slots[2 * i + 1]);
    }
    first_moments_ = std::move(first);
    second_moments_ = std::move(second);
    // The count has to travel with the moments, or the next bias correction would use the wrong t.
    step_count_ = state.step_count;
}

}  // namespace quillmere::core
