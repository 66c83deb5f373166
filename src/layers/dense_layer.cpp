#include "layers/dense_layer.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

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

}  // namespace

DenseLayer::DenseLayer(std::int32_t input_size, std::int32_t output_size)
    : weights_(core::Matrix::Zero(non_negative(input_size, "input_size"),
                                  non_negative(output_size, "output_size")),
               true),
      bias_(core::Matrix::Zero(1, output_size), true) {
    // Glorot uniform bound sqrt(6 / (in + out)), in float32. (A 64-bit sum avoids overflow; for
    // sizes that can be allocated it equals the 32-bit one.)
    const float fan_sum = static_cast<float>(static_cast<std::int64_t>(input_size) + output_size);
    const float limit = std::sqrt(6.0f / fan_sum);

    // One draw per weight in row-major order; the lock keeps the whole initialisation contiguous in
    // the generator's stream even when other threads draw too.
    std::lock_guard<std::mutex> lock(core::shared_generator_mutex());
    std::mt19937& generator = core::shared_generator();
    float* w = weights_.value.data();
    const Eigen::Index count = weights_.value.size();
    for (Eigen::Index k = 0; k < count; ++k) {
        w[k] = core::uniform_float(generator, -limit, limit);
    }
}

namespace {

constexpr const char* kind = "A dense layer";

}  // namespace

core::Tensor* DenseLayer::forward(core::Graph& graph, core::Tensor* x) {
    // Models walk the widths before a call; this guards direct callers of the layer.
    if (x->value.cols() != input_size()) {
        throw std::invalid_argument(core::WidthWalk::mismatch(kind, x->value.cols(), input_size()));
    }
    core::Tensor* product = graph.matmul(x, &weights_);
    return graph.add_bias(product, &bias_);
}

std::vector<core::Tensor*> DenseLayer::parameters() { return {&weights_, &bias_}; }

Eigen::Index DenseLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    walk.require(width, input_size(), kind);
    return output_size();
}

}  // namespace quillmere::layers
