"""ONNX export: Model.to_onnx / Model.export_onnx.

Every exported file passes onnx.checker, and onnxruntime's output equals predict's within float32
rounding over a table of models holding every layer kind, nested and shared layers, 1 to 1,000
inputs and 1 to many outputs, for batches of 0, 1 and 10,000 rows: within the worst-case bound
rounding allows for the model (`rounding_bound`), and within 2^-14 of each output column's typical
size, ~1,000 float32 steps, a check tight enough to see a parameter off by 0.1%. The largest
difference seen is printed after the module's tests. Tests of the file's handling (paths, errors)
need neither onnx nor onnxruntime.
"""

import io
import pathlib

import numpy as np
import pytest

import vantik
from helpers import F

U = 2.0**-24  # float32's unit roundoff
MAX_NESTING = 2000  # levels of containers a model accepts


@pytest.fixture(scope="module")
def onnx():
    return pytest.importorskip("onnx")


@pytest.fixture(scope="module")
def ort():
    return pytest.importorskip("onnxruntime")


def session(ort, data):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    return ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])


def model_of(*layers):
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    return model


def sequential(*layers):
    container = vantik.Sequential()
    for layer in layers:
        container.add(layer)
    return container


def dense(n_in, n_out, seed):
    """A dense layer with its own seed and a bias that is not zero."""
    layer = vantik.DenseLayer(n_in, n_out, seed=seed)
    layer.set_bias(np.random.default_rng(seed).uniform(-0.5, 0.5, (1, n_out)).astype(F))
    return layer


# ---------------------------------------------------------------------------------------------
# The table of models: name -> builder. A builder returns (model, input width); a model with batch
# normalisation is trained briefly so that its running statistics, scale and shift are not the
# initial ones.


def case_dense():
    return model_of(dense(3, 1, 1)), 3


def case_one_input():
    return model_of(dense(1, 5, 2), vantik.ReLULayer(), dense(5, 1, 3)), 1


def case_w1():
    return model_of(
        dense(20, 64, 4), vantik.ReLULayer(), dense(64, 64, 5), vantik.ReLULayer(), dense(64, 1, 6)
    ), 20


def case_w2_many_outputs():
    return model_of(
        dense(100, 256, 7),
        vantik.ReLULayer(),
        dense(256, 256, 8),
        vantik.ReLULayer(),
        dense(256, 10, 9),
    ), 100


def case_thousand_inputs():
    return model_of(dense(1000, 32, 10), vantik.LeakyReLULayer(), dense(32, 7, 11)), 1000


def case_leaky_alphas():
    # The default alpha, ONNX's own default, must still be written; a negative one is used as given.
    return model_of(
        dense(6, 8, 12),
        vantik.LeakyReLULayer(),
        dense(8, 8, 13),
        vantik.LeakyReLULayer(-0.5),
        dense(8, 8, 14),
        vantik.LeakyReLULayer(1.7),
        dense(8, 3, 15),
    ), 6


def case_nested():
    inner = sequential(dense(4, 6, 16), vantik.LeakyReLULayer(0.2))
    middle = sequential(vantik.Sequential(), inner, sequential(dense(6, 6, 17), vantik.ReLULayer()))
    return model_of(middle, dense(6, 2, 18)), 4


def case_shared():
    shared = dense(5, 5, 19)
    return model_of(
        dense(3, 5, 20),
        sequential(shared, vantik.ReLULayer()),
        shared,
        sequential(sequential(shared)),
        dense(5, 4, 21),
    ), 3


def case_activations_only():
    return model_of(vantik.ReLULayer(), sequential(vantik.LeakyReLULayer(0.3))), 9


def case_empty():
    return vantik.Model(), 4


def trained(model, width, seed):
    rng = np.random.default_rng(seed)
    X = (rng.standard_normal((256, width)) * 2 + 1).astype(F)
    y = rng.standard_normal((256, model.predict(X[:1]).shape[1])).astype(F)
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    model.fit(X, y, 3, batch_size=64, verbose=False, seed=seed)
    return model


def case_sigmoid_tanh():
    return model_of(
        dense(7, 9, 22), vantik.SigmoidLayer(), dense(9, 9, 23), vantik.TanhLayer(), dense(9, 2, 24)
    ), 7


def case_dropout():
    return trained(
        model_of(
            dense(8, 16, 25),
            vantik.DropoutLayer(0.5),
            vantik.ReLULayer(),
            dense(16, 3, 26),
            vantik.DropoutLayer(0.2),
        ),
        8,
        27,
    ), 8


def case_batch_norm():
    model = model_of(
        vantik.BatchNormLayer(12),
        dense(12, 10, 28),
        vantik.BatchNormLayer(10, momentum=0.5, epsilon=1e-3),
        vantik.TanhLayer(),
        dense(10, 4, 29),
    )
    return trained(model, 12, 30), 12


def case_every_kind_nested_shared():
    shared = dense(6, 6, 31)
    block = sequential(
        shared, vantik.BatchNormLayer(6), vantik.SigmoidLayer(), vantik.DropoutLayer(0.1)
    )
    model = model_of(
        dense(5, 6, 32),
        block,
        sequential(block, vantik.LeakyReLULayer(0.05)),
        shared,
        vantik.ReLULayer(),
        dense(6, 3, 33),
    )
    return trained(model, 5, 34), 5


CASES = [
    case_dense,
    case_one_input,
    case_w1,
    case_w2_many_outputs,
    case_thousand_inputs,
    case_leaky_alphas,
    case_nested,
    case_shared,
    case_activations_only,
    case_empty,
    case_sigmoid_tanh,
    case_dropout,
    case_batch_norm,
    case_every_kind_nested_shared,
]


def case_id(builder):
    return builder.__name__[len("case_") :]


# ---------------------------------------------------------------------------------------------
# The reference: each layer's float64 value and the size of the rounding it may carry


def leaves(layers):
    for layer in layers:
        if isinstance(layer, vantik.Sequential):
            yield from leaves(layer.layers)
        else:
            yield layer


def rounding_bound(model, X):
    """Per element, the difference float32 rounding allows between two correct computations of
    the model on X, whatever order their sums run in: a sum of n products is within n·u of its
    exact value relative to the sum of its terms' magnitudes, so carrying those magnitudes
    (|x|·|W| + |b|) through the layers, with each 1-Lipschitz activation passing them on plus its
    own output's size, bounds the error each layer adds and the error it passes on. Two such
    computations are within twice the bound of each other."""
    magnitude = np.abs(X.astype(np.float64))
    ulps = 2.0  # the input and output conversions
    for layer in leaves(model.layers):
        name = type(layer).__name__
        if name == "DenseLayer":
            W = layer.get_weights().astype(np.float64)
            magnitude = magnitude @ np.abs(W) + np.abs(layer.get_bias().astype(np.float64))
            ulps += W.shape[0] + 1
        elif name == "LeakyReLULayer":
            magnitude = magnitude * max(1.0, abs(layer.alpha))
            ulps += 1
        elif name in ("SigmoidLayer", "TanhLayer"):
            # Both are 1-Lipschitz with outputs within 1; runtimes evaluate them to a few ulps.
            magnitude = magnitude + 1.0
            ulps += 4
        elif name == "BatchNormLayer":
            mean, var = (
                a.astype(np.float64) for a in (layer.get_running_mean(), layer.get_running_var())
            )
            scale, shift = (a.astype(np.float64) for a in (layer.get_scale(), layer.get_shift()))
            magnitude = (magnitude + np.abs(mean)) * np.abs(scale) / np.sqrt(
                var + layer.epsilon
            ) + np.abs(shift)
            ulps += 6
        else:
            assert name in ("ReLULayer", "DropoutLayer"), name
    return 2 * ulps * U * magnitude


TIGHT = 2.0**-14


def typical_size(model, width):
    """Each output column's root mean square over 10,000 rows like the tests' (1 where that is 0)."""
    probe = np.random.default_rng(99).standard_normal((10_000, width)).astype(F) * 2
    rms = np.sqrt(np.mean(model.predict(probe).astype(np.float64) ** 2, axis=0))
    return np.where(rms > 0, rms, 1.0)


@pytest.fixture(scope="module")
def differences(request):
    """Collects (largest |difference|, its largest share of the typical size) per case; printed at
    the end."""
    seen = {}
    yield seen
    if seen:
        worst = max(seen, key=lambda k: seen[k][0])
        share = max(v[1] for v in seen.values())
        plugins = request.config.pluginmanager
        reporter, capture = (
            plugins.get_plugin("terminalreporter"),
            plugins.get_plugin("capturemanager"),
        )
        if reporter is not None and capture is not None:
            with capture.global_and_fixture_disabled():
                reporter.write_line(
                    f"\nONNX against predict over {len(seen)} models: largest |difference| "
                    f"{seen[worst][0]:.3g} ({worst}); at most 2^{np.log2(share):.1f} of an "
                    "output's typical size"
                )


@pytest.fixture(scope="module", params=CASES, ids=case_id)
def exported(request, onnx, ort):
    model, width = request.param()
    data = model.to_onnx()
    onnx.checker.check_model(onnx.load_from_string(data), full_check=True)
    return case_id(request.param), model, width, session(ort, data), typical_size(model, width)


@pytest.mark.parametrize("rows", [0, 1, 10_000])
def test_onnxruntime_equals_predict(exported, rows, differences):
    name, model, width, sess, size = exported
    X = np.random.default_rng(rows).standard_normal((rows, width)).astype(F) * 2
    expected = model.predict(X)
    (got,) = sess.run(None, {"X": X})
    assert got.dtype == np.float32
    assert got.shape == expected.shape
    if rows:
        bound = rounding_bound(model, X)
        difference = np.abs(got.astype(np.float64) - expected)
        assert np.all(difference <= bound), (name, difference.max(), bound[difference > bound])
        share = float((difference / size).max())
        assert share <= TIGHT, (name, difference.max(), share)
        previous = differences.get(name, (0.0, 0.0))
        differences[name] = (max(previous[0], float(difference.max())), max(previous[1], share))


@pytest.mark.parametrize("builder", [case_leaky_alphas, case_w2_many_outputs], ids=case_id)
def test_the_comparison_sees_a_parameter_off_by_a_thousandth(builder, onnx, ort):
    model, width = builder()
    X = np.random.default_rng(0).standard_normal((1000, width)).astype(F) * 2
    expected = model.predict(X)
    proto = onnx.load_from_string(model.to_onnx())
    last_bias = proto.graph.initializer[-1]
    bias = onnx.numpy_helper.to_array(last_bias) * F(1.001)
    last_bias.CopyFrom(onnx.numpy_helper.from_array(bias, last_bias.name))
    (got,) = session(ort, proto.SerializeToString()).run(None, {"X": X})
    assert np.max(np.abs(got - expected) / typical_size(model, width)) > TIGHT


# ---------------------------------------------------------------------------------------------
# The file itself


def test_graph_interface_and_versions(onnx):
    model, _ = case_w2_many_outputs()
    proto = onnx.load_from_string(model.to_onnx())
    assert proto.ir_version == 7
    assert [(o.domain, o.version) for o in proto.opset_import] == [("", 13)]
    assert proto.producer_name == "vantik" and proto.producer_version == vantik.__version__
    (x,), (y,) = proto.graph.input, proto.graph.output
    assert (x.name, y.name) == ("X", "Y")
    for value, width in ((x, 100), (y, 10)):
        tensor = value.type.tensor_type
        assert tensor.elem_type == onnx.TensorProto.FLOAT
        batch, columns = tensor.shape.dim
        assert batch.dim_param == "batch" and not batch.HasField("dim_value")
        assert columns.dim_value == width
    assert [n.op_type for n in proto.graph.node] == ["Gemm", "Relu", "Gemm", "Relu", "Gemm"]


def test_activations_only_take_any_width(onnx, ort):
    model, _ = case_activations_only()
    proto = onnx.load_from_string(model.to_onnx())
    assert proto.graph.input[0].type.tensor_type.shape.dim[1].dim_param == "inputs"
    sess = session(ort, model.to_onnx())
    for width in (1, 17):
        X = np.linspace(-3, 3, 4 * width, dtype=F).reshape(4, width)
        np.testing.assert_array_equal(sess.run(None, {"X": X})[0], model.predict(X))


def test_leaky_relu_alpha_is_written_explicitly(onnx):
    model, _ = case_leaky_alphas()
    proto = onnx.load_from_string(model.to_onnx())
    alphas = [
        [(a.name, a.type, a.f) for a in n.attribute]
        for n in proto.graph.node
        if n.op_type == "LeakyRelu"
    ]
    expected = [F(0.01), F(-0.5), F(1.7)]
    assert alphas == [[("alpha", onnx.AttributeProto.FLOAT, float(a))] for a in expected]


def test_a_shared_layer_keeps_one_copy_of_its_parameters(onnx):
    model, _ = case_shared()
    proto = onnx.load_from_string(model.to_onnx())
    gemms = [n for n in proto.graph.node if n.op_type == "Gemm"]
    assert len(gemms) == 5
    assert len(proto.graph.initializer) == 2 * 3  # three distinct dense layers
    shared_inputs = {tuple(n.input[1:]) for n in gemms[1:4]}
    assert len(shared_inputs) == 1
    assert len({n.name for n in proto.graph.node}) == len(proto.graph.node)


def test_batch_norm_and_dropout_nodes(onnx):
    model, _ = case_every_kind_nested_shared()
    proto = onnx.load_from_string(model.to_onnx())
    ops = [n.op_type for n in proto.graph.node]
    assert "Dropout" not in ops
    assert ops.count("BatchNormalization") == 2
    node = next(n for n in proto.graph.node if n.op_type == "BatchNormalization")
    (epsilon,) = [a for a in node.attribute if a.name == "epsilon"]
    assert epsilon.f == pytest.approx(1e-5)


def test_every_layer_kind_has_a_conversion():
    from vantik import _onnx

    kinds = {
        name
        for name in dir(vantik)
        if isinstance(getattr(vantik, name), type)
        and issubclass(getattr(vantik, name), vantik.Layer)
    }
    assert kinds - {"Layer", "Sequential"} <= set(_onnx._KINDS)


def test_a_kind_without_a_conversion_is_refused(monkeypatch, tmp_path):
    from vantik import _onnx

    monkeypatch.delitem(_onnx._KINDS, "LeakyReLULayer")
    model, _ = case_nested()
    target = tmp_path / "model.onnx"
    with pytest.raises(TypeError, match="LeakyReLULayer"):
        model.export_onnx(target)
    assert not target.exists()


def test_python_subclasses_export_as_their_vantik_class():
    class Dense(vantik.DenseLayer):
        pass

    class Container(vantik.Sequential):
        pass

    layer, container = Dense(3, 2, seed=1), Container()
    container.add(layer)
    assert model_of(container).to_onnx() == model_of(vantik.DenseLayer(3, 2, seed=1)).to_onnx()


def test_widths_that_do_not_fit_are_refused():
    model = model_of(dense(3, 4, 1), sequential(vantik.ReLULayer(), dense(5, 2, 2)))
    with pytest.raises(ValueError, match="expects 5 inputs but the layer before it gives 4"):
        model.to_onnx()


def test_the_deepest_nesting_exports():
    inner = sequential(dense(2, 3, 1))
    for _ in range(MAX_NESTING - 2):  # the model counts as a level too
        inner = sequential(inner)
    assert model_of(inner).to_onnx() == model_of(dense(2, 3, 1)).to_onnx()


def test_export_leaves_the_model_as_it_was():
    model, width = case_shared()
    X = np.random.default_rng(1).standard_normal((20, width)).astype(F)
    before = (
        model.predict(X),
        [l.get_weights() for l in leaves(model.layers) if hasattr(l, "get_weights")],
    )
    first = model.to_onnx()
    assert model.to_onnx() == first  # the same bytes every time
    after = (
        model.predict(X),
        [l.get_weights() for l in leaves(model.layers) if hasattr(l, "get_weights")],
    )
    np.testing.assert_array_equal(before[0], after[0])
    for a, b in zip(before[1], after[1]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["str", "pathlib", "binary file", "BytesIO"])
def test_export_onnx_targets(kind, tmp_path):
    model, _ = case_nested()
    path = tmp_path / "model.onnx"
    if kind == "str":
        model.export_onnx(str(path))
    elif kind == "pathlib":
        model.export_onnx(pathlib.Path(path))
    elif kind == "binary file":
        with open(path, "wb") as out:
            model.export_onnx(out)
    else:
        buffer = io.BytesIO()
        model.export_onnx(buffer)
        path.write_bytes(buffer.getvalue())
    assert path.read_bytes() == model.to_onnx()


@pytest.mark.parametrize("target", [io.StringIO(), 3, None])
def test_export_onnx_refuses_other_targets(target):
    with pytest.raises(TypeError, match="export_onnx"):
        case_dense()[0].export_onnx(target)


def test_to_onnx_of_a_model_never_initialised():
    with pytest.raises(RuntimeError):
        vantik.Model.__new__(vantik.Model).to_onnx()
