"""PyTorch eager on CPU. Same initial weights and per-epoch shuffle as the NumPy backend."""

from __future__ import annotations

import numpy as np

import benchlib


def load():
    import torch
    from torch import nn

    class TorchMLP:
        OUTPUT_IS_PROBA = False

        def __init__(self, wl, threads=1, params=None):
            torch.set_num_threads(threads)
            self.wl = wl
            src = params if params is not None else benchlib.init_params(wl.layer_sizes)
            layers = []
            for i, (W, b) in enumerate(src):
                lin = nn.Linear(W.shape[0], W.shape[1])
                with torch.no_grad():
                    lin.weight.copy_(torch.from_numpy(np.ascontiguousarray(W.T)))
                    lin.bias.copy_(torch.from_numpy(b))
                layers.append(lin)
                if i < len(src) - 1:
                    layers.append(nn.ReLU())
            self.model = nn.Sequential(*layers)
            if wl.optimizer == "adam":
                self.opt = torch.optim.Adam(
                    self.model.parameters(), lr=wl.lr, betas=(0.9, 0.999), eps=1e-8
                )
            else:
                self.opt = torch.optim.SGD(self.model.parameters(), lr=wl.lr, momentum=0.0)

        def _loss(self, out, target):
            if self.wl.loss == "mse":
                return ((out - target) ** 2).sum(dim=1).mean()
            return nn.functional.cross_entropy(out, target)

        def fit(self, ds, rng=None):
            rng = benchlib.shuffle_rng() if rng is None else rng
            X = torch.from_numpy(ds.X)
            # class indices for CE (same loss value as one-hot targets), values for MSE
            T = torch.from_numpy(ds.labels if self.wl.loss == "ce" else ds.Y)
            n, bs = len(ds.X), self.wl.batch_size
            model, opt = self.model, self.opt
            model.train()
            for _ in range(self.wl.epochs):
                perm = torch.from_numpy(rng.permutation(n))
                Xs, Ts = X[perm], T[perm]
                for s in range(0, n, bs):
                    opt.zero_grad(set_to_none=True)
                    loss = self._loss(model(Xs[s : s + bs]), Ts[s : s + bs])
                    loss.backward()
                    opt.step()

        def predict(self, X):
            with torch.inference_mode():
                return self.model(torch.from_numpy(X)).numpy()

        def params(self):
            lins = [m for m in self.model if isinstance(m, nn.Linear)]
            return [
                (m.weight.detach().numpy().T.copy(), m.bias.detach().numpy().copy()) for m in lins
            ]

        def info(self):
            return {
                "version": torch.__version__,
                "torch_threads": torch.get_num_threads(),
                "torch_interop_threads": torch.get_num_interop_threads(),
            }

    return TorchMLP
