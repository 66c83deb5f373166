"""fit and predict from several Python threads at once.

fit and predict release the interpreter lock, so other threads run engine calls meanwhile. These
tests check that concurrent training gives exactly the results of training one model after the
other, that the shared generator hands out whole draws (a layer's initialisation, an epoch's
shuffle) in stream order, and that changing the structure of objects a running call uses is
refused with RuntimeError and leaves everything working.
"""

import contextlib
import copy
import io
import os
import pickle
import sys
import threading
import time

import numpy as np
import pytest

import vantik
from helpers import compiled, F, mt19937_words, uniform_floats


def run_threads(targets):
    """Starts one thread per callable at the same moment; re-raises the first error."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        def run():
            try:
                barrier.wait()
                target()
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def identical_rows(n, x_cols, y_cols, shift):
    """n equal rows: every order of the samples gives the same batches, so training is
    deterministic whatever the shuffles draw."""
    x = np.linspace(-1.0, 1.0, x_cols, dtype=F) + F(shift)
    y = np.linspace(0.5, -0.5, y_cols, dtype=F) * F(shift + 1)
    return np.tile(x, (n, 1)), np.tile(y, (n, 1))


def build_models(count):
    """count models of different shapes, with optimizers, losses and regularizers of their own;
    the initial weights depend only on the seed set before."""
    models = []
    for i in range(count):
        inner = vantik.Sequential()
        inner.add(vantik.DenseLayer(6 + i, 5))
        inner.add(vantik.LeakyReLULayer(0.1))
        if i % 2:
            setup = dict(optimizer=vantik.Adam(0.01), loss=vantik.SoftmaxCrossEntropyLoss())
        else:
            setup = dict(
                optimizer=vantik.SGD(0.05),
                loss=vantik.MSELoss(),
                regularizer=vantik.L2Regularizer(1e-3),
            )
        models.append(
            compiled(
                vantik.DenseLayer(4, 6 + i),
                vantik.ReLULayer(),
                inner,
                vantik.DenseLayer(5, 2 + i % 2),
                **setup,
            )
        )
    return models


def test_concurrent_training_gives_the_results_of_sequential_training():
    jobs = 4
    data = [identical_rows(40 + 7 * i, 4, 2 + i % 2, i) for i in range(jobs)]
    probe = np.linspace(-2.0, 2.0, 12, dtype=F).reshape(3, 4)

    def train(models):
        return [
            lambda m=m, d=d: m.fit(
                *d, 25, batch_size=6, tol=0.0, n_iter_no_change=26, verbose=False
            )
            for m, d in zip(models, data)
        ]

    vantik.set_seed(21)
    alone = build_models(jobs)
    for job in train(alone):
        job()
    expected = [m.predict(probe) for m in alone]

    vantik.set_seed(21)
    together = build_models(jobs)
    untrained = build_models(1)[0]
    first_prediction = untrained.predict(probe)
    predictions = []

    def predict_repeatedly():
        for _ in range(150):
            predictions.append(untrained.predict(probe))
            time.sleep(0)

    def draw_meanwhile():
        # set_seed and layer construction take the generator between the shuffles; with equal
        # rows the shuffles cannot change the training.
        for i in range(40):
            vantik.set_seed(i)
            vantik.DenseLayer(3, 3)
            time.sleep(0)

    run_threads(train(together) + [predict_repeatedly, predict_repeatedly, draw_meanwhile])

    for model, reference in zip(together, expected):
        result = model.predict(probe)
        assert np.isfinite(result).all()
        np.testing.assert_array_equal(result, reference)
    assert len(predictions) == 300
    for prediction in predictions:
        np.testing.assert_array_equal(prediction, first_prediction)


@pytest.mark.parametrize("jobs", [2, 4])
def test_concurrent_training_of_wide_models_gives_the_sequential_results(jobs):
    """Models wide enough for the BLAS and for products split between threads, trained at the
    same time over and over: each must end with the weights it gets when trained alone."""
    data = [identical_rows(384, 64, 10, i) for i in range(jobs)]

    def build_wide():
        vantik.set_seed(33)
        models = []
        for i in range(jobs):
            model = vantik.Model()
            model.add(vantik.DenseLayer(64, 256 + 48 * i))
            model.add(vantik.ReLULayer())
            model.add(vantik.DenseLayer(256 + 48 * i, 256))
            model.add(vantik.ReLULayer())
            model.add(vantik.DenseLayer(256, 10))
            model.compile(vantik.Adam(0.001), vantik.SoftmaxCrossEntropyLoss())
            models.append(model)
        return models

    def fits(models):
        return [
            lambda m=m, d=d: m.fit(*d, 2, batch_size=128, verbose=False)
            for m, d in zip(models, data)
        ]

    probe = np.linspace(-1.0, 1.0, 200 * 64, dtype=F).reshape(200, 64)
    alone = build_wide()
    for job in fits(alone):
        job()
    expected = [m.predict(probe) for m in alone]
    for _ in range(8):
        together = build_wide()
        run_threads(fits(together))
        for model, reference in zip(together, expected):
            np.testing.assert_array_equal(model.predict(probe), reference)


def test_mt19937_words_are_the_engine_stream():
    assert mt19937_words(5489, 4).tolist() == [3499211612, 581869302, 3890346734, 3586334585]
    vantik.set_seed(77)
    limit = np.sqrt(F(6.0) / F(1 + 5))
    expected = uniform_floats(mt19937_words(77, 5), -limit, limit)
    np.testing.assert_array_equal(vantik.DenseLayer(1, 5).get_weights()[0], expected)


def test_concurrent_draws_stay_whole_and_in_stream_order():
    """Two fits shuffle (n - 1 draws per epoch) while a third thread builds layers (k draws
    each) until both fits are done. Every layer's weights must be k consecutive draws starting
    where a whole number of shuffles and earlier layers end, and a layer built afterwards starts
    after all of them."""
    seed, epochs, k, most_layers = 2024, 10, 1000, 200
    n_a, n_b = 1200, 2000
    model_a, model_b = build_models(2)
    data_a = identical_rows(n_a, 4, 2, 0.0)
    data_b = identical_rows(n_b, 4, 3, 1.0)
    finished, built = [], []

    def fit(model, data):
        def run():
            model.fit(
                *data, epochs, batch_size=n_b, tol=0.0, n_iter_no_change=epochs + 1, verbose=False
            )
            finished.append(model)

        return run

    def build_layers():
        while len(finished) < 2 and len(built) < most_layers:
            built.append(vantik.DenseLayer(1, k).get_weights()[0])
            time.sleep(0)  # lets the fits take the interpreter lock and start

    vantik.set_seed(seed)
    run_threads([fit(model_a, data_a), fit(model_b, data_b), build_layers])
    after = vantik.DenseLayer(1, k).get_weights()[0]

    total = epochs * (n_a - 1) + epochs * (n_b - 1) + len(built) * k
    words = mt19937_words(seed, total + k)
    # A shuffle over n positions rejects only words of 2^32 - n or more; without any such word
    # every shuffle takes exactly n - 1 draws, whatever the interleaving.
    assert words.max() < 2**32 - max(n_a, n_b), "choose another seed"
    limit = np.sqrt(F(6.0) / F(1 + k))
    values = uniform_floats(words, -limit, limit)

    for j, weights in enumerate(built):
        starts = {
            a * (n_a - 1) + b * (n_b - 1) + j * k
            for a in range(epochs + 1)
            for b in range(epochs + 1)
        }
        assert any(np.array_equal(values[p : p + k], weights) for p in starts), (
            f"layer {j} is not a whole block of the stream at a draw boundary"
        )
    np.testing.assert_array_equal(after, values[total : total + k])


# --------------------------------------------------------------------------------------------
# Refusals while a fit runs. The fit's first progress line is written to a full pipe, so the fit
# blocks inside the engine call, with its objects marked in use, until the pipe is drained.


@contextlib.contextmanager
def stalled_stdout():
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for chunk in (65536, 4096, 64, 1):
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * chunk)
    os.set_blocking(write_end, True)
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(write_end, 1)

    def drain():
        while os.read(read_end, 65536):
            pass

    drainer = threading.Thread(target=drain)

    def release():
        if drainer.ident is None:
            drainer.start()

    try:
        yield release
    finally:
        release()
        os.dup2(saved, 1)
        os.close(saved)
        os.close(write_end)
        drainer.join()
        os.close(read_end)


class Busy:
    """A model whose fit is blocked inside the engine, and objects related to it."""

    def __init__(self):
        vantik.set_seed(5)
        self.innermost = vantik.Sequential()
        self.deep = vantik.DenseLayer(4, 3)
        self.innermost.add(self.deep)
        self.inner = vantik.Sequential()
        self.inner.add(vantik.ReLULayer())
        self.inner.add(self.innermost)
        self.model = vantik.Model()
        self.model.add(vantik.DenseLayer(2, 4))
        self.model.add(self.inner)
        self.optimizer, self.loss = vantik.Adam(0.01), vantik.MSELoss()
        # Another model that registered with the same optimizer before the fit started.
        self.sharer = vantik.Model()
        self.sharer.add(vantik.DenseLayer(2, 3))
        self.sharer.compile(self.optimizer, vantik.MSELoss())
        self.model.compile(self.optimizer, self.loss)
        # A third model that shares a layer with the busy one.
        self.layer_sharer = vantik.Model()
        self.layer_sharer.add(self.innermost)
        self.layer_sharer.compile(vantik.SGD(0.01), vantik.MSELoss())
        self.X = np.linspace(-1, 1, 16, dtype=F).reshape(8, 2)
        self.y = np.linspace(1, 0, 24, dtype=F).reshape(8, 3)

    def start_fit(self):
        self.errors = []

        def run():
            try:
                self.model.fit(self.X, self.y, 3, batch_size=4, verbose=True)
            except BaseException as error:
                self.errors.append(error)

        self.thread = threading.Thread(target=run)
        self.thread.start()
        # Recompiling with the same objects is harmless before the fit marks them and refused
        # afterwards; the fit cannot finish before its first line is read.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.model.compile(self.optimizer, self.loss)
            except RuntimeError:
                return
            assert self.thread.is_alive() and time.monotonic() < deadline, self.errors
            time.sleep(0.001)

    def finish(self, release):
        release()
        self.thread.join()
        assert not self.errors


BUSY_MODEL = "while a fit or predict call is using it."
BUSY_OPTIMIZER = "Cannot register parameters with an optimizer while a fit or predict call"
BUSY_LAYER_READ = "Cannot save a dense layer while a fit call on another thread is training it."
BUSY_OPTIMIZER_READ = "Cannot save an optimizer while a fit call on another thread is stepping it."

REFUSED = {
    "Model.add": (
        lambda b: b.model.add(vantik.DenseLayer(3, 7)),
        "Cannot add to a model " + BUSY_MODEL,
    ),
    "Sequential.add in the model": (
        lambda b: b.inner.add(vantik.DenseLayer(3, 7)),
        "Cannot add to a Sequential " + BUSY_MODEL,
    ),
    "Sequential.add two levels down": (
        lambda b: b.innermost.add(vantik.DenseLayer(3, 7)),
        "Cannot add to a Sequential " + BUSY_MODEL,
    ),
    "Model.compile": (
        lambda b: b.model.compile(vantik.SGD(), vantik.MSELoss()),
        "Cannot compile a model " + BUSY_MODEL,
    ),
    "compile another model with the busy optimizer": (
        lambda b: b.sharer.compile(b.optimizer, vantik.MSELoss()),
        BUSY_OPTIMIZER,
    ),
    "add to another model compiled with the busy optimizer": (
        lambda b: b.sharer.add(vantik.DenseLayer(3, 7)),
        BUSY_OPTIMIZER,
    ),
    "fit sharing the busy optimizer": (
        lambda b: b.sharer.fit(b.X, b.y, 1, verbose=False),
        "The optimizer is already in use by another fit call.",
    ),
    "DenseLayer.set_weights in the model": (
        lambda b: b.model.layers[0].set_weights(np.zeros((2, 4))),
        "Cannot call set_weights on a dense layer " + BUSY_MODEL,
    ),
    "DenseLayer.set_bias two levels down": (
        lambda b: b.deep.set_bias(np.zeros(3)),
        "Cannot call set_bias on a dense layer " + BUSY_MODEL,
    ),
    # Reading values that another thread's fit is updating would give a torn copy.
    "pickle a layer the fit trains": (lambda b: pickle.dumps(b.deep), BUSY_LAYER_READ),
    "pickle the model": (lambda b: pickle.dumps(b.model), BUSY_OPTIMIZER_READ),
    "deepcopy the model": (lambda b: copy.deepcopy(b.model), BUSY_OPTIMIZER_READ),
    "save the model": (lambda b: b.model.save(io.BytesIO()), BUSY_LAYER_READ),
    "predict with the layers being trained": (
        lambda b: b.model.predict(b.X),
        "Cannot use a layer that a fit call in another thread is training.",
    ),
    "predict with another model sharing a layer being trained": (
        lambda b: b.layer_sharer.predict(np.ones((8, 4), F)),
        "Cannot use a layer that a fit call in another thread is training.",
    ),
    "fit another model sharing a layer being trained": (
        lambda b: b.layer_sharer.fit(np.ones((8, 4), F), b.y, 1, verbose=False),
        "Cannot train a layer that another fit or predict call is using.",
    ),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_structural_change_during_fit_is_refused(name):
    call, message = REFUSED[name]
    busy = Busy()
    with stalled_stdout() as release:
        busy.start_fit()
        with pytest.raises(RuntimeError) as error:
            call(busy)
        assert message in str(error.value)
        # Objects the fit does not use still train and predict meanwhile.
        free = vantik.Model()
        free.add(vantik.DenseLayer(2, 3))
        free.compile(vantik.SGD(0.1), vantik.MSELoss())
        free.fit(busy.X, busy.y, 2, verbose=False)
        assert np.isfinite(free.predict(busy.X)).all()
        busy.finish(release)

    # The refused call changed nothing: the model still gives 3 outputs ...
    assert busy.model.predict(busy.X).shape == (8, 3)
    # ... and once the fit is over, the same call goes through and everything trains.
    call(busy)
    busy.model.compile(busy.optimizer, busy.loss)
    width = busy.model.predict(busy.X).shape[1]
    busy.model.fit(busy.X, np.zeros((8, width), F), 2, verbose=False)
    busy.sharer.compile(vantik.SGD(0.1), vantik.MSELoss())
    sharer_width = busy.sharer.predict(busy.X).shape[1]
    busy.sharer.fit(busy.X, np.zeros((8, sharer_width), F), 2, verbose=False)
    assert np.isfinite(busy.model.predict(busy.X)).all()
    assert np.isfinite(busy.sharer.predict(busy.X)).all()


DURING_PREDICT = {
    # Each keeps the width and is harmless when it goes through.
    "Sequential.add": (
        lambda inner, dense: inner.add(vantik.ReLULayer()),
        "Cannot add to a Sequential " + BUSY_MODEL,
    ),
    "DenseLayer.set_weights": (
        lambda inner, dense: dense.set_weights(dense.get_weights()),
        "Cannot call set_weights on a dense layer " + BUSY_MODEL,
    ),
}


@pytest.mark.parametrize("name", list(DURING_PREDICT))
def test_changes_during_predict_are_refused(name):
    """predict marks its containers and dense layers too. It prints nothing, so the call is
    retried while another thread predicts until one lands during a predict call."""
    change, message = DURING_PREDICT[name]
    vantik.set_seed(8)
    inner = vantik.Sequential()
    dense = vantik.DenseLayer(64, 64)
    inner.add(dense)
    model = vantik.Model()
    model.add(inner)
    for rows in (512, 4096, 32768):
        X = np.linspace(-1, 1, rows * 64, dtype=F).reshape(rows, 64)
        stop = threading.Event()
        outputs = []

        def predict_until_stopped():
            while not stop.is_set():
                outputs.append(model.predict(X).shape)

        thread = threading.Thread(target=predict_until_stopped)
        thread.start()
        refused = None
        try:
            for _ in range(500):
                try:
                    change(inner, dense)
                except RuntimeError as error:
                    refused = error
                    break
                time.sleep(0.0005)
        finally:
            stop.set()
            thread.join()
        assert set(outputs) <= {(rows, 64)}
        if refused is not None:
            break
    assert refused is not None and message in str(refused)
    inner.add(vantik.DenseLayer(64, 2))
    assert model.predict(X[:3]).shape == (3, 2)
