"""Training and prediction give the same bits whatever the number of threads, and the engine's
thread count: its default and its setting."""

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

import vantik
from helpers import compiled, F, parameters_of

SCRIPT = r"""
import hashlib, numpy as np, vantik
rng = np.random.default_rng(0)
X = rng.normal(size=(2048, 64)).astype(np.float32)
y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=2048)]
vantik.set_seed(11)
layers = [vantik.DenseLayer(64, 256), vantik.ReLULayer(), vantik.DenseLayer(256, 256),
          vantik.ReLULayer(), vantik.DenseLayer(256, 10)]
model = vantik.Model()
for layer in layers:
    model.add(layer)
model.compile(vantik.Adam(0.001), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-4))
model.fit(X, y, epochs=2, batch_size=256, verbose=False)
digest = hashlib.sha256()
for layer in layers[::2]:
    digest.update(layer.get_weights().tobytes())
    digest.update(layer.get_bias().tobytes())
digest.update(model.predict(rng.normal(size=(20000, 64)).astype(np.float32)).tobytes())
print(digest.hexdigest())
"""


def run_with_threads(threads, setting=""):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    result = subprocess.run(
        [sys.executable, "-c", setting + SCRIPT],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return result.stdout.strip()


def test_fit_and_predict_are_bit_identical_with_one_and_two_threads():
    one, two = run_with_threads(1), run_with_threads(2)
    assert len(one) == len(hashlib.sha256().hexdigest())
    assert one == two


def test_set_num_threads_gives_the_same_bits():
    """The setting replaces the environment's count; the results do not change with either."""
    one = run_with_threads(2, "import vantik; vantik.set_num_threads(1)\n")
    assert one == run_with_threads(1, "import vantik; vantik.set_num_threads(2)\n")
    assert one == run_with_threads(1)


def allowed_cores() -> int:
    """The cores this process may run on, as the engine counts them: its affinity mask, which
    taskset or a container's cpuset may make smaller than the machine."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    # PyPy's os has no sched_getaffinity; Linux tells the mask in /proc too.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Cpus_allowed_list:"):
                    count = 0
                    for part in line.split(":", 1)[1].strip().split(","):
                        first, _, last = part.partition("-")
                        count += int(last or first) - int(first) + 1
                    return count
    except OSError:
        pass
    return os.cpu_count() or 1


CORES = allowed_cores()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("3", 3),
        ("2,1", 2),
        (" 5 ", 5),
        ("1", 1),
        ("0", CORES),
        ("-2", CORES),
        ("many", CORES),
        ("", CORES),
        ("4x", CORES),
        (None, CORES),
    ],
)
def test_thread_count_defaults_to_omp_num_threads_else_the_cores(value, expected):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if value is not None:
        env["OMP_NUM_THREADS"] = value
    result = subprocess.run(
        [sys.executable, "-c", "import vantik; print(vantik.get_num_threads())"],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    assert int(result.stdout) == expected


def test_set_num_threads_checks_its_value():
    before = vantik.get_num_threads()
    try:
        vantik.set_num_threads(3)
        assert vantik.get_num_threads() == 3
        for bad in (0, -1):
            with pytest.raises(ValueError, match="^The thread count must be at least 1, got "):
                vantik.set_num_threads(bad)
        for bad in ("2", 1.5, None, 2**40):
            with pytest.raises(TypeError):
                vantik.set_num_threads(bad)
        assert vantik.get_num_threads() == 3
    finally:
        vantik.set_num_threads(before)


@pytest.mark.skipif(not vantik.blas.startswith("openblas"), reason="products run on OpenBLAS only")
def test_raising_openblas_threads_through_threadpoolctl_changes_no_bit():
    """threadpoolctl raises OpenBLAS's own thread count (the engine's, in the wheel, or the one
    NumPy shares with it): the engine's calls still run on their own thread, with the same sums."""
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import numpy as np

    rng = np.random.default_rng(1)
    X = rng.normal(size=(1024, 256)).astype(np.float32)
    y = rng.normal(size=(1024, 8)).astype(np.float32)

    def trained():
        model = vantik.Model()
        for layer in (
            vantik.DenseLayer(256, 512, seed=1),
            vantik.ReLULayer(),
            vantik.DenseLayer(512, 8, seed=2),
        ):
            model.add(layer)
        model.compile(vantik.SGD(0.01), vantik.MSELoss())
        model.fit(X, y, epochs=2, batch_size=512, verbose=False, seed=3)
        return model.layers[0].get_weights(), model.predict(X)

    plain = trained()
    with threadpoolctl.threadpool_limits(limits=8, user_api="blas"):
        raised = trained()
    for a, b in zip(plain, raised):
        assert np.array_equal(a, b)


def all_layer_kinds(seed=11):
    """One model using every layer kind, with widths large enough that products are split."""
    vantik.set_seed(seed)
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(128, 128))
    inner.add(vantik.TanhLayer())
    layers = [
        vantik.DenseLayer(32, 128),
        vantik.BatchNormLayer(128),
        vantik.ReLULayer(),
        vantik.DropoutLayer(0.2),
        inner,
        vantik.LeakyReLULayer(0.05),
        vantik.DenseLayer(128, 64),
        vantik.SigmoidLayer(),
        vantik.DenseLayer(64, 4),
    ]
    return layers


def rows_apart_kinds(seed=11):
    """Only kinds that compute each row alone: batches of 128 rows and more train in shards."""
    vantik.set_seed(seed)
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(128, 128))
    inner.add(vantik.TanhLayer())
    return [
        vantik.DenseLayer(32, 128),
        vantik.ReLULayer(),
        inner,
        vantik.LeakyReLULayer(0.05),
        vantik.DenseLayer(128, 64),
        vantik.SigmoidLayer(),
        vantik.DenseLayer(64, 4),
    ]


@pytest.fixture
def threads():
    before = vantik.get_num_threads()
    yield vantik.set_num_threads
    vantik.set_num_threads(before)


@pytest.mark.parametrize(
    "make_layers", [all_layer_kinds, rows_apart_kinds], ids=["every-kind", "sharded-batches"]
)
def test_weights_after_fit_are_identical_at_every_thread_count(threads, make_layers):
    rng = np.random.default_rng(0)
    # Four batches of 256 rows, whose larger products are split between threads, and a short one.
    X = rng.normal(size=(1100, 32)).astype(F)
    y = np.eye(4, dtype=F)[rng.integers(0, 4, size=1100)]
    # Enough rows for predict to run its row blocks on several threads, the last one short.
    X_many = rng.normal(size=(3 * 6144 + 100, 32)).astype(F)
    results = []
    for count in (1, 2, 3, 4):
        threads(count)
        layers = make_layers()
        model = compiled(
            *layers,
            optimizer=vantik.AdamW(0.001),
            loss=vantik.SoftmaxCrossEntropyLoss(),
            regularizer=vantik.L2Regularizer(1e-4, biases=False, per_sample=True),
        )
        model.fit(X, y, epochs=2, batch_size=256, verbose=False, seed=5)
        results.append(parameters_of(layers) + [model.predict(X), model.predict(X_many)])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert a.tobytes() == b.tobytes()
