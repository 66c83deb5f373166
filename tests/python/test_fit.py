"""Model.fit: learning, progress lines, early stopping, argument checks, threading and the
divergence warning."""

import gc
import re
import threading
import time
import warnings

import numpy as np
import pytest

import vantik
from helpers import compiled, F, unaligned

LINE = re.compile(r"Epoch (\d+) \| Loss: (\S+)")


def epochs_printed(text):
    lines = text.splitlines()
    matches = [LINE.fullmatch(line) for line in lines]
    assert all(matches), lines
    return [int(m.group(1)) for m in matches]


def generator_probe():
    """Weights of a fresh layer: a fingerprint of the shared generator's position."""
    return vantik.DenseLayer(3, 3).get_weights()


def test_learns_xor():
    X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=F)
    y = np.array([[1, 0], [0, 1], [0, 1], [1, 0]], dtype=F)
    vantik.set_seed(0)
    model = compiled(
        vantik.DenseLayer(2, 8),
        vantik.LeakyReLULayer(),
        vantik.DenseLayer(8, 2),
        optimizer=vantik.Adam(0.05),
        loss=vantik.SoftmaxCrossEntropyLoss(),
    )
    model.fit(X, y, epochs=300, batch_size=4, tol=0.0, n_iter_no_change=301, verbose=False)
    np.testing.assert_array_equal(model.predict(X).argmax(axis=1), y.argmax(axis=1))


def test_fits_linear_regression():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(64, 3)).astype(F)
    w, b = np.array([[1.5], [-2.0], [0.5]], F), F(0.75)
    vantik.set_seed(1)
    layer = vantik.DenseLayer(3, 1)
    model = compiled(layer, optimizer=vantik.SGD(0.05))
    model.fit(X, X @ w + b, epochs=200, batch_size=8, tol=0.0, verbose=False)
    np.testing.assert_allclose(layer.get_weights(), w, atol=1e-3)
    np.testing.assert_allclose(layer.get_bias(), [[b]], atol=1e-3)


@pytest.mark.parametrize(
    "epochs, expected",
    [
        (1, [0]),
        (7, list(range(7))),
        (20, list(range(0, 20, 2)) + [19]),
        (25, list(range(0, 25, 2))),  # the last epoch is already a multiple: printed once
        (100, list(range(0, 100, 10)) + [99]),
    ],
)
def test_progress_lines_follow_print_interval(capfd, epochs, expected):
    model = compiled()  # no layers: fast and the loss is constant
    X = np.array([[2.0]], F)
    model.fit(X, np.zeros_like(X), epochs=epochs, tol=0.0, n_iter_no_change=epochs + 1)
    out = capfd.readouterr().out
    assert epochs_printed(out) == expected
    assert set(LINE.findall(out)) == {(str(i), "4") for i in expected}


@pytest.mark.parametrize("x", [3.0, 0.5, 1 / 3, 1e-3, 2000.0, 1234.5, 0.0])
def test_loss_is_printed_with_six_significant_digits(capfd, x):
    model = compiled()
    X = np.array([[x]], F)
    model.fit(X, np.zeros_like(X), epochs=1)
    loss = float(F(x) * F(x))  # one row, one column, no layers: the loss is x squared
    assert capfd.readouterr().out == "Epoch 0 | Loss: %g\n" % loss


@pytest.mark.parametrize(
    "tol, n_iter_no_change, epochs_run",
    [
        (1e9, 3, 4),  # only the first epoch (from +inf) improves, then three without
        (0.0, 3, 4),  # a constant loss is not a strict decrease
        (0.0, 1, 2),
        (0.0, 0, 2),
        (0.0, -4, 2),
        (-1.0, 1, 15),  # a negative tol counts an unchanged loss as an improvement
    ],
)
def test_early_stopping(capfd, tol, n_iter_no_change, epochs_run):
    model = compiled()
    X = np.array([[1.0], [2.0]], F)
    model.fit(X, np.zeros_like(X), epochs=15, tol=tol, n_iter_no_change=n_iter_no_change)
    assert epochs_printed(capfd.readouterr().out) == list(range(epochs_run))


@pytest.mark.parametrize("epochs", [0, -3])
def test_non_positive_epochs_do_nothing(capfd, epochs):
    vantik.set_seed(0)
    layer = vantik.DenseLayer(2, 1)
    model = compiled(layer)
    weights = layer.get_weights()
    vantik.set_seed(21)
    model.fit(np.ones((4, 2), F), np.ones((4, 1), F), epochs=epochs)
    probe = generator_probe()
    vantik.set_seed(21)
    np.testing.assert_array_equal(probe, generator_probe())
    np.testing.assert_array_equal(layer.get_weights(), weights)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("epochs", [3, 0])
def test_checks_run_in_order(epochs):
    X, y = np.ones((3, 2), F), np.ones((4, 2), F)
    model = vantik.Model()
    with pytest.raises(RuntimeError, match=r"^Model must be compiled before fitting\.$"):
        model.fit(X, y, epochs)
    model.compile(vantik.SGD(), vantik.MSELoss())
    with pytest.raises(ValueError, match=r"^Number of samples in X and y must match\.$"):
        model.fit(X, y, epochs)


def test_verbose_false_prints_nothing(capfd):
    vantik.set_seed(0)
    layer = vantik.DenseLayer(2, 1)
    model = compiled(layer)
    before = layer.get_weights()
    model.fit(np.ones((4, 2), F), np.zeros((4, 1), F), epochs=5, verbose=False)
    assert capfd.readouterr().out == ""
    assert not np.array_equal(layer.get_weights(), before)


def test_unaligned_arrays_train_like_aligned_ones(make_net):
    rng = np.random.default_rng(5)
    X, y = rng.normal(size=(40, 3)).astype(F), rng.normal(size=(40, 2)).astype(F)

    def run(convert):
        model, first, second = make_net(3, 4, 2, seed=11, optimizer=vantik.Adam(0.01))
        model.fit(
            convert(X),
            convert(y),
            epochs=3,
            batch_size=8,
            verbose=False,
            seed=2,
            validation_data=(convert(X[:10]), convert(y[:10])),
        )
        return first.get_weights(), second.get_weights(), model.history

    expected, got = run(np.asarray), run(unaligned)
    assert got[2] == expected[2]
    for a, b in zip(got[:2], expected[:2]):
        np.testing.assert_array_equal(a, b)


def test_same_seeds_reproduce_training(capfd, make_net):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(20, 3)).astype(F)
    y = rng.normal(size=(20, 2)).astype(F)

    def run(fit_seed):
        model, first, second = make_net(3, 4, 2, seed=42, optimizer=vantik.Adam(0.01))
        vantik.set_seed(fit_seed)
        model.fit(X, y, epochs=5, batch_size=3)
        return [first.get_weights(), second.get_weights()], capfd.readouterr().out

    (w1, out1), (w2, out2), (w3, _) = run(7), run(7), run(8)
    assert out1 == out2 and len(out1.splitlines()) == 5
    for a, b in zip(w1, w2):
        np.testing.assert_array_equal(a, b)
    assert not all(np.array_equal(a, c) for a, c in zip(w1, w3))  # the order does matter


@pytest.mark.parametrize(
    "n_iter_no_change, epochs, lines", [(3, 10, 3), (1, 10, 1), (0, 10, 1), (-2, 10, 1), (5, 2, 2)]
)
def test_no_samples_prints_nan_and_stops(capfd, n_iter_no_change, epochs, lines):
    vantik.set_seed(0)
    layer = vantik.DenseLayer(2, 1)
    model = compiled(layer)
    weights = layer.get_weights()
    model.fit(
        np.empty((0, 2), F), np.empty((0, 1), F), epochs=epochs, n_iter_no_change=n_iter_no_change
    )
    out = capfd.readouterr().out.splitlines()
    assert len(out) == lines
    assert all(re.fullmatch(rf"Epoch {i} \| Loss: -?nan", line) for i, line in enumerate(out)), out
    np.testing.assert_array_equal(layer.get_weights(), weights)


def test_short_last_batch_counts_as_a_whole_batch(capfd):
    """Ten rows in batches of 4, 4 and 2, all of them exact but one row with error 6: the epoch
    loss is 36/4/3 = 3 or 36/2/3 = 6 depending on which batch that row lands in, never the
    per-sample mean 3.6."""
    X = np.zeros((10, 1), F)
    X[7] = 6.0
    vantik.set_seed(5)
    compiled().fit(X, np.zeros_like(X), epochs=19, batch_size=4, tol=-1.0)
    losses = [loss for _, loss in LINE.findall(capfd.readouterr().out)]
    assert len(losses) == 19 and set(losses) == {"3", "6"}


def bad_inputs():
    ok_X, ok_y = np.ones((6, 4), F), np.ones((6, 2), F)
    huge = np.empty((2**31, 0), F)
    return {
        "batch_size=0": (ok_X, ok_y, {"batch_size": 0}, r"batch_size"),
        "batch_size=-1": (ok_X, ok_y, {"batch_size": -1}, r"batch_size"),
        "X columns": (
            np.ones((6, 5), F),
            ok_y,
            {},
            re.escape("X has 5 columns but the first layer expects 4."),
        ),
        "y columns": (ok_X, np.ones((6, 3), F), {}, r"(?=.*\b3\b)(?=.*\b2\b)"),
        "2**31 rows": (huge, huge, {}, r"2147483648"),
    }


@pytest.mark.parametrize("case", list(bad_inputs()))
def test_rejected_input_changes_nothing(capfd, case):
    X, y, kwargs, message = bad_inputs()[case]
    vantik.set_seed(0)
    first, second = vantik.DenseLayer(4, 3), vantik.DenseLayer(3, 2)
    model = compiled(vantik.Sequential(), first, vantik.ReLULayer(), second)
    before = [first.get_weights(), second.get_weights()]
    vantik.set_seed(13)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, epochs=3, **kwargs)
    probe = generator_probe()
    vantik.set_seed(13)
    np.testing.assert_array_equal(probe, generator_probe())
    for old, layer in zip(before, (first, second)):
        np.testing.assert_array_equal(layer.get_weights(), old)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("keep_other_layer", [True, False])
def test_shared_optimizer_trains_the_model_being_fitted(keep_other_layer):
    """One optimizer compiled into A, then into B: fitting A updates A's parameters only."""
    X, y = np.array([[1, 2], [2, 0], [0, 1]], F), np.array([[1], [0], [2]], F)

    def model_a():
        vantik.set_seed(3)
        layer = vantik.DenseLayer(2, 1)
        return vantik.Model(), layer

    control, control_layer = model_a()
    control.add(control_layer)
    control.compile(vantik.SGD(0.1), vantik.MSELoss())
    vantik.set_seed(4)
    control.fit(X, y, epochs=3, verbose=False)

    a, a_layer = model_a()
    a.add(a_layer)
    shared = vantik.SGD(0.1)
    a.compile(shared, vantik.MSELoss())
    b, b_layer = vantik.Model(), vantik.DenseLayer(2, 1)
    b.add(b_layer)
    b.compile(shared, vantik.MSELoss())
    b_weights = b_layer.get_weights()
    del b
    if not keep_other_layer:
        del b_layer
    gc.collect()
    vantik.set_seed(4)
    a.fit(X, y, epochs=3, verbose=False)
    np.testing.assert_array_equal(a_layer.get_weights(), control_layer.get_weights())
    np.testing.assert_array_equal(a_layer.get_bias(), control_layer.get_bias())
    if keep_other_layer:
        np.testing.assert_array_equal(b_layer.get_weights(), b_weights)


def test_other_threads_run_during_fit(make_net):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(4000, 32)).astype(F)
    y = rng.normal(size=(4000, 8)).astype(F)
    model, _, _ = make_net(32, 128, 8, seed=0)
    ticks, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        before = ticks[0]
        model.fit(X, y, epochs=15, batch_size=16, verbose=False)
        during = ticks[0] - before
    finally:
        stop.set()
        worker.join()
    # Holding the interpreter lock for the whole call would allow at most a tick or two.
    assert during >= 10


SPARSE_FORMS = [
    "csr float32",
    "csr float64, int64 indices",
    "csc",
    "coo array",
    "unsorted, duplicates",
]


def sparse_form(name):
    """The conversion of a dense X to the sparse form of that name (SciPy, or the test skips)."""
    sparse = pytest.importorskip("scipy.sparse")

    def unsorted_with_duplicates(X):
        # Each row's entries reversed, and its first one split into two halves that add up.
        csr = sparse.csr_matrix(X)
        data, indices, offsets = [], [], [0]
        for i in range(csr.shape[0]):
            row = slice(csr.indptr[i], csr.indptr[i + 1])
            values, columns = list(csr.data[row][::-1]), list(csr.indices[row][::-1])
            if values:
                values[-1:] = [values[-1] / 2, values[-1] / 2]
                columns.append(columns[-1])
            data += values
            indices += columns
            offsets.append(len(data))
        matrix = sparse.csr_matrix(
            (np.array(data, F), np.array(indices, np.int32), np.array(offsets)), shape=csr.shape
        )
        assert not matrix.has_canonical_format
        return matrix

    def wide_types(X):
        csr = sparse.csr_matrix(X.astype(np.float64))
        return sparse.csr_matrix(
            (csr.data, csr.indices.astype(np.int64), csr.indptr.astype(np.int64)), shape=X.shape
        )

    return dict(
        zip(
            SPARSE_FORMS,
            [
                lambda X: sparse.csr_matrix(X.astype(F)),
                wide_types,
                sparse.csc_matrix,
                sparse.coo_array,
                unsorted_with_duplicates,
            ],
        )
    )[name]


@pytest.mark.parametrize("form", SPARSE_FORMS)
def test_sparse_x_trains_like_its_dense_twin(form, make_net):
    """A SciPy sparse X is read a batch at a time, each row written out densely: the same weights
    and losses as the dense X to the bit, whatever its format."""
    convert = sparse_form(form)
    rng = np.random.default_rng(8)
    X = np.where(rng.random((300, 9)) < 0.25, rng.normal(size=(300, 9)), 0.0).astype(F)
    X[::7] = 0.0  # rows without any entry
    y = rng.normal(size=(300, 2)).astype(F)
    weights = rng.random(300).astype(F)

    def run(X):
        model, first, second = make_net(9, 6, 2, seed=3, optimizer=vantik.Adam(0.01))
        model.fit(X, y, epochs=3, batch_size=16, verbose=False, seed=5, sample_weight=weights)
        return first.get_weights(), second.get_weights(), model.history

    expected, got = run(X), run(convert(X))
    assert got[2] == expected[2]
    for a, b in zip(got[:2], expected[:2]):
        np.testing.assert_array_equal(a, b)


def test_sparse_x_that_the_engine_cannot_read_is_refused(make_net):
    sparse = pytest.importorskip("scipy.sparse")
    model, first, _ = make_net(3, 4, 1, seed=1)
    before = first.get_weights()
    y = np.zeros((2, 1), F)
    wide = sparse.csr_matrix(
        (np.ones(1), np.array([2**31], np.int64), np.array([0, 1, 1])), shape=(2, 2**31 + 1)
    )
    cases = [
        (sparse.coo_array(np.ones(3)), "two-dimensional"),
        (wide, "column index 2147483648, beyond the engine's 32-bit column counts"),
        (sparse.csr_matrix(np.ones((2, 5))), "X has 5 columns but the first layer expects 3"),
        (
            sparse.csr_matrix((np.ones(1), np.array([7]), np.array([0, 1, 1])), shape=(2, 3)),
            "column 7 in row 0, outside its 3 columns",
        ),
    ]
    for X, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            model.fit(X, y, epochs=1, verbose=False)
    np.testing.assert_array_equal(first.get_weights(), before)


def test_a_diverged_sparse_fit_names_its_non_finite_values(make_net):
    sparse = pytest.importorskip("scipy.sparse")
    model, _, _ = make_net(3, 4, 1, seed=1)
    X = sparse.csr_matrix(np.array([[0, 1, 0], [0, 0, np.nan], [1, 0, 0]], F))
    with pytest.warns(RuntimeWarning, match=r"X holds NaN or infinity \(first in row 1\)"):
        model.fit(X, np.ones((3, 1), F), epochs=1, verbose=False)


# ---------------------------------------------------------------------------------------------
# The divergence warning


@pytest.mark.parametrize("lr", [0.5, 5.0])
def test_diverging_training_warns_once_and_keeps_its_lines(capfd, lr):
    vantik.set_seed(1)
    model = vantik.Model()
    model.add(vantik.DenseLayer(1, 1))
    model.compile(vantik.SGD(lr), vantik.MSELoss())
    X = np.linspace(0, 10, 20, dtype=F).reshape(20, 1)
    y = X * F(100)
    with pytest.warns(RuntimeWarning) as record:
        model.fit(X, y, epochs=10, batch_size=4, n_iter_no_change=5)  # every epoch prints
    assert len(record) == 1
    message = str(record[0].message)
    assert message.startswith("training diverged at epoch ")
    assert message.endswith("; lower the learning rate or scale the targets")
    epoch = int(message.split("epoch ")[1].split(":")[0])
    out = capfd.readouterr().out.splitlines()
    loss = out[epoch].split("Loss: ")[1]
    assert out[epoch].startswith(f"Epoch {epoch} | Loss: ")
    assert message.split("the loss is ")[1].startswith(loss.lstrip("-"))


def test_finite_training_and_empty_input_do_not_warn():
    model = vantik.Model()
    model.add(vantik.DenseLayer(1, 1))
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(np.ones((4, 1), F), np.ones((4, 1), F), 3, verbose=False)
        model.fit(np.ones((0, 1), F), np.ones((0, 1), F), 3, verbose=False)  # NaN by definition


@pytest.mark.parametrize(
    "where, named",
    [
        ("X", "X holds NaN or infinity (first in row 3)"),
        ("y", "y holds NaN or infinity (first in row 3)"),
        ("X_val", "the validation X holds NaN or infinity (first in row 3)"),
    ],
)
def test_divergence_warning_names_non_finite_inputs(where, named):
    X = np.ones((8, 2), F)
    y = np.ones((8, 1), F)
    X_val, y_val = X.copy(), y.copy()
    {"X": X, "y": y, "X_val": X_val}[where][3, 0] = np.inf if where == "y" else np.nan
    model = compiled(vantik.DenseLayer(2, 1, seed=1))
    with pytest.warns(RuntimeWarning) as record:
        model.fit(X, y, epochs=2, batch_size=8, verbose=False, validation_data=(X_val, y_val))
    messages = [str(r.message) for r in record]
    assert len(messages) == 1
    assert named in messages[0]
    assert "learning rate" not in messages[0]


def test_finite_inputs_keep_the_learning_rate_advice():
    model = compiled(vantik.DenseLayer(1, 1, seed=1), optimizer=vantik.SGD(5.0))
    X = np.linspace(0, 10, 20, dtype=F).reshape(20, 1)
    with pytest.warns(RuntimeWarning, match="lower the learning rate"):
        model.fit(X, X * F(100), epochs=10, batch_size=4, verbose=False)
