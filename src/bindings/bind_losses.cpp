// The losses and the regularizers: their bases and every concrete kind with its constructor.

#include <memory>

#include "bindings/bindings.hpp"
#include "bindings/kinds.hpp"
#include "losses/binary_cross_entropy_loss.hpp"
#include "losses/huber_loss.hpp"
#include "losses/mse_loss.hpp"
#include "losses/softmax_cross_entropy_loss.hpp"
#include "core/loss.hpp"
#include "core/regularizer.hpp"
#include "regularizers/l2_regularizer.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_losses(py::module_& m) {
    py::class_<core::Loss, std::shared_ptr<core::Loss>> loss(m, "Loss");
    refuse_abstract(loss, "Loss", "MSELoss");
    bind_kind<core::MSELoss, core::Loss>(m).def(py::init<>());
    bind_kind<core::SoftmaxCrossEntropyLoss, core::Loss>(m).def(py::init<float>(), py::kw_only(),
                                                                py::arg("label_smoothing") = 0.0f);
    bind_kind<core::BinaryCrossEntropyLoss, core::Loss>(m).def(py::init<float>(), py::kw_only(),
                                                               py::arg("label_smoothing") = 0.0f);
    bind_kind<core::HuberLoss, core::Loss>(m).def(py::init<float>(), py::arg("delta") = 1.0f);

    py::class_<core::Regularizer, std::shared_ptr<core::Regularizer>> regularizer(m, "Regularizer");
    refuse_abstract(regularizer, "Regularizer", "L2Regularizer");
    bind_kind<core::L2Regularizer, core::Regularizer>(m).def(
        py::init<float, bool, bool>(), py::arg("l2") = 1e-4f, py::kw_only(),
        py::arg("biases") = true, py::arg("per_sample") = false);
}

}  // namespace quillmere::bindings
