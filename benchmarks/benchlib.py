"""Workload definitions, synthetic data, shared initialisation and measurement helpers.

Everything here is imported by worker processes *after* the thread environment has been
set, and by run.py for the workload table. Only NumPy is needed.
"""

from __future__ import annotations

import os
import resource
from dataclasses import dataclass, field, replace

import numpy as np

DATA_SEED = 20240611
MODEL_SEED = 7
SHUFFLE_SEED = 11


@dataclass(frozen=True)
class Workload:
    name: str
    kind: str  # "train" | "predict_one" | "predict_bulk"
    n_features: int
    hidden: tuple
    n_out: int
    loss: str  # "mse" | "ce"
    optimizer: str  # "adam" | "sgd"
    lr: float
    batch_size: int
    rows: int
    epochs: int
    calls: int = 0  # predict_one: timed calls
    warmup: int = 0  # predict_one: untimed calls first
    description: str = ""
    unit: str = "samples/s"

    @property
    def layer_sizes(self):
        return (self.n_features, *self.hidden, self.n_out)


# Epoch counts are chosen so a single-thread PyTorch / NumPy run of the training call takes
# a few seconds on a 2-core x86-64 box.
WORKLOADS = {
    "W1": Workload(
        "W1",
        "train",
        20,
        (64, 64),
        1,
        "mse",
        "adam",
        1e-3,
        32,
        50_000,
        3,
        description="small: 20-64-64-1 ReLU, MSE, Adam 1e-3, batch 32",
    ),
    "W2": Workload(
        "W2",
        "train",
        100,
        (256, 256),
        10,
        "ce",
        "adam",
        1e-3,
        256,
        50_000,
        5,
        description="medium: 100-256-256-10 ReLU, softmax CE, Adam 1e-3, batch 256",
    ),
    "W3": Workload(
        "W3",
        "train",
        512,
        (1024, 1024),
        10,
        "ce",
        "sgd",
        1e-2,
        1024,
        20_000,
        2,
        description="wide: 512-1024-1024-10 ReLU, softmax CE, SGD 0.01, batch 1024",
    ),
    # The digits shape (scikit-learn's 8x8 digits: 64 features, 10 classes) with a hidden layer
    # of 100, as MLP drop-ins train it; its batches of 200 shard into three.
    "W4": Workload(
        "W4",
        "train",
        64,
        (100,),
        10,
        "ce",
        "adam",
        1e-3,
        200,
        50_000,
        3,
        description="digits shape: 64-100-10 ReLU, softmax CE, Adam 1e-3, batch 200",
    ),
    # A tiny model over many rows: shards whose hand-offs cost more than their arithmetic.
    "W5": Workload(
        "W5",
        "train",
        8,
        (16,),
        1,
        "mse",
        "sgd",
        1e-2,
        512,
        1_000_000,
        1,
        description="tiny: 8-16-1 ReLU, MSE, SGD 0.01, batch 512, 1e6 rows",
    ),
    # P1 / P2 reuse the W1 / W2 architectures. ``rows``/``epochs`` are the short untimed fit
    # that gives every backend a trained, ready model before the timed predict.
    "P1": Workload(
        "P1",
        "predict_one",
        20,
        (64, 64),
        1,
        "mse",
        "adam",
        1e-3,
        32,
        2_000,
        1,
        calls=20_000,
        warmup=1_000,
        unit="calls/s",
        description="one-row predict calls on the W1 model",
    ),
    "P2": Workload(
        "P2",
        "predict_bulk",
        100,
        (256, 256),
        10,
        "ce",
        "adam",
        1e-3,
        256,
        2_000,
        1,
        calls=1_000_000,
        unit="rows/s",
        description="predict of 1,000,000 rows on the W2 model",
    ),
    # The other two pairings, so that both models are served both ways (onnxruntime's rows).
    "P3": Workload(
        "P3",
        "predict_one",
        100,
        (256, 256),
        10,
        "ce",
        "adam",
        1e-3,
        256,
        2_000,
        1,
        calls=20_000,
        warmup=1_000,
        unit="calls/s",
        description="one-row predict calls on the W2 model",
    ),
    "P4": Workload(
        "P4",
        "predict_bulk",
        20,
        (64, 64),
        1,
        "mse",
        "adam",
        1e-3,
        32,
        2_000,
        1,
        calls=1_000_000,
        unit="rows/s",
        description="predict of 1,000,000 rows on the W1 model",
    ),
}

QUICK = {
    "W1": dict(rows=4_000, epochs=2),
    "W2": dict(rows=4_000, epochs=2),
    "W3": dict(rows=2_048, epochs=1),
    "W4": dict(rows=4_000, epochs=2),
    "W5": dict(rows=50_000, epochs=1),
    "P1": dict(calls=2_000, warmup=200),
    "P2": dict(calls=50_000),
    "P3": dict(calls=2_000, warmup=200),
    "P4": dict(calls=50_000),
}


def get_workload(name: str, quick: bool = False, **overrides) -> Workload:
    wl = WORKLOADS[name]
    if quick:
        wl = replace(wl, **QUICK[name])
    overrides = {k: v for k, v in overrides.items() if v is not None}
    return replace(wl, **overrides) if overrides else wl


# --------------------------------------------------------------------------- data


@dataclass
class Dataset:
    X: np.ndarray  # float32 (n, d), C-contiguous
    Y: np.ndarray  # float32 (n, k): regression targets or one-hot rows
    labels: np.ndarray | None = None  # int64 (n,) class indices for classification
    extra: dict = field(default_factory=dict)


def make_dataset(wl: Workload, rows: int | None = None) -> Dataset:
    """Synthetic data from a fixed random teacher network. Identical in every process for
    the same workload (the seed depends only on the workload's architecture)."""
    n = wl.rows if rows is None else rows
    d, k = wl.n_features, wl.n_out
    rng = np.random.Generator(np.random.PCG64([DATA_SEED, d, k]))
    A1 = rng.standard_normal((d, 32)) / np.sqrt(d)
    A2 = rng.standard_normal((32, k))
    X = rng.standard_normal((n, d), dtype=np.float32)
    h = np.tanh(X.astype(np.float64) @ A1)
    if wl.loss == "mse":
        y = h @ A2 + 0.1 * rng.standard_normal((n, k))
        y = (y - y.mean(0)) / y.std(0)
        return Dataset(np.ascontiguousarray(X), np.ascontiguousarray(y, dtype=np.float32))
    logits = 2.0 * h @ A2 + rng.gumbel(size=(n, k))
    labels = logits.argmax(1).astype(np.int64)
    Y = np.zeros((n, k), dtype=np.float32)
    Y[np.arange(n), labels] = 1.0
    return Dataset(np.ascontiguousarray(X), Y, labels)


def make_predict_input(wl: Workload) -> np.ndarray:
    rng = np.random.Generator(np.random.PCG64([DATA_SEED + 1, wl.n_features]))
    return rng.standard_normal((wl.calls, wl.n_features), dtype=np.float32)


def init_params(sizes, seed: int = MODEL_SEED, dtype=np.float32):
    """Glorot-uniform weights (in, out) and zero biases. Shared by the NumPy and PyTorch
    backends so the two start from the same point."""
    rng = np.random.default_rng(seed)
    params = []
    for fan_in, fan_out in zip(sizes[:-1], sizes[1:]):
        bound = np.sqrt(6.0 / (fan_in + fan_out))
        W = rng.uniform(-bound, bound, size=(fan_in, fan_out)).astype(dtype)
        params.append((W, np.zeros(fan_out, dtype=dtype)))
    return params


def shuffle_rng(seed: int = SHUFFLE_SEED) -> np.random.Generator:
    return np.random.default_rng(seed)


# --------------------------------------------------------------------------- loss


def full_loss(loss: str, out: np.ndarray, ds: Dataset, out_is_proba: bool = False) -> float:
    """Loss over the whole training set, computed in float64 outside the timed region.

    mse: sum over outputs of the squared error, averaged over rows.
    ce:  mean over rows of -log softmax(logits)[true class] (or -log p if given probabilities).
    """
    out = np.asarray(out, dtype=np.float64).reshape(len(ds.X), -1)
    if loss == "mse":
        return float(((out - ds.Y) ** 2).sum(1).mean())
    if out_is_proba:
        p = out[np.arange(len(out)), ds.labels]
        return float(-np.log(np.clip(p, 1e-300, None)).mean())
    z = out - out.max(1, keepdims=True)
    logsm = z - np.log(np.exp(z).sum(1, keepdims=True))
    return float(-logsm[np.arange(len(out)), ds.labels].mean())


# --------------------------------------------------------------------------- memory

_PAGE = os.sysconf("SC_PAGE_SIZE")


def current_rss_bytes() -> int:
    with open("/proc/self/statm", "rb") as f:
        return int(f.read().split()[1]) * _PAGE


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


_SAMPLER_CODE = r"""
import os, select, sys
fd = os.open("/proc/%d/statm" % int(sys.argv[1]), os.O_RDONLY)
page, interval = int(sys.argv[2]), float(sys.argv[3])
def rss():
    return int(os.pread(fd, 128, 0).split()[1]) * page
peak = rss()
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    r = rss()
    if r > peak:
        peak = r
    if select.select([sys.stdin], [], [], interval)[0]:
        break
sys.stdout.write("%d\n" % max(peak, rss())); sys.stdout.flush()
"""


class RssSampler:
    """Samples this process's RSS every ``interval`` seconds from a helper process, so the
    samples keep coming while a native call holds the GIL. ``growth`` is the highest RSS seen
    during the block minus the RSS when it started. If the process's lifetime peak
    (ru_maxrss) rose during the block, that exact peak is used as well."""

    def __init__(self, interval: float = 0.005):
        self.interval = interval
        self.baseline = 0
        self.peak = 0
        self._proc = None
        self._maxrss_before = 0

    def __enter__(self):
        import subprocess
        import sys

        self._proc = subprocess.Popen(
            [
                sys.executable,
                "-S",
                "-c",
                _SAMPLER_CODE,
                str(os.getpid()),
                str(_PAGE),
                str(self.interval),
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self._proc.stdout.readline()  # "ready": sampling has started
        self.baseline = current_rss_bytes()
        self._maxrss_before = peak_rss_bytes()
        return self

    def __exit__(self, *exc):
        maxrss_after = peak_rss_bytes()
        out, _ = self._proc.communicate("stop\n")
        self.peak = max(int(out.split()[0]), current_rss_bytes())
        if maxrss_after > self._maxrss_before:
            self.peak = max(self.peak, maxrss_after)
        return False

    @property
    def growth(self) -> int:
        return max(0, self.peak - self.baseline)
