// A Model's repr and its summary table.

#include <mutex>
#include <string>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "bindings/model_class.hpp"
#include "core/usage.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// Before compile the text is only the layer list, such as Model([a, b]). The optimizer and the
// loss are dereferenced without a null check, so this relies on compiled() being true only when
// both are set; the regularizer stays optional.
std::string model_repr(const core::Model& model) {
    std::string text = "Model([";
    for (std::size_t i = 0; i < model.layers().size(); ++i) {
        text += (i ? ", " : "") + layer_repr(*model.layers()[i]);
    }
    text += "]";
    if (model.compiled()) {
        text +=
            ", optimizer=" + repr_of(*model.optimizer()) + ", loss=" + repr_of(*model.loss_fn());
        if (model.regularizer()) text += ", regularizer=" + repr_of(*model.regularizer());
    }
    return text + ")";
}

// The distinct parameters' elements in and below `layers`.
long long parameter_count(const core::LayerList& layers) {
    long long count = 0;
    for (const auto& layer : core::layer_graph(layers).layers) {
        // A layer that contains others is skipped because the graph lists the layers below it too,
        // and their parameters are counted there.
        if (layer->contained() != nullptr) continue;
        for (const core::Tensor* parameter : layer->parameters()) count += parameter->value.size();
    }
    return count;
}

std::string with_commas(long long number) {
    std::string digits = std::to_string(number);
    // Works from the right: 1234567 has 7 digits, so commas go in at 4 and then 1, giving
    // 1,234,567. The signed cast matters for short numbers: with 2 digits k starts at -1 and the
    // loop ends at once.
    for (auto k = static_cast<long long>(digits.size()) - 3; k > 0; k -= 3) digits.insert(k, ",");
    return digits;
}

// One line per layer of the model: the layer, its output width ("?" until a layer fixes the
// width) and its parameters, then the model's distinct parameters.
std::string model_summary(const core::Model& model) {
    std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
    const auto column = [](std::string text, std::size_t width, bool right) {
        // A text of 45 characters in a column of 40 keeps its first 37 plus three dots. The cut
        // also keeps the unsigned subtraction below from wrapping.
        if (text.size() > width) text = text.substr(0, width - 3) + "...";
        const std::string pad(width - text.size(), ' ');
        return right ? pad + text : text + pad;
    };
    std::string text = column("Layer", 40, false) + column("Output width", 14, true) +
                       column("Parameters", 14, true) + "\n";
    core::WidthWalk walk("X");
    Eigen::Index width = core::WidthWalk::unknown_width;
    for (const auto& layer : model.layers()) {
        width = core::widths_through(*layer, width, walk);
        text += column(layer_repr(*layer), 40, false) +
                column(width == core::WidthWalk::unknown_width ? "?" : std::to_string(width), 14,
                       true) +
                column(with_commas(parameter_count({layer})), 14, true) + "\n";
    }
    // Counted over the whole model at once, so a parameter shared by two layers appears in both
    // rows but only once here; the rows can add up to more.
    return text + "Total parameters: " + with_commas(parameter_count(model.layers()));
}

}  // namespace

void bind_model_repr(ModelClass& model) {
    model
        .def("__repr__", [](const std::shared_ptr<core::Model>& self) { return model_repr(*self); })
        .def(
            "summary",
            [](const std::shared_ptr<core::Model>& self) { return model_summary(*self); },
            "A short table of the layers, their output widths and parameter counts.");
}

}  // namespace quillmere::bindings
