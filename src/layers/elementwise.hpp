#pragma once
// What every element-by-element layer is made of: its shape (no parameters, the width passes
// through) and the two loops of its forward map and its backward step, so that each such layer's
// files hold only its two formulas and its kind.

#include <vector>

#include <Eigen/Core>

#include "core/graph.hpp"
#include "core/layer.hpp"

namespace quillmere::layers {

// An element-by-element layer: no parameters, and as many outputs as inputs.
class ElementwiseLayer : public core::Layer {
public:
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }
    bool rows_apart() const override { return true; }
};

// One without settings: its forward pass is Derived's static `apply(graph, x)` (whose records
// point to its static `backward`), its kind Derived's static `kind_info`.
template <typename Derived>
class PlainElementwiseLayer : public ElementwiseLayer {
public:
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override {
        return Derived::apply(graph, x);
    }
    const core::Kind<core::Layer>& kind() const override { return Derived::kind_info; }
};

// out = f(x) element by element, recorded with `backward` (and `scalar`) when x needs a gradient.
template <typename F>
core::Tensor* map_elements(core::Graph& graph, core::Tensor* x, core::OpRecord::Backward backward,
                           float scalar, F f) {
    const bool needs_grad = graph.records(*x);
    // Its gradient is left pending: the step that consumes it (a dense layer's input gradient,
    // another activation, the loss) assigns it, or the graph zeroes it before a step that adds.
    core::Tensor* out =
        graph.allocate_pending(static_cast<std::int32_t>(x->value.rows()),
                               static_cast<std::int32_t>(x->value.cols()), needs_grad);
    const Eigen::Index cols = x->value.cols();
    const float* in = x->value.data();
    float* result = out->value.data();
    core::split_rows(x->value.rows(), cols, [&](Eigen::Index first, Eigen::Index rows) {
        const Eigen::Index end = (first + rows) * cols;
        for (Eigen::Index i = first * cols; i < end; ++i) result[i] = f(in[i]);
    });
    // Its backward step is add_input_gradient's, which assigns a pending input gradient.
    if (needs_grad) graph.record({backward, x, nullptr, out, scalar, nullptr, nullptr, true});
    return out;
}

// dX += g(x, y, dY) element by element, when the input needs a gradient (y: the forward result);
// dX = g(x, y, dY) while the input's gradient is pending (the same values: nothing is added to 0).
template <typename G>
void add_input_gradient(const core::OpRecord& record, G g) {
    core::Tensor& in = *record.input;
    if (!in.requires_grad) return;
    const float* x = in.value.data();
    const float* y = record.output->value.data();
    const float* dy = record.output->grad.data();
    float* dx = in.grad.data();
    const Eigen::Index cols = in.value.cols();
    const bool assign = in.grad_pending;
    core::split_rows(in.value.rows(), cols, [&](Eigen::Index first, Eigen::Index rows) {
        const Eigen::Index end = (first + rows) * cols;
        if (assign) {
            for (Eigen::Index i = first * cols; i < end; ++i) dx[i] = g(x[i], y[i], dy[i]);
        } else {
            for (Eigen::Index i = first * cols; i < end; ++i) dx[i] += g(x[i], y[i], dy[i]);
        }
    });
    in.grad_pending = false;
}

}  // namespace quillmere::layers
