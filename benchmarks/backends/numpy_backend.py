"""Hand-written NumPy MLP: forward, backward and Adam / SGD spelled out, float32 throughout."""

from __future__ import annotations

import numpy as np

import benchlib


class NumpyMLP:
    """Dense/ReLU stack with an identity output layer. ``dtype`` defaults to float32; the
    tests use float64 for the finite-difference check."""

    OUTPUT_IS_PROBA = False

    def __init__(self, wl, threads=1, dtype=np.float32, params=None):
        self.wl = wl
        self.dtype = np.dtype(dtype)
        src = (
            params if params is not None else benchlib.init_params(wl.layer_sizes, dtype=self.dtype)
        )
        self.W = [np.array(W, dtype=self.dtype) for W, _ in src]
        self.b = [np.array(b, dtype=self.dtype) for _, b in src]
        self.t = 0
        if wl.optimizer == "adam":
            self.mW = [np.zeros_like(W) for W in self.W]
            self.vW = [np.zeros_like(W) for W in self.W]
            self.mb = [np.zeros_like(b) for b in self.b]
            self.vb = [np.zeros_like(b) for b in self.b]

    # ---- forward / backward
    def forward(self, X):
        """Returns (output, activations); activations[i] is the input to layer i."""
        acts = [X]
        h = X
        last = len(self.W) - 1
        for i, (W, b) in enumerate(zip(self.W, self.b)):
            z = h @ W
            z += b
            if i < last:
                np.maximum(z, 0, out=z)
                acts.append(z)
            h = z
        return h, acts

    def loss_and_grad_out(self, out, Y):
        """Loss value and d(loss)/d(out) for a batch, both in the model's dtype."""
        n = out.shape[0]
        if self.wl.loss == "mse":
            diff = out - Y
            loss = (diff * diff).sum() / n
            diff *= 2.0 / n
            return loss, diff
        z = out - out.max(axis=1, keepdims=True)
        np.exp(z, out=z)
        z /= z.sum(axis=1, keepdims=True)  # softmax probabilities
        loss = -(np.log(np.maximum((z * Y).sum(axis=1), np.finfo(self.dtype).tiny))).mean()
        z -= Y
        z *= 1.0 / n
        return loss, z

    def gradients(self, X, Y):
        out, acts = self.forward(X)
        loss, d = self.loss_and_grad_out(out, Y)
        gW = [None] * len(self.W)
        gb = [None] * len(self.W)
        for i in range(len(self.W) - 1, -1, -1):
            a = acts[i]
            gW[i] = a.T @ d
            gb[i] = d.sum(axis=0)
            if i > 0:
                d = d @ self.W[i].T
                d *= a > 0  # ReLU mask from the layer's output
        return loss, gW, gb

    # ---- optimisers
    def _adam(self, params, grads, ms, vs):
        b1, b2, eps, lr = 0.9, 0.999, 1e-8, self.wl.lr
        c1 = 1.0 - b1**self.t
        c2 = 1.0 - b2**self.t
        step = lr / c1
        inv_sqrt_c2 = 1.0 / np.sqrt(c2)
        for p, g, m, v in zip(params, grads, ms, vs):
            m *= b1
            m += (1.0 - b1) * g
            v *= b2
            g *= g
            g *= 1.0 - b2
            v += g
            denom = np.sqrt(v)
            denom *= inv_sqrt_c2
            denom += eps
            np.divide(m, denom, out=denom)
            denom *= step
            p -= denom

    def step(self, gW, gb):
        if self.wl.optimizer == "adam":
            self.t += 1
            self._adam(self.W, gW, self.mW, self.vW)
            self._adam(self.b, gb, self.mb, self.vb)
        else:
            lr = self.wl.lr
            for p, g in zip(self.W + self.b, gW + gb):
                g *= lr
                p -= g

    def train_batch(self, X, Y):
        loss, gW, gb = self.gradients(X, Y)
        self.step(gW, gb)
        return loss

    # ---- harness interface
    def fit(self, ds, rng=None):
        rng = benchlib.shuffle_rng() if rng is None else rng
        X, Y = ds.X, ds.Y
        n, bs = len(X), self.wl.batch_size
        for _ in range(self.wl.epochs):
            perm = rng.permutation(n)
            Xs, Ys = X[perm], Y[perm]
            for s in range(0, n, bs):
                self.train_batch(Xs[s : s + bs], Ys[s : s + bs])

    def predict(self, X):
        return self.forward(X)[0]

    def info(self):
        return {"version": np.__version__, "param_dtype": str(self.W[0].dtype)}


def load():
    return NumpyMLP
