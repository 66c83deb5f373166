#pragma once
// DropoutLayer: inverted dropout. While a fit trains, each element is zeroed with probability
// `rate` and the others are scaled by 1 / (1 - rate); in predict and the validation loss it is the
// identity. The width passes through.
//
// The keep-or-drop decisions come from the generator of the fit that runs the layer: each batch
// draws a 64-bit key from it (one logical draw of two outputs), and element k of the batch (in
// row-major order) is decided by a hash of the key and k / 4 alone (fill_mask), so each element
// is dropped with a probability within 2^-16 of the rate. So a seeded fit
// draws the same masks whatever the thread count or however the elements were shared out, and a
// batch costs two generator outputs however wide it is. A rate of 0 draws nothing.

#include <cstdint>
#include <vector>

#include "core/layer.hpp"

namespace quillmere::layers {

class DropoutLayer : public core::Layer {
public:
    // std::invalid_argument unless 0 <= rate < 1.
    explicit DropoutLayer(float rate);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    std::vector<core::Tensor*> parameters() override { return {}; }
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk&) const override { return width; }

    float rate() const { return rate_; }

    // dX += dY · mask (the operand: 0 or 1 / (1 - rate) per element)
    static void backward(const core::OpRecord& record);
    // The mask of `size` elements for a batch's key: 0 (dropped) or keep_scale each.
    static void fill_mask(float* mask, Eigen::Index size, std::uint64_t key, float rate,
                          float keep_scale);

private:
    float rate_;
};

}  // namespace quillmere::layers
