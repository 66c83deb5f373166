"""ONNX export of a fitted tabular estimator: the raw columns in, predict's outputs out.

The graph holds the estimator's whole path: each numeric column's median fill, indicator, robust
scaling and smooth clip; each categorical column's level lookup (ai.onnx.ml's LabelEncoder, code 0
for what training never saw) and one-hot block or code; then the network, whose steps come from
the engine's own conversion (vantik/_onnx.py's layer_plan), and the link to probabilities and
labels. It is written with the onnx package's helpers, which the export needs.
"""

from __future__ import annotations

from typing import Any, List, Mapping, Sequence

import numpy as np

from vantik import _onnx

OPSET = 13
ML_OPSET = 2
IR_VERSION = 7


class _Writer:
    """The node and initializer interface of vantik._onnx.write_steps, on the onnx package."""

    def __init__(self) -> None:
        import onnx.helper
        import onnx.numpy_helper

        self.helper = onnx.helper
        self.numpy_helper = onnx.numpy_helper
        self.nodes: List[Any] = []
        self.initializers: List[Any] = []
        self.count = 0

    def name(self, base: str) -> str:
        self.count += 1
        return f"{base}_{self.count}"

    def add_initializer(self, name: str, array: Any) -> None:
        self.initializers.append(self.numpy_helper.from_array(np.asarray(array), name))

    def constant(self, base: str, array: Any) -> str:
        name = self.name(base)
        self.add_initializer(name, array)
        return name

    def add_node(
        self,
        op_type: str,
        inputs: Sequence[str],
        outputs: Sequence[str],
        name: str,
        attributes: Mapping[str, Any],
    ) -> None:
        domain = "ai.onnx.ml" if op_type == "LabelEncoder" else ""
        self.nodes.append(
            self.helper.make_node(
                op_type, list(inputs), list(outputs), name=name, domain=domain, **attributes
            )
        )

    def op(self, op_type: str, inputs: List[str], base: str, **attributes: Any) -> str:
        output = self.name(base)
        self.add_node(op_type, inputs, [output], output + "_node", attributes)
        return output


def input_names(estimator: Any) -> List[str]:
    encoder = estimator.encoder_
    if encoder.names is not None:
        return list(encoder.names)
    return [f"x{j}" for j in range(encoder.n_columns)]


def categorical_input_type(encoder: Any, i: int) -> str:
    """The ONNX element type of categorical column i's input: "string", "int64" or "float"."""
    if encoder.level_types[i] == "str":
        return "string"
    levels = encoder.levels[i]
    if len(levels) and np.all(levels == np.round(levels)) and not encoder.missing_level[i]:
        return "int64"
    return "float"


def to_onnx(estimator: Any) -> bytes:
    import onnx
    from onnx import TensorProto

    encoder = estimator.encoder_
    writer = _Writer()
    names = input_names(estimator)
    inputs = []
    parts: List[str] = []

    # Numeric columns: one [batch, n_numeric] block, scaled as TableEncoder.scale_numbers does.
    if encoder.n_numeric:
        columns = [names[j] for j in encoder.numeric]
        for name in columns:
            inputs.append(onnx.helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", 1]))
        numbers = (
            columns[0] if len(columns) == 1 else writer.op("Concat", columns, "numbers", axis=1)
        )
        missing = writer.op("IsNaN", [numbers], "missing")
        centre = writer.constant("centre", encoder.center.astype(np.float32))
        scale = writer.constant("scale", encoder.scale.astype(np.float32))
        scaled = writer.op("Div", [writer.op("Sub", [numbers, centre], "centred"), scale], "scaled")
        third = writer.op("Div", [scaled, writer.constant("clip", np.float32(3.0))], "third")
        root = writer.op(
            "Sqrt",
            [
                writer.op(
                    "Add",
                    [
                        writer.op("Mul", [third, third], "square"),
                        writer.constant("one", np.float32(1.0)),
                    ],
                    "one_plus",
                )
            ],
            "root",
        )
        clipped = writer.op("Div", [scaled, root], "clipped")
        zero = writer.constant("zero", np.zeros(1, dtype=np.float32))
        parts.append(writer.op("Where", [missing, zero, clipped], "filled"))
        if encoder.n_indicators:
            flags = writer.op("Cast", [missing], "flags", to=TensorProto.FLOAT)
            indices = writer.constant("indicated", encoder.indicated.astype(np.int64))
            parts.append(writer.op("Gather", [flags, indices], "indicators", axis=1))
        if encoder.n_bins:
            # As TableEncoder.encode_bins, on the values with missing ones at the median.
            medians = writer.op("Where", [missing, centre, numbers], "imputed")
            spread = writer.op(
                "Gather",
                [medians, writer.constant("bin_source", encoder.bin_source.astype(np.int64))],
                "per_bin",
                axis=1,
            )
            place = writer.op(
                "Div",
                [
                    writer.op(
                        "Sub",
                        [
                            spread,
                            writer.constant("bin_lower", encoder.bin_lower.astype(np.float32)),
                        ],
                        "above_lower",
                    ),
                    writer.constant("bin_width", encoder.bin_width.astype(np.float32)),
                ],
                "place",
            )
            parts.append(
                writer.op(
                    "Clip",
                    [
                        place,
                        writer.constant("zero_", np.float32(0.0)),
                        writer.constant("one_", np.float32(1.0)),
                    ],
                    "bins",
                )
            )

    # Categorical columns: codes, then one-hot blocks and codes in the encoder's order.
    codes = []
    for i, j in enumerate(encoder._categorical_columns):
        kind = categorical_input_type(encoder, i)
        name = names[j]
        element = {
            "string": TensorProto.STRING,
            "int64": TensorProto.INT64,
            "float": TensorProto.FLOAT,
        }[kind]
        inputs.append(onnx.helper.make_tensor_value_info(name, element, ["batch", 1]))
        levels = encoder.levels[i]
        values = list(range(1, len(levels) + 1))
        missing_code = len(levels) + 1
        if kind == "string":
            keys = [str(v) for v in levels]
            if encoder.missing_level[i] and "" not in keys:
                keys.append("")
                values.append(missing_code)
            attributes = {"keys_strings": keys or [""], "values_int64s": values or [0]}
        elif kind == "int64":
            attributes = {"keys_int64s": [int(v) for v in levels], "values_int64s": values}
        else:
            attributes = {
                "keys_floats": [float(v) for v in levels] or [float("nan")],
                "values_int64s": values or [0],
            }
        code = writer.op("LabelEncoder", [name], "code", default_int64=0, **attributes)
        if kind == "float" and encoder.missing_level[i]:
            code = writer.op(
                "Where",
                [
                    writer.op("IsNaN", [name], "absent"),
                    writer.constant("missing_code", np.array([missing_code], np.int64)),
                    code,
                ],
                "code",
            )
        codes.append(code)
    for i, code in enumerate(codes):
        if encoder.one_hot[i]:
            every = writer.constant(
                "codes", np.arange(encoder.cardinalities_of(i), dtype=np.int64)[np.newaxis, :]
            )
            parts.append(
                writer.op(
                    "Cast",
                    [writer.op("Equal", [code, every], "is_code")],
                    "one_hot",
                    to=TensorProto.FLOAT,
                )
            )
    for i in encoder.embedded:
        parts.append(writer.op("Cast", [codes[i]], "code_value", to=TensorProto.FLOAT))

    features = parts[0] if len(parts) == 1 else writer.op("Concat", parts, "features", axis=1)

    # The network, as the engine converts it.
    _, _, steps = _onnx.layer_plan(estimator.model_)
    logits = writer.name("logits")
    _onnx.write_steps(steps, features, logits, writer, unique=lambda n: "network/" + n)

    outputs = []
    if hasattr(estimator, "classes_"):
        classes = estimator.classes_
        if len(classes) == 2:
            positive = writer.op("Sigmoid", [logits], "positive")
            negative = writer.op(
                "Sub", [writer.constant("one", np.ones(1, np.float32)), positive], "negative"
            )
            probabilities = writer.op("Concat", [negative, positive], "probabilities_", axis=1)
        else:
            probabilities = writer.op("Softmax", [logits], "probabilities_", axis=1)
        writer.add_node("Identity", [probabilities], ["probabilities"], "probabilities_node", {})
        best = writer.op("ArgMax", [probabilities], "best", axis=1, keepdims=0)
        if classes.dtype.kind in "OUS":
            table = np.array([str(c) for c in classes], dtype=object)
            label_type = TensorProto.STRING
        elif classes.dtype.kind in "biu":
            table = classes.astype(np.int64)
            label_type = TensorProto.INT64
        else:
            table = classes.astype(np.float64)
            label_type = TensorProto.DOUBLE
        labels = writer.constant("classes", table)
        writer.add_node("Gather", [labels, best], ["label"], "label_node", {"axis": 0})
        outputs = [
            onnx.helper.make_tensor_value_info("label", label_type, ["batch"]),
            onnx.helper.make_tensor_value_info(
                "probabilities", TensorProto.FLOAT, ["batch", len(classes)]
            ),
        ]
    else:
        scaled = writer.op(
            "Add",
            [
                writer.op(
                    "Mul",
                    [logits, writer.constant("target_scale", np.float32(estimator.target_scale_))],
                    "times_scale",
                ),
                writer.constant("target_mean", np.float32(estimator.target_mean_)),
            ],
            "target",
        )
        flat = writer.constant("flat", np.array([-1], dtype=np.int64))
        writer.add_node("Reshape", [scaled, flat], ["variable"], "variable_node", {})
        outputs = [onnx.helper.make_tensor_value_info("variable", TensorProto.FLOAT, ["batch"])]

    graph = onnx.helper.make_graph(
        writer.nodes, "vantik_tabular", inputs, outputs, writer.initializers
    )
    model = onnx.helper.make_model(
        graph,
        producer_name="vantik",
        ir_version=IR_VERSION,
        opset_imports=[
            onnx.helper.make_opsetid("", OPSET),
            onnx.helper.make_opsetid("ai.onnx.ml", ML_OPSET),
        ],
    )
    return model.SerializeToString()


def feeds(estimator: Any, X: Any) -> dict:
    """The inputs of the estimator's ONNX graph for the rows of a table, as onnxruntime takes
    them: missing text as the empty string, numbers as float32."""
    from vantik import _tabular_encoding as encoding

    encoder = estimator.encoder_
    X = encoding.as_table(X)
    names = input_names(estimator)
    result = {}
    for j in encoder.numeric:
        values = encoder._numbers(encoder._column(X, j), str(j))
        result[names[j]] = values.astype(np.float32).reshape(-1, 1)
    for i, j in enumerate(encoder._categorical_columns):
        values = encoder._column(X, j)
        kind = categorical_input_type(encoder, i)
        if kind == "string":
            missing = (
                encoding._missing(values)
                if values.dtype.kind == "O"
                else np.zeros(len(values), dtype=bool)
            )
            text = np.array(["" if m else str(v) for v, m in zip(values, missing)], dtype=object)
            result[names[j]] = text.reshape(-1, 1)
        else:
            dtype = np.int64 if kind == "int64" else np.float32
            result[names[j]] = np.asarray(values, dtype=np.float64).astype(dtype).reshape(-1, 1)
    return result
