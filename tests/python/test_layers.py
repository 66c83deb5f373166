"""Layers from Python: construction, initial weights, returned arrays, and what a model computes
with activations and nested containers."""

import numpy as np
import pytest

import vantik
from helpers import F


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
    np.testing.assert_array_equal(vantik.DenseLayer(2, 4).get_weights().ravel(), SEED_5489_FIRST_EIGHT)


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
        ("DenseLayer", "__init__", "__init__(self: vantik.DenseLayer, input_size: int, output_size: int, "
                                   "/, *, seed: Optional[int] = None) -> None"),
        ("DenseLayer", "set_weights",
         "set_weights(self: vantik.DenseLayer, weights: numpy.ndarray[numpy.float32]) -> None"),
        ("DenseLayer", "set_bias", "set_bias(self: vantik.DenseLayer, bias: numpy.ndarray[numpy.float32]) -> None"),
        ("DenseLayer", "get_weights",
         "get_weights(self: vantik.DenseLayer) -> numpy.ndarray[numpy.float32[m, n]]"),
        ("DenseLayer", "get_bias", "get_bias(self: vantik.DenseLayer) -> numpy.ndarray[numpy.float32[m, n]]"),
        ("ReLULayer", "__init__", "__init__(self: vantik.ReLULayer) -> None"),
        ("LeakyReLULayer", "__init__",
         "__init__(self: vantik.LeakyReLULayer, alpha: float = 0.009999999776482582) -> None"),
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
    np.testing.assert_allclose(out, dense_reference(dense_reference(X, layer), layer), rtol=1e-5, atol=1e-6)


def test_sequential_shared_between_containers_is_not_a_cycle():
    inner = seq(vantik.LeakyReLULayer(0.5))
    outer = seq(inner, inner)
    outer.add(seq(inner))
    np.testing.assert_array_equal(predict([outer], [[-2, 3]]), [[-0.25, 3]])


@pytest.mark.parametrize("bad", [None, 1, "layer", vantik.MSELoss(), vantik.SGD(), vantik.Model(), vantik.Layer])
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
    layer_classes = [vantik.DenseLayer, vantik.ReLULayer, vantik.LeakyReLULayer, vantik.Sequential,
                     vantik.Layer, vantik.Loss, vantik.Optimizer, vantik.Regularizer, vantik.Model]
    assert {cls for cls in layer_classes if isinstance(obj, cls)} == set(bases)
