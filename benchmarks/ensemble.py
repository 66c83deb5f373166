"""What an efficient ensemble costs per batch: k = 1, 8, 32 members of a 3 x 256 ReLU network
(EnsembleCopyLayer, three BatchEnsembleLayers, EnsembleHeadLayer; and the mini layout, one
EnsembleScaleLayer then shared DenseLayers) against k separate plain 3 x 256 models, and PyTorch's
cost for the same layers (members as a leading dimension, one product for every member's rows)
beside it, in one process, the backends alternating round by round.

Each fit is Adam 1e-3, MSE on one output, batches of 256 rows of 64 features; the time of a fit
of --batches batches (after one warm-up fit) divided by the batches; the median over --rounds.
k separate models cost k times one plain model's batch (they share nothing). Prints a Markdown
table and one JSON line.

    python benchmarks/ensemble.py [--threads 1] [--rounds 3] [--batches 20] [--members 1,8,32]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import numpy as np

WIDTH, DEPTH, FEATURES, BATCH = 256, 3, 64, 256


def vantik_model(members, mini):
    import vantik

    model = vantik.Model()
    if members == 0:  # the plain network
        layers = [vantik.DenseLayer(FEATURES, WIDTH, seed=1), vantik.ReLULayer()]
        for i in range(DEPTH - 1):
            layers += [vantik.DenseLayer(WIDTH, WIDTH, seed=2 + i), vantik.ReLULayer()]
        layers.append(vantik.DenseLayer(WIDTH, 1, seed=9))
    elif mini:
        layers = [
            vantik.EnsembleCopyLayer(members),
            vantik.EnsembleScaleLayer(FEATURES, members, seed=1),
            vantik.DenseLayer(FEATURES, WIDTH, seed=2),
            vantik.ReLULayer(),
        ]
        for i in range(DEPTH - 1):
            layers += [vantik.DenseLayer(WIDTH, WIDTH, seed=3 + i), vantik.ReLULayer()]
        layers.append(vantik.EnsembleHeadLayer(WIDTH, 1, members, seed=9))
    else:
        layers = [
            vantik.EnsembleCopyLayer(members),
            vantik.BatchEnsembleLayer(FEATURES, WIDTH, members, random_signs=True, seed=1),
            vantik.ReLULayer(),
        ]
        for i in range(DEPTH - 1):
            layers += [
                vantik.BatchEnsembleLayer(WIDTH, WIDTH, members, seed=2 + i),
                vantik.ReLULayer(),
            ]
        layers.append(vantik.EnsembleHeadLayer(WIDTH, 1, members, seed=9))
    for layer in layers:
        model.add(layer)
    model.compile(vantik.Adam(1e-3), vantik.MSELoss())
    return model


def vantik_batch_cost(members, mini, X, y):
    model = vantik_model(members, mini)
    model.fit(X[: BATCH * 2], y[: BATCH * 2], 1, batch_size=BATCH, verbose=False, seed=1)
    start = time.perf_counter()
    model.fit(X, y, 1, batch_size=BATCH, verbose=False, seed=2)
    return (time.perf_counter() - start) / (len(X) // BATCH)


def torch_model(torch, members, mini):
    nn = torch.nn

    class Ensemble(nn.Module):
        def __init__(self):
            super().__init__()
            k = max(members, 1)
            sizes = [FEATURES] + [WIDTH] * DEPTH
            self.k, self.mini, self.plain = k, mini, members == 0
            self.weights = nn.ParameterList(
                nn.Parameter(
                    torch.empty(a, b).uniform_(-((6 / (a + b)) ** 0.5), (6 / (a + b)) ** 0.5)
                )
                for a, b in zip(sizes, sizes[1:])
            )
            self.biases = nn.ParameterList(nn.Parameter(torch.zeros(1, b)) for b in sizes[1:])
            if not self.plain:
                self.r = nn.ParameterList(nn.Parameter(torch.ones(k, 1, a)) for a in sizes[:-1])
                self.s = nn.ParameterList(nn.Parameter(torch.ones(k, 1, b)) for b in sizes[1:])
                self.b = nn.ParameterList(nn.Parameter(torch.zeros(k, 1, b)) for b in sizes[1:])
            self.head = nn.Parameter(torch.empty(k, WIDTH, 1).uniform_(-0.15, 0.15))
            self.head_bias = nn.Parameter(torch.zeros(k, 1, 1))

        def forward(self, x):
            if self.plain:
                h = x
                for W, b in zip(self.weights, self.biases):
                    h = torch.relu(h @ W + b)
                return (h @ self.head[0] + self.head_bias[0]).unsqueeze(0)
            h = x.unsqueeze(0).expand(self.k, -1, -1)
            for i, (W, b) in enumerate(zip(self.weights, self.biases)):
                if self.mini:
                    h = torch.relu((h * self.r[0] if i == 0 else h) @ W + b)
                else:
                    h = torch.relu(((h * self.r[i]) @ W) * self.s[i] + self.b[i])
            return torch.bmm(h, self.head) + self.head_bias

    return Ensemble()


def torch_batch_cost(torch, members, mini, X, y):
    model = torch_model(torch, members, mini)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    Xt, yt = torch.from_numpy(X), torch.from_numpy(y)

    def epoch(rows):
        for start in range(0, rows, BATCH):
            xb, yb = Xt[start : start + BATCH], yt[start : start + BATCH]
            optimizer.zero_grad(set_to_none=True)
            loss = ((model(xb) - yb) ** 2).sum(-1).mean()
            loss.backward()
            optimizer.step()

    epoch(BATCH * 2)
    start = time.perf_counter()
    epoch(len(X))
    return (time.perf_counter() - start) / (len(X) // BATCH)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batches", type=int, default=20)
    ap.add_argument("--members", default="1,8,32")
    args = ap.parse_args(argv)
    import torch

    import vantik

    vantik.set_num_threads(args.threads)
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(BATCH * args.batches, FEATURES)).astype(np.float32)
    y = (X[:, :1] * 0.5 + np.sin(X[:, 1:2])).astype(np.float32)
    ks = [int(k) for k in args.members.split(",")]
    cases = [("plain", 0, False)] + [
        (f"{layout} k={k}", k, layout == "mini") for layout in ("tabm", "mini") for k in ks
    ]
    times = {(backend, name): [] for backend in ("vantik", "torch") for name, _, _ in cases}
    for round_ in range(args.rounds):
        for backend in ("vantik", "torch") if round_ % 2 == 0 else ("torch", "vantik"):
            for name, k, mini in cases:
                cost = (
                    vantik_batch_cost(k, mini, X, y)
                    if backend == "vantik"
                    else torch_batch_cost(torch, k, mini, X, y)
                )
                times[(backend, name)].append(cost)
    median = {key: statistics.median(v) for key, v in times.items()}

    def ms(s):
        return f"{s * 1e3:.2f}"

    print(
        f"threads {args.threads}, {args.batches} batches of {BATCH} rows, median of {args.rounds}"
    )
    print(
        "| members | layout | vantik ms/batch | k separate vantik models | ensemble / separate "
        "| torch ms/batch | k separate torch models | vantik / torch |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for name, k, mini in cases[1:]:
        v, t = median[("vantik", name)], median[("torch", name)]
        vs, ts = k * median[("vantik", "plain")], k * median[("torch", "plain")]
        print(
            f"| {k} | {'mini' if mini else 'tabm'} | {ms(v)} | {ms(vs)} | {v / vs:.2f} | "
            f"{ms(t)} | {ms(ts)} | {v / t:.2f} |"
        )
    print(
        json.dumps(
            {
                "threads": args.threads,
                "batches": args.batches,
                "median_s_per_batch": {f"{b}:{n}": s for (b, n), s in median.items()},
            }
        )
    )


if __name__ == "__main__":
    main()
