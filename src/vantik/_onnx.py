"""ONNX export of a vantik model (Model.to_onnx, Model.export_onnx).

The file is written straight in protobuf's wire format: a model needs only a handful of ONNX's
message types (model, graph, node, attribute, tensor, value info and its type, opset id), each a
few fields, so no protobuf or onnx package is needed to export. The field numbers below are those
of onnx.proto; the tests read every exported file back with the onnx package, check it with
onnx.checker and run it with onnxruntime against Model.predict.

The model becomes one graph: input "X" (float32, [batch, inputs], the batch dimension symbolic)
and output "Y", what predict returns (the last layer's output, logits for a classifier). Each
layer kind maps to standard operators of opset 13; nested Sequential containers are flattened,
a layer used several times keeps one copy of its parameters, and dropout is left out (predict
is the identity there). A layer kind without a conversion raises TypeError: nothing is skipped.

An ensemble (an EnsembleCopyLayer and the layers after it) runs on a value of shape
[members, batch, width]: the copy layer broadcasts X to every member, the member-wise scales and
biases broadcast along the batch, shared weights multiply every member's rows at once and the
heads are one batched MatMul. At the end the members' outputs are combined as predict combines
them: their mean, or for the cross-entropy losses the logits of the mean probabilities
(ReduceLogSumExp over the members of LogSoftmax's log-probabilities, less log k; for
BinaryCrossEntropyLoss logsumexp of log sigmoid(z) less logsumexp of log sigmoid(-z)).

`layer_plan` is the part shared with the scikit-learn converter registered for skl2onnx
(vantik/_skl2onnx.py): the model as a list of operator steps, independent of how a graph is
written.
"""

from __future__ import annotations

import io
import struct
from typing import (
    Any,
    Callable,
    cast,
    Dict,
    Hashable,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    TYPE_CHECKING,
    Union,
)

import numpy as np

import vantik
from vantik import _atomic

if TYPE_CHECKING:  # numpy.typing is for type checkers only
    from numpy.typing import ArrayLike, NDArray

OPSET = 13
# The IR version that came with opset 13: every onnxruntime release since then reads it.
IR_VERSION = 7
INPUT_NAME = "X"
OUTPUT_NAME = "Y"
BATCH_DIM = "batch"
# A model whose layers fix no input width (activations only) takes any width.
WIDTH_DIM = "inputs"
# protobuf refuses messages of 2 GiB or more.
_MAX_BYTES = 2**31 - 1

# A node attribute's value (ONNX's float, int or ints attribute).
Attribute = Union[float, int, List[int]]
# One operator of a step made of several: (op_type, inputs, attributes).
Node = Tuple[str, List[str], Dict[str, Attribute]]
# A step's named parameters.
Params = List[Tuple[str, "NDArray[Any]"]]
# An ONNX dimension: a size, or the name of a size given at run time.
Dimension = Union[int, str]


# ---------------------------------------------------------------------------------------------
# The model as operator steps


class Step:
    """One ONNX operator applied to the running value.

    `params` are (name, float32 or int64 array) pairs that become initializers, passed after the
    running value in this order; `owner` is a key for the layer they belong to, so that a layer
    used twice reuses them; `prefix` names the layer in node and initializer names. `inputs`, when
    given, replaces the running value by a list of values: None for the running value, or the
    `label` of an earlier step, whose output that step keeps under its label.

    A step of several operators gives `nodes` instead of an op_type: (op_type, inputs,
    attributes) triples run in order, whose inputs name the running value ("x"), a parameter
    (its name) or an earlier node's output ("~k" for node k); the last node's output is the
    step's.
    """

    __slots__ = ("op_type", "params", "attributes", "owner", "prefix", "inputs", "label", "nodes")

    def __init__(
        self,
        op_type: Optional[str],
        params: Iterable[Tuple[str, NDArray[Any]]] = (),
        attributes: Optional[Mapping[str, Attribute]] = None,
        owner: Optional[Hashable] = None,
        prefix: str = "",
        inputs: Optional[List[Optional[str]]] = None,
        label: Optional[str] = None,
        nodes: Optional[List[Node]] = None,
    ) -> None:
        self.op_type = op_type
        self.params = list(params)
        self.attributes = dict(attributes or {})
        self.owner = owner
        self.prefix = prefix
        self.inputs = inputs
        self.label = label
        self.nodes = nodes


def _floats(array: ArrayLike, shape: Optional[Tuple[int, ...]] = None) -> NDArray[np.float32]:
    values = np.ascontiguousarray(array, dtype=np.float32)
    return values if shape is None else values.reshape(shape)


# A layer's conversion: (steps, the input width it requires or None, its output width or None
# to keep the input's).
Conversion = Tuple[List[Step], Optional[int], Optional[int]]


def _dense(layer: vantik.DenseLayer) -> Conversion:
    # x·W + b with W stored input-major, as Gemm's B without a transpose.
    weights, bias = _floats(layer.get_weights()), _floats(layer.get_bias(), (-1,))
    return (
        [Step("Gemm", [("weight", weights), ("bias", bias)])],
        layer.input_size,
        layer.output_size,
    )


def _batch_norm(layer: vantik.BatchNormLayer) -> Conversion:
    # Inference form: (x - running_mean) / sqrt(running_var + epsilon) * scale + shift.
    size = layer.size
    params = [
        ("scale", _floats(layer.get_scale(), (-1,))),
        ("shift", _floats(layer.get_shift(), (-1,))),
        ("running_mean", _floats(layer.get_running_mean(), (-1,))),
        ("running_var", _floats(layer.get_running_var(), (-1,))),
    ]
    step = Step("BatchNormalization", params, {"epsilon": float(layer.epsilon)})
    return [step], size, size


def _ints(values: ArrayLike) -> NDArray[np.int64]:
    return np.ascontiguousarray(values, dtype=np.int64)


def _output_size(layer: Any) -> int:
    return layer.input_size - len(layer.columns) + len(layer.columns) * layer.width


def _split_nodes(layer: Any, embedded: int) -> Tuple[List[Node], Params]:
    """The nodes that put the passed-through columns of x before `embedded` (a node index), as
    the embedding layers order their output."""
    listed = set(layer.columns)
    passed = [c for c in range(layer.input_size) if c not in listed]
    if not passed:
        return [("Identity", [f"~{embedded}"], {})], []
    nodes: List[Node] = [
        ("Gather", ["x", "passed"], {"axis": 1}),
        ("Concat", [f"~{embedded + 1}", f"~{embedded}"], {"axis": 1}),
    ]
    return nodes, [("passed", _ints(passed))]


def _passed_only(layer: Any) -> Conversion:
    """An embedding of width 0 gives the passed columns alone (a Reshape to width 0 would keep
    the dimension instead, as ONNX reads 0)."""
    listed = set(layer.columns)
    passed = [c for c in range(layer.input_size) if c not in listed]
    return (
        [Step(None, [("passed", _ints(passed))], nodes=[("Gather", ["x", "passed"], {"axis": 1})])],
        layer.input_size,
        _output_size(layer),
    )


def _categorical(layer: vantik.CategoricalEmbeddingLayer) -> Conversion:
    # Each listed column's code, from its cardinality up read as 0, plus its table's offset,
    # picks a row of the stacked tables; the rows side by side follow the passed columns.
    if layer.width == 0:
        return _passed_only(layer)
    cardinalities = np.asarray(layer.cardinalities, dtype=np.float64)
    offsets = np.concatenate([[0], np.cumsum(cardinalities)[:-1]])
    width, count = layer.width, len(layer.columns)
    params: Params = [
        ("columns", _ints(layer.columns)),
        ("cardinalities", _floats(cardinalities)),
        ("zero", _floats(0.0)),
        ("offsets", _ints(offsets)),
        ("embeddings", _floats(layer.get_embeddings())),
        ("shape", _ints([0, count * width])),
    ]
    nodes: List[Node] = [
        ("Gather", ["x", "columns"], {"axis": 1}),  # 0: codes
        ("Less", ["~0", "cardinalities"], {}),  # 1: seen
        ("Where", ["~1", "~0", "zero"], {}),  # 2
        ("Cast", ["~2"], {"to": _TENSOR_INT64}),  # 3
        ("Add", ["~3", "offsets"], {}),  # 4: rows
        ("Gather", ["embeddings", "~4"], {"axis": 0}),  # 5: batch x count x width
        ("Reshape", ["~5", "shape"], {}),
    ]  # 6: 0 keeps the batch
    tail, tail_params = _split_nodes(layer, 6)
    return (
        [Step(None, params + tail_params, nodes=nodes + tail)],
        layer.input_size,
        _output_size(layer),
    )


def _feature_maps(
    blocks: List[int], weights: NDArray[Any], bias: NDArray[Any], width: int, relu: bool, first: int
) -> Tuple[List[Node], Params]:
    """Nodes from node `first`, a (batch, features, size) tensor of each feature's block (padded
    with zeros to one size), to (batch, features * width): each feature's map as a batched MatMul
    of (batch, features, 1, size) by (features, size, width), its bias, and ReLU."""
    count = len(blocks)
    size = max(blocks)
    stacked = np.zeros((count, size, width), np.float32)
    start = 0
    for f, rows in enumerate(blocks):
        stacked[f, :rows] = weights[start : start + rows]
        start += rows
    params: Params = [
        ("weights", stacked),
        ("bias", _floats(bias, (count, 1, width))),
        ("axis", _ints([2])),
        ("flat", _ints([0, count * width])),
    ]
    nodes: List[Node] = [
        ("Unsqueeze", [f"~{first}", "axis"], {}),  # batch, features, 1, size
        ("MatMul", [f"~{first + 1}", "weights"], {}),
        ("Add", [f"~{first + 2}", "bias"], {}),
        ("Reshape", [f"~{first + 3}", "flat"], {}),
    ]
    if relu:
        nodes.append(("Relu", [f"~{first + 4}"], {}))
    return nodes, params


def _columns_nodes(layer: Any) -> Tuple[List[Node], Params]:
    """Nodes 0 and 1: the listed columns, then as (batch, features, 1)."""
    nodes: List[Node] = [
        ("Gather", ["x", "columns"], {"axis": 1}),
        ("Unsqueeze", ["~0", "axis"], {}),
    ]
    return nodes, [("columns", _ints(layer.columns)), ("axis", _ints([2]))]


def _piecewise_linear(layer: vantik.PiecewiseLinearEncodingLayer) -> Conversion:
    # Each bin's (x - left) / span, clamped to [lower, upper] (the first bin open to the left,
    # the last to the right), padded to the most bins a feature has with bins that give 0.
    edges = layer.get_bin_edges()
    count, size = len(edges), max(len(e) - 1 for e in edges)
    left, span = np.zeros((count, size), np.float32), np.ones((count, size), np.float32)
    lower, upper = np.zeros((count, size), np.float32), np.zeros((count, size), np.float32)
    for f, e in enumerate(edges):
        bins = len(e) - 1
        left[f, :bins], span[f, :bins] = e[:-1], e[1:] - e[:-1]
        upper[f, :bins] = 1.0
        lower[f, 0], upper[f, bins - 1] = -np.inf, np.inf
    nodes, params = _columns_nodes(layer)
    nodes += [
        ("Sub", ["~1", "left"], {}),
        ("Div", ["~2", "span"], {}),  # 2, 3
        ("Max", ["~3", "lower"], {}),
        ("Min", ["~4", "upper"], {}),
    ]  # 4, 5
    params += [("left", left), ("span", span), ("lower", lower), ("upper", upper)]
    maps, map_params = _feature_maps(
        [len(e) - 1 for e in edges],
        layer.get_weights(),
        layer.get_bias(),
        layer.width,
        layer.relu,
        5,
    )
    return _embedding_step(layer, nodes, params, maps, map_params)


def _periodic(layer: vantik.PeriodicEmbeddingLayer) -> Conversion:
    # v = (2π·c)·x as the engine rounds it, [cos v | sin v] per feature, then the maps and ReLU.
    count, k, width = len(layer.columns), layer.n_frequencies, layer.width
    nodes, params = _columns_nodes(layer)
    scaled = (np.float32(2 * np.pi) * layer.get_frequencies()).astype(np.float32)
    nodes += [
        ("Mul", ["~1", "scaled"], {}),
        ("Cos", ["~2"], {}),
        ("Sin", ["~2"], {}),  # 2, 3, 4
        ("Concat", ["~3", "~4"], {"axis": 2}),
    ]  # 5
    params.append(("scaled", scaled))
    weights, bias = layer.get_weights(), layer.get_bias()
    if layer.lite:
        weights, bias = np.tile(weights, (count, 1)), np.tile(bias, (1, count))
    maps, map_params = _feature_maps([2 * k] * count, weights, bias, width, True, 5)
    return _embedding_step(layer, nodes, params, maps, map_params)


def _embedding_step(
    layer: Any, nodes: List[Node], params: Params, maps: List[Node], map_params: Params
) -> Conversion:
    if layer.width == 0:
        return _passed_only(layer)
    names = {name for name, _ in params}
    params = params + [(name, array) for name, array in map_params if name not in names]
    nodes = nodes + maps
    tail, tail_params = _split_nodes(layer, len(nodes) - 1)
    return (
        [Step(None, params + tail_params, nodes=nodes + tail)],
        layer.input_size,
        _output_size(layer),
    )


def _activation(op_type: str) -> Callable[[vantik.Layer], Conversion]:
    def convert(layer: vantik.Layer) -> Conversion:
        return [Step(op_type)], None, None

    return convert


def _leaky_relu(layer: vantik.LeakyReLULayer) -> Conversion:
    return [Step("LeakyRelu", attributes={"alpha": float(layer.alpha)})], None, None


def _dropout(layer: vantik.DropoutLayer) -> Conversion:
    return [], None, None


def _scalar(value: float) -> NDArray[np.float32]:
    return np.array([value], dtype=np.float32)


# The layer's input, kept under a label for a later step that reads it again (x · f(x)).
_KEEP_INPUT = "layer input"


def _silu(layer: vantik.SiLULayer) -> Conversion:
    # x · sigmoid(x)
    return (
        [
            Step("Identity", label=_KEEP_INPUT),
            Step("Sigmoid"),
            Step("Mul", inputs=[_KEEP_INPUT, None]),
        ],
        None,
        None,
    )


def _gelu(layer: vantik.GELULayer) -> Conversion:
    # 0.5 · x · (1 + erf(x / √2)): opset 13 has Erf but no Gelu.
    return (
        [
            Step("Identity", label=_KEEP_INPUT),
            Step("Mul", [("inverse_sqrt2", _scalar(0.5**0.5))]),
            Step("Erf"),
            Step("Add", [("one", _scalar(1.0))]),
            Step("Mul", inputs=[_KEEP_INPUT, None]),
            Step("Mul", [("half", _scalar(0.5))]),
        ],
        None,
        None,
    )


def _mish(layer: vantik.MishLayer) -> Conversion:
    # x · tanh(softplus(x))
    return (
        [
            Step("Identity", label=_KEEP_INPUT),
            Step("Softplus"),
            Step("Tanh"),
            Step("Mul", inputs=[_KEEP_INPUT, None]),
        ],
        None,
        None,
    )


# SELU's self-normalising constants, as the engine's SELULayer has them.
_SELU_ALPHA, _SELU_SCALE = 1.6732632423543772, 1.0507009873554805


def _selu(layer: vantik.SELULayer) -> Conversion:
    return [Step("Selu", attributes={"alpha": _SELU_ALPHA, "gamma": _SELU_SCALE})], None, None


def _layer_norm(layer: vantik.LayerNormLayer) -> Conversion:
    # Opset 13 has no LayerNormalization: (x - mean) / sqrt(var + epsilon) · scale + shift, the
    # means over the last axis (the features, also inside an ensemble's [members, batch, width]).
    size = layer.size
    over_features: Dict[str, Attribute] = {"axes": [-1], "keepdims": 1}
    steps = [
        Step("Identity", label=_KEEP_INPUT),
        Step("ReduceMean", attributes=over_features),
        Step("Sub", inputs=[_KEEP_INPUT, None], label="centered"),
        Step("Mul", inputs=[None, None]),
        Step("ReduceMean", attributes=over_features),
        Step("Add", [("epsilon", _scalar(layer.epsilon))]),
        Step("Sqrt"),
        Step("Div", inputs=["centered", None]),
        Step("Mul", [("scale", _floats(layer.get_scale(), (-1,)))]),
        Step("Add", [("shift", _floats(layer.get_shift(), (-1,)))]),
    ]
    return steps, size, size


def _int64s(*values: int) -> NDArray[np.int64]:
    return np.array(values, dtype=np.int64)


def _member_rows(array: ArrayLike, members: int) -> NDArray[np.float32]:
    # A (members, width) tensor of per-member values, broadcast along the batch.
    return _floats(array).reshape(members, 1, -1)


def _ensemble_copy(layer: vantik.EnsembleCopyLayer) -> Conversion:
    # [batch, width] broadcast to [members, batch, width].
    return [Step("Expand", [("shape", _int64s(layer.members, 1, 1))])], None, None


def _batch_ensemble(layer: vantik.BatchEnsembleLayer) -> Conversion:
    k = layer.members
    steps = [
        Step("Mul", [("input_scales", _member_rows(layer.get_input_scales(), k))]),
        Step("MatMul", [("weights", _floats(layer.get_weights()))]),
        Step("Mul", [("output_scales", _member_rows(layer.get_output_scales(), k))]),
        Step("Add", [("biases", _member_rows(layer.get_biases(), k))]),
    ]
    return steps, layer.input_size, layer.output_size


def _ensemble_scale(layer: vantik.EnsembleScaleLayer) -> Conversion:
    return (
        [Step("Mul", [("scales", _member_rows(layer.get_scales(), layer.members))])],
        layer.size,
        None,
    )


def _ensemble_head(layer: vantik.EnsembleHeadLayer) -> Conversion:
    k, d, o = layer.members, layer.input_size, layer.output_size
    steps = [
        Step("MatMul", [("weights", _floats(layer.get_weights()).reshape(k, d, o))]),
        Step("Add", [("biases", _member_rows(layer.get_biases(), k))]),
    ]
    return steps, d, o


def _members_dense(layer: vantik.DenseLayer) -> Conversion:
    # A shared dense layer inside an ensemble: Gemm takes two dimensions only.
    weights, bias = _floats(layer.get_weights()), _floats(layer.get_bias(), (-1,))
    return (
        [Step("MatMul", [("weights", weights)]), Step("Add", [("bias", bias)])],
        layer.input_size,
        layer.output_size,
    )


def _member_combination(members: int, loss: object) -> List[Step]:
    """The steps from the members' outputs [members, batch, outputs] to one row per sample, as
    the loss combines them in predict (see the module's docstring)."""
    over_members: Dict[str, Attribute] = {"axes": [0], "keepdims": 0}
    if isinstance(loss, vantik.SoftmaxCrossEntropyLoss):
        log_members = np.array(np.log(np.float32(members)), dtype=np.float32)
        return [
            Step("LogSoftmax", attributes={"axis": -1}),
            Step("ReduceLogSumExp", attributes=over_members),
            Step("Sub", [("log_members", log_members)]),
        ]
    if isinstance(loss, vantik.BinaryCrossEntropyLoss):
        # log sigmoid(z) = -softplus(-z); log sigmoid(-z) = log sigmoid(z) - z.
        return [
            Step("Identity", label="z"),
            Step("Neg"),
            Step("Softplus"),
            Step("Neg", label="log_p"),
            Step("ReduceLogSumExp", attributes=over_members, label="p_sum"),
            Step("Sub", inputs=["log_p", "z"]),
            Step("ReduceLogSumExp", attributes=over_members),
            Step("Sub", inputs=["p_sum", None]),
        ]
    return [Step("ReduceMean", attributes=over_members)]


# layer class name -> (name prefix, conversion). A conversion returns (steps, the input width it
# requires or None, its output width or None to keep the input's). Kinds this build of the module
# lacks are left out of the lookup.
_KINDS: Dict[str, Tuple[str, Callable[[Any], Conversion]]] = {
    "DenseLayer": ("dense", _dense),
    "ReLULayer": ("relu", _activation("Relu")),
    "LeakyReLULayer": ("leaky_relu", _leaky_relu),
    "SigmoidLayer": ("sigmoid", _activation("Sigmoid")),
    "TanhLayer": ("tanh", _activation("Tanh")),
    "DropoutLayer": ("dropout", _dropout),
    "BatchNormLayer": ("batch_norm", _batch_norm),
    "EnsembleCopyLayer": ("ensemble_copy", _ensemble_copy),
    "BatchEnsembleLayer": ("batch_ensemble", _batch_ensemble),
    "EnsembleScaleLayer": ("ensemble_scale", _ensemble_scale),
    "EnsembleHeadLayer": ("ensemble_head", _ensemble_head),
    "SiLULayer": ("silu", _silu),
    "GELULayer": ("gelu", _gelu),
    "MishLayer": ("mish", _mish),
    "SELULayer": ("selu", _selu),
    "LayerNormLayer": ("layer_norm", _layer_norm),
    "CategoricalEmbeddingLayer": ("categorical", _categorical),
    "PiecewiseLinearEncodingLayer": ("piecewise_linear", _piecewise_linear),
    "PeriodicEmbeddingLayer": ("periodic", _periodic),
}
# The conversions of the kinds that work on two dimensions only, inside an ensemble.
_MEMBER_KINDS: Dict[str, Callable[[Any], Conversion]] = {"DenseLayer": _members_dense}
# The kinds whose conversion reads a batch's columns as the second of two dimensions, with no
# conversion inside an ensemble (which the engine runs all the same: predict takes such a model).
_TWO_DIMENSIONAL_KINDS = {
    "BatchNormLayer",
    "CategoricalEmbeddingLayer",
    "PiecewiseLinearEncodingLayer",
    "PeriodicEmbeddingLayer",
}


def _converters() -> Dict[type, Tuple[str, Callable[[Any], Conversion]]]:
    table = {}
    for name, entry in _KINDS.items():
        cls = getattr(vantik, name, None)
        if cls is not None:
            table[cls] = entry
    return table


def _leaves(model: vantik.Model) -> Iterator[vantik.Layer]:
    """The model's layers in the order predict runs them, containers opened (without recursion:
    containers nest up to 2,000 deep). Every object seen stays referenced in `keep`, so one layer
    keeps one Python object, and so one id, for the whole walk."""
    keep = []
    stack: List[Iterator[vantik.Layer]] = [iter(model.layers)]
    while stack:
        layer = next(stack[-1], None)
        if layer is None:
            stack.pop()
            continue
        keep.append(layer)
        if isinstance(layer, vantik.Sequential):
            stack.append(iter(layer.layers))
        else:
            yield layer


def layer_plan(model: object) -> Tuple[Optional[int], Optional[int], List[Step]]:
    """(input width or None, output width or None, steps) for a vantik.Model.

    Raises TypeError for a layer kind without a conversion and ValueError when two layers'
    widths do not fit together (predict would refuse the model too).
    """
    if not isinstance(model, vantik.Model):
        raise TypeError(f"expected a vantik.Model, got {type(model).__name__}")
    converters = _converters()
    # (id(layer), inside an ensemble) -> (layer, its conversion): layers stay referenced, so ids
    # stay unique, and a layer used several times is read once.
    seen: Dict[Tuple[int, bool], Tuple[vantik.Layer, Conversion]] = {}
    counts: Dict[str, int] = {}
    steps: List[Step] = []
    input_width: Optional[int] = None
    width: Optional[int] = None
    members = 1
    ensemble = False  # after the copy, even of one member, the rows are [members, batch, width]
    for layer in _leaves(model):
        # A Python subclass computes what its vantik class computes: it has no forward of its own.
        kind = next((cls for cls in type(layer).__mro__ if cls in converters), None)
        if kind is None:
            raise TypeError(
                f"cannot export a model holding a {type(layer).__name__} to ONNX: "
                "this layer kind has no conversion"
            )
        key = (id(layer), ensemble)
        if key not in seen:
            prefix, convert = converters[kind]
            if ensemble and kind.__name__ in _TWO_DIMENSIONAL_KINDS:
                raise TypeError(f"cannot export a {kind.__name__} inside an ensemble to ONNX")
            convert = _MEMBER_KINDS.get(kind.__name__, convert) if ensemble else convert
            number = counts.get(prefix, 0)
            counts[prefix] = number + 1
            converted = convert(layer)
            many = len(converted[0]) > 1
            for j, step in enumerate(converted[0]):
                step.owner = (id(layer), ensemble, j)
                step.prefix = f"{prefix}{number}" + (f".{j}" if many else "")
            seen[key] = (layer, converted)
        if isinstance(layer, getattr(vantik, "EnsembleCopyLayer", ())):
            members, ensemble = cast("vantik.EnsembleCopyLayer", layer).members, True
        layer_steps, needs, gives = seen[key][1]
        if needs is not None:
            if width is None and input_width is None:
                input_width = needs
            elif width is not None and width != needs:
                raise ValueError(
                    f"cannot export: {kind.__name__} expects {needs} inputs but the "
                    f"layer before it gives {width}"
                )
            width = needs
        if gives is not None:
            width = gives
        steps.extend(layer_steps)
    if ensemble:
        # One member's output is predict's as it is (no loss combines it): only its axis goes.
        combination = _member_combination(members, model.__getstate__()[2] if members > 1 else None)
        for j, step in enumerate(combination):
            step.owner, step.prefix = ("combine", j), f"combine.{j}"
        steps.extend(combination)
    return input_width, width, steps


# ---------------------------------------------------------------------------------------------
# protobuf wire format
# https://protobuf.dev/programming-guides/encoding/ : each field is a varint key
# (field number << 3 | wire type) followed by a varint, 4 bytes, or a length and bytes.

_VARINT, _LEN, _I32 = 0, 2, 5


def _varint(value: int) -> bytes:
    if value < 0:  # int64 fields carry negatives in ten bytes, as two's complement
        value += 1 << 64
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def _key(field: int, wire_type: int) -> bytes:
    return _varint(field << 3 | wire_type)


def _int_field(field: int, value: int) -> bytes:
    return _key(field, _VARINT) + _varint(int(value))


def _bytes_field(field: int, payload: bytes) -> bytes:
    return _key(field, _LEN) + _varint(len(payload)) + payload


def _str_field(field: int, text: str) -> bytes:
    return _bytes_field(field, text.encode("utf-8"))


def _float_field(field: int, value: float) -> bytes:
    return _key(field, _I32) + struct.pack("<f", value)


# ---------------------------------------------------------------------------------------------
# ONNX messages (field numbers from onnx.proto)

_TENSOR_FLOAT, _TENSOR_INT64 = 1, 7  # TensorProto.DataType
_ATTRIBUTE_FLOAT, _ATTRIBUTE_INT, _ATTRIBUTE_INTS = 1, 2, 7  # AttributeProto.AttributeType


def _tensor(name: str, array: NDArray[Any]) -> bytes:
    """TensorProto: dims = 1, data_type = 2, name = 8, raw_data = 9 (little-endian); float32, or
    int64 for an integer array (shapes, repeats)."""
    integer = np.issubdtype(array.dtype, np.integer)
    out = b"".join(_int_field(1, d) for d in array.shape)
    out += _int_field(2, _TENSOR_INT64 if integer else _TENSOR_FLOAT) + _str_field(8, name)
    raw = np.ascontiguousarray(array, dtype="<i8" if integer else "<f4").tobytes()
    return out + _bytes_field(9, raw)


def _attribute(name: str, value: Attribute) -> bytes:
    """AttributeProto: name = 1, f = 2, i = 3, ints = 8, type = 20."""
    if isinstance(value, list):
        return (
            _str_field(1, name)
            + b"".join(_int_field(8, v) for v in value)
            + _int_field(20, _ATTRIBUTE_INTS)
        )
    if isinstance(value, float):
        return _str_field(1, name) + _float_field(2, value) + _int_field(20, _ATTRIBUTE_FLOAT)
    return _str_field(1, name) + _int_field(3, value) + _int_field(20, _ATTRIBUTE_INT)


def _node(
    op_type: str,
    inputs: Sequence[str],
    outputs: Sequence[str],
    name: str,
    attributes: Mapping[str, Attribute],
) -> bytes:
    """NodeProto: input = 1, output = 2, name = 3, op_type = 4, attribute = 5."""
    out = b"".join(_str_field(1, x) for x in inputs)
    out += b"".join(_str_field(2, y) for y in outputs)
    out += _str_field(3, name) + _str_field(4, op_type)
    return out + b"".join(_bytes_field(5, _attribute(k, v)) for k, v in attributes.items())


def _value_info(name: str, dims: Sequence[Dimension]) -> bytes:
    """ValueInfoProto (name = 1, type = 2) of a float tensor. TypeProto: tensor_type = 1;
    its Tensor: elem_type = 1, shape = 2; TensorShapeProto: dim = 1; Dimension: dim_value = 1,
    dim_param = 2 (a name for a size given at run time)."""
    shape = b"".join(
        _bytes_field(1, _str_field(2, d) if isinstance(d, str) else _int_field(1, d)) for d in dims
    )
    tensor_type = _int_field(1, _TENSOR_FLOAT) + _bytes_field(2, shape)
    return _str_field(1, name) + _bytes_field(2, _bytes_field(1, tensor_type))


class GraphWriter(Protocol):
    """What write_steps writes the steps through."""

    def add_initializer(self, name: str, array: NDArray[np.float32]) -> None: ...

    def add_node(
        self,
        op_type: str,
        inputs: Sequence[str],
        outputs: Sequence[str],
        name: str,
        attributes: Mapping[str, Attribute],
    ) -> None: ...


class _GraphWriter:
    """Collects nodes and initializers as serialised messages, with the interface the steps are
    written through (vantik/_skl2onnx.py has one for skl2onnx's container)."""

    def __init__(self) -> None:
        self.nodes: List[bytes] = []
        self.initializers: List[bytes] = []

    def add_initializer(self, name: str, array: NDArray[np.float32]) -> None:
        self.initializers.append(_tensor(name, array))

    def add_node(
        self,
        op_type: str,
        inputs: Sequence[str],
        outputs: Sequence[str],
        name: str,
        attributes: Mapping[str, Attribute],
    ) -> None:
        self.nodes.append(_node(op_type, inputs, outputs, name, attributes))


def write_steps(
    steps: Sequence[Step],
    source: str,
    target: str,
    writer: GraphWriter,
    unique: Callable[[str], str] = lambda name: name,
) -> None:
    """Writes the steps as nodes from the value named `source` to the one named `target`
    (through an Identity node when there are none); `unique` makes a name unique in the graph.
    A layer's parameters become initializers once, however often it is used."""
    params: Dict[Optional[Hashable], List[str]] = {}  # owner -> initializer names
    uses: Dict[Optional[Hashable], int] = {}
    labels: Dict[str, str] = {}  # a step's label -> its output
    value = source
    if not steps:
        writer.add_node("Identity", [source], [target], unique("identity"), {})
    for index, step in enumerate(steps):
        if step.owner not in params:
            params[step.owner] = []
            for name, array in step.params:
                params[step.owner].append(unique(f"{step.prefix}.{name}"))
                writer.add_initializer(params[step.owner][-1], array)
        use = uses.get(step.owner, 0)
        uses[step.owner] = use + 1
        node_name = unique(step.prefix if use == 0 else f"{step.prefix}.use{use}")
        output = target if index == len(steps) - 1 else unique(f"{node_name}.out")
        inputs = (
            [value]
            if step.inputs is None
            else [value if ref is None else labels[ref] for ref in step.inputs]
        )
        if step.nodes is None:
            assert step.op_type is not None
            writer.add_node(
                step.op_type, inputs + params[step.owner], [output], node_name, step.attributes
            )
        else:
            named = dict(zip((name for name, _ in step.params), params[step.owner]), x=inputs[0])
            outputs: List[str] = []
            for k, (op_type, node_inputs, attributes) in enumerate(step.nodes):
                out = output if k == len(step.nodes) - 1 else unique(f"{node_name}.{k}.out")
                writer.add_node(
                    op_type,
                    [outputs[int(i[1:])] if i.startswith("~") else named[i] for i in node_inputs],
                    [out],
                    node_name if k == 0 else unique(f"{node_name}.{k}"),
                    attributes,
                )
                outputs.append(out)
        if step.label is not None:
            labels[step.label] = output
        value = output


def to_onnx(model: vantik.Model) -> bytes:
    """The model as the bytes of an ONNX file (see the module's docstring)."""
    input_width, output_width, steps = layer_plan(model)
    writer = _GraphWriter()
    write_steps(steps, INPUT_NAME, OUTPUT_NAME, writer)
    input_dims: List[Dimension] = [BATCH_DIM, WIDTH_DIM if input_width is None else input_width]
    output_dims = [BATCH_DIM, input_dims[1] if output_width is None else output_width]
    # GraphProto: node = 1, name = 2, initializer = 5, input = 11, output = 12.
    graph = b"".join(_bytes_field(1, node) for node in writer.nodes)
    graph += _str_field(2, "vantik")
    graph += b"".join(_bytes_field(5, tensor) for tensor in writer.initializers)
    graph += _bytes_field(11, _value_info(INPUT_NAME, input_dims))
    graph += _bytes_field(12, _value_info(OUTPUT_NAME, output_dims))
    # ModelProto: ir_version = 1, producer_name = 2, producer_version = 3, graph = 7,
    # opset_import = 8 (OperatorSetIdProto: domain = 1, empty for the standard operators;
    # version = 2).
    data = _int_field(1, IR_VERSION) + _str_field(2, "vantik") + _str_field(3, vantik.__version__)
    data += _bytes_field(7, graph) + _bytes_field(8, _int_field(2, OPSET))
    if len(data) > _MAX_BYTES:
        raise ValueError(
            f"the model takes {len(data)} bytes as ONNX, more than the 2 GiB a "
            "protobuf message can hold"
        )
    return data


def export_onnx(model: vantik.Model, path: Any) -> None:
    """Writes to_onnx(model) to a path (str, bytes or os.PathLike) or a binary file object.
    The file is produced in full first: a model that cannot be exported writes nothing, and a
    path is replaced in one step (see _atomic.py)."""
    data = to_onnx(model)
    if _atomic.is_path(path):
        with _atomic.replacing(path) as out:
            out.write(data)
    elif isinstance(path, io.TextIOBase):
        raise TypeError("Model.export_onnx() needs a binary file object, got a text file.")
    elif hasattr(path, "write"):
        path.write(data)
    else:
        raise TypeError("Model.export_onnx() needs a path or a binary file object.")
