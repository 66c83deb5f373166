/*
 * Turns whole-number codes in chosen input columns into rows of one trained table and hands those
 * rows to ColumnSplit, which joins them with the untouched columns. row_of is the single place
 * where a code becomes a table row: the input checks call it for its exceptions, forward calls it
 * to copy vectors out, and lookup_backward calls it again to send gradients back to the same rows.
 * Both constructors lay out the stacked tables through table_offsets, whose offsets stay fixed
 * afterwards. A training pass records the lookup first and the join second, and the lookup's
 * backward needs the gradient that the join's backward adds to the embedded block.
 */
#include "layers/categorical_embedding_layer.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"

namespace quillmere::layers {

namespace {

constexpr const char* kind_name = "CategoricalEmbeddingLayer";
constexpr const char* layer_name = "A categorical embedding layer";
// The bound is inclusive: a cardinality of exactly 2^24 has 2^24 - 1 as its highest code, which
// float32 still holds exactly.
constexpr std::int64_t max_cardinality = std::int64_t{1} << 24;

// Computes each table's first row as a running sum, so cardinalities 3, 5, 2 give offsets 0, 3, 8
// and 10 rows in total. It runs while offsets_ is initialised, ahead of table_, so a bad list is
// refused before any table is allocated.
std::vector<std::int64_t> table_offsets(const core::IntegerList& columns,
                                        const core::IntegerList& cardinalities) {
    // row_of indexes cardinalities and offsets with the position of a listed column, so the two
    // lists must pair up one to one.
    if (cardinalities.size() != columns.size()) {
        throw std::invalid_argument(std::string(kind_name) + " has " +
                                    std::to_string(columns.size()) + " columns but " +
                                    std::to_string(cardinalities.size()) + " cardinalities.");
    }
    std::vector<std::int64_t> offsets;
    std::int64_t rows = 0;
    for (const std::int64_t cardinality : cardinalities) {
        if (cardinality < 1) {
            throw std::invalid_argument(std::string(kind_name) +
                                        " cardinalities must be at least 1 (row 0 is the reserved "
                                        "row), got " +
                                        std::to_string(cardinality) + ".");
        }
        // A float32 holds every whole number below 2^24 but not all above: a larger table would
        // have rows that no code reaches, and codes rounded to another category's row.
        if (cardinality > max_cardinality) {
            throw std::invalid_argument(std::string(kind_name) + " cardinalities must be at most " +
                                        std::to_string(max_cardinality) +
                                        " (2^24: float32 holds every code below it exactly), got " +
                                        std::to_string(cardinality) + ".");
        }
        offsets.push_back(rows);
        rows += cardinality;
    }
    // The sum is kept in 64 bits and tested once at the end, because tables that are each within
    // their limit can together exceed the permitted row count.
    core::checked_count(rows, "The embedding tables' row count");
    return offsets;
}

// Index 2 is the position of cardinalities in kind_info's settings. Moving that setting means
// changing this index, the factory's indices and the order settings() returns.
std::int64_t table_rows(const std::vector<core::SettingValue>& settings) {
    return core::sum_of(settings.at(2));
}

}  // namespace

const core::Kind<core::Layer> CategoricalEmbeddingLayer::kind_info{
    kind_name,
    {{"input_size", core::SettingType::Integer, true},
     {"columns", core::SettingType::IntegerList, true},
     {"cardinalities", core::SettingType::IntegerList, true},
     {"width", core::SettingType::Integer, true}},
    {{"embeddings", core::Extent("sum(cardinalities)", &table_rows), "width"}},
    {},
    false,
    [](core::Description&& d) -> std::shared_ptr<core::Layer> {
        // The width setting is not passed on, because this constructor takes the width from the
        // tensor's column count.
        return std::make_shared<CategoricalEmbeddingLayer>(
            d.integer(0), d.integers(1), d.integers(2), std::move(d.tensors.at(0)));
    }};

// Members are initialised in the order they are declared, so split_ has checked the columns and
// width, and table_offsets the cardinalities, before table_ is sized from them.
CategoricalEmbeddingLayer::CategoricalEmbeddingLayer(std::int64_t input_size,
                                                     const core::IntegerList& columns,
                                                     const core::IntegerList& cardinalities,
                                                     std::int64_t width,
                                                     std::optional<std::uint32_t> seed)
    : split_(kind_name, input_size, columns, width),
      cardinalities_(cardinalities),
      offsets_(table_offsets(columns, cardinalities)),
      code_columns_(split_.columns().begin(), split_.columns().end()),
      table_(core::Matrix(core::sum_of(cardinalities), split_.width()), true,
             core::Storage::when_needed) {
    table_.is_weight = true;
    // uniform in ±1/sqrt(width), one draw per element in row-major order, as one logical draw.
    const float limit =
        split_.width() > 0 ? 1.0f / std::sqrt(static_cast<float>(split_.width())) : 0.0f;
    core::CallGenerator generator(seed);
    generator.draw([&](std::mt19937& g) {
        float* w = table_.value.data();
        for (Eigen::Index k = 0; k < table_.value.size(); ++k)
            w[k] = core::uniform_float(g, -limit, limit);
    });
}

// The split reads embeddings.cols() before the body moves the matrix away. As the width comes from
// the tensor itself, the shape check below can only fail on the row count, which must equal the
// sum of the cardinalities.
CategoricalEmbeddingLayer::CategoricalEmbeddingLayer(std::int64_t input_size,
                                                     const core::IntegerList& columns,
                                                     const core::IntegerList& cardinalities,
                                                     core::Matrix embeddings)
    : split_(kind_name, input_size, columns, embeddings.cols()),
      cardinalities_(cardinalities),
      offsets_(table_offsets(columns, cardinalities)),
      code_columns_(split_.columns().begin(), split_.columns().end()),
      table_(core::Matrix(), true) {
    require_values(kind_name, embeddings, core::sum_of(cardinalities), split_.width(),
                   "embeddings");
    adopt_values(table_, std::move(embeddings));
    table_.is_weight = true;
}

std::vector<core::SettingValue> CategoricalEmbeddingLayer::settings() const {
    return {std::int64_t{split_.input_size()}, split_.column_list(), cardinalities_,
            std::int64_t{split_.width()}};
}

// The lock covers both the test and the copy, since the returned matrix is built before the lock
// is released.
core::Matrix CategoricalEmbeddingLayer::embeddings() const {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    if (usage().trained_elsewhere()) {
        throw std::runtime_error(
            "Cannot save a categorical embedding layer while a fit call on another thread is "
            "training it.");
    }
    return table_.value;
}

Eigen::Index CategoricalEmbeddingLayer::output_width(Eigen::Index width,
                                                     core::WidthWalk& walk) const {
    return split_.output_width(width, walk, layer_name);
}

// With cardinalities 3 and 5 the offsets are 0 and 3, so for j = 1 code 4 reads row 7, while codes
// 0 and 5 both read row 3, the reserved row of that table.
std::int64_t CategoricalEmbeddingLayer::row_of(std::size_t j, float value, Eigen::Index row,
                                               Eigen::Index column) const {
    // NaN fails the first test; a whole number below 2^24 is exact in float32 and every float32
    // from 2^24 up is a whole number.
    if (!(value >= 0.0f) || !std::isfinite(value) || value != std::floor(value)) {
        std::ostringstream message;
        message << kind_name << " reads category codes from column "
                << (column >= 0 ? column : Eigen::Index{split_.columns()[j]}) << ", which holds "
                << value << " at row " << row << ": a code must be a whole number >= 0.";
        throw std::invalid_argument(message.str());
    }
    // Codes from the cardinality up (unseen categories) read the reserved row 0.
    const double code = value;
    return offsets_[j] +
           (code < static_cast<double>(cardinalities_[j]) ? static_cast<std::int64_t>(code) : 0);
}

std::vector<Eigen::Index> CategoricalEmbeddingLayer::checked_columns() const {
    return code_columns_;
}

// The j-th listed column is read from x at position at[j], which may differ from its position in
// this layer's own input. The rows found are discarded; the call matters for the exception row_of
// throws on a bad code.
void CategoricalEmbeddingLayer::check_columns(const core::MatrixView& x,
                                              const std::vector<Eigen::Index>& at) const {
    for (std::size_t j = 0; j < at.size(); ++j) {
        for (Eigen::Index i = 0; i < x.rows(); ++i) row_of(j, x(i, at[j]), i, at[j]);
    }
}

void CategoricalEmbeddingLayer::check_input(const core::MatrixView& x) const {
    if (x.cols() != split_.input_size()) return;  // the walk of widths reports that
    check_columns(x, code_columns_);
}

core::Tensor* CategoricalEmbeddingLayer::forward(core::Graph& graph, core::Tensor* x) {
    split_.require_input(*x, layer_name);
    const Eigen::Index rows = x->value.rows();
    const std::size_t count = split_.columns().size();
    const Eigen::Index width = split_.width();
    // Every code is checked before anything is written.
    check_input(x->value);
    const bool needs_grad = graph.records(table_);
    // The narrowing of count * width holds because ColumnSplit's constructor has bounded the
    // output width, which includes this product.
    core::Tensor* embedded = graph.allocate_pending(
        static_cast<std::int32_t>(rows), static_cast<std::int32_t>(count * width), needs_grad);
    core::split_rows(
        rows, static_cast<Eigen::Index>(count) * width, [&](Eigen::Index first, Eigen::Index n) {
            for (Eigen::Index i = first; i < first + n; ++i) {
                for (std::size_t j = 0; j < count; ++j) {
                    // Row i of embedded depends on row i of x alone, so row ranges can be filled
                    // independently. With width 4, listed column 1 fills columns 4 to 7.
                    const std::int64_t r = row_of(j, x->value(i, split_.columns()[j]), i);
                    embedded->value.row(i).segment(static_cast<Eigen::Index>(j) * width, width) =
                        table_.value.row(r);
                }
            }
        });
    if (needs_grad) {
        core::OpRecord op{&lookup_backward, x, &table_, embedded};
        // The record keeps a plain pointer to this layer, so the layer must outlive the backward
        // pass.
        op.context = this;
        op.operand_sink = graph.sink_of(&table_);
        graph.record(op);
    }
    return split_.assemble(graph, x, embedded);
}

void CategoricalEmbeddingLayer::lookup_backward(const core::OpRecord& record) {
    // dT[row read by (i, j)] += dE[i, j-th block], rows in order: only the rows the batch reads.
    // The codes are not differentiable: x's listed columns get nothing.
    const auto& layer = *static_cast<const CategoricalEmbeddingLayer*>(record.context);
    core::Tensor& table = *record.operand_gradient();
    if (!table.requires_grad) return;
    const core::Matrix& x = record.input->value;
    const core::Matrix& de = record.output->grad;
    const Eigen::Index width = layer.split_.width();
    const std::size_t count = layer.split_.columns().size();
    // Different batch rows may read the same table row, and their gradients must add up there.
    // Sharing these rows out between threads as forward's loop does would let two of them update
    // one table row at once.
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            // The row is worked out again from x, so x's values must be unchanged since forward.
            // Unseen codes land on the reserved row, which is trained by them.
            const std::int64_t r = layer.row_of(j, x(i, layer.split_.columns()[j]), i);
            table.grad.row(r) += de.row(i).segment(static_cast<Eigen::Index>(j) * width, width);
        }
    }
}

}  // namespace quillmere::layers
