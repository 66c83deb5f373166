#include "core/layer.hpp"

#include <stdexcept>
#include <string>

namespace quillmere::core {

void WidthWalk::require(Eigen::Index width, Eigen::Index required, const char* layer) {
    if (width != required) {
        if (first_) {
            throw std::invalid_argument(std::string(input_name_) + " has " + std::to_string(width) +
                                        " columns but the first layer expects " +
                                        std::to_string(required) + ".");
        }
        throw std::invalid_argument(mismatch(layer, width, required));
    }
    first_ = false;
}

std::string WidthWalk::mismatch(const char* layer, Eigen::Index width, Eigen::Index required) {
    return std::string(layer) + " expects " + std::to_string(required) +
           " inputs but the layer before it gives " + std::to_string(width) + ".";
}

Eigen::Index output_width(const Layer& layer, Eigen::Index width, const char* input_name) {
    WidthWalk walk(input_name);
    return layer.output_width(width, walk);
}

}  // namespace quillmere::core
