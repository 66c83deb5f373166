/*
 * Sends all members' rows through one product with a shared weight matrix; the members differ only
 * by their own scales before and after it and by their biases. A new layer checks its sizes, then
 * draws from one generator, while a loaded one takes its tensors ready made. The sizes are not
 * stored apart but read off the weights' and input scales' shapes. The loader, tensors() and
 * parameters() all keep the tensor order of kind_info.
 */
#include "layers/batch_ensemble_layer.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"
#include "layers/ensemble_rows.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* layer_name = "A BatchEnsembleLayer";

core::Matrix drawn_weights(std::int32_t input_size, std::int32_t output_size,
                           core::CallGenerator& generator) {
    core::Matrix weights(positive_size(input_size, "BatchEnsembleLayer", "input_size"),
                         positive_size(output_size, "BatchEnsembleLayer", "output_size"));
    generator.draw([&](std::mt19937& g) {
        core::glorot_uniform(weights.data(), weights.size(), input_size, output_size, g);
    });
    return weights;
}

}  // namespace

// Delegates with empty matrices so that the gradient and weight flags are set in one place, then
// assigns the values in the body. All three arguments are checked before the first draw, so a bad
// members count throws before any weights are drawn.
BatchEnsembleLayer::BatchEnsembleLayer(std::int32_t input_size, std::int32_t output_size,
                                       std::int32_t members, bool random_signs,
                                       std::optional<std::uint32_t> seed)
    : BatchEnsembleLayer(core::Matrix(), core::Matrix(), core::Matrix(), core::Matrix()) {
    positive_size(input_size, "BatchEnsembleLayer", "input_size");
    positive_size(output_size, "BatchEnsembleLayer", "output_size");
    positive_size(members, "BatchEnsembleLayer", "members");
    // The weights first, then the signs: one stream, in the order the Kind lists the tensors.
    core::CallGenerator generator(seed);
    weights_.value = drawn_weights(input_size, output_size, generator);
    input_scales_.value = initial_scales(members, input_size, random_signs, generator);
    output_scales_.value = core::Matrix::Ones(members, output_size);
    biases_.value = core::Matrix::Zero(members, output_size);
}

// when_needed leaves each gradient empty, so the constructor above can assign values of another
// shape afterwards: make_gradient later sizes the gradient from the value.
BatchEnsembleLayer::BatchEnsembleLayer(core::Matrix&& weights, core::Matrix&& input_scales,
                                       core::Matrix&& output_scales, core::Matrix&& biases)
    : weights_(std::move(weights), true, core::Storage::when_needed),
      input_scales_(std::move(input_scales), true, core::Storage::when_needed),
      output_scales_(std::move(output_scales), true, core::Storage::when_needed),
      biases_(std::move(biases), true, core::Storage::when_needed) {
    // Only the shared matrix is marked, so a regularizer told to spare biases leaves the scales
    // alone as well.
    weights_.is_weight = true;
}

const core::Kind<core::Layer> BatchEnsembleLayer::kind_info{
    "BatchEnsembleLayer",
    {{"input_size", core::SettingType::Integer, true},
     {"output_size", core::SettingType::Integer, true},
     {"members", core::SettingType::Integer, true}},
    {{"weights", "input_size", "output_size"},
     {"input_scales", "members", "input_size"},
     {"output_scales", "members", "output_size"},
     {"biases", "members", "output_size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // Positions 0 to 2 are input_size, output_size and members, as listed above. They are only
        // checked here: the new layer takes its sizes from the tensors.
        for (std::size_t i = 0; i < 3; ++i) {
            if (d.integer(i) < 1) {
                throw std::invalid_argument(
                    "A BatchEnsembleLayer needs sizes and members of at least 1.");
            }
        }
        return std::make_shared<BatchEnsembleLayer>(
            std::move(d.tensors.at(0)), std::move(d.tensors.at(1)), std::move(d.tensors.at(2)),
            std::move(d.tensors.at(3)));
    }};

std::vector<core::SettingValue> BatchEnsembleLayer::settings() const {
    return {std::int64_t{input_size()}, std::int64_t{output_size()}, std::int64_t{members()}};
}

std::vector<core::Matrix> BatchEnsembleLayer::tensors() const {
    return saved_values(*this, "a BatchEnsembleLayer",
                        {&weights_, &input_scales_, &output_scales_, &biases_});
}

std::vector<core::Tensor*> BatchEnsembleLayer::parameters() {
    return {&weights_, &input_scales_, &output_scales_, &biases_};
}

Eigen::Index BatchEnsembleLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    require_members(walk, width, input_size(), members(), layer_name);
    return output_size();
}

core::Tensor* BatchEnsembleLayer::forward(core::Graph& graph, core::Tensor* x) {
    // With 3 members, a batch of 4, input_size 5 and output_size 2, x is 12 x 5 and the product 12
    // x 2; rows 4 to 7 belong to the second member and use row 1 of the scales and biases.
    member_block_rows(*x, input_size(), members(), layer_name);
    // Every member's rows through one product with the shared weights.
    core::Tensor* scaled = scale_member_rows(graph, x, &input_scales_, nullptr);
    core::Tensor* product = graph.product(scaled, &weights_);
    return scale_member_rows(graph, product, &output_scales_, &biases_);
}

}  // namespace quillmere::layers
