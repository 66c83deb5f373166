/*
 * Gives each ensemble member its own dense output map, with all the maps held in one stacked
 * weight matrix and one bias matrix. Construction either draws these or takes them ready made, and
 * every size is read back from their shapes. Forward and backward walk the members in step,
 * pairing a block of batch rows with the block of weight rows of the same index. The record
 * carries the layer and both parameters from one pass to the other.
 */
#include "layers/ensemble_head_layer.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/random.hpp"
#include "layers/ensemble_rows.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* layer_name = "An EnsembleHeadLayer";

core::Matrix drawn_heads(std::int32_t input_size, std::int32_t output_size, std::int32_t members,
                         std::optional<std::uint32_t> seed) {
    positive_size(input_size, "EnsembleHeadLayer", "input_size");
    positive_size(output_size, "EnsembleHeadLayer", "output_size");
    positive_size(members, "EnsembleHeadLayer", "members");
    // The product is formed in 64 bits, since two valid 32-bit sizes can multiply past the 32-bit
    // range.
    core::Matrix weights(std::int64_t{members} * input_size, output_size);
    core::CallGenerator generator(seed);
    generator.draw([&](std::mt19937& g) {
        // The fans passed are those of a single head, not of the stack: 3 members of 4 inputs give
        // a matrix of 12 rows, yet each head is drawn as a map from 4 inputs.
        core::glorot_uniform(weights.data(), weights.size(), input_size, output_size, g);
    });
    return weights;
}

// The order in which a call's arguments are computed is not fixed: each checks the sizes it
// makes a matrix of.
core::Matrix zero_biases(std::int32_t output_size, std::int32_t members) {
    positive_size(output_size, "EnsembleHeadLayer", "output_size");
    positive_size(members, "EnsembleHeadLayer", "members");
    return core::Matrix::Zero(members, output_size);
}

}  // namespace

EnsembleHeadLayer::EnsembleHeadLayer(std::int32_t input_size, std::int32_t output_size,
                                     std::int32_t members, std::optional<std::uint32_t> seed)
    : EnsembleHeadLayer(drawn_heads(input_size, output_size, members, seed),
                        zero_biases(output_size, members)) {}

// The member count is the number of bias rows, and input_size() divides the weight rows by it. So
// biases needs at least one row, and the weight rows must be a whole multiple of that number.
EnsembleHeadLayer::EnsembleHeadLayer(core::Matrix&& weights, core::Matrix&& biases)
    : weights_(std::move(weights), true, core::Storage::when_needed),
      biases_(std::move(biases), true, core::Storage::when_needed) {
    weights_.is_weight = true;
}

const core::Kind<core::Layer> EnsembleHeadLayer::kind_info{
    "EnsembleHeadLayer",
    {{"input_size", core::SettingType::Integer, true},
     {"output_size", core::SettingType::Integer, true},
     {"members", core::SettingType::Integer, true}},
    {{"weights", {"members", "input_size"}, "output_size"}, {"biases", "members", "output_size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // The sizes are tested here because the constructor below receives only the tensors, and a
        // count of zero would become a division by zero in input_size().
        for (std::size_t i = 0; i < 3; ++i) {
            if (d.integer(i) < 1) {
                throw std::invalid_argument(
                    "An EnsembleHeadLayer needs sizes and members of at least 1.");
            }
        }
        return std::make_shared<EnsembleHeadLayer>(std::move(d.tensors.at(0)),
                                                   std::move(d.tensors.at(1)));
    }};

std::vector<core::SettingValue> EnsembleHeadLayer::settings() const {
    return {std::int64_t{input_size()}, std::int64_t{output_size()}, std::int64_t{members()}};
}

std::vector<core::Matrix> EnsembleHeadLayer::tensors() const {
    return saved_values(*this, "an EnsembleHeadLayer", {&weights_, &biases_});
}

Eigen::Index EnsembleHeadLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    // Checks both the width and the number of copies before the output width is reported.
    require_members(walk, width, input_size(), members(), layer_name);
    return output_size();
}

core::Tensor* EnsembleHeadLayer::forward(core::Graph& graph, core::Tensor* x) {
    const Eigen::Index n = member_block_rows(*x, input_size(), members(), layer_name);
    const Eigen::Index d = input_size();
    const bool needs_grad = graph.records(*x, weights_);
    core::Tensor* out =
        graph.allocate_pending(static_cast<std::int32_t>(x->value.rows()),
                               static_cast<std::int32_t>(output_size()), needs_grad);
    // A head has a few outputs: coefficient by coefficient, member by member, with no working
    // storage.
    for (Eigen::Index m = 0; m < members(); ++m) {
        // With 2 members, 3 inputs and 4 samples, m = 1 takes batch rows 4 to 7 and weight rows 3
        // to 5.
        auto y = out->value.middleRows(m * n, n);
        y.noalias() =
            x->value.middleRows(m * n, n).lazyProduct(weights_.value.middleRows(m * d, d));
        y.rowwise() += biases_.value.row(m);
    }
    if (needs_grad) {
        // The record holds plain pointers to this layer and its parameters, so the layer has to
        // stay alive until the backward pass has run.
        core::OpRecord op{&backward, x, &weights_, out, 0.0f, this, &biases_, true};
        op.operand_sink = graph.sink_of(&weights_);
        op.bias_sink = graph.sink_of(&biases_);
        graph.record(op);
    }
    return out;
}

void EnsembleHeadLayer::backward(const core::OpRecord& record) {
    // Per member: dX_m = dY_m · W_mᵀ (assigned while pending), dW_m += X_mᵀ · dY_m,
    // db_m += column sums of dY_m.
    const auto& self = *static_cast<const EnsembleHeadLayer*>(record.context);
    core::Tensor& x = *record.input;
    core::Tensor& weight_grad = *record.operand_gradient();
    core::Tensor& bias_grad = *record.bias_gradient();
    const core::Matrix& dy = record.output->grad;
    const core::Matrix& weights = record.operand->value;
    const Eigen::Index members = self.members(), d = self.input_size();
    const Eigen::Index n = dy.rows() / members;
    // Settled once before the loop, because each member only adds to its own part of these
    // gradients.
    weight_grad.settle_gradient();
    bias_grad.settle_gradient();
    for (Eigen::Index m = 0; m < members; ++m) {
        const auto dy_m = dy.middleRows(m * n, n);
        const auto x_m = x.value.middleRows(m * n, n);
        if (x.requires_grad) {
            auto dx = x.grad.middleRows(m * n, n);
            // The flag is read again for every member and therefore stays set until the loop is
            // over. Clearing it after member 0 would make member 1 add to rows that nothing has
            // assigned yet.
            if (x.grad_pending) {
                dx.noalias() = dy_m.lazyProduct(weights.middleRows(m * d, d).transpose());
            } else {
                dx.noalias() += dy_m.lazyProduct(weights.middleRows(m * d, d).transpose());
            }
        }
        if (weight_grad.requires_grad) {
            // Only this member's d weight rows change, so the heads learn independently of each
            // other.
            weight_grad.grad.middleRows(m * d, d).noalias() += x_m.transpose().lazyProduct(dy_m);
        }
        if (bias_grad.requires_grad) bias_grad.grad.row(m) += dy_m.colwise().sum();
    }
    x.grad_pending = false;
}

}  // namespace quillmere::layers
