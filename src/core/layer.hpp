#pragma once
// Layer: one building block of a model, mapping an input tensor to an output tensor on a graph.
//
// Writing a layer -- everything a new kind must provide:
//  - forward(graph, x) computes its result only through the graph's operations, so that on a
//    recording graph every step that needs a gradient is on the record, and returns a tensor of
//    the graph's pool (or x itself). It never writes x.
//  - parameters() returns non-owning pointers to the tensors the layer owns and trains, in a fixed
//    order; they stay valid while the layer lives. A layer without parameters returns nothing.
//  - output_width(width, walk) says how many columns forward gives for an input of `width`
//    columns. A layer that needs a particular input width checks it with walk.require() first, so
//    a model reports a mismatch before any work; one that keeps the width returns it unchanged.
// Layers are held by shared pointer (by Python, containers and models) and never copied.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/graph.hpp"
#include "core/usage.hpp"

namespace quillmere::core {

// The state of one walk of widths through a model's layers, from its input to its output.
class WidthWalk {
public:
    // `input_name` names the model's input in messages ("X").
    explicit WidthWalk(const char* input_name) : input_name_(input_name) {}

    // Throws std::invalid_argument when a layer that needs `required` input columns receives
    // `width`; the message names the model's input when no layer has required a width before,
    // and otherwise the layer (`layer`, e.g. "A dense layer").
    void require(Eigen::Index width, Eigen::Index required, const char* layer);

    // The message for `layer`, which needs `required` inputs, receiving `width` columns.
    static std::string mismatch(const char* layer, Eigen::Index width, Eigen::Index required);

private:
    const char* input_name_;
    bool first_ = true;
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual Tensor* forward(Graph& graph, Tensor* x) = 0;
    virtual std::vector<Tensor*> parameters() = 0;
    virtual Eigen::Index output_width(Eigen::Index width, WidthWalk& walk) const = 0;

    // The marks of the running calls that use this layer (see core/usage.hpp).
    Usage& usage() { return usage_; }
    const Usage& usage() const { return usage_; }

private:
    Usage usage_;
};

// The output width of `layer` for an input of `width` columns named `input_name`.
Eigen::Index output_width(const Layer& layer, Eigen::Index width, const char* input_name);

}  // namespace quillmere::core
