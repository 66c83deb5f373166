#pragma once
// EnsembleCopyLayer: the start of an efficient ensemble of `members` members trained together
// (one pass, shared weights). It gives each member a copy of the batch: n input rows become
// members x n rows, member after member (rows m·n .. m·n + n - 1 are member m's copy of the
// batch), so that the layers after it push every member's rows through one product.
// The layers after it see the members' rows (BatchEnsembleLayer, EnsembleScaleLayer and
// EnsembleHeadLayer tell the members apart by where their rows lie; any other layer treats them
// as more samples), the loss trains on the mean of the members' losses, and predict combines
// the members' outputs into one row per sample (see core/loss.hpp, combine_members). Its
// gradient is the sum of the members' gradients. A model holds at most one: the copies of
// copies would have no member order.

#include <cstdint>

#include "core/layer.hpp"

namespace quillmere::layers {

class EnsembleCopyLayer : public core::Layer {
public:
    // std::invalid_argument unless members >= 1.
    explicit EnsembleCopyLayer(std::int32_t members);

    core::Tensor* forward(core::Graph& graph, core::Tensor* x) override;
    std::vector<core::Tensor*> parameters() override { return {}; }
    // Keeps the width; refuses an input that already holds copies.
    Eigen::Index output_width(Eigen::Index width, core::WidthWalk& walk) const override;
    bool rows_apart() const override { return true; }
    std::int32_t row_copies() const override { return members_; }

    std::int32_t members() const { return members_; }

    static const core::Kind<core::Layer> kind_info;
    const core::Kind<core::Layer>& kind() const override { return kind_info; }
    std::vector<core::SettingValue> settings() const override { return {std::int64_t{members_}}; }

private:
    static void backward(const core::OpRecord& record);

    std::int32_t members_;
};

}  // namespace quillmere::layers
