"""skl2onnx converters for vantik.sklearn's estimators, so that a scikit-learn pipeline holding
one converts to a single ONNX file with skl2onnx.to_onnx.

vantik.sklearn calls `register_converters` when it is imported; without skl2onnx installed it
does nothing. The network is written with the same steps as Model.to_onnx (vantik/_onnx.py);
the estimators' output transforms follow it:

* VantikClassifier, softmax: probabilities = Softmax(logits); label = classes_[ArgMax(logits)].
* VantikClassifier, logistic with one output (two classes): probabilities = [sigmoid(-z),
  sigmoid(z)]; label = classes_[z > 0].
* VantikClassifier, logistic with one output per label (multi-label): probabilities =
  sigmoid(logits); label = the indicator matrix logits > 0, as int64.
* VantikRegressor: the outputs as they are.

Labels are decided on the logits, as the estimators decide them on probabilities computed in
float64 from those logits. The classifier takes skl2onnx's usual options `zipmap` and `nocl`
(labels as class indices).
"""
from __future__ import annotations

import numpy as np

from vantik import _onnx


def register_converters(classifier, regressor):
    """Registers the converters of the two estimator classes with skl2onnx; returns whether
    skl2onnx is installed (nothing is registered without it)."""
    try:
        from skl2onnx import update_registered_converter
    except ImportError:
        return False
    update_registered_converter(classifier, "VantikClassifier", _classifier_shapes,
                                _convert_classifier,
                                options={"zipmap": [True, False, "columns"], "nocl": [True, False]})
    update_registered_converter(regressor, "VantikRegressor", _regressor_shapes,
                                _convert_regressor)
    return True


def _multilabel(estimator):
    return estimator._label_binarizer.y_type_.startswith("multilabel")


def _classifier_shapes(operator):
    from skl2onnx.common.data_types import Int64TensorType
    from skl2onnx.common.shape_calculator import calculate_linear_classifier_output_shapes

    calculate_linear_classifier_output_shapes(operator)
    estimator = operator.raw_operator
    if _multilabel(estimator):
        rows = operator.inputs[0].get_first_dimension()
        operator.outputs[0].set_type(Int64TensorType(shape=[rows, len(estimator.classes_)]))


def _regressor_shapes(operator):
    """[rows, n_outputs_], float64 where the input is, float32 otherwise."""
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    from skl2onnx.common.utils import check_input_and_output_numbers

    check_input_and_output_numbers(operator, input_count_range=1, output_count_range=1)
    kind = DoubleTensorType if isinstance(operator.inputs[0].type, DoubleTensorType) else FloatTensorType
    rows = operator.inputs[0].get_first_dimension()
    operator.outputs[0].set_type(kind(shape=[rows, operator.raw_operator.n_outputs_]))


class _ContainerWriter:
    """Writes _onnx's steps into skl2onnx's container (the interface of _onnx._GraphWriter)."""

    def __init__(self, container):
        self.container = container

    def add_initializer(self, name, array):
        from onnx import TensorProto

        self.container.add_initializer(name, TensorProto.FLOAT, list(array.shape), array.ravel())

    def add_node(self, op_type, inputs, outputs, name, attributes):
        self.container.add_node(op_type, inputs, outputs, name=name, **attributes)


def _logits(scope, operator, container):
    """Writes the estimator's network on the operator's input (cast to float32 first when it is
    another type) and returns the name of its float32 output."""
    from onnx import TensorProto
    from skl2onnx.common.data_types import FloatTensorType

    unique = scope.get_unique_variable_name
    source = operator.inputs[0].full_name
    if not isinstance(operator.inputs[0].type, FloatTensorType):
        cast = unique("vantik_input")
        container.add_node("Cast", [source], [cast], name=unique("Cast"), to=TensorProto.FLOAT)
        source = cast
    _, _, steps = _onnx.layer_plan(operator.raw_operator.model_)
    logits = unique("vantik_logits")
    _onnx.write_steps(steps, source, logits, _ContainerWriter(container), unique)
    return logits


def _write_output(scope, container, value, variable):
    """Copies the float32 tensor `value` to the output `variable`, cast to its element type."""
    from skl2onnx.common.data_types import FloatTensorType, guess_proto_type

    name = scope.get_unique_variable_name
    if isinstance(variable.type, FloatTensorType):
        container.add_node("Identity", [value], [variable.full_name], name=name("Identity"))
    else:
        container.add_node("Cast", [value], [variable.full_name], name=name("Cast"),
                           to=guess_proto_type(variable.type))


def _convert_regressor(scope, operator, container):
    _write_output(scope, container, _logits(scope, operator, container), operator.outputs[0])


def _class_labels(scope, container, classes):
    """An initializer holding the class labels: strings, or integers as int64."""
    from onnx import TensorProto

    values = np.asarray(classes).tolist()
    name = scope.get_unique_variable_name("vantik_classes")
    if all(isinstance(c, str) for c in values):
        container.add_initializer(name, TensorProto.STRING, [len(values)],
                                  [c.encode("utf-8") for c in values])
        return name
    numbers = np.asarray(values, dtype=np.float64)
    if not np.all(numbers == np.round(numbers)):
        raise NotImplementedError("ONNX labels are integers or strings; these classes are "
                                  f"fractional numbers: {values}")
    container.add_initializer(name, TensorProto.INT64, [len(values)], numbers.astype(np.int64))
    return name


def _convert_classifier(scope, operator, container):
    from onnx import TensorProto

    estimator = operator.raw_operator
    label, probabilities = operator.outputs[0], operator.outputs[1]
    name = scope.get_unique_variable_name
    logits = _logits(scope, operator, container)
    proba = name("vantik_probabilities")
    if estimator.out_activation_ == "softmax":
        container.add_node("Softmax", [logits], [proba], name=name("Softmax"), axis=1)
        index = name("vantik_index")
        container.add_node("ArgMax", [logits], [index], name=name("ArgMax"), axis=1, keepdims=0)
    elif _multilabel(estimator):
        container.add_node("Sigmoid", [logits], [proba], name=name("Sigmoid"))
    else:  # two classes, one logit z: [sigmoid(-z), sigmoid(z)]
        negated, columns = name("vantik_negated"), [name("vantik_p0"), name("vantik_p1")]
        container.add_node("Neg", [logits], [negated], name=name("Neg"))
        container.add_node("Sigmoid", [negated], [columns[0]], name=name("Sigmoid"))
        container.add_node("Sigmoid", [logits], [columns[1]], name=name("Sigmoid"))
        container.add_node("Concat", columns, [proba], name=name("Concat"), axis=1)
    _write_output(scope, container, proba, probabilities)

    if estimator.out_activation_ != "softmax":  # the positive side of each logit
        zero, positive = name("vantik_zero"), name("vantik_positive")
        container.add_initializer(zero, TensorProto.FLOAT, [], [0.0])
        container.add_node("Greater", [logits, zero], [positive], name=name("Greater"))
        index = name("vantik_index")
        container.add_node("Cast", [positive], [index], name=name("Cast"), to=TensorProto.INT64)
        if _multilabel(estimator):
            container.add_node("Identity", [index], [label.full_name], name=name("Identity"))
            return
        flat = name("vantik_index_flat")
        shape = name("vantik_flat_shape")
        container.add_initializer(shape, TensorProto.INT64, [1], [-1])
        container.add_node("Reshape", [index, shape], [flat], name=name("Reshape"))
        index = flat
    classes = estimator.classes_
    if container.get_options(estimator, dict(nocl=False))["nocl"]:
        classes = np.arange(len(classes))
    classes = _class_labels(scope, container, classes)
    container.add_node("Gather", [classes, index], [label.full_name], name=name("Gather"), axis=0)
