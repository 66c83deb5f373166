#pragma once
// LeakyReLULayer: x where x > 0, alpha·x elsewhere, element by element, so the width passes
// through; any alpha, negative included, is used as given. Immutable after construction. Its
// operation (forward and backward) is written here.

#include <vector>

#include "layers/elementwise.hpp"

namespace quillmere::layers {

class LeakyReLULayer : public ElementwiseLayer {
public:
    explicit LeakyReLULayer(float alpha) : alpha_(alpha) {}
    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override {
        return apply(graph, x, alpha_);
    }
    float alpha() const { return alpha_; }

    static core::Tensor* apply(core::Graph& graph, core::Tensor* x, float alpha);
    static void backward(const core::OpRecord& record);

    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override { return {double{alpha_}}; }

private:
    float alpha_;
};

}  // namespace quillmere::layers
