#pragma once
// What the layer tests share: the rectifiers, the kinds of a graph's records, the message a call
// throws, and one forward (and backward) pass of a layer.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph.hpp"
#include "core/random.hpp"
#include "layers/leaky_relu_layer.hpp"
#include "layers/relu_layer.hpp"

namespace vantik_testing {

using quillmere::core::CallGenerator;
using quillmere::core::ForwardContext;
using quillmere::core::Graph;
using quillmere::core::Layer;
using quillmere::core::Matrix;
using quillmere::core::OpRecord;
using quillmere::core::Tensor;
using quillmere::layers::LeakyReLULayer;
using quillmere::layers::ReLULayer;

// The rectifiers' operations, written in their layers' files.
inline Tensor* relu(Graph& graph, Tensor* x) { return ReLULayer::apply(graph, x); }
inline Tensor* leaky_relu(Graph& graph, Tensor* x, float alpha) {
    return LeakyReLULayer::apply(graph, x, alpha);
}

// The backward step of each record, in order: which operation each one is.
inline std::vector<OpRecord::Backward> kinds(const Graph& graph) {
    std::vector<OpRecord::Backward> result;
    for (const auto& record : graph.ops()) result.push_back(record.backward_fn);
    return result;
}

inline const OpRecord::Backward Affine = &Graph::affine_backward;
inline const OpRecord::Backward ReLU = &ReLULayer::backward;
inline const OpRecord::Backward LeakyReLU = &LeakyReLULayer::backward;

inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "<no std::invalid_argument>";
}

// One forward pass of `layer` on `batch`: training (on a recording graph whose generator has
// `seed`) or inference. Returns the output; with `seed_grad`, also runs the backward pass from it
// into `input_grad`.
struct Pass {
    Matrix output;
    Matrix input_grad;
};

inline Pass run(Layer& layer, const Matrix& batch, bool training, const Matrix* seed_grad = nullptr,
                std::uint32_t seed = 7u) {
    CallGenerator generator(seed);
    Graph graph(training,
                training ? ForwardContext::training(generator) : ForwardContext::inference());
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), seed_grad != nullptr);
    x->value = batch;
    Tensor* out = layer.forward(graph, x);
    Pass pass{out->value, Matrix()};
    if (seed_grad != nullptr && training) {
        out->grad = *seed_grad;
        graph.backward();
        pass.input_grad = x->grad;
    }
    return pass;
}

}  // namespace vantik_testing
