"""What the embedding layers cost per training batch: a 3 x 256 ReLU network (MSE, Adam 1e-3,
batches of 256 rows) on a table of 20 numeric and 5 categorical columns (11 levels each, the
reserved one included), fed plain (the codes as numbers) or through the embeddings:

    plain        the 25 columns straight into the network
    categorical  CategoricalEmbeddingLayer (width 16) on the 5 codes: 20 + 80 inputs
    ple          categorical, then PiecewiseLinearEncodingLayer (48 bins, width 16) on the 20
                 numbers: 400 inputs
    periodic     categorical, then PeriodicEmbeddingLayer (48 frequencies, width 16, PLR): 400
    periodic-lite  the same with one shared map

and the same models in PyTorch (eager, CPU: nn.Embedding per column, the encoding and the
per-feature maps as batched matmuls, torch.optim.Adam), written here from the definitions in
docs/kinds.md. Each round trains every model for --batches batches, models in a rotating order
so all see the same machine; prints one JSON line with the median milliseconds per batch and each
one's ratio to its backend's plain network.

    python benchmarks/embedding_cost.py [--rounds 5] [--threads 1] [--batches 200] [--no-torch]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np

NUMERIC, CATEGORIES, LEVELS, WIDTH, BINS, HIDDEN, BATCH = 20, 5, 11, 16, 48, 256, 256
MODELS = ("plain", "categorical", "ple", "periodic", "periodic-lite")


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = np.empty((rows, NUMERIC + CATEGORIES), np.float32)
    X[:, :NUMERIC] = rng.standard_normal((rows, NUMERIC))
    X[:, NUMERIC:] = rng.integers(0, LEVELS, (rows, CATEGORIES))
    y = (X[:, :3].sum(axis=1, keepdims=True) + np.sin(X[:, NUMERIC : NUMERIC + 1])).astype(
        np.float32
    )
    return X, y


def vantik_model(name, X):
    import vantik

    layers = []
    width = NUMERIC + CATEGORIES
    if name != "plain":
        cat_columns = list(range(NUMERIC, NUMERIC + CATEGORIES))
        layers.append(
            vantik.CategoricalEmbeddingLayer(width, cat_columns, [LEVELS] * CATEGORIES, WIDTH)
        )
        width = NUMERIC + CATEGORIES * WIDTH
    numbers = list(range(NUMERIC))
    if name == "ple":
        edges = vantik.PiecewiseLinearEncodingLayer.quantile_bin_edges(X, numbers, BINS)
        layers.append(vantik.PiecewiseLinearEncodingLayer(width, numbers, edges, WIDTH))
    elif name.startswith("periodic"):
        layers.append(
            vantik.PeriodicEmbeddingLayer(
                width, numbers, BINS, WIDTH, sigma=0.1, lite=name == "periodic-lite"
            )
        )
    if name in ("ple", "periodic", "periodic-lite"):
        width = (NUMERIC + CATEGORIES) * WIDTH
    for _ in range(3):
        layers += [vantik.DenseLayer(width, HIDDEN), vantik.ReLULayer()]
        width = HIDDEN
    layers.append(vantik.DenseLayer(width, 1))
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    model.compile(vantik.Adam(1e-3), vantik.MSELoss())
    return lambda X, y: model.fit(X, y, 1, batch_size=BATCH, verbose=False, shuffle=False)


def torch_model(name, X):
    import torch
    from torch import nn

    class Embedded(nn.Module):
        def __init__(self):
            super().__init__()
            self.tables = nn.ModuleList(nn.Embedding(LEVELS, WIDTH) for _ in range(CATEGORIES))
            k = BINS
            if name == "ple":
                qs = np.quantile(X[:, :NUMERIC], np.linspace(0, 1, BINS + 1), axis=0).T
                self.left = torch.tensor(qs[:, :-1], dtype=torch.float32)
                self.span = torch.tensor(np.diff(qs, axis=1), dtype=torch.float32)
                self.W = nn.Parameter(
                    torch.empty(NUMERIC, BINS, WIDTH).uniform_(-(k**-0.5), k**-0.5)
                )
                self.b = nn.Parameter(torch.empty(NUMERIC, WIDTH).uniform_(-(k**-0.5), k**-0.5))
            elif name.startswith("periodic"):
                self.c = nn.Parameter(torch.randn(NUMERIC, k) * 0.1)
                maps = 1 if name == "periodic-lite" else NUMERIC
                self.W = nn.Parameter(
                    torch.empty(maps, 2 * k, WIDTH).uniform_(-((2 * k) ** -0.5), (2 * k) ** -0.5)
                )
                self.b = nn.Parameter(
                    torch.empty(maps, WIDTH).uniform_(-((2 * k) ** -0.5), (2 * k) ** -0.5)
                )

        def forward(self, x):
            numbers, codes = x[:, :NUMERIC], x[:, NUMERIC:].long()
            cats = [t(codes[:, j]) for j, t in enumerate(self.tables)]
            if name == "categorical":
                return torch.cat([numbers] + cats, dim=1)
            if name == "ple":
                # The first bin open to the left, the last to the right (BINS >= 2).
                r = (numbers[:, :, None] - self.left) / self.span
                r = torch.cat(
                    [
                        r[:, :, :1].clamp(max=1.0),
                        r[:, :, 1:-1].clamp(0.0, 1.0),
                        r[:, :, -1:].clamp(min=0.0),
                    ],
                    dim=2,
                )
                z = torch.einsum("nft,ftw->nfw", r, self.W) + self.b
            else:
                v = 2 * np.pi * self.c * numbers[:, :, None]
                p = torch.cat([torch.cos(v), torch.sin(v)], dim=2)
                if name == "periodic-lite":
                    z = p @ self.W[0] + self.b[0]
                else:
                    z = torch.einsum("nfk,fkw->nfw", p, self.W) + self.b
            return torch.cat([torch.relu(z).flatten(1)] + cats, dim=1)

    width = NUMERIC + CATEGORIES
    parts = []
    if name != "plain":
        parts.append(Embedded())
        width = (
            NUMERIC + CATEGORIES * WIDTH
            if name == "categorical"
            else (NUMERIC + CATEGORIES) * WIDTH
        )
    for _ in range(3):
        parts += [nn.Linear(width, HIDDEN), nn.ReLU()]
        width = HIDDEN
    parts.append(nn.Linear(width, 1))
    model = nn.Sequential(*parts)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    loss = nn.MSELoss()

    def fit(X, y):
        Xt, yt = torch.from_numpy(X), torch.from_numpy(y)
        for start in range(0, len(X), BATCH):
            optimizer.zero_grad()
            loss(model(Xt[start : start + BATCH]), yt[start : start + BATCH]).backward()
            optimizer.step()

    return fit


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--batches", type=int, default=200)
    ap.add_argument("--no-torch", action="store_true")
    args = ap.parse_args(argv)
    import vantik

    vantik.set_num_threads(args.threads)
    backends = {"vantik": vantik_model}
    if not args.no_torch:
        import torch

        torch.set_num_threads(args.threads)
        backends["torch"] = torch_model
    X, y = table(args.batches * BATCH)
    fits = {(b, m): make(m, X) for b, make in backends.items() for m in MODELS}
    for fit in fits.values():
        fit(X[: BATCH * 4], y[: BATCH * 4])  # warm up
    times = {key: [] for key in fits}
    keys = list(fits)
    for round_ in range(args.rounds):
        for key in keys[round_ % len(keys) :] + keys[: round_ % len(keys)]:
            start = time.perf_counter()
            fits[key](X, y)
            times[key].append((time.perf_counter() - start) * 1e3 / args.batches)
    medians = {f"{b}/{m}": statistics.median(times[(b, m)]) for b, m in keys}
    ratios = {f"{b}/{m}": medians[f"{b}/{m}"] / medians[f"{b}/plain"] for b, m in keys}
    print(
        json.dumps(
            {
                "threads": args.threads,
                "batch": BATCH,
                "batches": args.batches,
                "ms_per_batch": medians,
                "ratio_to_plain": ratios,
            }
        )
    )


if __name__ == "__main__":
    main()
