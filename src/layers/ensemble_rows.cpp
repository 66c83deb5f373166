/*
 * Shared groundwork for layers whose input holds the members' rows in consecutive blocks. It
 * checks that layout, both while widths are walked and when a batch arrives, and provides a
 * recorded operation that scales and optionally shifts each block by its member's own row of
 * values. That operation and its backward step split the work by member, so parallel tasks write
 * to separate rows. The rest creates starting scales, copies parameters for saving and validates
 * sizes.
 */
#include "layers/ensemble_rows.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/parallel.hpp"

namespace quillmere::layers {

// Returns the rows per member: 12 rows for 4 members give 3, while 10 rows throw. The member count
// must not be zero, as it is the divisor.
Eigen::Index member_block_rows(const core::Tensor& x, Eigen::Index width, Eigen::Index members,
                               const char* layer) {
    if (x.value.cols() != width) {
        throw std::invalid_argument(core::WidthWalk::mismatch(layer, x.value.cols(), width));
    }
    const Eigen::Index rows = x.value.rows();
    if (rows % members != 0) {
        throw std::invalid_argument(std::string(layer) + " of " + std::to_string(members) +
                                    " members needs its input's rows in " +
                                    std::to_string(members) + " blocks of one per sample, got " +
                                    std::to_string(rows) + " rows.");
    }
    return rows / members;
}

// Catches what a row count alone cannot: 12 samples that were never copied would still divide
// evenly among 4 members, but the walk knows that it holds one copy.
void require_members(core::WidthWalk& walk, Eigen::Index given, Eigen::Index width,
                     std::int64_t members, const char* layer) {
    walk.require(given, width, layer);
    if (walk.copies() != members) {
        throw std::invalid_argument(
            std::string(layer) + " of " + std::to_string(members) +
            " members needs the batch copied once per member before it (an EnsembleCopyLayer(" +
            std::to_string(members) + ")), but its input holds " + std::to_string(walk.copies()) +
            (walk.copies() == 1 ? " copy" : " copies") + " of each sample.");
    }
}

namespace {

// Runs member(m) for every member: on the engine's threads, a member a task, where the pass is
// large enough to pay for them. Each member's rows are one task's in one order, so its sums have
// the same bits however many threads share the members.
template <typename Member>
void for_each_member(Eigen::Index members, Eigen::Index elements, const Member& member) {
    // A task is a whole member, so threads beyond the member count would have nothing to do.
    const int threads =
        static_cast<int>(std::min<Eigen::Index>(core::pass_threads(elements), members));
    if (threads <= 1) {
        for (Eigen::Index m = 0; m < members; ++m) member(m);
        return;
    }
    // One captured pointer, which std::function holds without allocating.
    core::run_tasks(static_cast<int>(members), threads, [task = &member](int m) { (*task)(m); });
}

void scale_member_rows_backward(const core::OpRecord& record) {
    // dX = dY ∘ scales[m] (assigned while pending); dScales[m] += Σ dY ∘ X; dShifts[m] += Σ dY.
    const core::Matrix& dy = record.output->grad;
    core::Tensor& x = *record.input;
    const core::Matrix& scales = record.operand->value;
    core::Tensor& scale_grad = *record.operand_gradient();
    // The record has no bias when the forward pass was given no shifts.
    core::Tensor* shift_grad = record.bias != nullptr ? record.bias_gradient() : nullptr;
    const bool scales_learn = scale_grad.requires_grad;
    const bool shifts_learn = shift_grad != nullptr && shift_grad->requires_grad;
    // Both parameter gradients are settled here, before any task starts, since the tasks only add
    // to them.
    if (scales_learn) scale_grad.settle_gradient();
    if (shifts_learn) shift_grad->settle_gradient();
    // Read once for all tasks and cleared only after they finish, so every member takes the same
    // branch whatever order they run in.
    const bool assigns = x.grad_pending;
    const Eigen::Index members = scales.rows(), cols = dy.cols();
    const Eigen::Index n = dy.rows() / members;
    for_each_member(members, dy.size(), [&](Eigen::Index m) {
        // The raw pointers rely on a matrix row being contiguous in memory, and __restrict
        // promises the compiler that the arrays do not overlap.
        const float* __restrict s = scales.row(m).data();
        float* __restrict ds = scales_learn ? scale_grad.grad.row(m).data() : nullptr;
        float* __restrict db = shifts_learn ? shift_grad->grad.row(m).data() : nullptr;
        // For one element with scale 2, input 3 and output gradient 0.5, dx receives 1, ds gains
        // 1.5 and db gains 0.5. The sums run over the n rows of the member.
        for (Eigen::Index r = m * n; r < (m + 1) * n; ++r) {
            const float* __restrict g = dy.row(r).data();
            if (x.requires_grad) {
                float* __restrict dx = x.grad.row(r).data();
                if (assigns) {
                    for (Eigen::Index c = 0; c < cols; ++c) dx[c] = g[c] * s[c];
                } else {
                    for (Eigen::Index c = 0; c < cols; ++c) dx[c] += g[c] * s[c];
                }
            }
            if (ds != nullptr) {
                const float* __restrict v = x.value.row(r).data();
                for (Eigen::Index c = 0; c < cols; ++c) ds[c] += g[c] * v[c];
            }
            if (db != nullptr) {
                for (Eigen::Index c = 0; c < cols; ++c) db[c] += g[c];
            }
        }
    });
    if (x.requires_grad) x.grad_pending = false;
}

}  // namespace

// Row m of scales, and of shifts when given, applies to the m-th block of rows. The rows of x must
// be a multiple of the rows of scales, because the division below truncates and leftover output
// rows would stay unwritten.
core::Tensor* scale_member_rows(core::Graph& graph, core::Tensor* x, core::Tensor* scales,
                                core::Tensor* shifts) {
    const bool needs_grad =
        graph.records(*x, *scales) || (shifts != nullptr && graph.records(*shifts));
    const auto rows = static_cast<std::int32_t>(x->value.rows());
    const auto cols = static_cast<std::int32_t>(x->value.cols());
    core::Tensor* out = graph.allocate_pending(rows, cols, needs_grad);
    const Eigen::Index members = scales->value.rows();
    const Eigen::Index n = rows / members;
    for_each_member(members, out->value.size(), [&](Eigen::Index m) {
        const float* __restrict s = scales->value.row(m).data();
        const float* __restrict b = shifts != nullptr ? shifts->value.row(m).data() : nullptr;
        for (Eigen::Index r = m * n; r < (m + 1) * n; ++r) {
            const float* __restrict v = x->value.row(r).data();
            float* __restrict o = out->value.row(r).data();
            if (b != nullptr) {
                for (Eigen::Index c = 0; c < cols; ++c) o[c] = v[c] * s[c] + b[c];
            } else {
                for (Eigen::Index c = 0; c < cols; ++c) o[c] = v[c] * s[c];
            }
        }
    });
    if (needs_grad) {
        // No layer is passed as context: the backward step takes the member count from the rows of
        // scales. The scales and shifts must outlive the record, which points to them.
        core::OpRecord op{&scale_member_rows_backward, x, scales, out, 0.0f, nullptr, shifts, true};
        op.operand_sink = graph.sink_of(scales);
        op.bias_sink = graph.sink_of(shifts);
        graph.record(op);
    }
    return out;
}

core::Matrix initial_scales(std::int64_t members, std::int64_t size, bool random_signs,
                            core::CallGenerator& generator) {
    core::Matrix scales = core::Matrix::Ones(members, size);
    // Returns before drawing, so plain ones leave the generator's sequence untouched.
    if (!random_signs) return scales;
    generator.draw([&](std::mt19937& g) {
        float* s = scales.data();
        // One generator output per entry, of which only the lowest bit counts: 7 gives 1 and 6
        // gives -1.
        for (Eigen::Index k = 0; k < scales.size(); ++k) s[k] = (g() & 1u) != 0 ? 1.0f : -1.0f;
    });
    return scales;
}

std::vector<core::Matrix> saved_values(const core::Layer& owner, const char* layer,
                                       std::initializer_list<const core::Tensor*> tensors) {
    // Held across both the test and the copying, so that no holder of the same mutex can change
    // the usage in between.
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (owner.usage().trained_elsewhere()) {
        throw std::runtime_error(std::string("Cannot save ") + layer +
                                 " while a fit call on another thread is training it.");
    }
    std::vector<core::Matrix> values;
    for (const core::Tensor* tensor : tensors) values.push_back(tensor->value);
    return values;
}

// Hands the size back so that it can be checked inside a member initializer, before anything is
// built from it.
std::int32_t positive_size(std::int32_t size, const char* kind, const char* name) {
    if (size < 1) {
        throw std::invalid_argument(std::string(kind) + " " + name + " must be at least 1, got " +
                                    std::to_string(size) + ".");
    }
    return size;
}

}  // namespace quillmere::layers
