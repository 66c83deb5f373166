#include "layers/dense_layer.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"

namespace quillmere::layers {

namespace {

std::int32_t non_negative(std::int32_t size, const char* name) {
    if (size < 0) {
        throw std::invalid_argument(std::string("DenseLayer ") + name +
                                    " must not be negative, got " + std::to_string(size) + ".");
    }
    return size;
}

const DenseLayer::Values& one_bias_row(const DenseLayer::Values& weights,
                                       const DenseLayer::Values& bias) {
    core::checked_count(weights.rows(), "The weights' row count");
    core::checked_count(weights.cols(), "The weights' column count");
    if (bias.rows() != 1 || bias.cols() != weights.cols()) {
        throw std::invalid_argument("A dense layer with weights of shape " +
                                    core::shape_text(weights.rows(), weights.cols()) +
                                    " needs a bias of shape " +
                                    core::shape_text(1, weights.cols()) + ", got " +
                                    core::shape_text(bias.rows(), bias.cols()) + ".");
    }
    return bias;
}

}  // namespace

DenseLayer::DenseLayer(std::int32_t input_size, std::int32_t output_size,
                       std::optional<std::uint32_t> seed)
    : weights_(core::Matrix::Zero(non_negative(input_size, "input_size"),
                                  non_negative(output_size, "output_size")),
               true, core::Storage::when_needed),
      bias_(core::Matrix::Zero(1, output_size), true, core::Storage::when_needed) {
    weights_.is_weight = true;
    // One Glorot-uniform draw per weight in row-major order, as one logical draw: the whole
    // initialisation is contiguous in the generator's stream even when other threads draw too.
    core::CallGenerator generator(seed);
    generator.draw([&](std::mt19937& g) {
        core::glorot_uniform(weights_.value.data(), weights_.value.size(), input_size, output_size,
                             g);
    });
}

DenseLayer::DenseLayer(const Values& weights, const Values& bias)
    : weights_(weights, true, core::Storage::when_needed),
      bias_(one_bias_row(weights, bias), true, core::Storage::when_needed) {
    weights_.is_weight = true;
}

DenseLayer::DenseLayer(core::Matrix&& weights, core::Matrix&& bias)
    : weights_((one_bias_row(weights, bias), std::move(weights)), true, core::Storage::when_needed),
      bias_(std::move(bias), true, core::Storage::when_needed) {
    weights_.is_weight = true;
}

const core::Kind<core::Layer> DenseLayer::kind_info{
    "DenseLayer",
    {{"input_size", core::SettingType::Integer, true},
     {"output_size", core::SettingType::Integer, true}},
    {{"weights", "input_size", "output_size"}, {"bias", 1, "output_size"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<DenseLayer>(std::move(d.tensors.at(0)), std::move(d.tensors.at(1)));
    }};

std::vector<core::SettingValue> DenseLayer::settings() const {
    return {std::int64_t{input_size()}, std::int64_t{output_size()}};
}

std::vector<core::Matrix> DenseLayer::tensors() const {
    auto [weights, bias] = saved_values();
    std::vector<core::Matrix> result;
    result.push_back(std::move(weights));
    result.push_back(std::move(bias));
    return result;
}

namespace {

constexpr const char* layer_name = "A dense layer";

}  // namespace

core::Tensor* DenseLayer::forward(core::Graph& graph, core::Tensor* x) {
    // Models walk the widths before a call; this guards direct callers of the layer.
    if (x->value.cols() != input_size()) {
        throw std::invalid_argument(
            core::WidthWalk::mismatch(layer_name, x->value.cols(), input_size()));
    }
    return graph.affine(x, &weights_, &bias_);
}

std::vector<core::Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

Eigen::Index DenseLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    walk.require(width, input_size(), layer_name);
    return output_size();
}

void DenseLayer::replace(core::Tensor& tensor, const Values& values, const char* method) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().active()) {
        throw std::runtime_error(std::string("Cannot call ") + method +
                                 " on a dense layer while a fit or predict call is using it.");
    }
    const core::Matrix& current = tensor.value;
    if (values.rows() != current.rows() || values.cols() != current.cols()) {
        throw std::invalid_argument(std::string(method) + " expects shape " +
                                    core::shape_text(current.rows(), current.cols()) + ", got " +
                                    core::shape_text(values.rows(), values.cols()) + ".");
    }
    tensor.value = values;
}

void DenseLayer::set_weights(const Values& weights) { replace(weights_, weights, "set_weights"); }

void DenseLayer::set_bias(const Values& bias) { replace(bias_, bias, "set_bias"); }

std::pair<core::Matrix, core::Matrix> DenseLayer::saved_values() const {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a dense layer while a fit call on another thread is training it.");
    }
    return {weights_.value, bias_.value};
}

}  // namespace quillmere::layers
