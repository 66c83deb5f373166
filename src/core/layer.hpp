#pragma once
// Layer: one building block of a model, mapping an input tensor to an output tensor on a graph.
//
// Writing a layer -- everything a new kind must provide:
//  - forward(graph, x) computes its result into tensors of the graph's pool (graph.allocate) and,
//    when graph.records(*x) (or an operand of its own requires a gradient), records each step with
//    a pointer to the function that adds that step's gradient (see OpRecord in core/graph.hpp);
//    both functions live in the layer's own files. It returns a pooled tensor (or x itself) and
//    never writes x. graph.context() says whether the pass trains (fit's batches) or infers
//    (predict, the validation loss), and while training draws from the generator of the fit.
//  - parameters() returns non-owning pointers to the tensors the layer owns and trains, in a fixed
//    order; they stay valid while the layer lives. A layer without parameters returns nothing.
//  - output_width(width, walk) says how many columns forward gives for an input of `width`
//    columns. A layer that needs a particular input width checks it with walk.require() first, so
//    a model reports a mismatch before any work; one that keeps the width returns it unchanged.
//  - what it is, for saving, copying and showing it (see core/kind.hpp): kind() returns its
//    static Kind, settings() its settings and tensors() copies of its tensors, in the Kind's
//    order. A layer that is trained may refuse tensors() with std::runtime_error while a fit on
//    another thread trains it.
// Layers are held by shared pointer (by Python, containers and models) and never copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/graph.hpp"
#include "core/kind.hpp"
#include "core/usage.hpp"

namespace quillmere::core {

// The state of one walk of widths through a model's layers, from its input to its output.
class WidthWalk {
public:
    // `input_name` names the model's input in messages ("X").
    explicit WidthWalk(const char* input_name) : input_name_(input_name) {}

    // A width not known yet: every layer accepts it, and a layer that keeps the width keeps it
    // unknown (a model's summary starts from it).
    static constexpr Eigen::Index unknown_width = -1;

    // Throws std::invalid_argument when a layer that needs `required` input columns receives
    // `width`; the message names the model's input when no layer has required a width before,
    // and otherwise the layer (`layer`, e.g. "A dense layer").
    void require(Eigen::Index width, Eigen::Index required, const char* layer);

    // The message for `layer`, which needs `required` inputs, receiving `width` columns.
    static std::string mismatch(const char* layer, Eigen::Index width, Eigen::Index required);

    // How many rows each sample has at this point of the walk: 1, or an ensemble's member count
    // after the layer that copies the batch once per member (see Layer::row_copies).
    std::int32_t copies() const { return copies_; }
    void set_copies(std::int32_t copies) { copies_ = copies; }

private:
    const char* input_name_;
    bool first_ = true;
    std::int32_t copies_ = 1;
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual Tensor* forward(Graph& graph, Tensor* x) = 0;
    virtual std::vector<Tensor*> parameters() = 0;
    virtual Eigen::Index output_width(Eigen::Index width, WidthWalk& walk) const = 0;
    // A container's layers, which its forward pass runs in order; null for every other layer.
    // The walks below go through containers with a work list of their own, never by recursion,
    // so nesting depth never reaches a thread's stack.
    virtual const LayerList* contained() const { return nullptr; }
    // Whether a training forward pass computes each output row from the same input row alone
    // and draws nothing, so that a batch's rows may be trained in separate blocks (see
    // EpochTrainer). False unless the kind says so: a batch statistic or a draw ties the rows.
    virtual bool rows_apart() const { return false; }
    // A model checks the values its layers read before a call does any work (category codes
    // that must be whole numbers), wherever they can be found in the model's input X: a layer
    // names the input columns it checks (checked_columns), each is traced back through the
    // layers before it to a column of X (copied_from), and check_columns reads them there,
    // throwing std::invalid_argument for a value it cannot take. A column that is computed, not
    // copied, on the way is left to the layer's forward pass, which checks what it reads.
    // Nothing for most kinds.
    virtual std::vector<Eigen::Index> checked_columns() const { return {}; }
    // The checked columns' values at columns `at` of x (in checked_columns' order).
    virtual void check_columns(const MatrixView& /* x */,
                               const std::vector<Eigen::Index>& /* at */) const {}
    // One value of the j-th checked column, found at `row` of column `column` of the model's
    // input: for an input read entry by entry (a sparse X, whose entries it does not store are 0).
    virtual void check_value(std::size_t /* j */, float /* value */, Eigen::Index /* row */,
                             Eigen::Index /* column */) const {}
    // The input column that output column `column` is a copy of, or -1 when it is not one.
    virtual Eigen::Index copied_from(Eigen::Index /* column */) const { return -1; }
    // How many output rows forward gives for each input row: 1, except for a layer that copies
    // the batch once per member of an ensemble (its rows then lie member after member).
    virtual std::int32_t row_copies() const { return 1; }

    virtual const Kind<Layer>& kind() const = 0;
    virtual std::vector<SettingValue> settings() const { return {}; }
    virtual std::vector<Matrix> tensors() const { return {}; }

    // The marks of the running calls that use this layer (see core/usage.hpp).
    Usage& usage() { return usage_; }
    const Usage& usage() const { return usage_; }

private:
    Usage usage_;
};

// The output width of `layer` for an input of `width` columns named `input_name`.
Eigen::Index output_width(const Layer& layer, Eigen::Index width, const char* input_name);

// The forward pass of `layer` and every layer inside it, in order, on `graph`; and the walk of
// widths through them. Containers are opened in place.
Tensor* forward_through(Layer& layer, Graph& graph, Tensor* x);
Eigen::Index widths_through(const Layer& layer, Eigen::Index width, WidthWalk& walk);
// The checks of every layer in and below `layer` whose checked columns trace back to columns of
// the model's input x (see Layer::checked_columns), in forward order.
void check_input_through(const Layer& layer, const MatrixView& x);
// The same checks as pairs of a layer and the columns of an input `cols` wide it checks there.
std::vector<std::pair<const Layer*, std::vector<Eigen::Index>>> traced_checks(const Layer& layer,
                                                                              Eigen::Index cols);
// Whether every layer in and below `layer` trains its rows apart (Layer::rows_apart).
bool rows_apart_through(const Layer& layer);
// The rows each sample has in the output of `layer`: the product of its layers' row_copies().
std::int32_t row_copies_through(const Layer& layer);

// The distinct layers in and below `roots`, each once, every container after all its children:
// the order in which a depth-first walk finishes them. For each layer the indices of its
// children (one per entry, so a layer held twice appears twice), and the indices of the roots.
// Walked without recursion; costs time in the entries of the distinct containers.
struct LayerGraph {
    LayerList layers;
    std::vector<std::vector<std::size_t>> children;
    std::vector<std::size_t> roots;
};
LayerGraph layer_graph(const LayerList& roots);

}  // namespace quillmere::core
