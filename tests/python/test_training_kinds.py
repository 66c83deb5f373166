"""Label smoothing of the classification losses against an independent definition (NumPy in
float64, and PyTorch's own CrossEntropyLoss(label_smoothing=...) where torch is installed)."""

import numpy as np
import pytest

import vantik
from helpers import F, compiled

try:
    import torch
except ImportError:  # PyPy and lean installs: the NumPy definition still runs
    torch = None


# ---------------------------------------------------------------------------------------------
# Label smoothing

def smoothed_loss_and_gradient(kind, logits, y, epsilon, weights):
    """The weighted loss and its gradient by the logits, in float64, from the definitions: the
    softmax loss's target rows become (1-ε)·y + ε/K; the binary loss's targets y·(1-ε) + ε/2."""
    z, y, w = (np.asarray(a, np.float64) for a in (logits, y, weights))
    if kind == "softmax":
        t = (1 - epsilon) * y + epsilon / y.shape[1]
        shifted = z - z.max(axis=1, keepdims=True)
        log_p = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        rows = -(t * log_p).sum(axis=1)
        gradient = np.exp(log_p) - t
    else:
        t = y * (1 - epsilon) + epsilon / 2
        rows = (np.maximum(z, 0) - t * z + np.log1p(np.exp(-np.abs(z)))).sum(axis=1)
        gradient = 1 / (1 + np.exp(-z)) - t
    return (rows * w).sum() / w.sum(), gradient * w[:, None] / w.sum()


def torch_loss_and_gradient(kind, logits, y, epsilon, weights):
    z = torch.tensor(logits, dtype=torch.float64, requires_grad=True)
    target, w = torch.tensor(y, dtype=torch.float64), torch.tensor(weights, dtype=torch.float64)
    if kind == "softmax":
        rows = torch.nn.functional.cross_entropy(z, target, reduction="none",
                                                 label_smoothing=epsilon)
    else:  # torch's binary loss has no smoothing of its own: the targets are smoothed as defined
        rows = torch.nn.functional.binary_cross_entropy_with_logits(
            z, target * (1 - epsilon) + epsilon / 2, reduction="none").sum(dim=1)
    loss = (rows * w).sum() / w.sum()
    loss.backward()
    return loss.item(), z.grad.numpy()


LOSSES = {"softmax": vantik.SoftmaxCrossEntropyLoss, "bce": vantik.BinaryCrossEntropyLoss}
REFERENCES = {"numpy": smoothed_loss_and_gradient, "torch": torch_loss_and_gradient}


@pytest.mark.parametrize("reference", list(REFERENCES))
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("epsilon", [0.0, 0.1, 0.45])
@pytest.mark.parametrize("kind", list(LOSSES))
def test_label_smoothing_matches_its_definition(kind, epsilon, weighted, reference):
    """One full batch through one dense layer with SGD(1): the epoch's loss is the loss at the
    first weights, and the weights move by -X^T·gradient, the bias by the gradient's column sums."""
    if reference == "torch" and torch is None:
        pytest.skip("torch is not installed")
    rng = np.random.default_rng(7)
    n, d, k = 24, 5, 4
    X = rng.normal(size=(n, d)).astype(F)
    if kind == "softmax":
        y = np.eye(k, dtype=F)[rng.integers(0, k, n)]
        y[:3] = rng.dirichlet(np.ones(k), 3).astype(F)  # soft target rows too
    else:
        y = rng.integers(0, 2, (n, k)).astype(F)
        y[:3] = rng.uniform(size=(3, k)).astype(F)
    weights = rng.uniform(0.2, 3.0, n).astype(F) if weighted else np.ones(n, F)
    weights[5] = 0.0 if weighted else 1.0
    layer = vantik.DenseLayer(d, k, seed=3)
    W, b = layer.get_weights().astype(np.float64), layer.get_bias().astype(np.float64)
    loss = LOSSES[kind](label_smoothing=epsilon)
    model = compiled(layer, optimizer=vantik.SGD(1.0), loss=loss)
    model.fit(X, y, 1, batch_size=n, verbose=False, seed=1,
              sample_weight=weights if weighted else None)
    logits = X.astype(np.float64) @ W + b
    expected_loss, gradient = REFERENCES[reference](kind, logits, y, epsilon, weights)
    assert model.history["loss"][0] == pytest.approx(expected_loss, rel=2e-6)
    np.testing.assert_allclose(W - layer.get_weights(), X.T.astype(np.float64) @ gradient,
                               rtol=1e-5, atol=2e-6)
    np.testing.assert_allclose(b - layer.get_bias(), gradient.sum(axis=0, keepdims=True),
                               rtol=1e-5, atol=2e-6)


@pytest.mark.parametrize("kind", list(LOSSES))
def test_label_smoothing_is_a_keyword_setting_checked_and_kept(kind):
    cls = LOSSES[kind]
    assert repr(cls()) == f"{cls.__name__}()"
    assert repr(cls(label_smoothing=0.25)) == f"{cls.__name__}(label_smoothing=0.25)"
    assert cls().label_smoothing == 0.0 and cls(label_smoothing=0.25).label_smoothing == 0.25
    for bad in (-0.1, 1.0, 1.5, float("nan")):
        with pytest.raises(ValueError, match="label_smoothing must be at least 0 and below 1"):
            cls(label_smoothing=bad)
    with pytest.raises(TypeError):
        cls(0.1)  # keyword-only


def test_no_smoothing_trains_to_the_bit_as_before():
    """label_smoothing=0.0 takes the unsmoothed arithmetic: the same bits as the plain loss, and a
    small smoothing changes them."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(64, 6)).astype(F)
    y = np.eye(3, dtype=F)[rng.integers(0, 3, 64)]

    def weights(loss):
        layer = vantik.DenseLayer(6, 3, seed=2)
        compiled(layer, optimizer=vantik.Adam(0.01), loss=loss).fit(
            X, y, 3, batch_size=16, verbose=False, seed=4)
        return layer.get_weights().tobytes()

    plain = weights(vantik.SoftmaxCrossEntropyLoss())
    assert weights(vantik.SoftmaxCrossEntropyLoss(label_smoothing=0.0)) == plain
    assert weights(vantik.SoftmaxCrossEntropyLoss(label_smoothing=0.01)) != plain


def test_model_files_written_before_a_setting_existed_load_with_its_default(tmp_path):
    """A file whose loss entry has no "label_smoothing" (written before the setting) means 0."""
    import json
    layer = vantik.DenseLayer(3, 2, seed=1)
    model = compiled(layer, loss=vantik.SoftmaxCrossEntropyLoss())
    path = tmp_path / "model.npz"
    model.save(path)
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    description = json.loads(str(arrays["description"]))
    assert description["loss"] == {"type": "SoftmaxCrossEntropyLoss", "label_smoothing": 0.0}
    del description["loss"]["label_smoothing"]
    arrays["description"] = np.array(json.dumps(description))
    np.savez(path, **arrays)
    loaded = vantik.Model.load(path)
    assert repr(loaded) == repr(model)
    # A setting without a default is still required.
    del description["layers"][0]["input_size"]
    arrays["description"] = np.array(json.dumps(description))
    np.savez(path, **arrays)
    with pytest.raises(ValueError, match='no "input_size"'):
        vantik.Model.load(path)
