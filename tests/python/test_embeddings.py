"""The embedding layers from Python, each against an independent NumPy computation of its
definition: the forward pass, training (gradients and the optimizers' steps), the refusal of bad
category codes before any work, bit-identical fits at 1 to 15 threads, and ONNX export equal to
predict."""

import io

import numpy as np
import pytest

import vantik
from helpers import F, mt19937_words, uniform_floats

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
        7,
        (3, 0, 5),
        (4, 1, 6),
        5,
    )


@pytest.mark.parametrize("bad", [-1.0, 0.5, np.nan, np.inf, -np.inf])
def test_bad_codes_raise_before_any_work(bad):
    layer = vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 2, seed=3)
    model = model_of(layer, vantik.DenseLayer(4 + 6, 1, seed=1))
    X = coded(300)
    y = np.ones((300, 1), F)
    X[299, 5] = bad
    before = parameters(model)
    with pytest.raises(
        ValueError,
        match="reads category codes from column 5, which holds .* at "
        "row 299: a code must be a whole number >= 0",
    ):
        model.fit(X, y, 1, batch_size=32, verbose=False)
    with pytest.raises(ValueError, match="a code must be a whole number"):
        model.predict(X)
    with pytest.raises(ValueError, match="Validation data: .*a code must be a whole number"):
        model.fit(coded(300), y, 1, verbose=False, validation_data=(X, y))
    assert all(before[k].tobytes() == v.tobytes() for k, v in parameters(model).items())


@pytest.mark.parametrize("bad", [-1.0, 0.5, np.nan, np.inf])
def test_bad_codes_in_a_sparse_x_raise_before_any_work(bad):
    # They were checked batch by batch: the batches before the bad code had trained the model.
    sparse = pytest.importorskip("scipy.sparse")
    model = model_of(
        vantik.PeriodicEmbeddingLayer(7, [1], 2, 2, seed=2),
        vantik.CategoricalEmbeddingLayer(8, [2, 0, 4], CARDINALITIES, 2, seed=3),
        vantik.DenseLayer(5 + 6, 1, seed=1),
    )
    X = coded(300)
    X[299, 5] = bad
    before = parameters(model)
    with pytest.raises(
        ValueError,
        match="reads category codes from column 5, which holds .* at "
        "row 299: a code must be a whole number >= 0",
    ):
        model.fit(sparse.csr_matrix(X), np.ones((300, 1), F), 1, batch_size=32, verbose=False)
    assert all(before[k].tobytes() == v.tobytes() for k, v in parameters(model).items())
    assert model.epochs_run == 0


def test_codes_passed_through_other_embeddings_are_checked_before_any_work():
    """A categorical layer behind layers that pass its columns through reads codes that are X's:
    they are checked in X before any work, the message naming X's column."""
    X = coded(300)
    X[7, 5] = 2.5
    edges = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, [1, 2], 4)
    ple = vantik.PiecewiseLinearEncodingLayer(7, [1, 2], edges, 2, seed=1)  # 5 passed columns
    periodic = vantik.PeriodicEmbeddingLayer(9, [4], 3, 2, seed=2)  # codes now at 1, 0, 3
    categorical = vantik.CategoricalEmbeddingLayer(10, [1, 0, 3], CARDINALITIES, 2, seed=3)
    model = model_of(ple, periodic, categorical, vantik.DenseLayer(7 + 6, 1, seed=4))
    before = parameters(model)
    with pytest.raises(ValueError, match="from column 5, which holds 2.5 at row 7"):
        model.fit(X, np.ones((300, 1), F), 1, batch_size=32, verbose=False)
    assert all(before[k].tobytes() == v.tobytes() for k, v in parameters(model).items())
    X[7, 5] = 2
    model.fit(X, np.ones((300, 1), F), 1, batch_size=32, verbose=False)
    # Behind a dense layer the codes are computed: the forward pass refuses them.
    behind = model_of(vantik.DenseLayer(7, 10, seed=5), categorical)
    with pytest.raises(ValueError, match="a code must be a whole number"):
        behind.predict(X)


@pytest.mark.parametrize(
    "args, message",
    [
        ((7, [], [], 2), "at least one column"),
        ((7, [7], [2], 2), "column 7 is outside"),
        ((7, [1, 1], [2, 2], 2), "lists column 1 twice"),
        ((7, [1], [2, 3], 2), "1 columns but 2 cardinalities"),
        ((7, [1], [0], 2), "cardinalities must be at least 1"),
        # Above 2^24 not every code is a float32: codes would read their neighbours' rows.
        ((7, [1], [2**24 + 1], 2), "cardinalities must be at most 16777216"),
    ],
)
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
        rows_of_batch = order[(t - 1) * batch : t * batch]
        xb, yb = X[rows_of_batch], y[rows_of_batch]
        hidden, rows = categorical_reference(xb, params[0])
        out = hidden @ params[1] + params[2]
        d_out = (F(2) * (out - yb) / F(len(out))).astype(F)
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
    model.fit(X[:2], y[:2], 1, batch_size=2, verbose=False)  # step 1 reads rows 1, 2
    state = parameters(model)
    table, m, v = (state[k] for k in ("layers.0.embeddings", "optimizer.m.0", "optimizer.v.0"))
    model.fit(X[2:], y[2:], 1, batch_size=2, verbose=False)  # step 2 reads row 3 only
    after = layer.get_embeddings()
    b1, b2, lr, eps = F(0.9), F(0.999), F(0.05), F(1e-8)
    c1, c2 = F(1.0 - float(b1) ** 2), F(1.0 - float(b2) ** 2)
    m2, v2 = b1 * m, b2 * v  # a zero gradient
    expected = table - ((m2 / c1) * lr) / (np.sqrt(v2 / c2) + eps)
    for row in (1, 2):
        assert after[row].tobytes() == expected[row].tobytes()
        assert not np.array_equal(after[row], table[row])
    for row in (0, 4, 5):
        assert after[row].tobytes() == table[row].tobytes()
    assert not np.array_equal(after[3], table[3])


def test_categorical_adam_matches_pytorch_embeddings_with_dense_gradients():
    """The same model in PyTorch: an nn.Embedding per column (sparse=False) and nn.Linear,
    torch.optim.Adam; batches that leave some rows unread still move them there too."""
    torch = pytest.importorskip("torch")
    layer = vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 3, seed=4)
    dense = vantik.DenseLayer(4 + 9, 2, seed=5)
    model = model_of(layer, dense, optimizer=vantik.Adam(0.01))
    X, y = coded(96, seed=2), np.random.default_rng(3).standard_normal((96, 2)).astype(F)
    # Column 3's table: rows 0, 2, 3 are read in the first batch, then not until the fourth; in
    # between they move by their moments alone, as in PyTorch.
    X[16:48, 3] = 1
    offsets = np.concatenate([[0], np.cumsum(CARDINALITIES)[:-1]])
    table = layer.get_embeddings()
    tables = [torch.nn.Embedding(c, 3) for c in CARDINALITIES]
    linear = torch.nn.Linear(13, 2)
    with torch.no_grad():
        for t, o, c in zip(tables, offsets, CARDINALITIES):
            t.weight.copy_(torch.from_numpy(table[o : o + c]))
        linear.weight.copy_(torch.from_numpy(dense.get_weights().T))
        linear.bias.copy_(torch.from_numpy(dense.get_bias()[0]))
    optimizer = torch.optim.Adam(
        [p for t in tables for p in t.parameters()] + list(linear.parameters()), lr=0.01
    )
    passed = [c for c in range(7) if c not in COLUMNS]
    for start in range(0, 96, 16):
        xb, yb = torch.from_numpy(X[start : start + 16]), torch.from_numpy(y[start : start + 16])
        codes = xb[:, COLUMNS].long()
        codes = torch.where(codes < torch.tensor(CARDINALITIES), codes, 0)
        hidden = torch.cat([xb[:, passed]] + [t(codes[:, j]) for j, t in enumerate(tables)], 1)
        optimizer.zero_grad()
        ((linear(hidden) - yb) ** 2).sum(1).mean().backward()
        optimizer.step()
    model.fit(X, y, 1, batch_size=16, shuffle=False, verbose=False)
    expected = torch.cat([t.weight for t in tables]).detach().numpy()
    np.testing.assert_allclose(layer.get_embeddings(), expected, rtol=1e-5, atol=1e-6)


def categorical_network(seed):
    vantik.set_seed(seed)
    return [
        vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 8),
        vantik.DenseLayer(4 + 24, 64),
        vantik.ReLULayer(),
        vantik.DenseLayer(64, 3),
    ]


def test_categorical_onnx_equals_predict():
    model = model_of(*categorical_network(12))
    X = coded(400, seed=8)
    model.fit(X, np.ones((400, 3), F), 1, verbose=False, seed=1)
    onnx_matches_predict(model, X)
    every_column = model_of(vantik.CategoricalEmbeddingLayer(2, [1, 0], [3, 2], 4, seed=1))
    onnx_matches_predict(every_column, np.array([[0, 1], [1, 2], [5, 0]], F))


# ---------------------------------------------------------------------------------------------
# PiecewiseLinearEncodingLayer and PeriodicEmbeddingLayer: a NumPy forward and backward pass

NUMERIC = [4, 1, 2]


def numbers(rows, seed=0, width=5):
    return (np.random.default_rng(seed).standard_normal((rows, width)) * 1.5).astype(F)


def ple_encoding(x, edges):
    """The paper's encoding of one feature: bin t holds (x - b_{t-1}) / (b_t - b_{t-1}), clipped
    to [0, 1] except below the first bin and above the last; and where the clip holds."""
    left, span = edges[:-1], (edges[1:] - edges[:-1]).astype(F)
    r = ((x[:, None] - left) / span).astype(F)
    low = np.full(len(left), 0, F)
    high = np.full(len(left), 1, F)
    low[0], high[-1] = -np.inf, np.inf
    clipped = np.clip(r, low, high)
    return clipped, ((r > low) & (r < high)) / span


def linear_relu_reference(blocks, weights, bias, width, relu, shared=False):
    """Per feature (or shared) p_f · W_f + b_f and ReLU, with the backward pass: given each
    feature's block p_f, returns the output and a function from its gradient to
    (dp_f per feature, dW, db)."""
    outs, pre = [], []
    start = 0
    for f, p in enumerate(blocks):
        rows = slice(0, p.shape[1]) if shared else slice(start, start + p.shape[1])
        cols = slice(0, width) if shared else slice(f * width, (f + 1) * width)
        z = p @ weights[rows] + bias[:, cols]
        pre.append((p, rows, cols, z))
        outs.append(np.maximum(z, 0) if relu else z)
        start += p.shape[1]

    def backward(d_out):
        dW, db, dps = np.zeros_like(weights), np.zeros_like(bias), []
        for f, (p, rows, cols, z) in enumerate(pre):
            dz = d_out[:, f * width : (f + 1) * width] * ((z > 0) if relu else 1)
            dW[rows] += p.T @ dz
            db[:, cols] += dz.sum(axis=0, keepdims=True)
            dps.append(dz @ weights[rows].T)
        return dps, dW, db

    return np.concatenate(outs, axis=1), backward


def passed_columns(layer):
    return [c for c in range(layer.input_size) if c not in layer.columns]


def ple_reference(layer, X):
    edges = layer.get_bin_edges()
    encoded = [ple_encoding(X[:, c], e) for c, e in zip(layer.columns, edges)]
    out, backward = linear_relu_reference(
        [e for e, _ in encoded], layer.get_weights(), layer.get_bias(), layer.width, layer.relu
    )

    def gradients(d_out):
        P = len(passed_columns(layer))
        dps, dW, db = backward(d_out[:, P:])
        dX = np.zeros_like(X)
        dX[:, passed_columns(layer)] = d_out[:, :P]
        for c, dp, (_, slope) in zip(layer.columns, dps, encoded):
            dX[:, c] += (dp * slope).sum(axis=1)
        return [dW, db], dX

    return np.concatenate([X[:, passed_columns(layer)], out], axis=1), gradients


def periodic_reference(layer, X):
    c = layer.get_frequencies()
    k = layer.n_frequencies
    angles = [(F(2 * np.pi) * c[f])[None, :] * X[:, [col]] for f, col in enumerate(layer.columns)]
    blocks = [np.concatenate([np.cos(v), np.sin(v)], axis=1) for v in angles]
    out, backward = linear_relu_reference(
        blocks, layer.get_weights(), layer.get_bias(), layer.width, True, shared=layer.lite
    )

    def gradients(d_out):
        P = len(passed_columns(layer))
        dps, dW, db = backward(d_out[:, P:])
        dX = np.zeros_like(X)
        dX[:, passed_columns(layer)] = d_out[:, :P]
        dc = np.zeros_like(c)
        for f, (col, dp, v) in enumerate(zip(layer.columns, dps, angles)):
            dv = dp[:, k:] * np.cos(v) - dp[:, :k] * np.sin(v)
            dc[f] = (dv * F(2 * np.pi) * X[:, [col]]).sum(axis=0)
            dX[:, col] += (dv * (F(2 * np.pi) * c[f])).sum(axis=1)
        return [dc, dW, db], dX

    return np.concatenate([X[:, passed_columns(layer)], out], axis=1), gradients


def arrays_of(layer):
    if isinstance(layer, vantik.PeriodicEmbeddingLayer):
        return [layer.get_frequencies(), layer.get_weights(), layer.get_bias()]
    return [layer.get_weights(), layer.get_bias()]


def ple_layer(relu=True, seed=1):
    X = numbers(400, seed=9)
    edges = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, NUMERIC, 8)
    edges[1] = edges[1][::3]  # features may have different bin counts
    return vantik.PiecewiseLinearEncodingLayer(5, NUMERIC, edges, 4, relu=relu, seed=seed)


NUMERICAL = {
    "ple": (lambda: ple_layer(), ple_reference),
    "ple-linear": (lambda: ple_layer(relu=False), ple_reference),
    "periodic": (
        lambda: vantik.PeriodicEmbeddingLayer(5, NUMERIC, 6, 4, sigma=0.3, seed=2),
        periodic_reference,
    ),
    "periodic-lite": (
        lambda: vantik.PeriodicEmbeddingLayer(5, NUMERIC, 6, 4, sigma=0.3, lite=True, seed=2),
        periodic_reference,
    ),
}


@pytest.mark.parametrize("name", NUMERICAL)
def test_numerical_embedding_forward_and_one_step_match_numpy(name):
    make, reference = NUMERICAL[name]
    layer = make()
    X = numbers(64, seed=3)
    expected, gradients = reference(layer, X)
    model = model_of(layer, optimizer=vantik.SGD(0.5))
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-6)
    # One step of SGD on the MSE of the layer's own output: each parameter moves by -lr · grad.
    y = np.random.default_rng(4).standard_normal(expected.shape).astype(F)
    grads, _ = gradients((2 * (expected - y) / len(expected)).astype(F))
    before = arrays_of(layer)
    model.fit(X, y, 1, batch_size=64, verbose=False)
    for after, start, g in zip(arrays_of(layer), before, grads):
        np.testing.assert_allclose(start - after, F(0.5) * g, rtol=1e-4, atol=1e-7)


@pytest.mark.parametrize("name", NUMERICAL)
def test_numerical_embedding_passes_the_input_gradient_back(name):
    """Behind a dense layer, the gradient reaching its input is the NumPy one: the dense layer's
    weight gradient is X^T · dx."""
    make, reference = NUMERICAL[name]
    layer = make()
    dense = vantik.DenseLayer(5, 5, seed=7)
    model = model_of(dense, layer, optimizer=vantik.SGD(0.5))
    X = numbers(32, seed=5)
    hidden = X @ dense.get_weights() + dense.get_bias()
    expected, gradients = reference(layer, hidden)
    y = np.zeros_like(expected)
    _, d_hidden = gradients((2 * expected / len(expected)).astype(F))
    start = dense.get_weights()
    model.fit(X, y, 1, batch_size=32, verbose=False)
    np.testing.assert_allclose(
        start - dense.get_weights(), F(0.5) * (X.T @ d_hidden), rtol=1e-4, atol=1e-7
    )


def test_quantile_bin_edges_are_numpys_quantiles_without_duplicates():
    rng = np.random.default_rng(1)
    X = np.stack([rng.standard_normal(501), rng.integers(0, 3, 501), np.full(501, -4.0)], 1).astype(
        F
    )
    edges = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, [0, 1, 2], 10)
    for column in (0, 1):
        expected = np.unique(
            np.quantile(X[:, column].astype(np.float64), np.linspace(0, 1, 11)).astype(F)
        )
        np.testing.assert_array_equal(edges[column], expected)
    assert len(edges[1]) == 3  # three distinct values: two bins
    np.testing.assert_array_equal(edges[2], np.array([-4.0, 0.0], F))
    with pytest.raises(ValueError, match="non-finite"):
        vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(np.array([[np.nan]], F), [0], 4)


@pytest.mark.parametrize(
    "edges, error, message",
    [
        ([[0.0, 1.0, 1.0]], ValueError, "must increase strictly"),
        ([[0.0]], ValueError, "at least 2 edges"),
        ([[[0.0, 1.0]]], ValueError, "1-D"),
        ([[0.0, 1.0], [0.0, 1.0]], ValueError, "1 columns but 2 bin counts"),
        ([["a", "b"]], ValueError, None),
        # A bin wider than float32's range encoded every value as 0 and its top edge as NaN; one
        # narrower than its normal range encoded ordinary values as infinities.
        ([[-3e38, 3e38]], ValueError, "float32's normal range"),
        ([[0.0, 1e-45]], ValueError, "float32's normal range"),
    ],
)
def test_bin_edges_are_checked(edges, error, message):
    with pytest.raises((error, TypeError), match=message):
        vantik.PiecewiseLinearEncodingLayer(3, [1], edges, 2)


def test_bin_edges_may_be_the_rows_of_an_array():
    # Each row of a 2-D array is a new object: the layer read one already freed.
    edges = np.array([[0.0, 1.0, 3.0], [-2.0, 0.5, 4.0]])
    layer = vantik.PiecewiseLinearEncodingLayer(3, [1, 2], edges, 2)
    for got, expected in zip(layer.get_bin_edges(), edges):
        np.testing.assert_array_equal(got, expected.astype(F))


@pytest.mark.parametrize(
    "column, n_bins",
    [
        ([3e38] * 4, 4),
        ([-3e38] * 4, 4),
        ([-3e38, 3e38], 1),
        ([-3e38, 0.0, 3e38], 1),
        ([0.0, 1e-45, 1.0], 4),
        ([0.0, 1e-45], 4),
    ],
    ids=[
        "large constant",
        "large negative constant",
        "wider than float32",
        "wider, one bin",
        "subnormal gap",
        "subnormal column",
    ],
)
def test_quantile_bin_edges_make_a_layer_that_encodes_finitely(column, n_bins):
    X = np.array(column, F).reshape(-1, 1)
    (edges,) = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, [0], n_bins)
    assert np.all(np.isfinite(np.diff(edges))) and np.all(np.diff(edges) > 0)
    model = model_of(vantik.PiecewiseLinearEncodingLayer(1, [0], [edges], 2, relu=False))
    assert np.all(np.isfinite(model.predict(X)))


def test_quantile_bin_edges_refuse_more_bins_than_a_layer_holds():
    # 2^40 bins ran for hours before anything checked the count.
    with pytest.raises(ValueError, match="n_bins must be at most 2147483647"):
        vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(np.ones((3, 1), F), [0], 2**40)


def test_periodic_layer_starts_from_the_generator_as_documented():
    """Frequencies sigma · sqrt(-2 ln u) · cos(2π t) from two words each, then each map's
    weights and bias uniform in ±1/sqrt(2k), all from the shared generator in that order."""
    vantik.set_seed(21)
    layer = vantik.PeriodicEmbeddingLayer(4, [2, 0], 3, 2, sigma=0.5)
    words = mt19937_words(21, 12 + 12 * 2 + 2 * 2)
    u = ((words[0:12:2] >> np.uint64(8)).astype(np.float64) + 1) * 2.0**-24
    t = (words[1:12:2] >> np.uint64(8)).astype(np.float64) * 2.0**-24
    normal = np.sqrt(-2 * np.log(u)) * np.cos(2 * np.pi * t)
    np.testing.assert_array_equal(layer.get_frequencies().ravel(), (0.5 * normal).astype(F))
    limit = F(1) / np.sqrt(F(6))
    np.testing.assert_array_equal(
        layer.get_weights().ravel(), uniform_floats(words[12:36], -limit, limit)
    )
    np.testing.assert_array_equal(
        layer.get_bias().ravel(), uniform_floats(words[36:40], -limit, limit)
    )
    many = vantik.PeriodicEmbeddingLayer(1, [0], 20000, 1, sigma=2.0, seed=3).get_frequencies()
    assert abs(many.mean()) < 0.05 and abs(many.std() - 2.0) < 0.05


def numerical_network(seed):
    vantik.set_seed(seed)
    X = numbers(300, seed=1, width=7)
    edges = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, [0, 5], 16)
    ple = vantik.PiecewiseLinearEncodingLayer(7, [0, 5], edges, 8)
    periodic = vantik.PeriodicEmbeddingLayer(5 + 16, [1, 2, 6], 8, 6, sigma=0.5)
    lite = vantik.PeriodicEmbeddingLayer(18 + 18, [0, 3], 4, 5, lite=True)
    categorical = vantik.CategoricalEmbeddingLayer(8, [3, 0, 5], [4, 1, 6], 3, seed=seed)
    return [
        categorical,
        vantik.DenseLayer(5 + 9, 7),
        ple,
        periodic,
        lite,
        vantik.DenseLayer(34 + 10, 32),
        vantik.ReLULayer(),
        vantik.DenseLayer(32, 2),
    ]


@pytest.mark.parametrize(
    "network, width, outputs",
    [(categorical_network, 7, 3), (numerical_network, 8, 2)],
    ids=["categorical", "every-embedding"],
)
def test_fits_are_identical_at_every_thread_count(threads, network, width, outputs):
    # Batches of 256 rows train in shards: each shard's share of a parameter is added in a fixed
    # order, whatever the thread count.
    X = coded(1100, seed=5, width=width)
    y = np.random.default_rng(6).standard_normal((1100, outputs)).astype(F)
    results = []
    for count in THREADS:
        threads(count)
        model = model_of(*network(13), optimizer=vantik.AdamW(0.01))
        model.fit(X, y, 2, batch_size=256, verbose=False, seed=5)
        results.append(
            [a.tobytes() for a in parameters(model).values()] + [model.predict(X).tobytes()]
        )
    assert all(other == results[0] for other in results[1:])


@pytest.mark.parametrize("name", NUMERICAL)
def test_numerical_onnx_equals_predict(name):
    layer = NUMERICAL[name][0]()
    model = model_of(layer, vantik.DenseLayer(2 + 3 * 4, 3, seed=4))
    X = numbers(500, seed=7)
    model.fit(X, np.ones((500, 3), F), 2, verbose=False, seed=1)
    onnx_matches_predict(model, X)


def test_a_stack_of_every_embedding_exports_to_onnx():
    model = model_of(*numerical_network(14))
    X = coded(300, seed=2, width=8)
    model.fit(X, np.ones((300, 2), F), 1, verbose=False, seed=1)
    onnx_matches_predict(model, X)


@pytest.mark.parametrize(
    "make, columns",
    [
        (lambda: vantik.CategoricalEmbeddingLayer(7, COLUMNS, CARDINALITIES, 0), range(7)),
        (lambda: vantik.CategoricalEmbeddingLayer(3, [0, 1, 2], CARDINALITIES, 0), COLUMNS),
        (lambda: vantik.PiecewiseLinearEncodingLayer(7, [1, 2], [[0, 1], [0, 1, 2]], 0), range(7)),
        (lambda: vantik.PeriodicEmbeddingLayer(7, [2], 3, 0), range(7)),
        (lambda: vantik.PeriodicEmbeddingLayer(7, [2, 4], 3, 0, lite=True), range(7)),
    ],
    ids=["categorical", "categorical, nothing passed", "piecewise-linear", "periodic", "lite"],
)
def test_onnx_of_an_embedding_of_width_0_equals_predict(make, columns):
    # ONNX's Reshape to width 0 kept the embedded columns instead (0 there means "as it was").
    onnx_matches_predict(model_of(make()), coded(20, seed=3)[:, list(columns)])
