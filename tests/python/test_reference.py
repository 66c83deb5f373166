"""Training compared against an independent NumPy float32 reimplementation.

The reference starts from the engine's initial weights (read through get_weights), reproduces the
shared generator and the per-epoch sample order from scratch, and runs the forward pass, losses,
backward pass, L2 penalty and optimizer updates in float32. Weights and the printed epoch losses
must agree within float32 rounding (the engine and NumPy sum and multiply in different orders).
"""

import re

import numpy as np
import pytest

import vantik
from helpers import F, MT19937, compiled, shuffle


class Reference:
    """One model: arch is a list of ("dense", W, b), ("relu",) or ("leaky", alpha).

    A dense entry whose arrays appear twice is one shared layer: its parameters are listed and
    updated once, with the gradients of every place it is used summed.
    """

    def __init__(self, arch, loss, optimizer, lr, l2=None):
        self.layers = [list(layer) for layer in arch]
        self.params = []
        for layer in self.layers:
            for a in layer[1:] if layer[0] == "dense" else ():
                if not any(a is p for p in self.params):
                    self.params.append(a)
        self.loss, self.optimizer, self.lr = loss, optimizer, F(lr)
        self.l2 = None if l2 is None else F(l2)
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0

    def forward(self, x):
        inputs = []
        for layer in self.layers:
            inputs.append(x)
            if layer[0] == "dense":
                x = x @ layer[1] + layer[2]
            elif layer[0] == "relu":
                x = np.where(x < 0, F(0), x)
            else:
                x = np.where(x > 0, x, x * F(layer[1]))
        return x, inputs

    def loss_and_gradient(self, pred, t):
        """The loss of a whole batch (mean over its rows) and its gradient by pred."""
        n = F(pred.shape[0])
        if self.loss == "mse":
            return np.sum((pred - t) ** 2, dtype=F) / n, ((pred - t) * F(2)) / n
        shifted = pred - pred.max(axis=1, keepdims=True)
        s = np.exp(shifted).sum(axis=1, keepdims=True)
        return -np.sum((shifted - np.log(s)) * t, dtype=F) / n, (np.exp(shifted) / s - t) / n

    def batch(self, x, t):
        pred, inputs = self.forward(x)
        loss, g = self.loss_and_gradient(pred, t)
        grads = [np.zeros_like(p) for p in self.params]
        for layer, x_in in zip(reversed(self.layers), reversed(inputs)):
            if layer[0] == "dense":
                for a, contribution in zip(layer[1:], (x_in.T @ g, g.sum(axis=0, keepdims=True))):
                    grads[next(i for i, p in enumerate(self.params) if p is a)] += contribution
                g = g @ layer[1].T
            elif layer[0] == "relu":
                g = np.where(x_in > 0, g, F(0))
            else:
                g = np.where(x_in > 0, g, g * F(layer[1]))
        terms = [F(loss)]  # added to the epoch sum one by one: batch loss, then penalty
        if self.l2 is not None:
            penalty = F(0)
            for p, gr in zip(self.params, grads):
                gr += p * self.l2
                penalty += (self.l2 * F(0.5)) * np.sum(p * p, dtype=F)
            terms.append(penalty)
        self.step(grads)
        return terms

    def step(self, grads):
        self.t += 1
        c1 = F(1.0 - float(F(0.9)) ** self.t)
        c2 = F(1.0 - float(F(0.999)) ** self.t)
        for p, g, m, v in zip(self.params, grads, self.m, self.v):
            if self.optimizer == "sgd":
                p -= self.lr * g
                continue
            m[...] = F(1 - F(0.9)) * g + F(0.9) * m
            v[...] = (g * g) * F(1 - F(0.999)) + F(0.999) * v
            p -= ((m / c1) * self.lr) / (np.sqrt(v / c2) + F(1e-8))

    def fit(self, X, y, epochs, batch_size, gen, schedule=None):
        """schedule(epoch), when given, sets the learning rate after each epoch."""
        index = list(range(len(X)))
        losses = []
        for epoch in range(epochs):
            shuffle(index, gen)
            order = np.empty(len(X), dtype=np.int64)
            order[index] = np.arange(len(X))  # row i of X lands at position index[i]
            xs, ys = X[order], y[order]
            total = F(0)
            starts = range(0, len(X), batch_size)
            for start in starts:
                for term in self.batch(xs[start:start + batch_size], ys[start:start + batch_size]):
                    total = F(total + term)
            losses.append(F(total / F(len(starts))))
            if schedule is not None:
                self.lr = F(schedule(epoch))
        return losses


def test_generator_matches_standard_mersenne_twister():
    gen = MT19937(5489)
    assert [gen() for _ in range(4)] == [3499211612, 581869302, 3890346734, 3586334585]
    for _ in range(10000 - 4 - 1):
        gen()
    assert gen() == 4123659995
    order = list(range(10))
    shuffle(order, MT19937(5489))
    assert order == [4, 0, 3, 1, 5, 7, 6, 2, 9, 8]


def printed_losses(text):
    return [float(v) for v in re.findall(r"^Epoch \d+ \| Loss: (\S+)$", text, re.M)]


def build(sizes, alpha=0.1):
    """Engine layers and the matching reference layer list (initial weights copied from the engine)."""
    layers, arch = [], []
    for item in sizes:
        if item == "relu":
            layers.append(vantik.ReLULayer())
            arch.append(("relu",))
        elif item == "leaky":
            layers.append(vantik.LeakyReLULayer(alpha))
            arch.append(("leaky", float(F(alpha))))
        else:
            layer = vantik.DenseLayer(*item)
            layers.append(layer)
            arch.append(("dense", layer.get_weights(), layer.get_bias()))
    return layers, arch


def data(n, d, k, loss, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(F)
    if loss == "mse":
        y = rng.normal(size=(n, k)).astype(F)
    else:
        y = np.eye(k, dtype=F)[rng.integers(0, k, size=n)]
    return X, y


def assert_close(engine_layers, reference):
    dense = [layer for layer in engine_layers if isinstance(layer, vantik.DenseLayer)]
    expected = iter(reference.params)
    for layer in dense:
        np.testing.assert_allclose(layer.get_weights(), next(expected), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.get_bias(), next(expected), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("optimizer, lr", [("sgd", 0.05), ("adam", 0.01)])
@pytest.mark.parametrize("loss", ["mse", "softmax"])
@pytest.mark.parametrize("l2", [None, 0.01])
def test_training_matches_reference(capfd, optimizer, lr, loss, l2):
    vantik.set_seed(11)
    layers, arch = build([(3, 5), "relu" if loss == "mse" else "leaky", (5, 2)])
    model = compiled(*layers, optimizer=vantik.SGD(lr) if optimizer == "sgd" else vantik.Adam(lr),
                     loss=vantik.MSELoss() if loss == "mse" else vantik.SoftmaxCrossEntropyLoss(),
                     regularizer=None if l2 is None else vantik.L2Regularizer(l2))
    reference = Reference(arch, loss, optimizer, lr, l2)
    X, y = data(13, 3, 2, loss)
    capfd.readouterr()

    vantik.set_seed(2024)
    model.fit(X, y, epochs=4, batch_size=5, tol=0.0, n_iter_no_change=10)
    expected_losses = reference.fit(X, y, 4, 5, MT19937(2024))

    np.testing.assert_allclose(printed_losses(capfd.readouterr().out), expected_losses, rtol=2e-5)
    assert_close(layers, reference)
    np.testing.assert_allclose(model.predict(X), reference.forward(X)[0], rtol=1e-5, atol=1e-5)


def test_second_fit_continues_parameters_generator_and_adam_state(capfd):
    """A new call restarts the index sequence at 0..n-1 but not the generator or Adam's moments."""
    vantik.set_seed(5)
    layers, arch = build([(4, 3), "relu", (3, 3)])
    model = compiled(*layers, optimizer=vantik.Adam(0.02), loss=vantik.SoftmaxCrossEntropyLoss())
    reference = Reference(arch, "softmax", "adam", 0.02)
    X, y = data(9, 4, 3, "softmax", seed=1)
    gen = MT19937(77)

    vantik.set_seed(77)
    expected = []
    for _ in range(2):
        model.fit(X, y, epochs=3, batch_size=4, tol=0.0, n_iter_no_change=10)
        expected += reference.fit(X, y, 3, 4, gen)

    np.testing.assert_allclose(printed_losses(capfd.readouterr().out), expected, rtol=2e-5)
    assert_close(layers, reference)


def test_epoch_loss_is_plain_mean_of_batch_losses(capfd):
    """No layers, MSE: 10 distinct rows in batches of 4, 4 and 2; the short batch weighs fully."""
    model = vantik.Model()
    model.compile(vantik.SGD(), vantik.MSELoss())
    X = np.arange(10, dtype=F).reshape(10, 1)
    y = np.zeros_like(X)
    vantik.set_seed(3)
    model.fit(X, y, epochs=5, batch_size=4, tol=0.0, n_iter_no_change=10)

    gen, index, expected = MT19937(3), list(range(10)), []
    for _ in range(5):
        shuffle(index, gen)
        order = np.empty(10, dtype=np.int64)
        order[index] = np.arange(10)
        rows = X[order, 0]
        batches = [rows[0:4], rows[4:8], rows[8:10]]
        expected.append("%g" % float(F(sum(F(np.sum(b * b, dtype=F) / F(len(b))) for b in batches) / F(3))))
    lines = capfd.readouterr().out.splitlines()
    assert lines == [f"Epoch {i} | Loss: {v}" for i, v in enumerate(expected)]
    # The sample-weighted mean (28.5) would be order-independent; the batch mean is not.
    assert len(set(expected)) > 1
