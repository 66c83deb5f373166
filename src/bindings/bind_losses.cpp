#include <memory>

#include "bindings/bindings.hpp"
#include "core/binary_cross_entropy_loss.hpp"
#include "core/huber_loss.hpp"
#include "core/losses.hpp"
#include "core/regularizers.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

void bind_losses(py::module_& m) {
    py::class_<core::Loss, std::shared_ptr<core::Loss>>(m, "Loss");
    py::class_<core::MSELoss, core::Loss, std::shared_ptr<core::MSELoss>>(m, "MSELoss")
        .def(py::init<>());
    py::class_<core::SoftmaxCrossEntropyLoss, core::Loss,
               std::shared_ptr<core::SoftmaxCrossEntropyLoss>>(m, "SoftmaxCrossEntropyLoss")
        .def(py::init<>());
    py::class_<core::BinaryCrossEntropyLoss, core::Loss,
               std::shared_ptr<core::BinaryCrossEntropyLoss>>(m, "BinaryCrossEntropyLoss")
        .def(py::init<>());
    py::class_<core::HuberLoss, core::Loss, std::shared_ptr<core::HuberLoss>>(m, "HuberLoss")
        .def(py::init<float>(), py::arg("delta") = 1.0f)
        .def_property_readonly("delta", held(&core::HuberLoss::delta));

    py::class_<core::Regularizer, std::shared_ptr<core::Regularizer>>(m, "Regularizer");
    py::class_<core::L2Regularizer, core::Regularizer, std::shared_ptr<core::L2Regularizer>>(
        m, "L2Regularizer")
        .def(py::init<float, bool, bool>(), py::arg("l2") = 1e-4f, py::kw_only(),
             py::arg("biases") = true, py::arg("per_sample") = false)
        .def_property_readonly("l2", held(&core::L2Regularizer::l2))
        .def_property_readonly("biases", held(&core::L2Regularizer::biases))
        .def_property_readonly("per_sample", held(&core::L2Regularizer::per_sample));
}

}  // namespace quillmere::bindings
