"""skl2onnx converters for vantik.sklearn's estimators, so that a scikit-learn pipeline holding
one converts to a single ONNX file with skl2onnx.to_onnx.

vantik.sklearn calls `register_converters` when it is imported. skl2onnx (with onnx) takes about
as long to import as scikit-learn itself, so it is not imported for that: the converters are
registered at once if skl2onnx is already imported, and otherwise as soon as its import
completes (a finder on sys.meta_path watches for it); without skl2onnx installed nothing happens.
The network is written with the same steps as Model.to_onnx (vantik/_onnx.py);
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

import importlib.abc
import importlib.util
import sys
import warnings
from importlib.machinery import ModuleSpec
from types import ModuleType
from typing import Any, Callable, Mapping, Optional, Sequence, TYPE_CHECKING

import numpy as np

from vantik import _onnx

if TYPE_CHECKING:  # numpy.typing is for type checkers only
    from numpy.typing import ArrayLike, NDArray

# skl2onnx's scope, operator and container (it ships no type information), and a fitted
# VantikClassifier or VantikRegressor.
Scope = Any
Operator = Any
Container = Any
Estimator = Any


def register_converters(classifier: type, regressor: type) -> None:
    """Registers the converters of the two estimator classes with skl2onnx, now if it is
    imported, else when it is (see the module's docstring)."""
    if "skl2onnx" in sys.modules:
        _register(classifier, regressor)
    elif not any(isinstance(f, _AfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _AfterImport("skl2onnx", lambda: _register(classifier, regressor)))


class _AfterImport(importlib.abc.MetaPathFinder):
    """Runs `action` right after the module `name` has been executed by an import, then leaves
    sys.meta_path. It finds nothing itself: the other finders find the module, and only its
    loader's exec_module is wrapped (a find_spec that only probes leaves it in place)."""

    def __init__(self, name: str, action: Callable[[], None]) -> None:
        self.name, self.action, self.searching = name, action, False

    def find_spec(
        self,
        fullname: str,
        path: Optional[Sequence[str]] = None,
        target: Optional[ModuleType] = None,
    ) -> Optional[ModuleSpec]:
        if fullname != self.name or self.searching:
            return None
        self.searching = True
        try:
            found = importlib.util.find_spec(fullname)
        finally:
            self.searching = False
        loader = getattr(found, "loader", None)
        if loader is None or not hasattr(loader, "exec_module"):
            return found
        run = loader.exec_module

        def exec_module(module: ModuleType) -> None:
            run(module)
            if self in sys.meta_path:
                sys.meta_path.remove(self)
                try:
                    self.action()
                except Exception as error:  # skl2onnx itself stays usable
                    warnings.warn(
                        f"vantik's skl2onnx converters are not registered: {error!r}",
                        RuntimeWarning,
                        stacklevel=2,
                    )

        loader.exec_module = exec_module
        return found


def _register(classifier: type, regressor: type) -> None:
    from skl2onnx import update_registered_converter

    update_registered_converter(
        classifier,
        "VantikClassifier",
        _classifier_shapes,
        _convert_classifier,
        options={"zipmap": [True, False, "columns"], "nocl": [True, False]},
    )
    update_registered_converter(regressor, "VantikRegressor", _regressor_shapes, _convert_regressor)


def _multilabel(estimator: Estimator) -> bool:
    # A two-class problem has one logistic output; a multi-label one, one per label.
    return bool(estimator.out_activation_ == "logistic" and estimator.n_outputs_ > 1)


def _classifier_shapes(operator: Operator) -> None:
    from skl2onnx.common.data_types import Int64TensorType
    from skl2onnx.common.shape_calculator import calculate_linear_classifier_output_shapes

    calculate_linear_classifier_output_shapes(operator)
    estimator = operator.raw_operator
    if _multilabel(estimator):
        rows = operator.inputs[0].get_first_dimension()
        operator.outputs[0].set_type(Int64TensorType(shape=[rows, len(estimator.classes_)]))


def _regressor_shapes(operator: Operator) -> None:
    """[rows, n_outputs_], float64 where the input is, float32 otherwise."""
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    from skl2onnx.common.utils import check_input_and_output_numbers

    check_input_and_output_numbers(operator, input_count_range=1, output_count_range=1)
    kind = (
        DoubleTensorType
        if isinstance(operator.inputs[0].type, DoubleTensorType)
        else FloatTensorType
    )
    rows = operator.inputs[0].get_first_dimension()
    operator.outputs[0].set_type(kind(shape=[rows, operator.raw_operator.n_outputs_]))


class _ContainerWriter:
    """Writes _onnx's steps into skl2onnx's container (the interface of _onnx._GraphWriter)."""

    def __init__(self, container: Container) -> None:
        self.container = container

    def add_initializer(self, name: str, array: NDArray[np.float32]) -> None:
        from onnx import TensorProto

        kind = TensorProto.INT64 if np.issubdtype(array.dtype, np.integer) else TensorProto.FLOAT
        self.container.add_initializer(name, kind, list(array.shape), array.ravel())

    def add_node(
        self,
        op_type: str,
        inputs: Sequence[str],
        outputs: Sequence[str],
        name: str,
        attributes: Mapping[str, _onnx.Attribute],
    ) -> None:
        self.container.add_node(op_type, inputs, outputs, name=name, **attributes)


def _logits(scope: Scope, operator: Operator, container: Container) -> str:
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
    logits: str = unique("vantik_logits")
    _onnx.write_steps(steps, source, logits, _ContainerWriter(container), unique)
    return logits


def _write_output(scope: Scope, container: Container, value: str, variable: Any) -> None:
    """Copies the float32 tensor `value` to the output `variable`, cast to its element type."""
    from skl2onnx.common.data_types import FloatTensorType, guess_proto_type

    name = scope.get_unique_variable_name
    if isinstance(variable.type, FloatTensorType):
        container.add_node("Identity", [value], [variable.full_name], name=name("Identity"))
    else:
        container.add_node(
            "Cast",
            [value],
            [variable.full_name],
            name=name("Cast"),
            to=guess_proto_type(variable.type),
        )


def _convert_regressor(scope: Scope, operator: Operator, container: Container) -> None:
    _write_output(scope, container, _logits(scope, operator, container), operator.outputs[0])


def _class_labels(scope: Scope, container: Container, classes: ArrayLike) -> str:
    """An initializer holding the class labels: strings, or integers as int64."""
    from onnx import TensorProto

    values = np.asarray(classes).tolist()
    name: str = scope.get_unique_variable_name("vantik_classes")
    if all(isinstance(c, str) for c in values):
        container.add_initializer(
            name, TensorProto.STRING, [len(values)], [c.encode("utf-8") for c in values]
        )
        return name
    numbers = np.asarray(values, dtype=np.float64)
    if not np.all(numbers == np.round(numbers)):
        raise NotImplementedError(
            f"ONNX labels are integers or strings; these classes are fractional numbers: {values}"
        )
    container.add_initializer(name, TensorProto.INT64, [len(values)], numbers.astype(np.int64))
    return name


def _convert_classifier(scope: Scope, operator: Operator, container: Container) -> None:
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
    labels = _class_labels(scope, container, classes)
    container.add_node("Gather", [labels, index], [label.full_name], name=name("Gather"), axis=0)
