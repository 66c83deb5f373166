"""Layers from Python: construction, initial weights, returned arrays, and what a model computes
with activations and nested containers; weights in and out of dense layers, dropout and batch
normalisation in fit versus predict, and containers nested deep."""

import copy
import os
import pickle
import textwrap

import numpy as np
import pytest

import vantik
from helpers import compiled, F, parameters_of, run_python, unaligned

SEED_5489_FIRST_EIGHT = np.array(
    [0.62944734, -0.7290461, 0.81158376, 0.6700171, -0.7460264, 0.93773544, 0.8267517, -0.557932],
    dtype=F,
)


def predict(layers, X):
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    return model.predict(np.asarray(X, dtype=F))


def dense_reference(X, layer):
    return np.asarray(X, dtype=F) @ layer.get_weights() + layer.get_bias()


@pytest.mark.parametrize("shape", [(2, 4), (4, 2)])
def test_weights_after_seed_5489(shape):
    vantik.set_seed(5489)
    layer = vantik.DenseLayer(*shape)
    np.testing.assert_array_equal(layer.get_weights(), SEED_5489_FIRST_EIGHT.reshape(shape))
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, shape[1]), dtype=F))


def test_consecutive_layers_continue_the_stream():
    # All shapes have in + out = 6, so every layer maps draws to weights with the same bound (1).
    vantik.set_seed(99)
    first, second = vantik.DenseLayer(2, 4), vantik.DenseLayer(2, 4)
    vantik.set_seed(99)
    reference = np.concatenate(
        [vantik.DenseLayer(*s).get_weights().ravel() for s in [(1, 5), (3, 3), (1, 5)]]
    )
    assert not np.array_equal(first.get_weights(), second.get_weights())
    np.testing.assert_array_equal(first.get_weights().ravel(), reference[:8])
    np.testing.assert_array_equal(second.get_weights().ravel(), reference[8:16])


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_layers_draw_nothing(shape):
    vantik.set_seed(5489)
    layer = vantik.DenseLayer(*shape)
    assert layer.get_weights().shape == shape
    np.testing.assert_array_equal(layer.get_bias(), np.zeros((1, shape[1]), dtype=F))
    np.testing.assert_array_equal(
        vantik.DenseLayer(2, 4).get_weights().ravel(), SEED_5489_FIRST_EIGHT
    )


def test_glorot_bound():
    vantik.set_seed(3)
    limit = np.sqrt(F(6.0) / F(5.0))
    weights = np.concatenate([vantik.DenseLayer(3, 2).get_weights() for _ in range(50)])
    assert np.all(np.abs(weights) <= limit)
    assert np.abs(weights).max() > 0.9 * limit  # the draws use the whole range
    np.testing.assert_array_equal(vantik.DenseLayer(3, 2).get_bias(), [[0, 0]])


@pytest.mark.parametrize("getter, shape", [("get_weights", (3, 5)), ("get_bias", (1, 5))])
def test_returned_arrays_are_independent_copies(getter, shape):
    layer = vantik.DenseLayer(3, 5)
    first = getattr(layer, getter)()
    assert first.dtype == F and first.shape == shape
    assert first.flags.c_contiguous and first.flags.writeable
    before = first.copy()
    first[...] = 42.0
    second = getattr(layer, getter)()
    np.testing.assert_array_equal(second, before)
    assert not np.shares_memory(first, second)


@pytest.mark.parametrize("shape", [(4, 1), (1, 4), (1, 1)])
def test_single_row_or_column_stays_two_dimensional(shape):
    layer = vantik.DenseLayer(*shape)
    assert layer.get_weights().shape == shape
    assert layer.get_bias().shape == (1, shape[1])


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"input_size": 2, "output_size": 3}),
        ((2,), {"output_size": 3}),
        ((3.0, 2), {}),
        ((3, 2.0), {}),
        (("3", 2), {}),
        ((None, 2), {}),
        ((2,), {}),
        ((2, 3, 4), {}),
        ((2**31, 1), {}),
    ],
)
def test_dense_constructor_rejects_bad_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        vantik.DenseLayer(*args, **kwargs)


@pytest.mark.parametrize("args, name", [((-1, 3), "input_size"), ((3, -2), "output_size")])
def test_negative_sizes_are_value_errors(args, name):
    with pytest.raises(ValueError, match=name):
        vantik.DenseLayer(*args)


@pytest.mark.parametrize(
    "owner, member, signature",
    [
        (
            "DenseLayer",
            "__init__",
            "__init__(self: vantik.DenseLayer, input_size: int, output_size: int, "
            "/, *, seed: Optional[int] = None) -> None",
        ),
        (
            "DenseLayer",
            "set_weights",
            "set_weights(self: vantik.DenseLayer, weights: numpy.ndarray[numpy.float32]) -> None",
        ),
        (
            "DenseLayer",
            "set_bias",
            "set_bias(self: vantik.DenseLayer, bias: numpy.ndarray[numpy.float32]) -> None",
        ),
        (
            "DenseLayer",
            "get_weights",
            "get_weights(self: vantik.DenseLayer) -> numpy.ndarray[numpy.float32[m, n]]",
        ),
        (
            "DenseLayer",
            "get_bias",
            "get_bias(self: vantik.DenseLayer) -> numpy.ndarray[numpy.float32[m, n]]",
        ),
        ("ReLULayer", "__init__", "__init__(self: vantik.ReLULayer) -> None"),
        (
            "LeakyReLULayer",
            "__init__",
            "__init__(self: vantik.LeakyReLULayer, alpha: float = 0.009999999776482582) -> None",
        ),
        ("Sequential", "__init__", "__init__(self: vantik.Sequential) -> None"),
        ("Sequential", "add", "add(self: vantik.Sequential, layer: vantik.Layer) -> None"),
    ],
)
def test_signatures(owner, member, signature):
    # A signature line and nothing else: no docstring text.
    assert getattr(getattr(vantik, owner), member).__doc__.strip() == signature


@pytest.mark.parametrize(
    "make, alpha",
    [
        (lambda: vantik.LeakyReLULayer(), F(0.01)),
        (lambda: vantik.LeakyReLULayer(0.2), F(0.2)),
        (lambda: vantik.LeakyReLULayer(alpha=0.2), F(0.2)),
        (lambda: vantik.LeakyReLULayer(1), F(1.0)),
        (lambda: vantik.LeakyReLULayer(np.float32(0.3)), F(0.3)),
        (lambda: vantik.LeakyReLULayer(0.1), F(0.1)),
        (lambda: vantik.LeakyReLULayer(-1), F(-1.0)),
    ],
    ids=["default", "positional", "keyword", "int", "np.float32", "0.1", "-1"],
)
def test_leaky_relu_slope(make, alpha):
    X = np.array([[-2.0, 0.0, 3.0], [-100.0, -0.5, 1e-3]], dtype=F)
    expected = np.where(X > 0, X, alpha * X).astype(F)
    out = predict([make()], X)
    assert out.dtype == F
    np.testing.assert_array_equal(out, expected)


def test_leaky_relu_known_values():
    np.testing.assert_array_equal(
        predict([vantik.LeakyReLULayer(0.1)], [[-2, 0, 3]]), np.array([[-0.2, 0, 3]], dtype=F)
    )
    np.testing.assert_array_equal(predict([vantik.LeakyReLULayer(-1)], [[-2, 3]]), [[2, 3]])


@pytest.mark.parametrize("bad", ["0.2", None, [0.2]])
def test_leaky_relu_rejects_non_numbers(bad):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        vantik.LeakyReLULayer(bad)


def test_relu():
    out = predict([vantik.ReLULayer()], [[-1, 0, 2]])
    assert out.dtype == F
    np.testing.assert_array_equal(out, [[0, 0, 2]])


@pytest.mark.parametrize(
    "build, expected",
    [
        # -2 becomes 2 then stays 2; in the other order it becomes -1 then 1.
        (lambda: [vantik.LeakyReLULayer(-1), vantik.LeakyReLULayer(0.5)], [[2, 3]]),
        (lambda: [vantik.LeakyReLULayer(0.5), vantik.LeakyReLULayer(-1)], [[1, 3]]),
        (lambda: [seq(seq(vantik.LeakyReLULayer(-1)), vantik.LeakyReLULayer(0.5))], [[2, 3]]),
        (lambda: [seq(vantik.LeakyReLULayer(0.5)), seq(seq(vantik.LeakyReLULayer(-1)))], [[1, 3]]),
        (lambda: [seq()], [[-2, 3]]),
        (lambda: [seq(seq(), seq())], [[-2, 3]]),
    ],
    ids=["flat", "flat-reversed", "nested", "nested-reversed", "empty", "empty-nested"],
)
def test_sequential_runs_children_in_order(build, expected):
    np.testing.assert_array_equal(predict(build(), [[-2, 3]]), np.array(expected, dtype=F))


def seq(*layers):
    container = vantik.Sequential()
    for layer in layers:
        container.add(layer)
    return container


def test_nested_dense_stack_matches_numpy():
    vantik.set_seed(11)
    first, second = vantik.DenseLayer(4, 3), vantik.DenseLayer(3, 1)
    X = np.random.default_rng(0).standard_normal((6, 4)).astype(F)
    out = predict([seq(first, seq(vantik.ReLULayer()), second)], X)
    expected = dense_reference(np.maximum(dense_reference(X, first), 0), second)
    assert out.shape == (6, 1) and out.dtype == F
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)


def test_same_layer_twice_is_applied_twice():
    vantik.set_seed(12)
    layer = vantik.DenseLayer(3, 3)
    X = np.eye(3, dtype=F)
    out = predict([seq(layer, layer)], X)
    np.testing.assert_allclose(
        out, dense_reference(dense_reference(X, layer), layer), rtol=1e-5, atol=1e-6
    )


def test_sequential_shared_between_containers_is_not_a_cycle():
    inner = seq(vantik.LeakyReLULayer(0.5))
    outer = seq(inner, inner)
    outer.add(seq(inner))
    np.testing.assert_array_equal(predict([outer], [[-2, 3]]), [[-0.25, 3]])


@pytest.mark.parametrize(
    "bad", [None, 1, "layer", vantik.MSELoss(), vantik.SGD(), vantik.Model(), vantik.Layer]
)
def test_sequential_add_rejects_non_layers(bad):
    container = vantik.Sequential()
    with pytest.raises(TypeError):
        container.add(bad)
    np.testing.assert_array_equal(predict([container], [[-2, 3]]), [[-2, 3]])


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_sequential_refuses_cycles(depth):
    target = seq(vantik.DenseLayer(2, 3))
    model = vantik.Model()
    model.add(target)
    X = np.array([[1, -1], [2, 0.5]], dtype=F)
    before = model.predict(X)

    wrapper = target
    for _ in range(depth):
        wrapper = seq(vantik.ReLULayer(), wrapper)
    with pytest.raises(ValueError):
        target.add(wrapper)
    np.testing.assert_array_equal(model.predict(X), before)
    target.add(vantik.ReLULayer())  # still usable afterwards
    np.testing.assert_array_equal(model.predict(X), np.maximum(before, 0))


@pytest.mark.parametrize(
    "make, bases",
    [
        (lambda: vantik.DenseLayer(1, 1), (vantik.DenseLayer, vantik.Layer)),
        (vantik.ReLULayer, (vantik.ReLULayer, vantik.Layer)),
        (vantik.LeakyReLULayer, (vantik.LeakyReLULayer, vantik.Layer)),
        (vantik.Sequential, (vantik.Sequential, vantik.Layer)),
    ],
)
def test_layer_isinstance(make, bases):
    obj = make()
    layer_classes = [
        vantik.DenseLayer,
        vantik.ReLULayer,
        vantik.LeakyReLULayer,
        vantik.Sequential,
        vantik.Layer,
        vantik.Loss,
        vantik.Optimizer,
        vantik.Regularizer,
        vantik.Model,
    ]
    assert {cls for cls in layer_classes if isinstance(obj, cls)} == set(bases)


# ---------------------------------------------------------------------------------------------
# Dropout, batch normalisation and the smooth activations in fit and predict


def test_dropout_is_the_identity_in_predict_and_the_validation_loss():
    X = np.random.default_rng(1).normal(size=(50, 6)).astype(F)
    model = compiled(vantik.DropoutLayer(0.5), loss=vantik.MSELoss())
    np.testing.assert_array_equal(model.predict(X), X)
    model.fit(X, X, epochs=3, verbose=False, validation_data=(X, X), seed=1)
    # Training drops half the elements (the loss is far from 0); validation never does.
    assert all(loss > 0.5 for loss in model.history["loss"])
    assert model.history["val_loss"] == [0.0, 0.0, 0.0]


def test_seeded_fits_with_dropout_repeat_to_the_bit_and_draw_from_the_seed():
    rng = np.random.default_rng(2)
    X, y = rng.normal(size=(40, 5)).astype(F), rng.normal(size=(40, 2)).astype(F)

    def run(seed):
        vantik.set_seed(3)
        layers = [vantik.DenseLayer(5, 8), vantik.DropoutLayer(0.4), vantik.DenseLayer(8, 2)]
        compiled(*layers).fit(X, y, epochs=3, batch_size=8, verbose=False, seed=seed)
        return [a.tobytes() for a in parameters_of(layers)]

    assert run(7) == run(7)
    assert run(7) != run(8)


def test_batch_norm_predicts_with_its_running_statistics():
    rng = np.random.default_rng(3)
    X = (rng.normal(size=(64, 3)) * [1, 5, 20] + [0, -3, 40]).astype(F)
    layer = vantik.BatchNormLayer(3, momentum=0.3)
    model = compiled(layer, vantik.DenseLayer(3, 1, seed=1))
    assert layer.get_running_mean().shape == (1, 3)
    model.fit(X, X[:, :1], epochs=5, batch_size=16, verbose=False, seed=2)
    mean, var = layer.get_running_mean(), layer.get_running_var()
    # Twenty batches at momentum 0.3 have all but forgotten the start (mean 0, variance 1).
    np.testing.assert_allclose(mean, X.mean(axis=0, keepdims=True), rtol=0.1, atol=0.3)
    np.testing.assert_allclose(var, X.var(axis=0, keepdims=True), rtol=0.5)
    normalised = compiled(layer)
    expected = (X - mean) / np.sqrt(var + F(1e-5)) * layer.get_scale() + layer.get_shift()
    np.testing.assert_allclose(normalised.predict(X), expected, rtol=1e-5, atol=1e-5)
    # Prediction leaves the statistics alone.
    np.testing.assert_array_equal(layer.get_running_mean(), mean)


def test_batch_norm_one_row_batches_train_without_nan():
    X = np.random.default_rng(4).normal(size=(5, 2)).astype(F)
    layer = vantik.BatchNormLayer(2)
    model = compiled(vantik.DenseLayer(2, 2, seed=1), layer, vantik.DenseLayer(2, 1, seed=2))
    model.fit(X, X[:, :1], epochs=2, batch_size=1, verbose=False)
    assert all(np.isfinite(a).all() for a in parameters_of(model.layers))
    np.testing.assert_array_equal(layer.get_running_var(), np.ones((1, 2), F))
    assert np.isfinite(model.predict(X)).all()


def test_sigmoid_and_tanh_are_stable_at_extreme_inputs():
    X = np.array([[-1e30, -100.0, 0.0, 100.0, 1e30]], F)
    np.testing.assert_array_equal(
        compiled(vantik.SigmoidLayer()).predict(X)[0, [0, 2, 4]], [0.0, 0.5, 1.0]
    )
    np.testing.assert_array_equal(compiled(vantik.TanhLayer()).predict(X), np.tanh(X))
    logits = np.array([[-1e30], [1e30]], F)
    model = compiled(loss=vantik.BinaryCrossEntropyLoss())
    model.fit(logits, np.array([[0], [1]], F), epochs=1, verbose=False)
    assert model.history["loss"] == [0.0]


# ---------------------------------------------------------------------------------------------
# Containers nested deep


def test_nesting_is_limited_and_walks_stay_linear():
    result = run_python("""
        import vantik
        # Top down, one level inside the other, until the limit refuses.
        top = vantik.Sequential()
        level, depth = top, 1
        try:
            while depth < 100000:
                deeper = vantik.Sequential()
                level.add(deeper)
                level, depth = deeper, depth + 1
        except ValueError as error:
            print("refused at", depth, error)
        model = vantik.Model()
        try:
            model.add(top)
        except ValueError:
            print("model refused")
        del top, level, deeper

        # The same container twice per level: 2**60 paths, each walk once per container.
        inner = vantik.Sequential()
        inner.add(vantik.DenseLayer(2, 2))
        for _ in range(60):
            outer = vantik.Sequential()
            outer.add(inner)
            outer.add(inner)
            inner = outer
        model = vantik.Model()
        model.add(vantik.DenseLayer(2, 2))
        model.compile(vantik.SGD(), vantik.MSELoss())
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused at 2000 Containers nest at most 2000 levels deep")
    assert lines[1:] == ["model refused", "done"]


DEEPEST = """
    import threading, numpy as np, vantik
    # The deepest nesting a model accepts: 1,999 containers, one inside the other, around one
    # dense layer, built without recursion on the main thread.
    vantik.set_seed(2)
    top = vantik.Sequential()
    level = top
    for _ in range(1998):
        deeper = vantik.Sequential()
        level.add(deeper)
        level = deeper
    level.add(vantik.DenseLayer(3, 2))
    model = vantik.Model()
    model.add(top)
    model.compile(vantik.SGD(0.1), vantik.MSELoss())
    X = np.arange(12, dtype=np.float32).reshape(4, 3) / 10
    y = np.ones((4, 2), np.float32)
    results = []
    def work():
        {work}
    # Python's smallest thread stack (larger under AddressSanitizer, whose frames are several
    # times the size).
    threading.stack_size({stack})
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    print(results)
"""


SMALL_STACK = "256 * 1024" if "libasan" in os.environ.get("LD_PRELOAD", "") else "32 * 1024"


def test_deepest_nesting_predicts_fits_pickles_and_copies_on_a_small_stack():
    result = run_python(
        DEEPEST.replace("{stack}", SMALL_STACK).replace(
            "{work}",
            textwrap.dedent("""\
        import copy, pickle
        before = model.predict(X)
        model.fit(X, y, 2, batch_size=2, verbose=False)
        after = model.predict(X)
        results.append((before.shape, bool((before != after).any()), model.epochs_run))
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            twin = pickle.loads(pickle.dumps(model, protocol))
            results.append(twin.predict(X).tobytes() == after.tobytes())
        twin = copy.deepcopy(model)
        results.append(twin.predict(X).tobytes() == after.tobytes())
        twin.fit(X, y, 1, batch_size=2, verbose=False, seed=1)
        model.fit(X, y, 1, batch_size=2, verbose=False, seed=1)
        results.append(twin.predict(X).tobytes() == model.predict(X).tobytes())
        alone = pickle.loads(pickle.dumps(top))
        results.append(len(alone.layers))""").replace("\n", "\n        "),
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[((4, 2), True, 2), True, True, True, True, 1]\n"


# ---------------------------------------------------------------------------------------------
# set_weights, set_bias, get_weights, get_bias

SET_CASES = {
    "float32 matrix": ("set_weights", np.arange(6, dtype=F).reshape(2, 3), "get_weights"),
    "float64 matrix": (
        "set_weights",
        np.arange(6, dtype=np.float64).reshape(2, 3) / 7,
        "get_weights",
    ),
    "nested lists": ("set_weights", [[1, 2, 3], [4, 5, 6]], "get_weights"),
    "Fortran order": (
        "set_weights",
        np.asfortranarray(np.arange(6, dtype=F).reshape(2, 3)),
        "get_weights",
    ),
    "bias row": ("set_bias", np.array([[0.5, -1.5, 2.5]], F), "get_bias"),
    "1-D bias": ("set_bias", np.array([0.5, -1.5, 2.5], F), "get_bias"),
    "bias list": ("set_bias", [7, 8, 9], "get_bias"),
}


@pytest.mark.parametrize("name", list(SET_CASES))
def test_set_then_get_round_trips_as_float32(name):
    setter, value, getter = SET_CASES[name]
    value = copy.deepcopy(value)
    layer = vantik.DenseLayer(2, 3, seed=0)
    getattr(layer, setter)(value)
    got = getattr(layer, getter)()
    expected = np.array(value, dtype=F).reshape(got.shape)
    assert got.dtype == F and got.tobytes() == np.ascontiguousarray(expected).tobytes()
    # The layer took a copy.
    if isinstance(value, np.ndarray):
        value[...] = 0
        assert getattr(layer, getter)().tobytes() == np.ascontiguousarray(expected).tobytes()


def test_unaligned_arrays_are_taken_as_their_values():
    layer = vantik.DenseLayer(2, 3, seed=0)
    weights, bias = np.arange(6, dtype=F).reshape(2, 3) / 7, np.array([1, 2, 3], F) / 9
    layer.set_weights(unaligned(weights))
    layer.set_bias(unaligned(bias))
    assert layer.get_weights().tobytes() == weights.tobytes()
    assert layer.get_bias().tobytes() == bias.reshape(1, 3).tobytes()
    # Out-of-band pickle buffers that land at odd addresses, as a transport may deliver them.
    buffers = []
    data = pickle.dumps(layer, protocol=5, buffer_callback=buffers.append)
    assert buffers
    odd = [memoryview(b"\0" + bytes(buffer.raw()))[1:] for buffer in buffers]
    loaded = pickle.loads(data, buffers=odd)
    assert loaded.get_weights().tobytes() == weights.tobytes()
    assert loaded.get_bias().tobytes() == bias.reshape(1, 3).tobytes()


SHAPE_ERRORS = {
    "weights transposed": ("set_weights", np.zeros((3, 2)), "(2, 3)", "(3, 2)"),
    "weights as a row": ("set_weights", np.zeros(6), "(2, 3)", "(6,)"),
    "weights 3-D": ("set_weights", np.zeros((2, 3, 1)), "(2, 3)", "(2, 3, 1)"),
    "weights scalar": ("set_weights", 1.0, "(2, 3)", "()"),
    "bias as a column": ("set_bias", np.zeros((3, 1)), "(1, 3)", "(3, 1)"),
    "bias too long": ("set_bias", np.zeros(4), "(1, 3)", "(1, 4)"),
    "bias two rows": ("set_bias", np.zeros((2, 3)), "(1, 3)", "(2, 3)"),
    "bias 3-D": ("set_bias", np.zeros((1, 1, 3)), "(1, 3)", "(1, 1, 3)"),
}


@pytest.mark.parametrize("name", list(SHAPE_ERRORS))
def test_wrong_shapes_are_refused_naming_both_and_change_nothing(name):
    setter, value, expected, got = SHAPE_ERRORS[name]
    layer = vantik.DenseLayer(2, 3, seed=0)
    before = layer.get_weights().tobytes(), layer.get_bias().tobytes()
    with pytest.raises(ValueError) as error:
        getattr(layer, setter)(value)
    assert str(error.value) == f"{setter} expects shape {expected}, got {got}."
    assert (layer.get_weights().tobytes(), layer.get_bias().tobytes()) == before


@pytest.mark.parametrize(
    "value", [None, "abc", object(), [[1, 2], [3]]], ids=["None", "str", "object", "ragged"]
)
def test_values_that_are_not_numbers_are_a_type_error(value):
    layer = vantik.DenseLayer(2, 3, seed=0)
    for setter in ("set_weights", "set_bias"):
        with pytest.raises(TypeError):
            getattr(layer, setter)(value)


def test_new_weights_change_predictions():
    layer = vantik.DenseLayer(2, 1, seed=0)
    model = vantik.Model()
    model.add(layer)
    layer.set_weights([[2.0], [-1.0]])
    layer.set_bias([0.5])
    out = model.predict(np.array([[1.0, 1.0], [3.0, 0.0]], F))
    np.testing.assert_array_equal(out, np.array([[1.5], [6.5]], F))
