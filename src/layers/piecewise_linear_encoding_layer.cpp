/*
 * Replaces chosen columns by how far each value has run through each of that column's bins, then
 * maps the result linearly, with an optional clip at zero. prepare_bins turns the edges into
 * blocks_ and four parallel arrays with one entry per bin; encode and encode_backward take the
 * bins from these, and both constructors run it before the weights are sized or checked.
 * quantile_bin_edges stands apart and proposes edges from data. forward chains the input check,
 * encode, feature_linear and the split's assemble. The edges get no gradient: encode records no
 * operand besides x.
 */
#include "layers/piecewise_linear_encoding_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"
#include "layers/relu_layer.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* kind_name = "PiecewiseLinearEncodingLayer";
constexpr const char* layer_name = "A piecewise-linear encoding layer";

// A column with n bins has n + 1 edges, so bin counts 2 and 3 give 5 + 2 = 7 edges, stored end to
// end in one row.
std::int64_t edge_count(const std::vector<core::SettingValue>& s) {
    return core::sum_of(s.at(2)) + core::count_of(s.at(1));
}
std::int64_t bin_rows(const std::vector<core::SettingValue>& s) { return core::sum_of(s.at(2)); }
std::int64_t bias_cols(const std::vector<core::SettingValue>& s) {
    return core::count_of(s.at(1)) * std::get<std::int64_t>(s.at(3));
}

}  // namespace

const core::Kind<core::Layer> PiecewiseLinearEncodingLayer::kind_info{
    kind_name,
    {{"input_size", core::SettingType::Integer, true},
     {"columns", core::SettingType::IntegerList, true},
     {"bin_counts", core::SettingType::IntegerList},
     {"width", core::SettingType::Integer},
     {"relu", core::SettingType::Flag, false, core::SettingValue{true}}},
    {{"bin_edges", 1, core::Extent("sum(bin_counts) + len(columns)", &edge_count)},
     {"weights", core::Extent("sum(bin_counts)", &bin_rows), "width"},
     {"bias", 1, core::Extent("len(columns) * width", &bias_cols)}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        return std::make_shared<PiecewiseLinearEncodingLayer>(
            d.integer(0), d.integers(1), d.integers(2), d.flag(4), std::move(d.tensors.at(0)),
            std::move(d.tensors.at(1)), std::move(d.tensors.at(2)));
    }};

PiecewiseLinearEncodingLayer::PiecewiseLinearEncodingLayer(
    std::int64_t input_size, const core::IntegerList& columns, const core::IntegerList& bin_counts,
    core::Matrix bin_edges, std::int64_t width, bool relu, std::optional<std::uint32_t> seed)
    : split_(kind_name, input_size, columns, width),
      bin_counts_(bin_counts),
      edges_(std::move(bin_edges)),
      relu_(relu),
      weights_(core::Matrix(), true),
      bias_(core::Matrix(), true) {
    weights_.is_weight = true;
    // Must precede the matrices below: until it has filled blocks_, input_cols() does not give the
    // number of bins. It checks the edges as well, which edges_ already owns by now.
    prepare_bins();
    core::Matrix weights(blocks_.input_cols(), split_.width());
    core::Matrix bias(1, Eigen::Index{split_.count()} * split_.width());
    core::CallGenerator generator(seed);
    generator.draw([&](std::mt19937& g) { draw_feature_linear(g, weights, bias, blocks_); });
    adopt_values(weights_, std::move(weights));
    adopt_values(bias_, std::move(bias));
}

PiecewiseLinearEncodingLayer::PiecewiseLinearEncodingLayer(std::int64_t input_size,
                                                           const core::IntegerList& columns,
                                                           const core::IntegerList& bin_counts,
                                                           bool relu, core::Matrix bin_edges,
                                                           core::Matrix weights, core::Matrix bias)
    : split_(kind_name, input_size, columns, weights.cols()),
      bin_counts_(bin_counts),
      edges_(std::move(bin_edges)),
      relu_(relu),
      weights_(core::Matrix(), true),
      bias_(core::Matrix(), true) {
    weights_.is_weight = true;
    prepare_bins();
    require_values(kind_name, weights, blocks_.input_cols(), split_.width(), "weights");
    require_values(kind_name, bias, 1, Eigen::Index{split_.count()} * split_.width(), "bias");
    adopt_values(weights_, std::move(weights));
    adopt_values(bias_, std::move(bias));
}

// Checks the counts and edges and derives the per-bin arrays. It appends to left_, span_, lower_
// and upper_ without clearing them, so it may run only once per object.
void PiecewiseLinearEncodingLayer::prepare_bins() {
    if (bin_counts_.size() != split_.columns().size()) {
        throw std::invalid_argument(std::string(kind_name) + " has " +
                                    std::to_string(split_.columns().size()) + " columns but " +
                                    std::to_string(bin_counts_.size()) + " bin counts.");
    }
    std::int64_t bins = 0;
    for (const std::int64_t count : bin_counts_) {
        if (count < 1) {
            throw std::invalid_argument(std::string(kind_name) +
                                        " needs at least one bin (two edges) per column.");
        }
        bins += count;
    }
    core::checked_count(bins, "The bins' count");
    require_values(kind_name, edges_, 1, bins + static_cast<std::int64_t>(bin_counts_.size()),
                   "bin_edges");
    blocks_ = FeatureBlocks{{}, {}, split_.width(), false};
    Eigen::Index edge = 0;
    std::int32_t start = 0;
    // edge and start advance differently: counts 2 and 3 give bin starts 0 and 2 but first edges 0
    // and 3, since each column has one edge more than it has bins.
    for (std::size_t f = 0; f < bin_counts_.size(); ++f) {
        const auto count = static_cast<std::int32_t>(bin_counts_[f]);
        blocks_.starts.push_back(start);
        blocks_.sizes.push_back(count);
        for (std::int32_t t = 0; t < count; ++t) {
            const float low = edges_(0, edge + t), high = edges_(0, edge + t + 1);
            // Written as a negation so that a NaN edge is refused too. Equal edges are refused
            // because encode divides by the span.
            if (!(low < high)) {
                throw std::invalid_argument(std::string(kind_name) +
                                            " bin edges must increase "
                                            "strictly within each column; column " +
                                            std::to_string(split_.columns()[f]) + "'s do not.");
            }
            // A width that overflows encodes every value as 0 (and the top edge as NaN); one below
            // float32's normal range overflows the encoding of ordinary values.
            if (!(high - low <= std::numeric_limits<float>::max() &&
                  high - low >= std::numeric_limits<float>::min())) {
                std::ostringstream message;
                message << kind_name << " bins must be between "
                        << std::numeric_limits<float>::min() << " and "
                        << std::numeric_limits<float>::max()
                        << " wide (float32's normal range); column " << split_.columns()[f]
                        << " has one from " << low << " to " << high << ".";
                throw std::invalid_argument(message.str());
            }
            left_.push_back(low);
            span_.push_back(high - low);
            // The first bin has no lower bound and the last no upper one, so values beyond the
            // outer edges continue in a straight line instead of being clamped. A column with a
            // single bin is therefore not clamped at all.
            lower_.push_back(t == 0 ? -std::numeric_limits<float>::infinity() : 0.0f);
            upper_.push_back(t == count - 1 ? std::numeric_limits<float>::infinity() : 1.0f);
        }
        edge += count + 1;
        start += count;
    }
}

// Proposes edges for each listed column at evenly spaced quantiles of its values. The number of
// edges can differ from n_bins + 1, as close edges merge and overwide bins are split, so bin
// counts must be taken from the lists returned.
std::vector<std::vector<float>> PiecewiseLinearEncodingLayer::quantile_bin_edges(
    const core::MatrixView& X, const core::IntegerList& columns, std::int64_t n_bins) {
    if (n_bins < 1)
        throw std::invalid_argument("n_bins must be at least 1, got " + std::to_string(n_bins) +
                                    ".");
    // A layer holds at most 2^31 - 1 bins; more would only cost time and memory here.
    if (n_bins > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("n_bins must be at most 2147483647, got " +
                                    std::to_string(n_bins) + ".");
    }
    // Without rows, values.size() - 1 below would wrap round to a huge number.
    if (X.rows() == 0) throw std::invalid_argument("Bin edges need at least one row of X.");
    std::vector<std::vector<float>> result;
    // Doubles, so that the difference of two large floats of opposite sign does not overflow in
    // the interpolation. The buffer is reused, each column overwriting it in full.
    std::vector<double> values(static_cast<std::size_t>(X.rows()));
    for (const std::int64_t column : columns) {
        if (column < 0 || column >= X.cols()) {
            throw std::invalid_argument("Column " + std::to_string(column) +
                                        " is outside X's 0 .. " + std::to_string(X.cols() - 1) +
                                        ".");
        }
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const float v = X(i, column);
            // Checked before the sort, because a NaN breaks the ordering std::sort relies on.
            if (!std::isfinite(v)) {
                throw std::invalid_argument(
                    "Bin edges need finite values; column " + std::to_string(column) +
                    " holds a non-finite one at row " + std::to_string(i) + ".");
            }
            values[static_cast<std::size_t>(i)] = v;
        }
        std::sort(values.begin(), values.end());
        std::vector<float> edges;
        const double last = static_cast<double>(values.size() - 1);
        for (std::int64_t k = 0; k <= n_bins; ++k) {
            // Interpolates linearly between neighbouring ranks. For the sorted values 0, 10, 20,
            // 30 and 2 bins, k = 1 gives position 3 * 1 / 2 = 1.5, so the edge lies halfway
            // between 10 and 20, at 15.
            const double position = last * static_cast<double>(k) / static_cast<double>(n_bins);
            const auto below = static_cast<std::size_t>(std::floor(position));
            const std::size_t above = std::min(below + 1, values.size() - 1);
            const double fraction = position - static_cast<double>(below);
            const auto edge =
                static_cast<float>(values[below] + (values[above] - values[below]) * fraction);
            // Edges closer than float32's normal range are one edge, as the layer takes them.
            if (edges.empty() || edge - edges.back() >= std::numeric_limits<float>::min()) {
                // The comparison is with the last edge kept: 0, 0, 0, 4 in 3 bins leaves edges 0
                // and 4, a single bin. A difference that overflows to infinity also passes and is
                // dealt with by the splitting loop.
                edges.push_back(edge);
            }
        }
        if (edges.size() == 1) {
            // A constant column has one edge and needs a second. The step grows with v because
            // adding 1 to a large float may not change it: 5 gives 5 and 10, while 0.5 gives 0.5
            // and 1.5.
            const float v = edges[0], step = std::max(1.0f, std::fabs(v));
            // Below v where v + step would overflow (v above half of float32's largest).
            if (std::isfinite(v + step)) {
                edges.push_back(v + step);
            } else {
                edges.insert(edges.begin(), v - step);
            }
        }
        // A bin wider than float32's largest number (from about -3e38 to 3e38) is split in two.
        for (std::size_t t = 1; t < edges.size(); ++t) {
            // Halving before adding keeps the midpoint finite. The midpoint lands at t, so the
            // next pass looks at the upper half, which now fits: -3e38 and 3e38 become -3e38, 0,
            // 3e38.
            if (!std::isfinite(edges[t] - edges[t - 1])) {
                edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(t),
                             edges[t - 1] / 2.0f + edges[t] / 2.0f);
            }
        }
        result.push_back(std::move(edges));
    }
    return result;
}

std::vector<core::SettingValue> PiecewiseLinearEncodingLayer::settings() const {
    return {std::int64_t{split_.input_size()}, split_.column_list(), bin_counts_,
            std::int64_t{split_.width()}, relu_};
}

std::vector<core::Matrix> PiecewiseLinearEncodingLayer::tensors() const {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a piecewise-linear encoding layer while a fit call on another thread is "
            "training it.");
    }
    // The edges are copied along with the trained values, since they cannot be derived from the
    // weights when the layer is rebuilt.
    return {edges_, weights_.value, bias_.value};
}

Eigen::Index PiecewiseLinearEncodingLayer::output_width(Eigen::Index width,
                                                        core::WidthWalk& walk) const {
    return split_.output_width(width, walk, layer_name);
}

// Gives each row one number per bin. With edges 0, 1, 3, a value of 2 becomes (1, 0.5), 4 becomes
// (1, 1.5) and -2 becomes (-2, 0).
core::Tensor* PiecewiseLinearEncodingLayer::encode(core::Graph& graph, core::Tensor* x) const {
    const bool needs_grad = graph.records(*x);
    const Eigen::Index rows = x->value.rows(), bins = blocks_.input_cols();
    core::Tensor* encoded = graph.allocate_pending(static_cast<std::int32_t>(rows),
                                                   static_cast<std::int32_t>(bins), needs_grad);
    core::split_rows(rows, bins, [&](Eigen::Index first, Eigen::Index count) {
        for (Eigen::Index i = first; i < first + count; ++i) {
            float* e = encoded->value.row(i).data();
            for (std::int32_t f = 0; f < blocks_.count(); ++f) {
                const float v = x->value(i, split_.columns()[static_cast<std::size_t>(f)]);
                const auto start =
                    static_cast<std::size_t>(blocks_.starts[static_cast<std::size_t>(f)]);
                const auto end =
                    start + static_cast<std::size_t>(blocks_.sizes[static_cast<std::size_t>(f)]);
                for (std::size_t t = start; t < end; ++t) {
                    const float r = (v - left_[t]) / span_[t];
                    // A NaN fails both comparisons and is kept, so it reaches the map as NaN in
                    // each of its column's bins.
                    e[t] = r < lower_[t] ? lower_[t] : (r > upper_[t] ? upper_[t] : r);
                }
            }
        }
    });
    if (needs_grad) {
        core::OpRecord op{&encode_backward, x, nullptr, encoded};
        op.context = this;
        graph.record(op);
    }
    return encoded;
}

void PiecewiseLinearEncodingLayer::encode_backward(const core::OpRecord& record) {
    // dx += Σ_t dE_t / (b_t - b_{t-1}) over the bins where the clamp does not hold e_t
    const auto& layer = *static_cast<const PiecewiseLinearEncodingLayer*>(record.context);
    core::Tensor& x = *record.input;
    if (!x.requires_grad) return;
    const core::Matrix& e = record.output->value;
    const core::Matrix& de = record.output->grad;
    const FeatureBlocks& blocks = layer.blocks_;
    for (Eigen::Index i = 0; i < e.rows(); ++i) {
        for (std::int32_t f = 0; f < blocks.count(); ++f) {
            const auto start = static_cast<std::size_t>(blocks.starts[static_cast<std::size_t>(f)]);
            const auto end =
                start + static_cast<std::size_t>(blocks.sizes[static_cast<std::size_t>(f)]);
            float sum = 0.0f;
            for (std::size_t t = start; t < end; ++t) {
                const float value = e(i, static_cast<Eigen::Index>(t));
                // Strict comparisons give clamped bins no gradient. For edges 0, 1, 3 and a value
                // of 2, with de = (4, 6), only the second bin counts: 6 / 2 = 3. Exactly on the
                // inner edge 1 the encoding is (1, 0), both at a bound, and the gradient is 0.
                if (value > layer.lower_[t] && value < layer.upper_[t]) {
                    sum += de(i, static_cast<Eigen::Index>(t)) / layer.span_[t];
                }
            }
            x.grad(i, layer.split_.columns()[static_cast<std::size_t>(f)]) += sum;
        }
    }
}

core::Tensor* PiecewiseLinearEncodingLayer::forward(core::Graph& graph, core::Tensor* x) {
    split_.require_input(*x, layer_name);
    core::Tensor* mapped = feature_linear(graph, encode(graph, x), &weights_, &bias_, blocks_);
    // Without relu_ the mapped values, negative ones included, go straight to assemble.
    if (relu_) mapped = ReLULayer::apply(graph, mapped);
    return split_.assemble(graph, x, mapped);
}

}  // namespace quillmere::layers
