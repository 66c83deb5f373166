/*
 * Instantiates the element-wise loss template for squared error and defines its kind, built
 * without settings.
 */
#include "losses/mse_loss.hpp"

#include <memory>

namespace quillmere::core {

template class ElementwiseLoss<MSELoss>;

const Kind<Loss> MSELoss::kind_info{
    "MSELoss", {},
    {},        {},
    false,     [](Description&&) -> std::shared_ptr<Loss> { return std::make_shared<MSELoss>(); }};

}  // namespace quillmere::core
