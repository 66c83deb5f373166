"""Model assembly, compile and predict, Model.layers and the summary."""

import gc
import re

import numpy as np
import pytest

import vantik
from helpers import compiled, F, unaligned

COMPILE_ERROR = "Optimizer and loss function must be provided."


def dense_forward(x, layer):
    return np.asarray(x, dtype=F) @ layer.get_weights() + layer.get_bias()


@pytest.fixture
def net():
    """An uncompiled model Dense(3, 4) -> ReLU -> Dense(4, 2) and its two dense layers."""
    vantik.set_seed(1)
    first, second = vantik.DenseLayer(3, 4), vantik.DenseLayer(4, 2)
    model = vantik.Model()
    for layer in (first, vantik.ReLULayer(), second):
        model.add(layer)
    return model, first, second


def numpy_net(x, first, second):
    return dense_forward(np.maximum(dense_forward(x, first), 0), second)


X3 = np.array([[0.5, -1.0, 2.0], [1.5, 0.25, -0.75], [-2.0, 1.0, 0.0], [0.1, 0.2, 0.3]], dtype=F)


def test_predict_on_uncompiled_model_runs_the_layers(net):
    model, first, second = net
    np.testing.assert_allclose(
        model.predict(X3), numpy_net(X3, first, second), rtol=1e-6, atol=1e-6
    )


def test_predict_without_layers_returns_float32_copy_of_input():
    X = np.arange(6, dtype=np.float64).reshape(2, 3) / 7
    out = vantik.Model().predict(X)
    assert out.dtype == F and out.shape == (2, 3)
    np.testing.assert_array_equal(out, X.astype(F))
    source = np.arange(4, dtype=F).reshape(2, 2)
    copy = vantik.Model().predict(source)
    assert not np.shares_memory(copy, source)
    copy[0, 0] = 99
    assert source[0, 0] == 0


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: a.tolist(),
        np.asfortranarray,
        lambda a: np.repeat(a, 2, axis=0)[::2],  # row-strided view
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # column-strided view
        unaligned,
        lambda a: unaligned(np.repeat(a, 2, axis=0))[::2],
    ],
    ids=[
        "float64",
        "list",
        "fortran",
        "row-slice",
        "column-slice",
        "unaligned",
        "unaligned-row-slice",
    ],
)
def test_predict_converts_other_inputs_like_c_float32(net, convert):
    model, _, _ = net
    np.testing.assert_array_equal(model.predict(convert(X3)), model.predict(X3))


def test_predict_reads_1d_input_as_one_column():
    vantik.set_seed(2)
    model = vantik.Model()
    model.add(vantik.DenseLayer(1, 3))
    x = np.array([1.0, -2.0, 0.5, 4.0], dtype=F)
    out = model.predict(x)
    assert out.shape == (4, 3)
    np.testing.assert_array_equal(out, model.predict(x.reshape(4, 1)))
    assert vantik.Model().predict(x).shape == (4, 1)


def test_predict_rejects_3d_input(net):
    model, _, _ = net
    with pytest.raises(TypeError):
        model.predict(np.zeros((2, 2, 3), dtype=F))


def test_predict_result_is_an_independent_writeable_2d_array():
    vantik.set_seed(3)
    layer = vantik.DenseLayer(3, 1)
    model = vantik.Model()
    model.add(layer)
    out = model.predict(X3)
    assert out.shape == (4, 1) and out.dtype == F
    assert out.flags.c_contiguous and out.flags.writeable
    expected = out.copy()
    out[:] = 123.0
    np.testing.assert_array_equal(model.predict(X3), expected)
    weights = layer.get_weights()
    weights[:] = 0
    assert layer.get_weights().any()


@pytest.mark.parametrize("which", ["optimizer", "loss_fn"])
def test_compile_without_optimizer_or_loss(which):
    args = {"optimizer": vantik.SGD(), "loss_fn": vantik.MSELoss(), which: None}
    with pytest.raises(ValueError, match=f"^{re.escape(COMPILE_ERROR)}$"):
        vantik.Model().compile(**args)


def train(compile_steps, capfd, epochs=3):
    """Builds Dense(2, 2) from seed 4, applies compile_steps(model), trains with a fixed order and
    returns (trained weights, printed lines)."""
    vantik.set_seed(4)
    layer = vantik.DenseLayer(2, 2)
    model = vantik.Model()
    model.add(layer)
    compile_steps(model)
    X = np.array([[1, 2], [3, -1], [0.5, 0.5], [-2, 1]], dtype=F)
    y = np.array([[1, 0], [0, 1], [1, 0], [0, 1]], dtype=F)
    capfd.readouterr()
    vantik.set_seed(9)
    model.fit(X, y, epochs=epochs, batch_size=2, tol=0.0, n_iter_no_change=epochs + 1)
    return layer.get_weights(), capfd.readouterr().out


def same(a, b):
    return np.array_equal(a[0], b[0]) and a[1] == b[1]


@pytest.mark.parametrize("bad", [(None, vantik.MSELoss()), (vantik.SGD(0.5), None)])
def test_failed_compile_keeps_previous_setup(capfd, bad):
    def first(m):
        m.compile(vantik.SGD(0.1), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(0.5))

    def first_then_failed(m):
        first(m)
        with pytest.raises(ValueError, match=re.escape(COMPILE_ERROR)):
            m.compile(*bad)

    kept = train(first_then_failed, capfd)
    assert same(kept, train(first, capfd))
    assert not same(kept, train(lambda m: m.compile(vantik.SGD(0.5), vantik.MSELoss()), capfd))


def test_second_compile_replaces_optimizer_loss_and_regularizer(capfd):
    def second(m):
        m.compile(vantik.SGD(0.2), vantik.MSELoss())

    def twice(m):
        m.compile(vantik.SGD(0.0), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(0.5))
        second(m)

    replaced = train(twice, capfd)
    assert same(replaced, train(second, capfd))
    # The regularizer's penalty shows in the printed losses; it must be gone after the second compile.
    with_l2 = train(
        lambda m: m.compile(vantik.SGD(0.2), vantik.MSELoss(), vantik.L2Regularizer(0.5)), capfd
    )
    assert with_l2[1] != replaced[1]


def test_layers_added_before_and_after_compile_are_all_trained():
    vantik.set_seed(6)
    early, late = vantik.DenseLayer(2, 3), vantik.DenseLayer(3, 1)
    model = vantik.Model()
    model.add(early)
    model.add(vantik.ReLULayer())
    model.compile(vantik.SGD(0.1), vantik.MSELoss())
    model.add(late)
    before = [early.get_weights(), early.get_bias(), late.get_weights(), late.get_bias()]
    X = np.array([[1, 2], [2, 1], [-1, 0.5]], dtype=F)
    model.fit(X, np.ones((3, 1), F), epochs=2, verbose=False)
    after = [early.get_weights(), early.get_bias(), late.get_weights(), late.get_bias()]
    for old, new in zip(before, after):
        assert not np.array_equal(old, new)


def test_add_after_compile_restarts_adam(capfd):
    """An identity layer (leaky slope 1) added between two fits re-registers the parameters, which
    restarts Adam exactly like compiling it again."""

    def run(between):
        vantik.set_seed(8)
        layer = vantik.DenseLayer(2, 2)
        adam, loss = vantik.Adam(0.05), vantik.MSELoss()
        model = compiled(layer, optimizer=adam, loss=loss)
        X = np.array([[1, 0], [0, 1], [1, 1]], dtype=F)
        y = np.array([[0, 1], [1, 0], [2, 2]], dtype=F)
        vantik.set_seed(1)
        model.fit(X, y, epochs=3, verbose=False)
        between(model, adam, loss)
        model.fit(X, y, epochs=3, verbose=False)
        return layer.get_weights()

    added = run(lambda m, a, l: m.add(vantik.LeakyReLULayer(1.0)))
    recompiled = run(lambda m, a, l: m.compile(a, l))
    continued = run(lambda m, a, l: None)
    np.testing.assert_array_equal(added, recompiled)
    assert not np.array_equal(added, continued)


def test_model_keeps_layer_alive_after_python_drops_it(net):
    model, first, second = net
    expected = model.predict(X3)
    del first, second, net
    gc.collect()
    np.testing.assert_array_equal(model.predict(X3), expected)


def test_layer_reference_shows_trained_weights(make_net):
    model, first, second = make_net(3, 4, 2, seed=1)
    initial = second.get_weights()
    model.fit(X3, np.ones((4, 2), F), epochs=3, verbose=False)
    assert not np.array_equal(second.get_weights(), initial)
    np.testing.assert_allclose(
        model.predict(X3), numpy_net(X3, first, second), rtol=1e-6, atol=1e-6
    )


@pytest.mark.parametrize("nested", [False, True])
def test_predict_rejects_wrong_column_count(nested):
    model = vantik.Model()
    if nested:
        inner, outer = vantik.Sequential(), vantik.Sequential()
        inner.add(vantik.ReLULayer())
        inner.add(vantik.DenseLayer(4, 2))
        outer.add(inner)
        model.add(vantik.LeakyReLULayer())
        model.add(outer)
    else:
        model.add(vantik.DenseLayer(4, 2))
    with pytest.raises(
        ValueError, match=re.escape("X has 5 columns but the first layer expects 4.")
    ):
        model.predict(np.zeros((3, 5), F))
    assert model.predict(np.zeros((3, 4), F)).shape == (3, 2)


def test_predict_rejects_more_than_32_bit_rows():
    with pytest.raises(ValueError, match="2147483648"):
        vantik.Model().predict(np.empty((2**31, 0), F))


def test_add_none_is_a_type_error():
    model = vantik.Model()
    with pytest.raises(TypeError):
        model.add(None)
    assert model.predict(X3).shape == X3.shape  # still an empty model


@pytest.mark.parametrize("name", ["fit", "predict"])
def test_methods_reporting_mistakes_show_only_their_own_signature(name):
    """Both interpreters show the one signature pybind11 renders, not the overload that reports
    argument mistakes."""
    doc = getattr(vantik.Model, name).__doc__
    assert doc.startswith(name + "(self: vantik.Model, X: numpy.ndarray[numpy.float32[m, n], ")
    assert doc == doc.splitlines()[0] + "\n", doc  # one line: no overload list
    assert "*args" not in doc


def test_signatures():
    assert (
        "fit(self: vantik.Model, X: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous], "
        "y: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous], epochs: int, "
        "batch_size: int = 32, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, "
        "verbose: bool = True, *, validation_data: Optional[Sequence] = None, "
        "restore_best: bool = False, callback: Optional[Callable] = None, progress: str = 'stdout', "
        "seed: Optional[int] = None, sample_weight: Optional[numpy.ndarray[numpy.float32]] = None, "
        "shuffle: bool = True, epoch_loss: str = 'batch_mean') "
        "-> None"
    ) in vantik.Model.fit.__doc__
    assert (
        "compile(self: vantik.Model, optimizer: vantik.Optimizer, loss_fn: vantik.Loss, "
        "regularizer: vantik.Regularizer = None) -> None"
    ) in vantik.Model.compile.__doc__
    assert "add(self: vantik.Model, layer: vantik.Layer) -> None" in vantik.Model.add.__doc__
    assert (
        "predict(self: vantik.Model, X: numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]) "
        "-> numpy.ndarray[numpy.float32[m, n]]"
    ) in vantik.Model.predict.__doc__


def test_predict_from_a_signal_handler_during_predict_gives_both_results():
    """A signal handler that predicts runs on the same thread while a long predict polls between
    its row blocks: each call returns what it returns alone, though the inner one holds more than
    a thread keeps of a call's tensors."""
    signal = pytest.importorskip("signal")
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer on this platform")
    vantik.set_seed(3)
    small = compiled(vantik.DenseLayer(8, 256), vantik.ReLULayer(), vantik.DenseLayer(256, 2))
    wide = compiled(vantik.DenseLayer(8, 2048), vantik.ReLULayer(), vantik.DenseLayer(2048, 1))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1_000_000, 8)).astype(F)
    X_wide = rng.normal(size=(1500, 8)).astype(F)  # 1,500 x 2,048 floats twice: 24 MB
    expected, expected_wide = small.predict(X), wide.predict(X_wide)
    inner = []

    def predict_too(signum, frame):
        if len(inner) >= 5:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
            return
        signal.setitimer(signal.ITIMER_REAL, 0, 0)  # no handler inside the handler
        inner.append(wide.predict(X_wide))
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)

    previous = signal.signal(signal.SIGALRM, predict_too)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        got = small.predict(X)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert inner, "the handler never ran during predict"
    np.testing.assert_array_equal(got, expected)
    for result in inner:
        np.testing.assert_array_equal(result, expected_wide)


def test_summary_shows_the_new_kinds_with_their_widths_and_parameters():
    layers = [
        vantik.DenseLayer(30, 8),
        vantik.BatchNormLayer(8, momentum=0.5),
        vantik.DropoutLayer(0.25),
        vantik.TanhLayer(),
        vantik.SigmoidLayer(),
        vantik.DenseLayer(8, 2),
    ]
    model = compiled(*layers)
    assert [repr(layer) for layer in layers[1:5]] == [
        "BatchNormLayer(8, momentum=0.5)",
        "DropoutLayer(0.25)",
        "TanhLayer()",
        "SigmoidLayer()",
    ]
    lines = model.summary().splitlines()
    rows = [line.rsplit(None, 2) for line in lines[1:-1]]
    assert [row[0] for row in rows] == [
        "DenseLayer(30, 8)",
        "BatchNormLayer(8, momentum=0.5)",
        "DropoutLayer(0.25)",
        "TanhLayer()",
        "SigmoidLayer()",
        "DenseLayer(8, 2)",
    ]
    assert [(int(width), int(count)) for _, width, count in rows] == [
        (8, 248),
        (8, 16),
        (8, 0),
        (8, 0),
        (8, 0),
        (2, 18),
    ]
    assert lines[-1] == "Total parameters: 282"
    assert repr(vantik.HuberLoss(0.5)) == "HuberLoss(delta=0.5)"
    # Keyword settings at their defaults stay out of the repr.
    assert repr(vantik.SGD(0.1, momentum=0.9)) == "SGD(learning_rate=0.1, momentum=0.9)"
    assert repr(vantik.AdamW()) == "AdamW(learning_rate=0.001)"
    assert repr(vantik.AdamW(beta_2=0.5, epsilon=1e-3)) == (
        "AdamW(learning_rate=0.001, beta_2=0.5, epsilon=0.001)"
    )
    assert repr(vantik.L2Regularizer(0.5, biases=False)) == "L2Regularizer(l2=0.5, biases=False)"


def test_model_layers_are_the_added_objects_in_order():
    model = vantik.Model()
    assert model.layers == ()
    dense, relu, inner = vantik.DenseLayer(2, 2, seed=0), vantik.ReLULayer(), vantik.Sequential()
    for layer in (dense, relu, inner, dense):
        model.add(layer)
    layers = model.layers
    assert isinstance(layers, tuple) and len(layers) == 4
    assert all(a is b for a, b in zip(layers, (dense, relu, inner, dense)))
    with pytest.raises(AttributeError):
        model.layers = ()


def test_model_layers_keep_their_type_after_the_caller_drops_them():
    model = vantik.Model()
    model.add(vantik.DenseLayer(2, 3, seed=0))
    model.add(vantik.LeakyReLULayer(0.5))
    assert [type(layer) for layer in model.layers] == [vantik.DenseLayer, vantik.LeakyReLULayer]
    assert model.layers[0].get_weights().shape == (2, 3)
