/*
 * Turns chosen columns of a batch into cosines and sines of trained multiples of their values,
 * maps them linearly and clips them at zero. In both constructors prepare lays out blocks_ from
 * the frequency count, and only then are the three tensors sized or checked against it and filled.
 * forward checks the input, calls periodic, passes the result to feature_linear with the same
 * blocks_, and lets split_ join the outcome with x. When gradients are wanted, periodic records
 * periodic_backward with a raw pointer to the layer, so the layer must outlive the backward pass.
 */
#include "layers/periodic_embedding_layer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"
#include "layers/relu_layer.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* kind_name = "PeriodicEmbeddingLayer";
constexpr const char* layer_name = "A periodic embedding layer";
constexpr float two_pi = 6.28318530717958647692f;

// These helpers read the settings by position, in the order kind_info lists them (1 columns, 2
// n_frequencies, 3 width, 5 lite), so a reordered list needs new indices here.
std::int64_t feature_count(const std::vector<core::SettingValue>& s) {
    return core::count_of(s.at(1));
}
// With 3 columns and 4 frequencies a map takes 2 * 4 = 8 inputs: 24 stacked rows in all, or 8 when
// lite shares one map.
std::int64_t weight_rows(const std::vector<core::SettingValue>& s) {
    const std::int64_t per_map = 2 * std::get<std::int64_t>(s.at(2));
    return std::get<bool>(s.at(5)) ? per_map : per_map * core::count_of(s.at(1));
}
std::int64_t bias_cols(const std::vector<core::SettingValue>& s) {
    const std::int64_t width = std::get<std::int64_t>(s.at(3));
    return std::get<bool>(s.at(5)) ? width : width * core::count_of(s.at(1));
}

// Runs in the initializer lists, before anything is drawn. NaN fails isfinite and is refused. 0 is
// allowed: drawn frequencies then start at zero, where the sine still gives them a gradient for
// nonzero x.
float checked_sigma(float sigma) {
    if (!(std::isfinite(sigma) && sigma >= 0.0f)) {
        std::ostringstream message;
        message << kind_name << " sigma must be a finite number >= 0, got " << sigma << ".";
        throw std::invalid_argument(message.str());
    }
    return sigma;
}

}  // namespace

double normal_double(std::mt19937& generator) {
    // The two draws stand in separate statements, which fixes their order. Adding 1 keeps u within
    // 2^-24 .. 1, so the logarithm is finite and no result exceeds sqrt(48 ln 2), about 5.77, in
    // size.
    const double u = (static_cast<double>(generator() >> 8) + 1.0) * 0x1.0p-24;
    const double t = static_cast<double>(generator() >> 8) * 0x1.0p-24;
    constexpr double two_pi_double = 6.283185307179586476925;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(two_pi_double * t);
}

const core::Kind<core::Layer> PeriodicEmbeddingLayer::kind_info{
    kind_name,
    {{"input_size", core::SettingType::Integer, true},
     {"columns", core::SettingType::IntegerList, true},
     {"n_frequencies", core::SettingType::Integer, true},
     {"width", core::SettingType::Integer, true},
     {"sigma", core::SettingType::Real, false, core::SettingValue{double{default_sigma}}},
     {"lite", core::SettingType::Flag, false, core::SettingValue{false}}},
    {{"frequencies", core::Extent("len(columns)", &feature_count), "n_frequencies"},
     {"weights", core::Extent("2 * n_frequencies (* len(columns) unless lite)", &weight_rows),
      "width"},
     {"bias", 1, core::Extent("width (* len(columns) unless lite)", &bias_cols)}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // Settings 2 and 3 are not passed on: the constructor takes n_frequencies from the
        // frequencies' columns and the width from the weights' columns. The tensors come in the
        // order tensors() returns them.
        return std::make_shared<PeriodicEmbeddingLayer>(
            d.integer(0), d.integers(1), d.real(4), d.flag(5), std::move(d.tensors.at(0)),
            std::move(d.tensors.at(1)), std::move(d.tensors.at(2)));
    }};

PeriodicEmbeddingLayer::PeriodicEmbeddingLayer(std::int64_t input_size,
                                               const core::IntegerList& columns,
                                               std::int64_t n_frequencies, std::int64_t width,
                                               float sigma, bool lite,
                                               std::optional<std::uint32_t> seed)
    : split_(kind_name, input_size, columns, width),
      sigma_(checked_sigma(sigma)),
      lite_(lite),
      frequencies_(core::Matrix(), true),
      weights_(core::Matrix(), true),
      bias_(core::Matrix(), true) {
    weights_.is_weight = true;
    // prepare gets the count as an argument because n_frequencies() reads frequencies_, which is
    // still empty here. It must come before the matrices: it refuses a count below 1, and the
    // weights' row count is read from blocks_.
    prepare(n_frequencies);
    core::Matrix frequencies(split_.count(), n_frequencies);
    core::Matrix weights(lite ? 2 * n_frequencies : blocks_.input_cols(), split_.width());
    core::Matrix bias(1, lite ? split_.width() : Eigen::Index{split_.count()} * split_.width());
    // The frequencies, element by element in row-major order, then the maps: one logical draw.
    core::CallGenerator generator(seed);
    generator.draw([&](std::mt19937& g) {
        float* c = frequencies.data();
        for (Eigen::Index k = 0; k < frequencies.size(); ++k) {
            c[k] = static_cast<float>(static_cast<double>(sigma_) * normal_double(g));
        }
        draw_feature_linear(g, weights, bias, blocks_);
    });
    adopt_values(frequencies_, std::move(frequencies));
    adopt_values(weights_, std::move(weights));
    adopt_values(bias_, std::move(bias));
}

PeriodicEmbeddingLayer::PeriodicEmbeddingLayer(std::int64_t input_size,
                                               const core::IntegerList& columns, float sigma,
                                               bool lite, core::Matrix frequencies,
                                               core::Matrix weights, core::Matrix bias)
    : split_(kind_name, input_size, columns, weights.cols()),
      sigma_(checked_sigma(sigma)),
      lite_(lite),
      frequencies_(core::Matrix(), true),
      weights_(core::Matrix(), true),
      bias_(core::Matrix(), true) {
    weights_.is_weight = true;
    // The shapes imply the settings here: k and the width are read before the matrices are moved
    // from, and the shape checks below run before a tensor is adopted.
    const Eigen::Index k = frequencies.cols();
    prepare(k);
    require_values(kind_name, frequencies, split_.count(), k, "frequencies");
    require_values(kind_name, weights, lite ? 2 * k : blocks_.input_cols(), split_.width(),
                   "weights");
    require_values(kind_name, bias, 1,
                   lite ? split_.width() : Eigen::Index{split_.count()} * split_.width(), "bias");
    adopt_values(frequencies_, std::move(frequencies));
    adopt_values(weights_, std::move(weights));
    adopt_values(bias_, std::move(bias));
}

void PeriodicEmbeddingLayer::prepare(std::int64_t n_frequencies) {
    if (n_frequencies < 1) {
        throw std::invalid_argument(std::string(kind_name) +
                                    " n_frequencies must be at least 1, got " +
                                    std::to_string(n_frequencies) + ".");
    }
    const std::int64_t per_feature = 2 * n_frequencies;
    core::checked_count(per_feature * split_.count(), "The periodic features' count");
    // One block per feature within a row of the periodic output. With 3 frequencies and 2 columns
    // the starts are 0 and 6 and both sizes are 6. The total was checked above, ahead of the casts
    // to 32 bits.
    blocks_ = FeatureBlocks{{}, {}, split_.width(), lite_};
    for (std::int32_t f = 0; f < split_.count(); ++f) {
        blocks_.starts.push_back(static_cast<std::int32_t>(per_feature * f));
        blocks_.sizes.push_back(static_cast<std::int32_t>(per_feature));
    }
}

std::vector<core::SettingValue> PeriodicEmbeddingLayer::settings() const {
    return {std::int64_t{split_.input_size()}, split_.column_list(), std::int64_t{n_frequencies()},
            std::int64_t{split_.width()},      double{sigma_},       lite_};
}

std::vector<core::Matrix> PeriodicEmbeddingLayer::tensors() const {
    // The lock is held until the copies are made, not just for the check: whoever needs the same
    // mutex waits until the returned values are complete.
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a periodic embedding layer while a fit call on another thread is "
            "training it.");
    }
    return {frequencies_.value, weights_.value, bias_.value};
}

Eigen::Index PeriodicEmbeddingLayer::output_width(Eigen::Index width, core::WidthWalk& walk) const {
    return split_.output_width(width, walk, layer_name);
}

// Writes each listed column's k cosines and then its k sines, feature after feature: with k = 3,
// the second feature has its cosines at 6 .. 8 and its sines at 9 .. 11.
core::Tensor* PeriodicEmbeddingLayer::periodic(core::Graph& graph, core::Tensor* x) {
    const bool needs_grad = graph.records(*x, frequencies_);
    const Eigen::Index rows = x->value.rows(), k = n_frequencies();
    const Eigen::Index cols = 2 * k * split_.count();
    core::Tensor* out = graph.allocate_pending(static_cast<std::int32_t>(rows),
                                               static_cast<std::int32_t>(cols), needs_grad);
    const core::Matrix& c = frequencies_.value;
    core::split_rows(rows, cols, [&](Eigen::Index first, Eigen::Index count) {
        // cos and sin in packets (Eigen's), over aligned buffers of up to `chunk` angles that
        // always start a packet at a feature's first frequency: which elements take the packet
        // code and which the tail's depends on k alone, never on a row's place in memory.
        constexpr Eigen::Index chunk = 256;
        // The buffers are local to the lambda, so calls on different row ranges do not share them.
        alignas(64) float angles[chunk];
        alignas(64) float cosines[chunk];
        alignas(64) float sines[chunk];
        using Aligned = Eigen::Map<Eigen::ArrayXf, Eigen::Aligned64>;
        for (Eigen::Index i = first; i < first + count; ++i) {
            float* p = out->value.row(i).data();
            for (std::int32_t f = 0; f < split_.count(); ++f) {
                const float v = x->value(i, split_.columns()[static_cast<std::size_t>(f)]);
                float* block = p + 2 * k * f;
                // For k = 300 the passes take 256 and then 44 frequencies; n bounds each copy, so
                // leftovers from the pass before are not written out.
                for (Eigen::Index j0 = 0; j0 < k; j0 += chunk) {
                    const Eigen::Index n = std::min(chunk, k - j0);
                    for (Eigen::Index j = 0; j < n; ++j) angles[j] = (two_pi * c(f, j0 + j)) * v;
                    Aligned(cosines, n) = Aligned(angles, n).cos();
                    Aligned(sines, n) = Aligned(angles, n).sin();
                    std::copy(cosines, cosines + n, block + j0);
                    std::copy(sines, sines + n, block + k + j0);
                }
            }
        }
    });
    if (needs_grad) {
        core::OpRecord op{&periodic_backward, x, &frequencies_, out};
        op.context = this;
        op.operand_sink = graph.sink_of(&frequencies_);
        graph.record(op);
    }
    return out;
}

void PeriodicEmbeddingLayer::periodic_backward(const core::OpRecord& record) {
    // dv_j = -sin v_j · dcos_j + cos v_j · dsin_j (cos and sin as the forward pass gave them);
    // dx += Σ_j dv_j · 2π c_j;  dc_j += Σ_rows dv_j · 2π x, rows in order
    const auto& layer = *static_cast<const PeriodicEmbeddingLayer*>(record.context);
    core::Tensor& x = *record.input;
    core::Tensor& c_grad = *record.operand_gradient();
    const core::Matrix& c = record.operand->value;
    const core::Matrix& p = record.output->value;
    const core::Matrix& dp = record.output->grad;
    const Eigen::Index k = c.cols();
    const auto& columns = layer.split_.columns();
    for (Eigen::Index i = 0; i < p.rows(); ++i) {
        for (std::size_t f = 0; f < columns.size(); ++f) {
            const Eigen::Index base = 2 * k * static_cast<Eigen::Index>(f);
            const float v = x.value(i, columns[f]);
            float dx = 0.0f;
            for (Eigen::Index j = 0; j < k; ++j) {
                // With cos v = 1, sin v = 0, dcos = 2 and dsin = 3, dv is 3 * 1 - 2 * 0 = 3; at c
                // = 0.5 that adds 3π to dx.
                const float dv =
                    dp(i, base + k + j) * p(i, base + j) - dp(i, base + j) * p(i, base + k + j);
                dx += dv * (two_pi * c(static_cast<Eigen::Index>(f), j));
                if (c_grad.requires_grad)
                    c_grad.grad(static_cast<Eigen::Index>(f), j) += dv * (two_pi * v);
            }
            // Added to, not assigned, so gradients that other uses of x have left there survive. x
            // and the frequencies are tested separately because either may need a gradient without
            // the other.
            if (x.requires_grad) x.grad(i, columns[f]) += dx;
        }
    }
}

core::Tensor* PeriodicEmbeddingLayer::forward(core::Graph& graph, core::Tensor* x) {
    // The check comes first because periodic indexes x by the split's columns.
    split_.require_input(*x, layer_name);
    core::Tensor* mapped = feature_linear(graph, periodic(graph, x), &weights_, &bias_, blocks_);
    return split_.assemble(graph, x, ReLULayer::apply(graph, mapped));
}

}  // namespace quillmere::layers
