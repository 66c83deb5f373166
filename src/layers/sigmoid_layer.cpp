#include "layers/sigmoid_layer.hpp"

#include <memory>

#include "kernels/logistic.hpp"
#include "layers/elementwise.hpp"

namespace quillmere::layers {

const core::Kind<core::Layer> SigmoidLayer::kind_info{
    "SigmoidLayer", {}, {}, {}, false, [](core::Description&&) -> std::shared_ptr<core::Layer> {
        return std::make_shared<SigmoidLayer>();
    }};

core::Tensor* SigmoidLayer::apply(core::Graph& graph, core::Tensor* x) {
    return map_elements(graph, x, &backward, 0.0f, &core::logistic);
}

void SigmoidLayer::backward(const core::OpRecord& record) {
    // dX += dY · y · (1 - y), y = sigmoid(x) as the forward pass gave it
    add_input_gradient(record, [](float, float y, float dy) { return dy * (y * (1.0f - y)); });
}

}  // namespace quillmere::layers
