"""Training compared against an independent NumPy float32 reimplementation.

The reference starts from the engine's initial weights (read through get_weights), reproduces the
shared generator and the per-epoch sample order from scratch, and runs the forward pass, losses,
backward pass, L2 penalty and optimizer updates in float32. Weights and the printed epoch losses
must agree within float32 rounding (the engine and NumPy sum and multiply in different orders).
"""

import copy
import math
import re

import numpy as np
import pytest

import vantik
from helpers import compiled, F, MT19937, shuffle


class Reference:
    """One model: arch is a list of ("dense", W, b), ("relu",), ("leaky", alpha), ("sigmoid",),
    ("tanh",), ("dropout", rate) or ("batchnorm", scale, shift, momentum, epsilon).

    A dense entry whose arrays appear twice is one shared layer: its parameters are listed and
    updated once, with the gradients of every place it is used summed.
    loss: "mse", "softmax", "bce" or ("huber", delta). optimizer: "sgd", "adam",
    ("sgd", momentum, nesterov) or ("adam", beta_1, beta_2, epsilon, weight_decay).
    l2: None, a strength, or (strength, biases, per_sample).
    """

    def __init__(self, arch, loss, optimizer, lr, l2=None):
        self.layers = [list(layer) for layer in arch]
        self.params, self.weights = [], []
        for layer in self.layers:
            if layer[0] == "batchnorm":
                layer += [np.zeros_like(layer[1]), np.ones_like(layer[1])]  # running mean, var
            for a in layer[1:3] if layer[0] in ("dense", "batchnorm") else ():
                if not any(a is p for p in self.params):
                    self.params.append(a)
                    self.weights.append(layer[0] == "dense" and a is layer[1])
        self.loss, self.lr = loss, F(lr)
        if isinstance(optimizer, str):
            optimizer = (
                ("sgd", 0.0, False) if optimizer == "sgd" else ("adam", 0.9, 0.999, 1e-8, 0.0)
            )
        self.optimizer = optimizer[0]
        self.settings = [F(v) if not isinstance(v, bool) else v for v in optimizer[1:]]
        if l2 is not None and not isinstance(l2, tuple):
            l2 = (l2, True, False)
        self.l2 = None if l2 is None else (F(l2[0]), l2[1], l2[2])
        self.m = [np.zeros_like(p) for p in self.params]
        self.v = [np.zeros_like(p) for p in self.params]
        self.t = 0
        self.gen = None  # the fit's generator while training, for dropout

    def forward(self, x, training=False):
        inputs = []
        for layer in self.layers:
            inputs.append(x)
            kind = layer[0]
            if kind == "dense":
                x = x @ layer[1] + layer[2]
            elif kind == "relu":
                x = np.where(x < 0, F(0), x)
            elif kind == "leaky":
                x = np.where(x > 0, x, x * F(layer[1]))
            elif kind == "sigmoid":
                x = logistic(x)
            elif kind == "tanh":
                x = np.tanh(x)
            elif kind == "dropout":
                if training and layer[1] > 0:
                    mask = dropout_mask(self.gen, x.shape, F(layer[1]))
                    inputs[-1] = (x, mask)
                    x = x * mask
            else:
                x = self.batchnorm(layer, x, training, inputs)
        return x, inputs

    @staticmethod
    def batchnorm(layer, x, training, inputs):
        _, scale, shift, momentum, epsilon, running_mean, running_var = layer
        momentum, epsilon = F(momentum), F(epsilon)
        if not training:
            inv = (F(1) / np.sqrt(running_var.astype(np.float64) + float(epsilon))).astype(F)
            return (x - running_mean) * inv * scale + shift
        n = x.shape[0]
        mean = x.astype(np.float64).mean(axis=0, keepdims=True)
        var = ((x.astype(np.float64) - mean) ** 2).mean(axis=0, keepdims=True)
        inv = (1.0 / np.sqrt(var + float(epsilon))).astype(F)
        xhat = (x - mean.astype(F)) * inv
        inputs[-1] = (x, xhat, inv)
        running_mean[...] = F(1 - momentum) * running_mean + momentum * mean.astype(F)
        if n > 1:
            running_var[...] = F(1 - momentum) * running_var + momentum * (
                var * (n / (n - 1))
            ).astype(F)
        return xhat * scale + shift

    def loss_and_gradient(self, pred, t, w=None):
        """The loss of a whole batch (weighted mean over its rows) and its gradient by pred."""
        w = np.ones((pred.shape[0], 1), dtype=F) if w is None else w.reshape(-1, 1).astype(F)
        n = F(np.sum(w, dtype=np.float64))
        if self.loss == "mse":
            return np.sum((pred - t) ** 2 * w, dtype=F) / n, (((pred - t) * F(2)) * w) / n
        if self.loss == "bce":
            terms = np.maximum(pred, F(0)) - t * pred + np.log1p(np.exp(-np.abs(pred)))
            return np.sum(terms * w, dtype=F) / n, ((logistic(pred) - t) * w) / n
        if isinstance(self.loss, tuple):
            delta = F(self.loss[1])
            d = pred - t
            terms = np.where(
                np.abs(d) <= delta, F(0.5) * d * d, delta * (np.abs(d) - F(0.5) * delta)
            )
            return np.sum(terms * w, dtype=F) / n, (np.clip(d, -delta, delta) * w) / n
        shifted = pred - pred.max(axis=1, keepdims=True)
        s = np.exp(shifted).sum(axis=1, keepdims=True)
        return (
            -np.sum((shifted - np.log(s)) * t * w, dtype=F) / n,
            ((np.exp(shifted) / s - t) * w) / n,
        )

    def batch(self, x, t, w=None):
        pred, inputs = self.forward(x, training=True)
        loss, g = self.loss_and_gradient(pred, t, w)
        grads = [np.zeros_like(p) for p in self.params]

        def add(a, contribution):
            grads[next(i for i, p in enumerate(self.params) if p is a)] += contribution

        for layer, x_in in zip(reversed(self.layers), reversed(inputs)):
            kind = layer[0]
            if kind == "dense":
                add(layer[1], x_in.T @ g)
                add(layer[2], g.sum(axis=0, keepdims=True))
                g = g @ layer[1].T
            elif kind == "relu":
                g = np.where(x_in > 0, g, F(0))
            elif kind == "leaky":
                g = np.where(x_in > 0, g, g * F(layer[1]))
            elif kind == "sigmoid":
                y = logistic(x_in)
                g = g * (y * (F(1) - y))
            elif kind == "tanh":
                y = np.tanh(x_in)
                g = g * (F(1) - y * y)
            elif kind == "dropout":
                if isinstance(x_in, tuple):
                    g = g * x_in[1]
            else:
                _, xhat, inv = x_in
                add(layer[1], (g * xhat).sum(axis=0, keepdims=True))
                add(layer[2], g.sum(axis=0, keepdims=True))
                dxhat = g * layer[1]
                n = F(xhat.shape[0])
                g = (inv / n) * (
                    n * dxhat
                    - dxhat.sum(axis=0, keepdims=True)
                    - xhat * (dxhat * xhat).sum(axis=0, keepdims=True)
                )
        terms = [F(loss)]  # added to the epoch sum one by one: batch loss, then penalty
        if self.l2 is not None:
            l2, biases, per_sample = self.l2
            if per_sample:
                l2 = F(l2 / F(x.shape[0]))
            penalty = F(0)
            for p, gr, is_weight in zip(self.params, grads, self.weights):
                if biases or is_weight:
                    gr += p * l2
                    penalty += (l2 * F(0.5)) * np.sum(p * p, dtype=F)
            terms.append(penalty)
        self.step(grads)
        return terms

    def step(self, grads):
        self.t += 1
        if self.optimizer == "sgd":
            momentum, nesterov = self.settings
            for i, (p, g) in enumerate(zip(self.params, grads)):
                if momentum == 0:
                    p -= self.lr * g
                    continue
                step = self.lr * g
                self.m[i][...] = momentum * self.m[i] - step
                p += momentum * self.m[i] - step if nesterov else self.m[i]
            return
        b1, b2, eps, decay = self.settings
        c1 = F(1.0 - float(b1) ** self.t)
        c2 = F(1.0 - float(b2) ** self.t)
        for p, g, m, v in zip(self.params, grads, self.m, self.v):
            if decay:
                p -= (self.lr * decay) * p
            m[...] = F(1 - b1) * g + b1 * m
            v[...] = (g * g) * F(1 - b2) + b2 * v
            p -= ((m / c1) * self.lr) / (np.sqrt(v / c2) + eps)

    def fit(
        self,
        X,
        y,
        epochs,
        batch_size,
        gen,
        schedule=None,
        weights=None,
        shuffled=True,
        per_sample=False,
    ):
        """schedule(epoch), when given, sets the learning rate after each epoch. Rows of weight 0
        are left out of their batches; a batch left empty is skipped. per_sample: each epoch's
        loss weighs every batch's loss (with its penalty) by the rows the batch was given."""
        index = list(range(len(X)))
        losses = []
        self.gen = gen
        for epoch in range(epochs):
            order = np.arange(len(X))
            if shuffled:
                shuffle(index, gen)
                order = np.empty(len(X), dtype=np.int64)
                order[index] = np.arange(len(X))  # row i of X lands at position index[i]
            xs, ys = X[order], y[order]
            ws = None if weights is None else weights[order]
            total = F(0)
            count = 0
            row_weighted = 0.0
            for start in range(0, len(X), batch_size):
                rows = slice(start, start + batch_size)
                if ws is None:
                    terms = self.batch(xs[rows], ys[rows])
                else:
                    keep = ws[rows] > 0
                    if not keep.any():
                        continue
                    terms = self.batch(xs[rows][keep], ys[rows][keep], ws[rows][keep])
                count += 1
                for term in terms:
                    total = F(total + term)
                row_weighted += float(F(sum(terms, F(0)))) * len(xs[rows])
            losses.append(F(row_weighted / len(X)) if per_sample else F(total / F(count)))
            if schedule is not None:
                self.lr = F(schedule(epoch))
        self.gen = None
        return losses


def dropout_mask(gen, shape, rate):
    """The batch's key is two generator outputs (the first the high half); element k is dropped
    when 16-bit quarter k % 4 (lowest first) of splitmix64's output function applied to
    key + (k // 4 + 1)·γ is below ceil(rate·2^16)."""
    key = np.uint64((gen() << 32) | gen())
    count = int(np.prod(shape))
    z = key + (np.arange(count // 4 + 1, dtype=np.uint64) + np.uint64(1)) * np.uint64(
        0x9E3779B97F4A7C15
    )
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    quarters = (z[:, None] >> (np.arange(4, dtype=np.uint64) * np.uint64(16))) & np.uint64(0xFFFF)
    threshold = math.ceil(float(rate) * 65536)
    keep = F(1) / (F(1) - rate)
    return np.where(quarters.reshape(-1)[:count] < threshold, F(0), keep).astype(F).reshape(shape)


def logistic(x):
    e = np.exp(-np.abs(x))
    return np.where(x >= 0, F(1) / (F(1) + e), e / (F(1) + e)).astype(F)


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
    model = compiled(
        *layers,
        optimizer=vantik.SGD(lr) if optimizer == "sgd" else vantik.Adam(lr),
        loss=vantik.MSELoss() if loss == "mse" else vantik.SoftmaxCrossEntropyLoss(),
        regularizer=None if l2 is None else vantik.L2Regularizer(l2),
    )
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
        expected.append(
            "%g" % float(F(sum(F(np.sum(b * b, dtype=F) / F(len(b))) for b in batches) / F(3)))
        )
    lines = capfd.readouterr().out.splitlines()
    assert lines == [f"Epoch {i} | Loss: {v}" for i, v in enumerate(expected)]
    # The sample-weighted mean (28.5) would be order-independent; the batch mean is not.
    assert len(set(expected)) > 1


def build_kinds(layout):
    """Engine layers and the reference arch for the newer kinds: layout items are dense sizes,
    "sigmoid", "tanh", "relu", ("dropout", rate) or ("batchnorm", size, momentum, epsilon)."""
    layers, arch = [], []
    for item in layout:
        if item in ("sigmoid", "tanh", "relu"):
            layers.append(
                {
                    "sigmoid": vantik.SigmoidLayer,
                    "tanh": vantik.TanhLayer,
                    "relu": vantik.ReLULayer,
                }[item]()
            )
            arch.append((item,))
        elif item[0] == "dropout":
            layers.append(vantik.DropoutLayer(item[1]))
            arch.append(("dropout", float(F(item[1]))))
        elif item[0] == "batchnorm":
            layer = vantik.BatchNormLayer(item[1], momentum=item[2], epsilon=item[3])
            layers.append(layer)
            arch.append(("batchnorm", layer.get_scale(), layer.get_shift(), item[2], item[3]))
        else:
            layer = vantik.DenseLayer(*item)
            layers.append(layer)
            arch.append(("dense", layer.get_weights(), layer.get_bias()))
    return layers, arch


def assert_kinds_close(engine_layers, reference, X):
    expected = iter(reference.params)
    for layer in engine_layers:
        if isinstance(layer, vantik.DenseLayer):
            got = [layer.get_weights(), layer.get_bias()]
        elif isinstance(layer, vantik.BatchNormLayer):
            got = [layer.get_scale(), layer.get_shift()]
        else:
            continue
        for array in got:
            np.testing.assert_allclose(array, next(expected), rtol=2e-5, atol=2e-6)
    norms = [layer for layer in engine_layers if isinstance(layer, vantik.BatchNormLayer)]
    for layer, entry in zip(norms, [e for e in reference.layers if e[0] == "batchnorm"]):
        np.testing.assert_allclose(layer.get_running_mean(), entry[5], rtol=2e-5, atol=2e-6)
        np.testing.assert_allclose(layer.get_running_var(), entry[6], rtol=2e-5, atol=2e-6)


LOSSES = {
    "mse": vantik.MSELoss,
    "softmax": vantik.SoftmaxCrossEntropyLoss,
    "bce": vantik.BinaryCrossEntropyLoss,
}


def kinds_data(n, d, k, loss, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(F)
    if loss == "bce":
        return X, rng.integers(0, 2, size=(n, k)).astype(F)
    return data(n, d, k, "mse" if loss != "softmax" else "softmax", seed)


@pytest.mark.parametrize(
    "layout, loss, optimizer, l2, weighted",
    [
        ([(3, 5), "sigmoid", (5, 2)], "mse", ("sgd", 0.0, False), None, False),
        ([(3, 5), "tanh", (5, 2)], "mse", ("adam", 0.8, 0.99, 1e-6, 0.0), None, False),
        ([(3, 6), "relu", ("dropout", 0.3), (6, 2)], "softmax", ("sgd", 0.9, False), None, False),
        (
            [(3, 5), ("batchnorm", 5, 0.2, 1e-3), "relu", (5, 2)],
            ("huber", 0.5),
            ("sgd", 0.5, True),
            None,
            False,
        ),
        ([(3, 5), "tanh", (5, 2)], "bce", ("adam", 0.9, 0.999, 1e-8, 0.05), None, False),
        # Not Adam with a batch norm: a dense bias right before it has a gradient of 0 up to
        # rounding, which Adam's normalisation magnifies into whole steps.
        (
            [(3, 5), "sigmoid", ("batchnorm", 5, 0.1, 1e-5), (5, 2)],
            "mse",
            ("sgd", 0.9, False),
            (0.05, False, True),
            False,
        ),
        (
            [(3, 5), ("batchnorm", 5, 0.1, 1e-5), (5, 2)],
            "mse",
            ("sgd", 0.0, False),
            (0.05, True, False),
            False,
        ),
        ([(3, 6), ("dropout", 0.5), "relu", (6, 2)], "mse", ("sgd", 0.0, False), 0.01, True),
        ([(3, 5), "sigmoid", (5, 2)], "bce", ("sgd", 0.9, True), None, True),
    ],
    ids=[
        "sigmoid-sgd",
        "tanh-adam-betas",
        "dropout-momentum",
        "batchnorm-huber-nesterov",
        "bce-adamw",
        "batchnorm-l2-per-sample-weights-only",
        "batchnorm-l2-biases",
        "dropout-sample-weights",
        "bce-sample-weights",
    ],
)
def test_new_kinds_match_reference(capfd, layout, loss, optimizer, l2, weighted):
    vantik.set_seed(11)
    layers, arch = build_kinds(layout)
    lr = 0.05 if optimizer[0] == "sgd" else 0.01
    if optimizer[0] == "sgd":
        engine_optimizer = vantik.SGD(lr, momentum=optimizer[1], nesterov=optimizer[2])
    elif optimizer[4]:
        engine_optimizer = vantik.AdamW(
            lr,
            weight_decay=optimizer[4],
            beta_1=optimizer[1],
            beta_2=optimizer[2],
            epsilon=optimizer[3],
        )
    else:
        engine_optimizer = vantik.Adam(
            lr, beta_1=optimizer[1], beta_2=optimizer[2], epsilon=optimizer[3]
        )
    engine_loss = vantik.HuberLoss(loss[1]) if isinstance(loss, tuple) else LOSSES[loss]()
    regularizer = None
    if l2 is not None:
        regularizer = (
            vantik.L2Regularizer(*l2[:1], biases=l2[1], per_sample=l2[2])
            if isinstance(l2, tuple)
            else vantik.L2Regularizer(l2)
        )
    model = compiled(*layers, optimizer=engine_optimizer, loss=engine_loss, regularizer=regularizer)
    reference = Reference(arch, loss, optimizer, lr, l2)
    X, y = kinds_data(13, 3, 2, "mse" if isinstance(loss, tuple) else loss)
    weights = None
    if weighted:
        weights = np.random.default_rng(3).uniform(0.0, 2.0, size=13).astype(F)
        weights[[1, 6, 7]] = 0  # with batches of 5, rows 6 and 7 may share a batch
    capfd.readouterr()

    vantik.set_seed(2024)
    model.fit(X, y, epochs=4, batch_size=5, tol=0.0, n_iter_no_change=10, sample_weight=weights)
    expected_losses = reference.fit(X, y, 4, 5, MT19937(2024), weights=weights)

    np.testing.assert_allclose(printed_losses(capfd.readouterr().out), expected_losses, rtol=5e-5)
    assert_kinds_close(layers, reference, X)
    np.testing.assert_allclose(model.predict(X), reference.forward(X)[0], rtol=2e-5, atol=2e-5)


@pytest.mark.parametrize(
    "loss, weighted, batch_size",
    [
        ("softmax", False, 512),  # batches of 512, 512 and 76 rows
        ("mse", True, 450),
        ("bce", True, 300),
    ],
)
def test_large_batches_match_reference(capfd, loss, weighted, batch_size):
    """Batches of a few hundred rows train in shards of rows whose gradients are added up
    afterwards: the same steps as one pass over each batch, up to rounding."""
    vantik.set_seed(11)
    k = 1 if loss == "bce" else 3
    layers, arch = build_kinds([(6, 16), "relu", (16, 16), "tanh", (16, k)])
    model = compiled(
        *layers,
        optimizer=vantik.SGD(0.1, momentum=0.9),
        loss=LOSSES[loss](),
        regularizer=vantik.L2Regularizer(0.01),
    )
    reference = Reference(arch, loss, ("sgd", 0.9, False), 0.1, 0.01)
    X, y = kinds_data(1100, 6, k, loss)
    weights = None
    if weighted:
        rng = np.random.default_rng(4)
        weights = rng.uniform(0.0, 2.0, size=1100).astype(F)
        weights[rng.random(1100) < 0.1] = 0
    capfd.readouterr()

    vantik.set_seed(2024)
    model.fit(
        X, y, epochs=3, batch_size=batch_size, tol=0.0, n_iter_no_change=10, sample_weight=weights
    )
    expected_losses = reference.fit(X, y, 3, batch_size, MT19937(2024), weights=weights)

    np.testing.assert_allclose(printed_losses(capfd.readouterr().out), expected_losses, rtol=5e-5)
    assert_kinds_close(layers, reference, X)


@pytest.mark.parametrize("weighted", [False, True])
def test_sample_mean_epoch_loss_weighs_batches_by_their_rows(weighted):
    # 13 rows in batches of 5, 5 and 3: the short batch counts for 3/13 of the epoch, not 1/3.
    vantik.set_seed(5)
    layers, arch = build_kinds([(3, 4), "relu", (4, 2)])
    model = compiled(*layers, optimizer=vantik.SGD(0.05), regularizer=vantik.L2Regularizer(0.01))
    reference = Reference(arch, "mse", "sgd", 0.05, 0.01)
    plain = Reference(copy.deepcopy(arch), "mse", "sgd", 0.05, 0.01)
    X, y = data(13, 3, 2, "mse", seed=6)
    weights = None
    if weighted:
        weights = np.random.default_rng(7).uniform(0.5, 2.0, size=13).astype(F)
        weights[[2, 9]] = 0  # left out of their batches, still counted among the batch's rows
    logged = []
    vantik.set_seed(11)
    model.fit(
        X,
        y,
        epochs=3,
        batch_size=5,
        tol=0.0,
        verbose=False,
        sample_weight=weights,
        epoch_loss="sample_mean",
        callback=lambda epoch, logs: logged.append(logs["loss"]),
    )
    expected = reference.fit(X, y, 3, 5, MT19937(11), weights=weights, per_sample=True)
    batch_means = plain.fit(X, y, 3, 5, MT19937(11), weights=weights)

    np.testing.assert_allclose(model.history["loss"], expected, rtol=2e-5)
    assert logged == model.history["loss"]
    assert not np.allclose(expected, batch_means, rtol=1e-3)  # the weighting shows in these figures
    assert_kinds_close(layers, reference, X)


def test_epoch_loss_names_its_choices():
    layer = vantik.DenseLayer(2, 1)
    model = compiled(layer)
    before = layer.get_weights()
    with pytest.raises(
        ValueError, match="epoch_loss must be 'batch_mean' or 'sample_mean', got 'rows'"
    ):
        model.fit(np.ones((4, 2), F), np.ones((4, 1), F), 2, epoch_loss="rows")
    np.testing.assert_array_equal(layer.get_weights(), before)
    assert model.history == {}


def test_unshuffled_fit_trains_rows_in_order(capfd):
    vantik.set_seed(3)
    layers, arch = build_kinds([(3, 4), "tanh", (4, 2)])
    model = compiled(*layers, optimizer=vantik.SGD(0.1))
    reference = Reference(arch, "mse", "sgd", 0.1)
    X, y = data(11, 3, 2, "mse", seed=4)
    capfd.readouterr()
    model.fit(X, y, epochs=3, batch_size=4, tol=0.0, shuffle=False)
    expected = reference.fit(X, y, 3, 4, None, shuffled=False)
    np.testing.assert_allclose(printed_losses(capfd.readouterr().out), expected, rtol=2e-5)
    assert_kinds_close(layers, reference, X)


def shared_and_grown_models(optimizer, l2):
    """Engine and reference models for a layer used twice and a container grown after compile."""
    vantik.set_seed(13)
    shared = vantik.DenseLayer(3, 3)
    inner = vantik.Sequential()
    head = vantik.DenseLayer(3, 2)
    model = vantik.Model()
    model.add(shared)
    model.add(vantik.ReLULayer())
    model.add(shared)
    model.add(inner)
    lr = 0.05 if optimizer == "sgd" else 0.01
    model.compile(
        vantik.SGD(lr) if optimizer == "sgd" else vantik.Adam(lr),
        vantik.MSELoss(),
        None if l2 is None else vantik.L2Regularizer(l2),
    )
    inner.add(head)  # after compile: the next fit must train it too
    W, b = shared.get_weights(), shared.get_bias()
    arch = [
        ("dense", W, b),
        ("relu",),
        ("dense", W, b),
        ("dense", head.get_weights(), head.get_bias()),
    ]
    return model, [shared, head], Reference(arch, "mse", optimizer, lr, l2)


@pytest.mark.parametrize("optimizer", ["sgd", "adam"])
@pytest.mark.parametrize("l2", [None, 0.01])
def test_shared_layer_and_grown_container_train_like_the_reference(optimizer, l2):
    model, layers, reference = shared_and_grown_models(optimizer, l2)
    X, y = data(11, 3, 2, "mse", seed=4)
    vantik.set_seed(99)
    model.fit(X, y, epochs=3, batch_size=4, tol=0.0, verbose=False)
    reference.fit(X, y, 3, 4, MT19937(99))
    for layer, (W, b) in zip(layers, [reference.params[0:2], reference.params[2:4]]):
        np.testing.assert_allclose(layer.get_weights(), W, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.get_bias(), b, rtol=1e-5, atol=1e-6)


def test_grown_container_gradients_do_not_pile_up():
    """The late layer's gradient is cleared after every step, so a fit after a re-compile moves
    it as far as a fit of a freshly compiled model does."""

    def trained(recompile_between):
        vantik.set_seed(3)
        inner = vantik.Sequential()
        model = vantik.Model()
        model.add(vantik.DenseLayer(2, 2))
        model.add(inner)
        model.compile(vantik.SGD(0.1), vantik.MSELoss())
        inner.add(vantik.DenseLayer(2, 1))
        X = np.linspace(-1, 1, 8, dtype=F).reshape(4, 2)
        y = np.ones((4, 1), F)
        model.fit(X, y, 2, batch_size=2, verbose=False)
        if recompile_between:
            model.compile(vantik.SGD(0.1), vantik.MSELoss())
        model.fit(X, y, 2, batch_size=2, verbose=False)
        return model.predict(X)

    np.testing.assert_array_equal(trained(True), trained(False))
