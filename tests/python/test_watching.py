"""Watching, steering and stopping training: the training record, validation data, callbacks,
learning-rate changes, where progress goes, Ctrl-C, and the messages for common mistakes."""

import contextlib
import io
import json
import math
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vantik
from test_reference import build, data, MT19937, Reference

F = np.float32
LINE = re.compile(r"Epoch (\d+) \| Loss: (\S+)(?: \| Val loss: (\S+))?")


def compiled(layers, optimizer=None, loss=None):
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    model.compile(optimizer or vantik.SGD(0.05), loss or vantik.MSELoss())
    return model


def regression(n=40, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)).astype(F)
    return X, X.sum(axis=1, keepdims=True) * F(0.5)


def small_net():
    vantik.set_seed(4)
    layers = [vantik.DenseLayer(3, 6), vantik.ReLULayer(), vantik.DenseLayer(6, 1)]
    return layers, compiled(layers)


def weights_of(layers):
    return [
        a
        for layer in layers
        if isinstance(layer, vantik.DenseLayer)
        for a in (layer.get_weights(), layer.get_bias())
    ]


class Recorder:
    """A callback keeping its calls and the dense layers' values after each epoch."""

    def __init__(self, layers, stop_at=None, raise_at=None):
        self.layers, self.stop_at, self.raise_at = layers, stop_at, raise_at
        self.calls, self.values = [], []

    def __call__(self, epoch, logs):
        self.calls.append((epoch, dict(logs)))
        self.values.append(weights_of(self.layers))
        if epoch == self.raise_at:
            raise ValueError("stopped by the callback")
        return epoch == self.stop_at


def printed(text):
    matches = [LINE.fullmatch(line) for line in text.splitlines()]
    assert all(matches), text
    return [m.groups() for m in matches]


# ---- the training record -------------------------------------------------------------------


def test_record_before_any_fit():
    model = vantik.Model()
    assert (model.history, model.epochs_run, model.stopped_early) == ({}, 0, False)


@pytest.mark.parametrize(
    "rows, epochs, tol, patience, run, stopped",
    [
        (20, 5, 0.0, 10, 5, False),  # every epoch
        (20, 50, 1e9, 2, 3, True),  # the first epoch improves on infinity, then two do not
        (20, 3, 1e9, 2, 3, False),  # the rule fires on the last epoch: not early
        (20, 0, 0.0, 10, 0, False),
        (20, -4, 0.0, 10, 0, False),
        (0, 4, 0.0, 10, 4, False),  # no samples: NaN losses, still recorded
    ],
)
def test_record_after_a_fit(capfd, rows, epochs, tol, patience, run, stopped):
    layers, model = small_net()
    X, y = regression(rows)
    model.fit(X, y, epochs, batch_size=8, tol=tol, n_iter_no_change=patience)
    losses = model.history["loss"]
    assert list(model.history) == ["loss"]
    assert (len(losses), model.epochs_run, model.stopped_early) == (run, run, stopped)
    assert all(type(v) is float for v in losses)
    # The recorded losses are the printed ones.
    for epoch, loss, val in printed(capfd.readouterr().out):
        assert val is None
        if rows:
            assert loss == "%g" % losses[int(epoch)]
    assert [math.isnan(v) for v in losses] == [rows == 0] * run


def test_record_is_replaced_by_each_fit_that_passes_its_checks():
    layers, model = small_net()
    X, y = regression()
    model.fit(X, y, 3, verbose=False, validation_data=(X, y))
    assert sorted(model.history) == ["loss", "val_loss"]
    before = model.history
    with pytest.raises(ValueError):
        model.fit(X, y, 2, batch_size=0, verbose=False)
    assert model.history == before and model.epochs_run == 3
    model.fit(X, y, 2, verbose=False)
    assert list(model.history) == ["loss"] and model.epochs_run == 2


# ---- validation data -----------------------------------------------------------------------


@pytest.mark.parametrize("loss", ["mse", "softmax"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])  # converted copies live long enough
def test_validation_loss_matches_numpy_on_the_same_weights(capfd, loss, dtype):
    vantik.set_seed(7)
    layers, arch = build([(4, 5), "relu", (5, 3)])
    model = compiled(
        layers,
        vantik.Adam(0.01),
        vantik.MSELoss() if loss == "mse" else vantik.SoftmaxCrossEntropyLoss(),
    )
    X, y = data(30, 4, 3, loss, seed=1)
    X_val, y_val = data(17, 4, 3, loss, seed=2)
    record = Recorder(layers)
    model.fit(
        X,
        y,
        4,
        batch_size=8,
        tol=0.0,
        callback=record,
        validation_data=(X_val.astype(dtype), y_val.astype(dtype)),
    )
    val_losses = model.history["val_loss"]
    assert len(val_losses) == 4
    for epoch, values in enumerate(record.values):
        W1, b1, W2, b2 = values
        reference = Reference([("dense", W1, b1), ("relu",), ("dense", W2, b2)], loss, "sgd", 0)
        expected, _ = reference.loss_and_gradient(reference.forward(X_val)[0], y_val)
        assert val_losses[epoch] == pytest.approx(float(expected), rel=2e-5)
        assert record.calls[epoch] == (
            epoch,
            {"loss": model.history["loss"][epoch], "val_loss": val_losses[epoch]},
        )
    lines = printed(capfd.readouterr().out)
    assert [(int(e), float(v)) for e, _, v in lines] == [
        (e, float("%g" % val_losses[e])) for e in range(4)
    ]


def opposed_validation():
    """Validation targets opposite to the training targets: they worsen as training improves."""
    X, y = regression()
    return X, y, (X, -y)


@pytest.mark.parametrize("restore_best", [False, True])
def test_early_stopping_watches_validation_and_restore_best_puts_back_the_best_epoch(restore_best):
    layers, model = small_net()
    X, y, validation = opposed_validation()
    record = Recorder(layers)
    model.fit(
        X,
        y,
        50,
        batch_size=8,
        tol=0.0,
        n_iter_no_change=3,
        verbose=False,
        validation_data=validation,
        restore_best=restore_best,
        callback=record,
    )
    history = model.history
    assert model.epochs_run == 4 and model.stopped_early
    assert history["loss"][-1] < history["loss"][0]
    best = int(np.argmin(history["val_loss"]))
    assert best != len(history["val_loss"]) - 1
    expected = record.values[best] if restore_best else record.values[-1]
    for actual, wanted in zip(weights_of(layers), expected):
        np.testing.assert_array_equal(actual, wanted)


@pytest.mark.parametrize(
    "validation_data, error, message",
    [
        ((np.zeros((5, 2), F), np.zeros((5, 1), F)), ValueError, "X_val has 2 columns"),
        ((np.zeros((5, 3), F), np.zeros((4, 1), F)), ValueError, "X_val and y_val must match"),
        (
            (np.zeros((5, 3), F), np.zeros((5, 2), F)),
            ValueError,
            "Validation data: y has 2 columns",
        ),
        ((np.zeros((5, 3), F),), TypeError, "validation_data"),
        ("xy", TypeError, "validation_data"),
    ],
)
def test_bad_validation_data_is_refused_before_training(validation_data, error, message):
    layers, model = small_net()
    X, y = regression()
    before = weights_of(layers)
    with pytest.raises(error, match=message):
        model.fit(X, y, 2, verbose=False, validation_data=validation_data)
    assert model.history == {}
    for actual, wanted in zip(weights_of(layers), before):
        np.testing.assert_array_equal(actual, wanted)


# ---- callbacks -----------------------------------------------------------------------------


def test_a_callback_returning_true_stops_after_that_epoch():
    layers, model = small_net()
    X, y = regression()
    record = Recorder(layers, stop_at=2)
    model.fit(X, y, 10, verbose=False, callback=record)
    assert [epoch for epoch, _ in record.calls] == [0, 1, 2]
    assert model.epochs_run == 3 and model.stopped_early
    assert [logs for _, logs in record.calls] == [{"loss": v} for v in model.history["loss"]]


def test_an_exception_from_the_callback_propagates_with_the_model_consistent():
    layers, model = small_net()
    X, y = regression()
    record = Recorder(layers, raise_at=1)
    with pytest.raises(ValueError, match="stopped by the callback"):
        model.fit(X, y, 10, verbose=False, callback=record)
    assert model.epochs_run == 2 and not model.stopped_early
    for actual, wanted in zip(weights_of(layers), record.values[1]):
        np.testing.assert_array_equal(actual, wanted)
    model.fit(X, y, 2, verbose=False)  # trains on
    assert model.epochs_run == 2 and np.isfinite(model.predict(X)).all()


def test_the_callback_can_predict_and_cannot_restructure_the_model():
    layers, model = small_net()
    X, y = regression()
    seen = []

    def callback(epoch, logs):
        seen.append(model.predict(X[:2]).shape)
        with pytest.raises(RuntimeError):
            model.add(vantik.ReLULayer())
        with pytest.raises(RuntimeError):
            model.fit(X, y, 1, verbose=False)

    model.fit(X, y, 2, verbose=False, callback=callback)
    assert seen == [(2, 1), (2, 1)] and model.epochs_run == 2


@pytest.mark.parametrize("optimizer, lr", [("sgd", 0.05), ("adam", 0.02)])
def test_a_learning_rate_schedule_from_the_callback_matches_the_reference(optimizer, lr):
    def schedule(epoch):
        return lr * 0.5 ** (epoch + 1)

    vantik.set_seed(11)
    layers, arch = build([(3, 5), "relu", (5, 2)])
    opt = vantik.SGD(lr) if optimizer == "sgd" else vantik.Adam(lr)
    model = compiled(layers, opt)
    reference = Reference(arch, "mse", optimizer, lr)
    X, y = data(13, 3, 2, "mse")

    def callback(epoch, logs):
        opt.learning_rate = schedule(epoch)

    vantik.set_seed(2024)
    model.fit(X, y, 4, batch_size=5, tol=0.0, verbose=False, callback=callback)
    expected = reference.fit(X, y, 4, 5, MT19937(2024), schedule=schedule)
    np.testing.assert_allclose(model.history["loss"], expected, rtol=2e-5)
    for actual, wanted in zip(weights_of(layers), reference.params):
        np.testing.assert_allclose(actual, wanted, rtol=1e-5, atol=1e-6)
    assert opt.learning_rate == pytest.approx(schedule(3), rel=1e-6)


# ---- learning rate -------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [vantik.SGD, vantik.Adam])
@pytest.mark.parametrize(
    "rate, valid",
    [
        (0.0, True),
        (0.25, True),
        (3, True),
        (-1e-3, False),
        (float("nan"), False),
        (float("inf"), False),
        (1e300, False),
    ],
)  # 1e300 is infinite in float32
def test_learning_rate_is_checked_in_the_constructor_and_the_setter(cls, rate, valid):
    optimizer = cls(0.5)
    if valid:
        assert cls(rate).learning_rate == F(rate)
        optimizer.learning_rate = rate
        assert optimizer.learning_rate == F(rate)
        return
    with pytest.raises(ValueError, match="learning_rate must be a finite number >= 0"):
        cls(rate)
    with pytest.raises(ValueError, match="learning_rate must be a finite number >= 0"):
        optimizer.learning_rate = rate
    assert optimizer.learning_rate == 0.5


# ---- where progress goes -------------------------------------------------------------------


def test_progress_python_goes_through_sys_stdout_in_order(capfd):
    layers, model = small_net()
    X, y = regression()
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        print("before")
        model.fit(X, y, 3, verbose=True, progress="python", validation_data=(X, y))
        print("after")
    lines = buffer.getvalue().splitlines()
    assert lines[0] == "before" and lines[-1] == "after"
    history = model.history
    assert printed("\n".join(lines[1:-1])) == [
        (str(e), "%g" % history["loss"][e], "%g" % history["val_loss"][e]) for e in range(3)
    ]
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "progress, error",
    [
        ("python", None),
        ("stdout", None),
        ("stderr", ValueError),
        ("", ValueError),
        (None, TypeError),
    ],
)
def test_progress_values(capfd, progress, error):
    layers, model = small_net()
    X, y = regression()
    if error is None:
        model.fit(X, y, 1, verbose=False, progress=progress)
        assert model.epochs_run == 1
        return
    with pytest.raises(error, match="progress"):
        model.fit(X, y, 1, verbose=False, progress=progress)
    assert model.history == {}


# ---- Ctrl-C --------------------------------------------------------------------------------

CHILD = r"""
import json, signal, sys, threading, time
import numpy as np
import vantik

# Python leaves SIGINT alone when it starts with it ignored (a background job of a shell); the
# handler a terminal gives is the one under test.
signal.signal(signal.SIGINT, signal.default_int_handler)
kind = sys.argv[1]
vantik.set_seed(0)
# predict's one call must outlast the parent's pause on a many-core machine too: about 10^12
# multiply-adds, a second or more on 16 cores (the signal stops it within one block of rows).
wide = kind == "predict"
model = vantik.Model()
model.add(vantik.DenseLayer(20, 1024 if wide else 64))
model.add(vantik.ReLULayer())
model.add(vantik.DenseLayer(1024 if wide else 64, 1024 if wide else 64))
model.add(vantik.ReLULayer())
model.add(vantik.DenseLayer(1024 if wide else 64, 1))
model.compile(vantik.Adam(0.001), vantik.MSELoss())
X = np.random.default_rng(0).normal(size=(1000000 if wide else 20000, 20)).astype(np.float32)
y = X[:, :1].copy()
training = threading.Event()  # the other thread's fit has finished an epoch
interrupted = threading.Event()  # the main thread has seen the KeyboardInterrupt


def until_interrupted(epoch, logs):
    training.set()
    return interrupted.is_set()


def work():
    # Runs until the main thread has been interrupted, however fast the machine: the signal
    # must not reach this fit, which then ends through its callback.
    model.fit(X, y, 10**6, tol=0.0, n_iter_no_change=10**7, verbose=False,
              callback=until_interrupted)


worker = threading.Thread(target=work)
outcome = "finished"
if kind == "thread":
    worker.start()
    training.wait()
print("ready", flush=True)
try:
    if kind == "fit":  # early stopping off: a fast machine must not finish before the signal
        model.fit(X, y, 10**6, tol=0.0, n_iter_no_change=10**7, verbose=False)
    elif kind == "predict":
        model.predict(X)
    else:
        while worker.is_alive():  # an interrupted join() can return early on older Pythons
            time.sleep(0.01)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
stopped = time.monotonic()
if kind == "thread":
    interrupted.set()
    worker.join()
report = {"outcome": outcome, "stopped": stopped, "epochs_run": model.epochs_run,
          "stopped_early": model.stopped_early}
if kind != "thread":
    model.fit(X[:64], y[:64], 2, verbose=False)
report["trains_on"] = (kind == "thread" or model.epochs_run == 2) and all(
    np.isfinite(model.history["loss"]))
report["predicts"] = bool(np.isfinite(model.predict(X[:8])).all())
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("kind", ["fit", "predict", "thread"])
def test_sigint_stops_a_long_call_in_the_main_thread_only(kind):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    report = json.loads(out.splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt"
    # A functional deadline (the signal must be noticed), not a speed measurement.
    assert report["stopped"] - sent < 2.0
    assert report["predicts"] and report["trains_on"]
    if kind == "thread":
        # The fit in the other thread was not interrupted: it trained on until its callback,
        # told of the main thread's interruption, stopped it.
        assert report["stopped_early"] and 1 <= report["epochs_run"] < 10**6
    elif kind == "fit":
        assert report["epochs_run"] < 10**6  # stopped long before its last epoch
    else:
        assert report["epochs_run"] == 0  # predict trains nothing


# ---- messages for common mistakes ----------------------------------------------------------


def test_label_targets_for_softmax_get_the_one_hot_fix():
    model = compiled([vantik.DenseLayer(2, 3)], loss=vantik.SoftmaxCrossEntropyLoss())
    X = np.zeros((4, 2), F)
    labels = np.array([[0], [2], [1], [2]], F)
    with pytest.raises(ValueError, match=re.escape("numpy.eye(3, dtype=numpy.float32)[labels]")):
        model.fit(X, labels, 1, verbose=False)
    with pytest.raises(ValueError, match="one-hot"):
        model.fit(
            X, np.eye(3, dtype=F)[[0, 2, 1, 2]], 1, verbose=False, validation_data=(X, labels)
        )
    # Not labels: the plain column-count message.
    with pytest.raises(ValueError, match="^y has 1 columns but the model gives 3 outputs.$"):
        model.fit(X, labels + F(0.5), 1, verbose=False)


@pytest.mark.parametrize(
    "X, hint",
    [
        (np.ones(4, F), True),  # one sample as a 1-D array
        (np.ones((4, 1), F), True),  # the same shape after conversion
        (np.ones(3, F), False),  # 3 values cannot be one sample of 4
        (np.ones((2, 3), F), False),
    ],
)
def test_a_one_dimensional_sample_for_predict_gets_the_reshape_hint(X, hint):
    model = compiled([vantik.DenseLayer(4, 2)])
    with pytest.raises(ValueError, match="columns but the first layer expects 4") as info:
        model.predict(X)
    assert ("X.reshape(1, -1)" in str(info.value)) == hint


BIG = np.full((50, 3), 123.456, F)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: m.fit(BIG, BIG[:, :1], epoch=3),
            "fit() got an unexpected keyword argument 'epoch'",
        ),
        (lambda m: m.fit(BIG, BIG[:, :1]), "fit() missing required argument: 'epochs'"),
        (lambda m: m.fit(BIG), "fit() missing required arguments: 'y', 'epochs'"),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, 32, 0.0, 10, True, None),
            "fit() takes 7 positional arguments but 8 were given",
        ),
        (lambda m: m.fit(BIG, BIG[:, :1], 1, X=BIG), "fit() got multiple values for argument 'X'"),
        (
            lambda m: m.fit(BIG, BIG[:, :1], "three"),
            "fit(): an argument has a type that cannot be "
            "converted. Given X: numpy.ndarray, y: numpy.ndarray, epochs: str. Expected fit(self: ",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, callback=5),
            "fit(): an argument has a type that cannot "
            "be converted. Given X: numpy.ndarray, y: numpy.ndarray, epochs: int, callback: int. ",
        ),
        # Integers Python has but the parameter's C++ type cannot hold: the argument and its range.
        (
            lambda m: m.fit(BIG, BIG[:, :1], 2**31),
            "fit(): epochs must be an integer from -2147483648 to 2147483647",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], np.int64(-(2**40))),
            "fit(): epochs must be an integer from -2147483648 to 2147483647",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, batch_size=10**400),
            "fit(): batch_size must be an integer from -2147483648 to 2147483647",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, 32, 0.0, -(2**31) - 1),
            "fit(): n_iter_no_change must be an integer from -2147483648 to 2147483647",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, seed=-1),
            "fit(): seed must be an integer from 0 to 4294967295",
        ),
        (
            lambda m: m.fit(BIG, BIG[:, :1], 1, seed=2**32),
            "fit(): seed must be an integer from 0 to 4294967295",
        ),
        (lambda m: m.predict(X=BIG, Y=1), "predict() got an unexpected keyword argument 'Y'"),
        (lambda m: m.predict(), "predict() missing required argument: 'X'"),
        (
            lambda m: m.predict("rows"),
            "predict(): an argument has a type that cannot be converted. "
            "Given X: str. Expected predict(self: vantik.Model, X: numpy.ndarray",
        ),
    ],
)
def test_argument_mistakes_are_named_without_the_arguments_contents(call, message):
    layers, model = small_net()
    with pytest.raises(TypeError) as info:
        call(model)
    text = str(info.value)
    assert text.startswith(message)
    assert "123.456" not in text
    assert model.history == {}
