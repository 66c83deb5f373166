/*
 * Holds what update rules share: the parameter list, the learning rate and its schedule, the point
 * at which per-parameter state is made, and the checks on saved state. A step makes pending state
 * and gradients, calls the kind's prepare_step, moves the schedule on, then hands ranges of
 * elements to the kind's update. step does this tensor by tensor on the calling thread, while
 * step_and_clear may share the elements out over threads and leaves the gradients marked as
 * pending. Replacing the list restarts both the state and the schedule position, so saved state is
 * imported after the list is set.
 */
#include "core/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kernels/parallel.hpp"

namespace quillmere::core {

namespace {

float checked_rate(float learning_rate) {
    // A NaN would pass the sign test alone, since every comparison with it is false; isfinite
    // catches it.
    if (!std::isfinite(learning_rate) || learning_rate < 0.0f) {
        std::ostringstream message;
        message << "learning_rate must be a finite number >= 0, got " << learning_rate << ".";
        throw std::invalid_argument(message.str());
    }
    return learning_rate;
}

}  // namespace

Optimizer::Optimizer(float learning_rate) : learning_rate_(checked_rate(learning_rate)) {}

void Optimizer::set_learning_rate(float learning_rate) {
    // Checked before the store, so a refused rate leaves the old one in place. Relaxed order is
    // enough because no other data is published through this value.
    learning_rate_.store(checked_rate(learning_rate), std::memory_order_relaxed);
}

float Optimizer::step_rate() const {
    if (!schedule_) return learning_rate();
    return static_cast<float>(static_cast<double>(learning_rate()) *
                              schedule_->factor(schedule_position()));
}

void Optimizer::advance_schedule() {
    if (!schedule_) return;  // nothing to count: the position stays 0
    const std::int64_t position = schedule_position();
    if (position < max_step_count)
        schedule_position_.store(position + 1, std::memory_order_relaxed);
}

void Optimizer::set_parameters(const std::vector<Tensor*>& parameters, Storage state) {
    if (state == Storage::now) {
        // State first: if it cannot be built, the optimizer keeps its list and state.
        reset_state(parameters);
        params_ = parameters;
        state_pending_ = false;
    } else {
        // Copying the list can fail, so it happens before the old state is dropped; the move below
        // cannot.
        std::vector<Tensor*> list = parameters;
        // The state of an empty list holds nothing, so this allocates nothing.
        reset_state({});
        params_ = std::move(list);
        state_pending_ = true;
    }
    schedule_position_.store(0, std::memory_order_relaxed);
}

void Optimizer::make_state() {
    if (!state_pending_) return;
    // The flag is cleared only after this succeeds, so a throw leaves the state pending and the
    // next call tries again.
    reset_state(params_);
    state_pending_ = false;
}

// Slots are laid out parameter by parameter: slot k of parameter i sits at i * per_parameter + k.
// With 2 slots each, parameter 1 owns entries 2 and 3. check_state relies on the same layout.
OptimizerState Optimizer::zero_state() const {
    OptimizerState state;
    const auto per_parameter = static_cast<std::size_t>(slots_per_parameter());
    state.slots.reserve(per_parameter * params_.size());
    for (const Tensor* tensor : params_) {
        for (std::size_t k = 0; k < per_parameter; ++k) {
            state.slots.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
        }
    }
    return state;
}

OptimizerState Optimizer::export_state() const {
    // Pending state is exported as zeros without being made, so saving doesn't change the
    // optimizer.
    OptimizerState state = state_pending_ ? zero_state() : export_slots();
    state.schedule_position = schedule_position();
    return state;
}

// Does nothing by default, which suits a rule that keeps no per-parameter state.
void Optimizer::reset_state(const std::vector<Tensor*>&) {}

float Optimizer::checked(float value, bool ok, const char* what, const char* rule) {
    if (!ok) {
        std::ostringstream message;
        message << what << " must be " << rule << ", got " << value << ".";
        throw std::invalid_argument(message.str());
    }
    return value;
}

float Optimizer::checked_fraction(float value, const char* what) {
    // Both comparisons are false for NaN, so it is refused as well.
    return checked(value, value >= 0.0f && value < 1.0f, what, "at least 0 and below 1");
}

std::vector<Matrix> Optimizer::zeros_like(const std::vector<Tensor*>& parameters) {
    std::vector<Matrix> zeros;
    zeros.reserve(parameters.size());
    for (const Tensor* tensor : parameters) {
        zeros.push_back(Matrix::Zero(tensor->value.rows(), tensor->value.cols()));
    }
    return zeros;
}

namespace {

// Where the pass is shared out, the other threads have read the values being updated (each
// trains on all of them), and every write to a line a core of another cache holds first waits for
// that copy to be dropped. Announcing the writes a block ahead lets those waits overlap
// (docs/design-figures.md).
inline void prefetch_for_writing(const float* from, Eigen::Index count) {
#if defined(__GNUC__)
    const char* first = reinterpret_cast<const char*>(from);
    const char* end = first + sizeof(float) * static_cast<std::size_t>(count);
    // One hint per 64 bytes, or 16 floats: a block of 4096 floats takes 256 of them. The second
    // argument, 1, announces a write. A hint changes no value, so results are the same without it,
    // and a count of 0 issues none.
    for (const char* at = first; at < end; at += 64) __builtin_prefetch(at, 1);
#else
    static_cast<void>(from);
    static_cast<void>(count);
#endif
}

}  // namespace

void Optimizer::step() {
    make_state();
    for (Tensor* tensor : params_) tensor->make_gradient();
    // Must come before advance_schedule, so that a rate read through step_rate belongs to this
    // step's position and not the next one's.
    prepare_step();
    advance_schedule();
    const GradientTerm none;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (!params_[i]->requires_grad) continue;
        params_[i]->settle_gradient();
        update(i, 0, params_[i]->value.size(), none, params_[i]->grad.data());
    }
}

// Counts the trained elements, cuts them into chunks, and runs update over each chunk, on several
// threads if there are enough elements. The gradients come from the tensors themselves or, with
// shares, from the tree, block by block.
void Optimizer::step_and_clear(const std::vector<GradientTerm>* terms, int threads,
                               ShareTree* shares) {
    // Both made by a fit before its first batch; here for other callers.
    make_state();
    for (Tensor* tensor : params_) tensor->make_gradient();
    prepare_step();
    advance_schedule();
    const GradientTerm none;
    // Only tensors that require a gradient count towards the split. Without a tree, 100000
    // elements and 8 threads give 100000 / 16384 = 6 chunks; 32767 elements stay in one.
    Eigen::Index total = 0;
    for (Tensor* tensor : params_) {
        if (!tensor->requires_grad) continue;
        total += tensor->value.size();
        // A tree settles its own shares as each block is gathered.
        if (shares == nullptr) tensor->settle_gradient();
    }
    // One range per block of shards (its thread's shares are in its cache), else equal shares.
    const int chunks = shares != nullptr ? shares->blocks()
                       : total < min_split_elements
                           ? 1
                           : static_cast<int>(std::min<Eigen::Index>(
                                 std::max(threads, 1), total / min_elements_per_thread));
    // A tree keeps one chunk per block even for a small total, because its gradients are asked for
    // by chunk number; those chunks then run on one thread.
    const int round_threads = total < min_split_elements ? 1 : chunks;
    const bool split = round_threads > 1;
    // Blocks of the updates: the prefetch runs one block ahead, and a tree's sums are formed one
    // block at a time in the first cache.
    const Eigen::Index block = shares != nullptr ? ShareTree::block : Eigen::Index{4096};
    // Chunk c may span several tensors or end inside one, so it is handled in pieces that each lie
    // within a single tensor i.
    const auto range = [&](int c) {
        for_each_piece(params_, range_start(total, chunks, c), range_start(total, chunks, c + 1),
                       [&](std::size_t i, Eigen::Index from, Eigen::Index to) {
                           const GradientTerm& term = terms != nullptr ? (*terms)[i] : none;
                           const float* values = params_[i]->value.data();
                           if (split)
                               prefetch_for_writing(values + from, std::min(block, to - from));
                           // With neither sums to form nor writes to announce, cutting the piece
                           // into blocks would gain nothing.
                           if (shares == nullptr && !split) {
                               update(i, from, to, term, params_[i]->grad.data() + from);
                               return;
                           }
                           for (Eigen::Index b = from; b < to; b += block) {
                               const Eigen::Index e = std::min(b + block, to);
                               // Announces the next block while this one is updated. At the last
                               // block e equals to, so the count is 0.
                               if (split) prefetch_for_writing(values + e, std::min(block, to - e));
                               // Either way the pointer stands at element b, not at the start of
                               // the tensor, because update reads gradient[k] for element begin +
                               // k.
                               const float* gradient = shares != nullptr
                                                           ? shares->gradient(c, i, b, e)
                                                           : params_[i]->grad.data() + b;
                               update(i, b, e, term, gradient);
                           }
                       });
    };
    if (chunks <= 1) {
        range(0);
    } else {
        // One captured pointer: std::function holds it without allocating.
        run_tasks(chunks, round_threads, [task = &range](int c) { (*task)(c); });
    }
    // Set only after the pass, since the chunks read these gradients. Marking them takes one flag
    // per tensor instead of a second walk over all elements.
    for (Tensor* tensor : params_) {
        if (tensor->requires_grad) tensor->grad_pending = true;
    }
}

void Optimizer::check_state(const std::vector<Tensor*>& parameters,
                            const OptimizerState& state) const {
    const auto per_parameter = static_cast<std::size_t>(slots_per_parameter());
    if (state.step_count < 0 || state.step_count > max_step_count ||
        (per_parameter == 0 && state.step_count != 0)) {
        throw std::invalid_argument("This optimizer's state cannot have a step count of " +
                                    std::to_string(state.step_count) + ".");
    }
    if (state.schedule_position < 0 || state.schedule_position > max_step_count) {
        throw std::invalid_argument(
            "An optimizer's schedule position must lie in 0 .. 2**53, "
            "not " +
            std::to_string(state.schedule_position) + ".");
    }
    // Has to pass before the loop below: it keeps k / per_parameter within the parameter list.
    // With no slots per parameter it lets only an empty list through, so that division by zero is
    // never reached.
    if (state.slots.size() != per_parameter * parameters.size()) {
        throw std::invalid_argument(
            "The optimizer state holds " + std::to_string(state.slots.size()) + " arrays; " +
            std::to_string(per_parameter * parameters.size()) + " are needed for " +
            std::to_string(parameters.size()) + " parameters.");
    }
    for (std::size_t k = 0; k < state.slots.size(); ++k) {
        // With 2 slots per parameter, array 5 is compared with parameter 5 / 2 = 2.
        const Matrix& value = parameters[k / per_parameter]->value;
        if (state.slots[k].rows() != value.rows() || state.slots[k].cols() != value.cols()) {
            throw std::invalid_argument("Optimizer state array " + std::to_string(k) +
                                        " does not have the shape of its parameter.");
        }
    }
}

void Optimizer::import_state(OptimizerState state) {
    // Throws before anything is replaced, so a state that doesn't fit leaves the current one
    // intact.
    check_state(params_, state);
    // Read now, because state is moved from on the next line.
    const std::int64_t position = state.schedule_position;
    adopt_state(std::move(state));
    schedule_position_.store(position, std::memory_order_relaxed);
    // Otherwise the next step's make_state would reset what was just imported.
    state_pending_ = false;
}

}  // namespace quillmere::core
