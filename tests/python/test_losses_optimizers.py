"""Losses, the regularizer and the optimizers from Python: constructors, argument conversion, and
the values they contribute to one training step."""

import numpy as np
import pytest

import vantik
from helpers import compiled, F


@pytest.mark.parametrize(
    "cls, signature",
    [
        (vantik.MSELoss, "__init__(self: vantik.MSELoss) -> None"),
        (
            vantik.SoftmaxCrossEntropyLoss,
            "__init__(self: vantik.SoftmaxCrossEntropyLoss, *, "
            "label_smoothing: float = 0.0) -> None",
        ),
        (
            vantik.L2Regularizer,
            "__init__(self: vantik.L2Regularizer, l2: float = 9.999999747378752e-05, "
            "*, biases: bool = True, per_sample: bool = False) -> None",
        ),
        (
            vantik.SGD,
            "__init__(self: vantik.SGD, learning_rate: float = 0.009999999776482582, *, "
            "momentum: float = 0.0, nesterov: bool = False, schedule: vantik.Schedule = None) -> None",
        ),
        (
            vantik.Adam,
            "__init__(self: vantik.Adam, learning_rate: float = 0.0010000000474974513, *, "
            "beta_1: float = 0.8999999761581421, beta_2: float = 0.9990000128746033, "
            "epsilon: float = 9.99999993922529e-09, schedule: vantik.Schedule = None) -> None",
        ),
        (
            vantik.AdamW,
            "__init__(self: vantik.AdamW, learning_rate: float = 0.0010000000474974513, *, "
            "weight_decay: float = 0.009999999776482582, beta_1: float = 0.8999999761581421, "
            "beta_2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09, "
            "schedule: vantik.Schedule = None) -> None",
        ),
        (
            vantik.BinaryCrossEntropyLoss,
            "__init__(self: vantik.BinaryCrossEntropyLoss, *, "
            "label_smoothing: float = 0.0) -> None",
        ),
        (vantik.HuberLoss, "__init__(self: vantik.HuberLoss, delta: float = 1.0) -> None"),
    ],
)
def test_constructor_signatures(cls, signature):
    assert cls.__init__.__doc__.strip() == signature


@pytest.mark.parametrize(
    "cls, base",
    [
        (vantik.MSELoss, vantik.Loss),
        (vantik.SoftmaxCrossEntropyLoss, vantik.Loss),
        (vantik.L2Regularizer, vantik.Regularizer),
        (vantik.SGD, vantik.Optimizer),
        (vantik.Adam, vantik.Optimizer),
        (vantik.AdamW, vantik.Optimizer),
        (vantik.BinaryCrossEntropyLoss, vantik.Loss),
        (vantik.HuberLoss, vantik.Loss),
    ],
)
def test_isinstance(cls, base):
    obj = cls()
    families = {vantik.Loss, vantik.Regularizer, vantik.Optimizer, vantik.Layer}
    assert {family for family in families if isinstance(obj, family)} == {base}
    assert type(obj) is cls


@pytest.mark.parametrize(
    "call",
    [
        lambda: vantik.MSELoss(1),
        lambda: vantik.SoftmaxCrossEntropyLoss(reduction="mean"),
        lambda: vantik.SGD("0.1"),
        lambda: vantik.SGD(None),
        lambda: vantik.SGD(lr=0.1),
        lambda: vantik.SGD(0.1, 0.2),
        lambda: vantik.Adam("0.1"),
        lambda: vantik.Adam([0.1]),
        lambda: vantik.L2Regularizer("1e-4"),
        lambda: vantik.L2Regularizer(alpha=1e-4),
    ],
)
def test_constructors_reject_bad_arguments(call):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        call()


def one_step(optimizer, regularizer=None):
    """Weights and bias of a 1x1 dense layer before and after one update on x = 1, y = 0 (MSE).

    The prediction is w, so the loss gradient is 2w for both the weight and the bias."""
    vantik.set_seed(5489)
    layer = vantik.DenseLayer(1, 1)
    model = compiled(layer, optimizer=optimizer, loss=vantik.MSELoss(), regularizer=regularizer)
    w0, b0 = layer.get_weights()[0, 0], layer.get_bias()[0, 0]
    model.fit(np.ones((1, 1), F), np.zeros((1, 1), F), 1, verbose=False)
    return w0, b0, layer.get_weights()[0, 0], layer.get_bias()[0, 0]


@pytest.mark.parametrize(
    "make, rate",
    [
        (lambda: vantik.SGD(), F(0.01)),
        (lambda: vantik.SGD(0.5), F(0.5)),
        (lambda: vantik.SGD(learning_rate=0.5), F(0.5)),
        (lambda: vantik.SGD(1), F(1.0)),
        (lambda: vantik.SGD(np.float64(0.1)), F(0.1)),
        (lambda: vantik.SGD(0), F(0.0)),
    ],
    ids=["default", "positional", "keyword", "int", "np.float64", "zero"],
)
def test_sgd_learning_rate(make, rate):
    w0, b0, w1, b1 = one_step(make())
    assert b0 == 0
    grad = F(2) * w0
    assert w1 == w0 - rate * grad
    assert b1 == -(rate * grad)


@pytest.mark.parametrize(
    "make, rate",
    [
        (lambda: vantik.Adam(), F(0.001)),
        (lambda: vantik.Adam(0.25), F(0.25)),
        (lambda: vantik.Adam(learning_rate=0.25), F(0.25)),
        (lambda: vantik.Adam(1), F(1.0)),
    ],
    ids=["default", "positional", "keyword", "int"],
)
def test_adam_first_step_moves_by_the_learning_rate(make, rate):
    w0, _, w1, b1 = one_step(make())
    direction = np.sign(w0)
    assert w1 == pytest.approx(w0 - direction * rate, rel=1e-6, abs=float(rate) * 1e-5)
    assert b1 == pytest.approx(-direction * rate, rel=1e-5)


@pytest.mark.parametrize(
    "make, strength",
    [
        (lambda: vantik.L2Regularizer(), F(1e-4)),
        (lambda: vantik.L2Regularizer(0.5), F(0.5)),
        (lambda: vantik.L2Regularizer(l2=0.5), F(0.5)),
        (lambda: vantik.L2Regularizer(2), F(2.0)),
        (lambda: vantik.L2Regularizer(0), F(0.0)),
        (lambda: vantik.L2Regularizer(-0.5), F(-0.5)),
    ],
    ids=["default", "positional", "keyword", "int", "zero", "negative"],
)
def test_l2_strength(make, strength):
    rate = F(0.1)
    w0, _, w1, b1 = one_step(vantik.SGD(0.1), make())
    grad = w0 * strength + F(2) * w0  # the bias starts at zero, so only the weight is penalised
    assert w1 == w0 - rate * grad
    assert b1 == -(rate * (F(2) * w0))


def fit_once_and_capture(capfd, loss_fn, X, y, regularizer=None):
    # No layers: the prediction is X itself.
    model = compiled(optimizer=vantik.SGD(), loss=loss_fn, regularizer=regularizer)
    capfd.readouterr()
    model.fit(np.asarray(X, F), np.asarray(y, F), 1, verbose=True)
    return capfd.readouterr().out


LOSS_CASES = [
    pytest.param(vantik.MSELoss, [[1], [3]], [[0], [0]], "5", id="mse-rows"),
    pytest.param(vantik.MSELoss, [[1, 1]], [[0, 0]], "2", id="mse-sums-outputs"),
    pytest.param(vantik.MSELoss, [[0.5, -2]], [[0.5, -2]], "0", id="mse-exact"),
    pytest.param(vantik.SoftmaxCrossEntropyLoss, [[0, 0]], [[1, 0]], "0.693147", id="softmax-ln2"),
    pytest.param(vantik.SoftmaxCrossEntropyLoss, [[1000, 0]], [[0, 1]], "1000", id="softmax-large"),
    pytest.param(
        vantik.SoftmaxCrossEntropyLoss, [[1000, 0]], [[1, 0]], "0", id="softmax-confident"
    ),
    pytest.param(
        vantik.SoftmaxCrossEntropyLoss, [[5, 5, 5, 5]], [[0, 0, 1, 0]], "1.38629", id="softmax-ln4"
    ),
]


@pytest.mark.parametrize("loss_cls, X, y, value", LOSS_CASES)
@pytest.mark.parametrize(
    "regularizer",
    [None, vantik.L2Regularizer, lambda: vantik.L2Regularizer(10)],
    ids=["none", "l2", "l2-10"],
)
def test_epoch_loss_of_an_empty_model(capfd, loss_cls, X, y, value, regularizer):
    # A model without layers has no parameters, so any regularizer adds nothing to the loss.
    out = fit_once_and_capture(capfd, loss_cls(), X, y, regularizer() if regularizer else None)
    assert out == f"Epoch 0 | Loss: {value}\n"


def test_penalty_is_added_to_the_printed_loss(capfd):
    # One layer with weight w and zero bias: loss w**2 plus 0.5 * l2 * w**2 before the update.
    vantik.set_seed(5489)
    layer = vantik.DenseLayer(1, 1)
    w = layer.get_weights()[0, 0]
    model = compiled(
        layer, optimizer=vantik.SGD(0), loss=vantik.MSELoss(), regularizer=vantik.L2Regularizer(2)
    )
    capfd.readouterr()
    model.fit(np.ones((1, 1), F), np.zeros((1, 1), F), 1, verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("Epoch 0 | Loss: ")
    assert float(out.split(": ")[1]) == pytest.approx(float(w) ** 2 * 2, rel=1e-5)


def test_softmax_over_one_output_is_refused_before_any_work():
    layer = vantik.DenseLayer(3, 1, seed=1)
    model = compiled(layer, loss=vantik.SoftmaxCrossEntropyLoss())
    before = layer.get_weights()
    y = np.array([[0], [1], [1], [0]], F)
    with pytest.raises(ValueError) as error:
        model.fit(np.ones((4, 3), F), y, epochs=3, verbose=False)
    message = str(error.value)
    assert "a softmax over one output is always 1" in message
    assert "two outputs" in message and "BinaryCrossEntropyLoss" in message
    np.testing.assert_array_equal(layer.get_weights(), before)
    assert model.history == {}


def test_binary_cross_entropy_checks_its_targets():
    model = compiled(vantik.DenseLayer(3, 1, seed=1), loss=vantik.BinaryCrossEntropyLoss())
    with pytest.raises(ValueError, match="between 0 and 1; y has 2.0+ in row 1, column 0"):
        model.fit(np.ones((3, 3), F), np.array([[0], [2], [1]], F), epochs=1, verbose=False)
