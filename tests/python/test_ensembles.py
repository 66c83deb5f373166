"""Efficient ensembles: EnsembleCopyLayer, BatchEnsembleLayer, EnsembleScaleLayer,
EnsembleHeadLayer.

The engine's forward pass, one training step and predict's combination of the members against an
independent PyTorch computation of the definitions (members as a leading dimension, the loss the
mean of the members' losses), ONNX against predict, seeded fits at 1 to 15 threads, and the
refusals of models whose ensemble layers do not sit after their copies.
"""

import numpy as np
import pytest

import vantik
from helpers import F

K = 4


def tabm(n_in, n_out, *, members=K, mini=False, width=16, seed=0):
    """A shared dense layer (where embeddings would go), the copies, two hidden layers and the
    heads: TabM's layout, or the mini one (one adapter, then shared dense layers)."""
    layers = [
        vantik.DenseLayer(n_in, width, seed=seed),
        vantik.ReLULayer(),
        vantik.EnsembleCopyLayer(members),
    ]
    if mini:
        layers += [
            vantik.EnsembleScaleLayer(width, members, seed=seed + 1),
            vantik.DenseLayer(width, width, seed=seed + 2),
            vantik.ReLULayer(),
            vantik.DenseLayer(width, width, seed=seed + 3),
            vantik.ReLULayer(),
        ]
    else:
        layers += [
            vantik.BatchEnsembleLayer(width, width, members, random_signs=True, seed=seed + 1),
            vantik.ReLULayer(),
            vantik.BatchEnsembleLayer(width, width, members, seed=seed + 2),
            vantik.ReLULayer(),
        ]
    layers.append(vantik.EnsembleHeadLayer(width, n_out, members, seed=seed + 4))
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    return model, layers


def perturbed(layers, seed=3):
    """The same layers with every parameter moved off its start (scales of 1 and biases of 0 would
    hide terms), through a pickle round trip with new values."""
    rng = np.random.default_rng(seed)
    out = []
    for layer in layers:
        state = layer.__getstate__()
        if any(isinstance(v, np.ndarray) for v in state):
            state = tuple(
                v + rng.uniform(-0.3, 0.3, v.shape).astype(F) if isinstance(v, np.ndarray) else v
                for v in state
            )
            fresh = type(layer).__new__(type(layer))
            fresh.__setstate__(state)
            layer = fresh
        out.append(layer)
    model = vantik.Model()
    for layer in out:
        model.add(layer)
    return model, out


LOSSES = {
    "mse": (vantik.MSELoss, 2),
    "huber": (lambda: vantik.HuberLoss(0.5), 2),
    "softmax": (vantik.SoftmaxCrossEntropyLoss, 3),
    "bce": (vantik.BinaryCrossEntropyLoss, 2),
}


def targets(name, rows, outputs, rng):
    if name == "softmax":
        return np.eye(outputs, dtype=F)[rng.integers(0, outputs, rows)]
    return rng.uniform(0, 1, (rows, outputs)).astype(F)


# ---------------------------------------------------------------------------------------------
# The reference: the definitions in PyTorch, members as a leading dimension


def torch_members(torch, layers, X):
    """The members' outputs, shape (members, rows, outputs), with the parameters as leaves."""
    params = []

    def leaf(array):
        t = torch.tensor(np.asarray(array, dtype=np.float64), requires_grad=True)
        params.append(t)
        return t

    h = torch.tensor(X, dtype=torch.float64)
    for layer in layers:
        name = type(layer).__name__
        if name == "DenseLayer":
            W, b = leaf(layer.get_weights()), leaf(layer.get_bias())
            h = h @ W + b
        elif name == "ReLULayer":
            h = torch.relu(h)
        elif name == "EnsembleCopyLayer":
            h = h.unsqueeze(0).expand(layer.members, -1, -1)
        elif name == "BatchEnsembleLayer":
            W, r, s, b = (
                leaf(a)
                for a in (
                    layer.get_weights(),
                    layer.get_input_scales(),
                    layer.get_output_scales(),
                    layer.get_biases(),
                )
            )
            h = ((h * r[:, None, :]) @ W) * s[:, None, :] + b[:, None, :]
        elif name == "EnsembleScaleLayer":
            h = h * leaf(layer.get_scales())[:, None, :]
        elif name == "EnsembleHeadLayer":
            k, d, o = layer.members, layer.input_size, layer.output_size
            W, b = leaf(layer.get_weights()), leaf(layer.get_biases())
            h = torch.bmm(h, W.reshape(k, d, o)) + b[:, None, :]
        else:
            raise AssertionError(name)
    return h, params


def torch_member_loss(torch, name, z, y, w):
    """Each member's weighted loss as the engine defines it: a sum over each row's outputs,
    a weighted mean over the rows."""
    y = torch.tensor(y, dtype=torch.float64)
    if name == "mse":
        rows = ((z - y) ** 2).sum(-1)
    elif name == "huber":
        d = (z - y).abs()
        rows = torch.where(d <= 0.5, 0.5 * d**2, 0.5 * (d - 0.25)).sum(-1)
    elif name == "softmax":
        rows = -(torch.log_softmax(z, -1) * y).sum(-1)
    else:
        rows = torch.nn.functional.binary_cross_entropy_with_logits(
            z, y.expand_as(z), reduction="none"
        ).sum(-1)
    w = torch.tensor(w, dtype=torch.float64)
    return (rows * w).sum(-1) / w.sum()


def torch_combined(torch, name, z):
    if name == "softmax":
        return torch.log(torch.softmax(z, -1).mean(0))
    if name == "bce":
        p = torch.sigmoid(z).mean(0)
        return torch.log(p) - torch.log1p(-p)
    return z.mean(0)


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


@pytest.mark.parametrize("mini", [False, True], ids=["tabm", "mini"])
@pytest.mark.parametrize("loss", list(LOSSES))
def test_predict_is_the_combined_members_of_the_definition(torch, loss, mini):
    make_loss, outputs = LOSSES[loss]
    _, layers = tabm(5, outputs, mini=mini)
    model, layers = perturbed(layers)
    model.compile(vantik.SGD(0.1), make_loss())
    X = np.random.default_rng(1).normal(size=(37, 5)).astype(F)
    z, _ = torch_members(torch, layers, X)
    expected = torch_combined(torch, loss, z).detach().numpy()
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
@pytest.mark.parametrize("mini", [False, True], ids=["tabm", "mini"])
@pytest.mark.parametrize("loss", list(LOSSES))
def test_a_training_step_is_that_of_the_mean_of_the_members_losses(torch, loss, mini, weighted):
    """One SGD step on one batch of 200 rows (trained in shards whose gradients are added up)."""
    make_loss, outputs = LOSSES[loss]
    _, layers = tabm(5, outputs, mini=mini, seed=7)
    model, layers = perturbed(layers, seed=8)
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200, 5)).astype(F)
    y = targets(loss, 200, outputs, rng)
    w = rng.uniform(0, 2, 200).astype(F) if weighted else np.ones(200, F)
    w[:3] = 0 if weighted else 1
    z, params = torch_members(torch, layers, X)
    member_losses = torch_member_loss(torch, loss, z, y, w)
    total = member_losses.mean()
    total.backward()
    lr = 0.05
    expected = [(p - lr * p.grad).detach().numpy() for p in params]

    model.compile(vantik.SGD(lr), make_loss())
    model.fit(
        X, y, 1, batch_size=200, verbose=False, shuffle=False, sample_weight=w if weighted else None
    )
    assert model.history["loss"][0] == pytest.approx(float(total.detach()), rel=1e-5)
    got = []
    for layer in layers:
        got += [np.asarray(v) for v in layer.__getstate__() if isinstance(v, np.ndarray)]
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_allclose(a, b.reshape(a.shape), rtol=1e-4, atol=1e-6)


def test_combinations_stay_finite_and_give_the_mean_probabilities():
    """Members far apart: the mean probability is exact where a mean of logits would not be."""
    copy = vantik.EnsembleCopyLayer(2)
    state = list(vantik.EnsembleHeadLayer(1, 2, 2).__getstate__())
    state[-2] = np.array([[60.0, -60.0], [-60.0, 60.0]], F)  # member 0 sure of class 0, 1 of 1
    state[-1] = np.zeros((2, 2), F)
    fresh = vantik.EnsembleHeadLayer.__new__(vantik.EnsembleHeadLayer)
    fresh.__setstate__(tuple(state))
    X = np.array([[1.0], [0.5]], F)
    for loss in (vantik.SoftmaxCrossEntropyLoss(), vantik.BinaryCrossEntropyLoss()):
        model = vantik.Model()
        model.add(copy)
        model.add(fresh)
        model.compile(vantik.SGD(), loss)
        out = model.predict(X)
        assert np.all(np.isfinite(out))
        if isinstance(loss, vantik.SoftmaxCrossEntropyLoss):
            p = np.exp(out - out.max(1, keepdims=True))
            np.testing.assert_allclose(p / p.sum(1, keepdims=True), 0.5, atol=1e-6)
        else:
            np.testing.assert_allclose(1 / (1 + np.exp(-out.astype(np.float64))), 0.5, atol=1e-6)
    model = vantik.Model()  # before compile: the mean of the outputs
    model.add(copy)
    model.add(fresh)
    np.testing.assert_allclose(model.predict(X), 0.0, atol=1e-6)


def test_the_validation_loss_is_that_of_the_combined_prediction():
    model, _ = tabm(5, 3, seed=4)
    model.compile(vantik.Adam(0.01), vantik.SoftmaxCrossEntropyLoss())
    rng = np.random.default_rng(3)
    X = rng.normal(size=(64, 5)).astype(F)
    y = targets("softmax", 64, 3, rng)
    model.fit(X, y, 2, batch_size=16, verbose=False, seed=1, validation_data=(X, y))
    logits = model.predict(X).astype(np.float64)
    log_p = logits - np.log(np.exp(logits).sum(1, keepdims=True))
    assert model.history["val_loss"][-1] == pytest.approx(-(log_p * y).sum(1).mean(), rel=1e-5)


# ---------------------------------------------------------------------------------------------
# Threads, ONNX, refusals


@pytest.mark.parametrize(
    "members, width, rows", [(8, 32, 700), (4, 512, 300)], ids=["sharded", "whole-batches"]
)
def test_seeded_fits_give_the_same_bits_at_1_to_15_threads(members, width, rows):
    """Small ensembles train their batches in shards of rows; larger ones (more than 2^18
    parameters) whole, with the member-wise passes shared out between the threads."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(rows, 6)).astype(F)
    y = targets("softmax", rows, 3, rng)
    before = vantik.get_num_threads()
    results = set()
    try:
        for threads in range(1, 16):
            vantik.set_num_threads(threads)
            model, _ = tabm(6, 3, members=members, width=width, seed=11)
            model.compile(vantik.AdamW(0.01), vantik.SoftmaxCrossEntropyLoss())
            model.fit(X, y, 2, batch_size=256, verbose=False, seed=3)
            results.add(model.predict(X).tobytes() + np.array(model.history["loss"], F).tobytes())
    finally:
        vantik.set_num_threads(before)
    assert len(results) == 1


@pytest.mark.parametrize("mini", [False, True], ids=["tabm", "mini"])
@pytest.mark.parametrize("loss", [None, *LOSSES])
def test_onnxruntime_equals_predict(loss, mini):
    ort = pytest.importorskip("onnxruntime")
    make_loss, outputs = LOSSES.get(loss, (None, 2))
    _, layers = tabm(5, outputs, mini=mini, seed=2)
    model, _ = perturbed(layers, seed=4)
    if make_loss is not None:
        model.compile(vantik.SGD(0.1), make_loss())
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(model.to_onnx(), options, providers=["CPUExecutionProvider"])
    for rows in (0, 1, 2000):
        X = np.random.default_rng(rows).normal(size=(rows, 5)).astype(F) * 2
        (got,) = session.run(None, {"X": X})
        expected = model.predict(X)
        assert got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "layers, message",
    [
        (lambda: [vantik.BatchEnsembleLayer(3, 2, 2)], "copied once per member"),
        (
            lambda: [vantik.EnsembleCopyLayer(3), vantik.EnsembleHeadLayer(3, 1, 2)],
            "holds 3 copies",
        ),
        (
            lambda: [vantik.EnsembleCopyLayer(2), vantik.EnsembleCopyLayer(2)],
            "cannot follow another",
        ),
        (
            lambda: [vantik.EnsembleCopyLayer(2), vantik.EnsembleScaleLayer(4, 2)],
            "first layer expects 4",
        ),
    ],
)
def test_models_whose_members_do_not_fit_are_refused_before_any_work(layers, message):
    model = vantik.Model()
    for layer in layers():
        model.add(layer)
    model.compile(vantik.SGD(0.1), vantik.MSELoss())
    X = np.ones((4, 3), F)
    with pytest.raises(ValueError, match=message):
        model.predict(X)
    before = model.__getstate__()
    with pytest.raises(ValueError, match=message):
        model.fit(X, np.ones((4, 1), F), 1, verbose=False)
    assert repr(model.__getstate__()) == repr(before)


@pytest.mark.parametrize(
    "make",
    [
        lambda: vantik.EnsembleCopyLayer(0),
        lambda: vantik.BatchEnsembleLayer(0, 2, 2),
        lambda: vantik.BatchEnsembleLayer(2, 2, 0),
        lambda: vantik.EnsembleScaleLayer(3, -1),
        lambda: vantik.EnsembleHeadLayer(3, 0, 2),
    ],
)
def test_sizes_and_members_below_one_are_refused(make):
    with pytest.raises(ValueError, match="must be at least 1"):
        make()


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: vantik.EnsembleCopyLayer(2**31),
            "EnsembleCopyLayer members must be at most 2147483647",
        ),
        (
            lambda: vantik.EnsembleCopyLayer(-(2**40)),
            "EnsembleCopyLayer members must be at least 1",
        ),
        (
            lambda: vantik.BatchEnsembleLayer(2**40, 2, 2),
            "BatchEnsembleLayer input_size must be at most",
        ),
        (
            lambda: vantik.BatchEnsembleLayer(2, 2, 2**31),
            "BatchEnsembleLayer members must be at most",
        ),
        (lambda: vantik.EnsembleScaleLayer(3, 2**31), "EnsembleScaleLayer members must be at most"),
        (
            lambda: vantik.EnsembleHeadLayer(3, 2**31, 2),
            "EnsembleHeadLayer output_size must be at most",
        ),
    ],
)
def test_sizes_beyond_32_bits_are_refused_naming_the_setting(make, message):
    # They matched no constructor signature: a TypeError that named no argument.
    with pytest.raises(ValueError, match=message):
        make()


def ensemble_after(*layers):
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    model.compile(vantik.SGD(0.1), vantik.SoftmaxCrossEntropyLoss())
    return model


def test_onnx_of_an_ensemble_of_one_member_equals_predict():
    # The graph kept the members' axis (a 3-D output) and left a dense layer after the copy as a
    # two-dimensional Gemm.
    ort = pytest.importorskip("onnxruntime")
    model = ensemble_after(
        vantik.EnsembleCopyLayer(1),
        vantik.DenseLayer(5, 4, seed=1),
        vantik.EnsembleHeadLayer(4, 3, 1, seed=2),
    )
    X = np.random.default_rng(0).normal(size=(30, 5)).astype(F)
    session = ort.InferenceSession(model.to_onnx(), providers=["CPUExecutionProvider"])
    (got,) = session.run(None, {"X": X})
    assert got.shape == (30, 3)
    np.testing.assert_allclose(got, model.predict(X), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "make",
    [
        lambda: vantik.CategoricalEmbeddingLayer(5, [0], [3], 2),
        lambda: vantik.PiecewiseLinearEncodingLayer(5, [0], [[0, 1]], 2),
        lambda: vantik.PeriodicEmbeddingLayer(5, [0], 2, 2),
    ],
)
def test_an_embedding_after_the_copy_is_refused_by_onnx_export(make):
    # Its conversion reads two dimensions: the graph it wrote did not load.
    layer = make()
    model = ensemble_after(
        vantik.EnsembleCopyLayer(2), layer, vantik.EnsembleHeadLayer(layer.input_size + 1, 3, 2)
    )
    assert model.predict(np.zeros((4, 5), F)).shape == (4, 3)
    with pytest.raises(
        TypeError, match=f"cannot export a {type(layer).__name__} inside an ensemble"
    ):
        model.to_onnx()


def test_settings_initial_values_and_seeds():
    layer = vantik.BatchEnsembleLayer(3, 4, 5, random_signs=True, seed=1)
    assert (layer.input_size, layer.output_size, layer.members) == (3, 4, 5)
    assert repr(layer) == "BatchEnsembleLayer(3, 4, 5)"
    assert set(np.unique(layer.get_input_scales())) == {-1.0, 1.0}
    assert np.all(layer.get_output_scales() == 1) and np.all(layer.get_biases() == 0)
    plain = vantik.BatchEnsembleLayer(3, 4, 5, seed=1)
    assert np.all(plain.get_input_scales() == 1)
    np.testing.assert_array_equal(
        plain.get_weights(), vantik.DenseLayer(3, 4, seed=1).get_weights()
    )
    scale = vantik.EnsembleScaleLayer(6, 3, seed=2)
    assert set(np.unique(scale.get_scales())) == {-1.0, 1.0}
    assert np.all(vantik.EnsembleScaleLayer(6, 3, random_signs=False).get_scales() == 1)
    head = vantik.EnsembleHeadLayer(3, 2, 4, seed=5)
    assert head.get_weights().shape == (12, 2) and head.get_biases().shape == (4, 2)
    np.testing.assert_array_equal(
        head.get_weights()[:3], vantik.DenseLayer(3, 2, seed=5).get_weights()
    )
    assert vantik.EnsembleCopyLayer(7).members == 7


def test_a_head_state_whose_stack_does_not_fit_its_members_is_refused():
    head = vantik.EnsembleHeadLayer(3, 2, 4, seed=5)
    input_size, weights, biases = head.__getstate__()
    fresh = vantik.EnsembleHeadLayer.__new__(vantik.EnsembleHeadLayer)
    with pytest.raises(ValueError, match="weights"):
        fresh.__setstate__((input_size, weights[:-1], biases))
