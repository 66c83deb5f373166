"""The embedding layers from Python, each against an independent NumPy computation of its
definition: the forward pass, training (gradients and the optimizers' steps), the refusal of bad
category codes before any work, bit-identical fits at 1 to 15 threads, and ONNX export equal to
predict."""

import io

import numpy as np
import pytest

import vantik
from helpers import F

THREADS = (1, 2, 3, 7, 15)


def model_of(*layers, optimizer=None, loss=None):
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    model.compile(optimizer or vantik.SGD(0.1), loss or vantik.MSELoss())
    return model


def parameters(model):
    """Every trained array of the model and the optimizer's state, by name, from its file."""
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    with np.load(buffer, allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files if name != "description"}


@pytest.fixture
def threads():
    before = vantik.get_num_threads()
    yield vantik.set_num_threads
    vantik.set_num_threads(before)


def onnx_matches_predict(model, X):
    onnx = pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    data = model.to_onnx()
    onnx.checker.check_model(onnx.load_from_string(data), full_check=True)
    session = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    for rows in (0, 1, len(X)):
        (got,) = session.run(None, {"X": X[:rows]})
        np.testing.assert_allclose(got, model.predict(X[:rows]), rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------------------------
# CategoricalEmbeddingLayer

CARDINALITIES = [4, 1, 6]
COLUMNS = [3, 0, 5]


def coded(rows, seed=0, width=7):
    """Numbers in the passed columns; in the listed ones, codes up to 2 beyond each table."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, width)).astype(F)
    for column, cardinality in zip(COLUMNS, CARDINALITIES):
        X[:, column] = rng.integers(0, cardinality + 2, rows)
    return X


def categorical_reference(X, table, columns=COLUMNS, cardinalities=CARDINALITIES):
    """[passed columns | each listed column's table row], the row index computed in NumPy."""
    offsets = np.concatenate([[0], np.cumsum(cardinalities)[:-1]])
    passed = [c for c in range(X.shape[1]) if c not in columns]
    codes = X[:, columns].astype(np.int64)
    rows = np.where(codes < np.array(cardinalities), codes, 0) + offsets
    return np.concatenate([X[:, passed], table[rows].reshape(len(X), -1)], axis=1), rows


def test_categorical_forward_is_the_definition():
    layer = vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 5, seed=3)
    table = layer.get_embeddings()
    assert table.shape == (sum(CARDINALITIES), 5)
    assert np.all(np.abs(table) <= 1 / np.sqrt(5)) and np.unique(table).size == table.size
    X = coded(500)
    expected, _ = categorical_reference(X, table)
    model = model_of(layer)
    assert model.predict(X).tobytes() == expected.tobytes()
    assert repr(layer) == "CategoricalEmbeddingLayer(7, [3, 0, 5], [4, 1, 6], 5)"
    assert (layer.input_size, layer.columns, layer.cardinalities, layer.width) == (
        7, (3, 0, 5), (4, 1, 6), 5)


@pytest.mark.parametrize("bad", [-1.0, 0.5, np.nan, np.inf, -np.inf])
def test_bad_codes_raise_before_any_work(bad):
    layer = vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 2, seed=3)
    model = model_of(layer, vantik.DenseLayer(4 + 6, 1, seed=1))
    X = coded(300)
    y = np.ones((300, 1), F)
    X[299, 5] = bad
    before = parameters(model)
    with pytest.raises(ValueError, match="reads category codes from column 5, which holds .* at "
                                         "row 299: a code must be a whole number >= 0"):
        model.fit(X, y, 1, batch_size=32, verbose=False)
    with pytest.raises(ValueError, match="a code must be a whole number"):
        model.predict(X)
    with pytest.raises(ValueError, match="Validation data: .*a code must be a whole number"):
        model.fit(coded(300), y, 1, verbose=False, validation_data=(X, y))
    assert all(before[k].tobytes() == v.tobytes() for k, v in parameters(model).items())


@pytest.mark.parametrize("args, message", [
    ((7, [], [], 2), "at least one column"),
    ((7, [7], [2], 2), "column 7 is outside"),
    ((7, [1, 1], [2, 2], 2), "lists column 1 twice"),
    ((7, [1], [2, 3], 2), "1 columns but 2 cardinalities"),
    ((7, [1], [0], 2), "cardinalities must be at least 1"),
])
def test_categorical_settings_are_checked(args, message):
    with pytest.raises(ValueError, match=message):
        vantik.CategoricalEmbeddingLayer(*args)


def test_categorical_settings_must_be_ints():
    with pytest.raises(TypeError):
        vantik.CategoricalEmbeddingLayer(7, [1.5], [2], 2)
    with pytest.raises(TypeError):
        vantik.CategoricalEmbeddingLayer(7, "1", [2], 2)


def adam_reference(table, W, b, X, y, order, batch, lr, steps, betas=(0.9, 0.999), eps=1e-8):
    """Adam on [categorical -> dense -> MSE] in float32 NumPy, with the table's gradient a
    scatter-add into a dense zero array, as PyTorch's nn.Embedding gives it (sparse=False)."""
    params = [table.copy(), W.copy(), b.copy()]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    b1, b2 = F(betas[0]), F(betas[1])
    for t in range(1, steps + 1):
        rows_of_batch = order[(t - 1) * batch:t * batch]
        xb, yb = X[rows_of_batch], y[rows_of_batch]
        hidden, rows = categorical_reference(xb, params[0])
        out = hidden @ params[1] + params[2]
        d_out = (F(2) * (out - yb) / F(out.size)).astype(F)
        d_hidden = d_out @ params[1].T
        passed = X.shape[1] - len(COLUMNS)
        d_table = np.zeros_like(params[0])
        np.add.at(d_table, rows.ravel(), d_hidden[:, passed:].reshape(-1, params[0].shape[1]))
        grads = [d_table, hidden.T @ d_out, d_out.sum(axis=0, keepdims=True)]
        c1, c2 = F(1.0 - float(b1) ** t), F(1.0 - float(b2) ** t)
        for p, g, mm, vv in zip(params, grads, m, v):
            mm[...] = F(1 - b1) * g + b1 * mm
            vv[...] = (g * g) * F(1 - b2) + b2 * vv
            p -= ((mm / c1) * F(lr)) / (np.sqrt(vv / c2) + F(eps))
    return params


def test_categorical_training_matches_a_numpy_adam_with_dense_table_gradients():
    layer = vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 3, seed=4)
    dense = vantik.DenseLayer(4 + 9, 2, seed=5)
    model = model_of(layer, dense, optimizer=vantik.Adam(0.01))
    X, y = coded(96, seed=2), np.random.default_rng(3).standard_normal((96, 2)).astype(F)
    start = [layer.get_embeddings(), dense.get_weights(), dense.get_bias()]
    model.fit(X, y, 1, batch_size=16, shuffle=False, verbose=False)
    expected = adam_reference(*start, X, y, np.arange(96), 16, 0.01, 6)
    got = [layer.get_embeddings(), dense.get_weights(), dense.get_bias()]
    for a, b in zip(got, expected):
        np.testing.assert_allclose(a, b, rtol=2e-5, atol=2e-6)


def test_adam_steps_rows_a_batch_does_not_read_as_a_dense_zero_gradient_to_the_bit():
    """Rows read in the first step and not in the second still move in the second (their moments
    decay), exactly as the Adam formula with a zero gradient gives; rows never read stay put."""
    layer = vantik.CategoricalEmbeddingLayer(2, [1], [6], 4, seed=6)
    model = model_of(layer, vantik.DenseLayer(1 + 4, 1, seed=7), optimizer=vantik.Adam(0.05))
    X = np.array([[0.5, 1], [1.0, 2], [-1.0, 3], [2.0, 3]], F)
    y = np.array([[1.0], [-1.0], [0.5], [0.0]], F)
    model.fit(X[:2], y[:2], 1, batch_size=2, verbose=False)          # step 1 reads rows 1, 2
    state = parameters(model)
    table, m, v = (state[k] for k in ("layers.0.embeddings", "optimizer.m.0", "optimizer.v.0"))
    model.fit(X[2:], y[2:], 1, batch_size=2, verbose=False)          # step 2 reads row 3 only
    after = layer.get_embeddings()
    b1, b2, lr, eps = F(0.9), F(0.999), F(0.05), F(1e-8)
    c1, c2 = F(1.0 - float(b1) ** 2), F(1.0 - float(b2) ** 2)
    m2, v2 = b1 * m, b2 * v                                          # a zero gradient
    expected = table - ((m2 / c1) * lr) / (np.sqrt(v2 / c2) + eps)
    for row in (1, 2):
        assert after[row].tobytes() == expected[row].tobytes()
        assert not np.array_equal(after[row], table[row])
    for row in (0, 4, 5):
        assert after[row].tobytes() == table[row].tobytes()
    assert not np.array_equal(after[3], table[3])


def categorical_network(seed):
    vantik.set_seed(seed)
    return [vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 8), vantik.DenseLayer(4 + 24, 64),
            vantik.ReLULayer(), vantik.DenseLayer(64, 3)]


def test_categorical_fits_are_identical_at_every_thread_count(threads):
    # Batches of 256 rows train in shards: the table's share of each shard is added in a fixed order.
    X = coded(1100, seed=5)
    y = np.random.default_rng(6).standard_normal((1100, 3)).astype(F)
    results = []
    for count in THREADS:
        threads(count)
        model = model_of(*categorical_network(11), optimizer=vantik.AdamW(0.01))
        model.fit(X, y, 2, batch_size=256, verbose=False, seed=5)
        results.append([a.tobytes() for a in parameters(model).values()] + [model.predict(X).tobytes()])
    assert all(other == results[0] for other in results[1:])


def test_categorical_onnx_equals_predict():
    model = model_of(*categorical_network(12))
    X = coded(400, seed=8)
    model.fit(X, np.ones((400, 3), F), 1, verbose=False, seed=1)
    onnx_matches_predict(model, X)
    every_column = model_of(vantik.CategoricalEmbeddingLayer(2, [1, 0], [3, 2], 4, seed=1))
    onnx_matches_predict(every_column, np.array([[0, 1], [1, 2], [5, 0]], F))
