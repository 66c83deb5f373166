#include "layers/sigmoid_layer.hpp"

#include "core/logistic.hpp"
#include "layers/elementwise.hpp"

namespace quillmere::layers {

core::Tensor* SigmoidLayer::apply(core::Graph& graph, core::Tensor* x) {
    return map_elements(graph, x, &backward, 0.0f, &core::logistic);
}

void SigmoidLayer::backward(const core::OpRecord& record) {
    // dX += dY · y · (1 - y), y = sigmoid(x) as the forward pass gave it
    add_input_gradient(record, [](float, float y, float dy) { return dy * (y * (1.0f - y)); });
}

}  // namespace quillmere::layers
