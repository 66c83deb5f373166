/*
 * Stacks copies of a batch on top of each other and, on the way back, folds their gradients into
 * one. The width walk announces the copy count that later ensemble layers check, forward writes
 * the blocks, and backward finds the count again through the layer pointer kept in the record.
 */
#include "layers/ensemble_copy_layer.hpp"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "layers/ensemble_rows.hpp"

namespace quillmere::layers {

EnsembleCopyLayer::EnsembleCopyLayer(std::int32_t members)
    : members_(positive_size(members, "EnsembleCopyLayer", "members")) {}

const core::Kind<core::Layer> EnsembleCopyLayer::kind_info{
    "EnsembleCopyLayer",
    {{"members", core::SettingType::Integer, true}},
    {},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<EnsembleCopyLayer>(static_cast<std::int32_t>(d.integer(0)));
    }};

Eigen::Index EnsembleCopyLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    if (walk.copies() != 1) {
        throw std::invalid_argument(
            "An EnsembleCopyLayer cannot follow another: a model holds one ensemble.");
    }
    // Later layers compare their own member count with this one, so it is set only after the test
    // above has seen a single copy.
    walk.set_copies(members_);
    return width;
}

core::Tensor* EnsembleCopyLayer::forward(core::Graph& graph, core::Tensor* x) {
    const Eigen::Index n = x->value.rows();
    // Tested before the casts below narrow the row count to 32 bits.
    if (n * members_ > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("An ensemble of " + std::to_string(members_) + " members of " +
                                std::to_string(n) + " rows has more rows than a tensor holds.");
    }
    const bool needs_grad = graph.records(*x);
    core::Tensor* out =
        graph.allocate_pending(static_cast<std::int32_t>(n * members_),
                               static_cast<std::int32_t>(x->value.cols()), needs_grad);
    // With 4 members and 3 input rows, m = 2 fills rows 6 to 8.
    for (std::int32_t m = 0; m < members_; ++m) out->value.middleRows(m * n, n) = x->value;
    if (needs_grad) {
        core::OpRecord op{&backward, x, nullptr, out, 0.0f, this};
        op.assigns_pending = true;
        graph.record(op);
    }
    return out;
}

void EnsembleCopyLayer::backward(const core::OpRecord& record) {
    // dX = Σ_m dY[member m's rows], added member after member (assigned while pending).
    core::Tensor& x = *record.input;
    const core::Matrix& dy = record.output->grad;
    const Eigen::Index n = x.value.rows();
    const auto members = static_cast<const EnsembleCopyLayer*>(record.context)->members_;
    if (x.grad_pending) {
        x.grad = dy.topRows(n);
    } else {
        x.grad += dy.topRows(n);
    }
    x.grad_pending = false;
    // Starts at member 1 because the branch above has already stored or added member 0's block.
    for (std::int32_t m = 1; m < members; ++m) x.grad += dy.middleRows(m * n, n);
}

}  // namespace quillmere::layers
