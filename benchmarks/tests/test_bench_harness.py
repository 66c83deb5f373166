"""Checks of the benchmark harness itself: the hand-written NumPy MLP, the shared data,
loss and memory helpers, the summary maths and the worker's JSON contract."""

import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import benchlib
import run as bench_run
from backends.numpy_backend import NumpyMLP

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tiny(loss, optimizer="adam", k=None):
    k = k if k is not None else (1 if loss == "mse" else 4)
    return benchlib.Workload("T", "train", 5, (7, 6), k, loss, optimizer, 1e-2, 8, 30, 2)


@pytest.mark.parametrize("loss,k", [("mse", 1), ("mse", 3), ("ce", 4)])
def test_numpy_gradients_match_finite_differences(loss, k):
    wl = tiny(loss, k=k)
    ds = benchlib.make_dataset(wl)
    net = NumpyMLP(wl, dtype=np.float64, params=benchlib.init_params(wl.layer_sizes, 3, np.float64))
    X, Y = ds.X.astype(np.float64), ds.Y.astype(np.float64)
    for b in net.b:  # non-zero biases so their gradients are exercised
        b[:] = np.linspace(-0.2, 0.3, b.size)
    _, gW, gb = net.gradients(X, Y)

    def loss_at():
        out, _ = net.forward(X)
        return net.loss_and_grad_out(out, Y)[0]

    eps = 1e-6
    for params, grads in ((net.W, gW), (net.b, gb)):
        for p, g in zip(params, grads):
            num = np.zeros_like(p)
            for idx in np.ndindex(p.shape):
                old = p[idx]
                p[idx] = old + eps
                up = loss_at()
                p[idx] = old - eps
                down = loss_at()
                p[idx] = old
                num[idx] = (up - down) / (2 * eps)
            np.testing.assert_allclose(g, num, rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("name", ["W1", "W2", "W3"])
def test_numpy_loop_matches_torch_loop(name):
    """Same start, same shuffles, same optimiser: the two training loops must end at the
    same weights (this also covers the partial last batch: 70 rows)."""
    torch_backend = pytest.importorskip("backends.torch_backend")
    try:
        TorchMLP = torch_backend.load()
    except ImportError:
        pytest.skip("torch not installed")
    wl = benchlib.get_workload(name, rows=70, epochs=2)
    wl = benchlib.Workload(**{**wl.__dict__, "batch_size": 32})
    ds = benchlib.make_dataset(wl)
    npm, tm = NumpyMLP(wl), TorchMLP(wl, 1)
    npm.fit(ds)
    tm.fit(ds)
    start = benchlib.init_params(wl.layer_sizes)
    for (W0, _), Wn, bn, (Wt, bt) in zip(start, npm.W, npm.b, tm.params()):
        assert Wn.dtype == np.float32 and bn.dtype == np.float32
        assert np.abs(Wn - W0).max() > 1e-4  # training moved the weights
        np.testing.assert_allclose(Wn, Wt, atol=2e-5)
        np.testing.assert_allclose(bn, bt, atol=2e-5)
    np.testing.assert_allclose(npm.predict(ds.X), tm.predict(ds.X), atol=1e-4)


def test_numpy_training_stays_float32():
    wl = tiny("ce", "adam")
    ds = benchlib.make_dataset(wl)
    net = NumpyMLP(wl)
    loss, gW, gb = net.gradients(ds.X, ds.Y)
    assert np.asarray(loss).dtype == np.float32
    assert all(g.dtype == np.float32 for g in gW + gb)
    net.fit(ds)
    assert all(p.dtype == np.float32 for p in net.W + net.b + net.mW + net.vW)
    assert net.predict(ds.X).dtype == np.float32


@pytest.mark.parametrize("name", ["W1", "W2", "W3", "W4", "W5"])
def test_dataset_is_deterministic_float32_c_contiguous(name):
    wl = benchlib.get_workload(name, rows=500)
    a, b = benchlib.make_dataset(wl), benchlib.make_dataset(wl)
    np.testing.assert_array_equal(a.X, b.X)
    np.testing.assert_array_equal(a.Y, b.Y)
    for arr in (a.X, a.Y):
        assert arr.dtype == np.float32 and arr.flags.c_contiguous
    assert a.X.shape == (500, wl.n_features) and a.Y.shape == (500, wl.n_out)
    if wl.loss == "ce":
        np.testing.assert_array_equal(a.Y.sum(1), 1.0)
        np.testing.assert_array_equal(a.Y.argmax(1), a.labels)
        assert len(np.unique(a.labels)) == wl.n_out  # every class occurs
    else:
        assert abs(float(a.Y.std()) - 1.0) < 0.05


def test_full_loss_definitions():
    ds = benchlib.Dataset(np.zeros((2, 5), np.float32), np.array([[1, 0], [0, 0]], np.float32))
    out = np.array([[0, 2], [1, 1]], np.float32)
    # rows: (1 + 4) and (1 + 1) -> mean 3.5 (summed over outputs, averaged over rows)
    assert benchlib.full_loss("mse", out, ds) == pytest.approx(3.5)

    logits = np.array([[2.0, 0.0, -1.0], [0.5, 0.5, 3.0]])
    labels = np.array([0, 2])
    ds = benchlib.Dataset(np.zeros((2, 5), np.float32), np.eye(3, dtype=np.float32)[labels], labels)
    p = np.exp(logits) / np.exp(logits).sum(1, keepdims=True)
    expected = -np.log(p[[0, 1], labels]).mean()
    assert benchlib.full_loss("ce", logits, ds) == pytest.approx(expected)
    assert benchlib.full_loss("ce", p, ds, out_is_proba=True) == pytest.approx(expected)


def test_rss_sampler_sees_a_transient_allocation():
    with benchlib.RssSampler() as mem:
        a = np.ones(32 * 2**20 // 4, dtype=np.float32)  # 32 MiB, touched
        # Held long enough for the sampler to see it even on a busy machine: after other
        # tests have raised the process's lifetime peak, sampling is the only source.
        time.sleep(0.2)
        del a
    assert mem.growth >= 28 * 2**20
    assert benchlib.current_rss_bytes() < mem.peak


def test_summarize_medians_ratio_and_missing():
    def rec(be, tp, rnd, loss=0.5):
        return {
            "workload": "W1",
            "threads": 1,
            "backend": be,
            "status": "ok",
            "unit": "samples/s",
            "throughput": tp,
            "peak_rss_mb": 100 + rnd,
            "rss_growth_mb": 1.0 + rnd,
            "final_loss": loss + rnd,
            "backend_info": {"version": "x"},
        }

    runs = [rec("vantik", tp, i) for i, tp in enumerate([300, 100, 200])]
    runs += [rec("torch", tp, i) for i, tp in enumerate([50, 40, 1000])]
    runs += [
        {
            "workload": "W1",
            "threads": 1,
            "backend": "sklearn",
            "status": "missing",
            "error": "ModuleNotFoundError",
        }
    ]
    rows = {r["backend"]: r for r in bench_run.summarize(runs)}
    assert rows["vantik"]["throughput_median"] == 200
    assert rows["vantik"]["peak_rss_mb"] == 101 and rows["vantik"]["final_loss"] == 1.5
    assert rows["torch"]["throughput_median"] == 50
    assert (rows["torch"]["throughput_min"], rows["torch"]["throughput_max"]) == (40, 1000)
    assert rows["torch"]["ratio_vs_reference"] == pytest.approx(4.0)
    assert rows["vantik"]["ratio_vs_reference"] is None
    assert rows["sklearn"]["status"] == "missing" and rows["sklearn"]["runs"] == 0
    table = bench_run.format_tables(
        bench_run.summarize(runs), ["W1"], [1], ["vantik", "torch", "sklearn"], quick=False
    )
    assert "4x" in table and "missing (ModuleNotFoundError)" in table


def test_never_slower_sets_each_count_against_the_best_below_it():
    def row(wl, threads, tp):
        return {"workload": wl, "threads": threads, "backend": "vantik", "throughput_median": tp}

    # W5 peaks at 2 threads: 4 threads are measured against 2's rate, not 1's; W1's dip at 2
    # threads fails alone; a failed run (no rate) is left out.
    summary = [
        row("W5", 1, 100),
        row("W5", 2, 200),
        row("W5", 4, 180),
        row("W5", 8, 100),
        row("W1", 1, 100),
        row("W1", 2, 90),
        row("W1", 4, 99),
        {"workload": "W1", "threads": 8, "backend": "vantik", "throughput_median": None},
    ]
    checks = {(c["workload"], c["threads"]): c for c in bench_run.never_slower(summary)}
    assert set(checks) == {("W5", 2), ("W5", 4), ("W5", 8), ("W1", 2), ("W1", 4)}
    assert checks[("W5", 4)]["ratio"] == pytest.approx(0.9) and not checks[("W5", 4)]["ok"]
    assert checks[("W5", 8)]["ratio"] == pytest.approx(0.5)
    assert checks[("W5", 2)]["ok"] and checks[("W1", 4)]["ok"]
    assert checks[("W1", 2)]["ratio"] == pytest.approx(0.9) and not checks[("W1", 2)]["ok"]
    text = bench_run.format_never_slower(list(checks.values()), ["W1", "W5"], ["vantik"])
    assert "0.90!" in text and "0.99 " in text + " " and "3 of 5 checks below 0.95" in text


def test_paired_ratios_take_each_round_alone():
    def rec(be, threads, tp, rnd):
        return {
            "workload": "W2",
            "threads": threads,
            "backend": be,
            "status": "ok",
            "unit": "samples/s",
            "throughput": tp,
            "peak_rss_mb": 1.0,
            "round": rnd,
        }

    # Round 1 ran on a slow host for everyone; torch's round 2 failed.
    runs = [rec("vantik", 1, tp, i) for i, tp in enumerate([100, 50, 110])]
    runs += [rec("vantik", 2, tp, i) for i, tp in enumerate([190, 60, 200])]
    runs += [rec("torch", 1, tp, i) for i, tp in enumerate([50, 20, 60])]
    runs += [rec("torch", 2, tp, i) for i, tp in enumerate([100, 40, 150])]
    runs.append(dict(rec("torch", 2, 0, 3), status="error", throughput=None))
    runs.append(rec("vantik", 2, 500, 3))
    rows = {(r["backend"], r["threads"]): r for r in bench_run.summarize(runs)}
    # per round: 100/50, 50/20, 110/60 -> median 2; 190/100, 60/40, 200/150 -> 1.5
    assert rows[("torch", 1)]["paired_ratio_vs_reference"] == pytest.approx(2.0)
    assert rows[("torch", 2)]["paired_ratio_vs_reference"] == pytest.approx(1.5)
    assert rows[("vantik", 2)]["paired_ratio_vs_reference"] is None
    # 1.9, 1.2 and 1.82: round 3 has no 1-thread run to pair with
    assert rows[("vantik", 2)]["paired_gain_over_fewest_threads"] == pytest.approx(200 / 110)
    assert rows[("torch", 2)]["paired_gain_over_fewest_threads"] == pytest.approx(2.0)
    assert rows[("vantik", 1)]["paired_gain_over_fewest_threads"] is None
    table = bench_run.format_tables(
        bench_run.summarize(runs), ["W2"], [1, 2], ["vantik", "torch"], quick=False
    )
    assert "1.5x" in table and "1.82x" in table


def run_worker(*args, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    p = subprocess.run(
        [sys.executable, os.path.join(BENCH_DIR, "worker.py"), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    lines = p.stdout.strip().splitlines()
    assert len(lines) == 1, p.stdout + p.stderr  # exactly one JSON line on stdout
    return p.returncode, json.loads(lines[0])


@pytest.mark.parametrize(
    "workload,extra,unit",
    [
        ("W2", ["--rows", "300", "--epochs", "1"], "samples/s"),
        ("P1", ["--calls", "50"], "calls/s"),
        ("P2", ["--calls", "3000"], "rows/s"),
    ],
)
def test_worker_prints_one_result_line(workload, extra, unit):
    code, rec = run_worker(
        "--backend", "numpy", "--workload", workload, "--threads", "2", "--quick", *extra
    )
    assert code == 0 and rec["status"] == "ok", rec
    assert rec["unit"] == unit and rec["throughput"] > 0 and rec["seconds"] > 0
    assert rec["env"]["OMP_NUM_THREADS"] == "2" and rec["env"]["OPENBLAS_NUM_THREADS"] == "2"
    assert rec["peak_rss_mb"] > 0 and rec["rss_growth_mb"] >= 0
    if workload == "W2":
        assert np.isfinite(rec["final_loss"]) and rec["final_loss"] < np.log(10) + 0.5
    if workload == "P1":
        assert rec["one_row_matches_batch"] is True
    if workload == "P2":
        assert rec["output_shape"] == [3000, 10] and rec["output_finite"] is True


def test_onnxruntime_serves_the_predict_workloads_only():
    pytest.importorskip("onnxruntime")
    pytest.importorskip("vantik")
    code, rec = run_worker("--backend", "onnxruntime", "--workload", "W1", "--quick")
    assert code == 0 and rec["status"] == "n/a"
    code, rec = run_worker(
        "--backend", "onnxruntime", "--workload", "P3", "--quick", "--calls", "50"
    )
    assert code == 0 and rec["status"] == "ok", rec
    assert rec["one_row_matches_batch"] is True and rec["backend_info"]["intra_op_num_threads"] == 1


def test_worker_reports_missing_backend(tmp_path):
    (tmp_path / "vantik.py").write_text("raise ImportError('not built')\n")
    code, rec = run_worker(
        "--backend",
        "vantik",
        "--workload",
        "W1",
        "--quick",
        env_extra={"PYTHONPATH": str(tmp_path)},
    )
    assert code == 0
    assert rec["status"] == "missing" and "not built" in rec["error"]


FAKE_VANTIK = """
import numpy as np

def set_seed(seed):
    assert isinstance(seed, int)

class DenseLayer:
    def __init__(self, n_in, n_out, /):
        self.shape = (n_in, n_out)

class ReLULayer: pass
class MSELoss: pass
class SoftmaxCrossEntropyLoss: pass

class Adam:
    def __init__(self, learning_rate=0.001):
        self.learning_rate = learning_rate

class SGD:
    def __init__(self, learning_rate=0.01):
        self.learning_rate = learning_rate

class Model:
    def __init__(self):
        self.layers = []
    def add(self, layer):
        self.layers.append(layer)
    def compile(self, optimizer, loss_fn, regularizer=None):
        assert regularizer is None
        self.optimizer, self.loss_fn = optimizer, loss_fn
    def fit(self, X, y, epochs, batch_size=32, tol=1e-4, n_iter_no_change=10, verbose=True):
        for a in (X, y):
            assert a.dtype == np.float32 and a.flags.c_contiguous and a.ndim == 2
        assert verbose is False and tol == 0 and n_iter_no_change > epochs
        kinds = [type(l).__name__ for l in self.layers]
        assert kinds == ["DenseLayer", "ReLULayer"] * 2 + ["DenseLayer"], kinds
        dense = [l.shape for l in self.layers if isinstance(l, DenseLayer)]
        assert all(a[1] == b[0] for a, b in zip(dense, dense[1:]))
        assert dense[0][0] == X.shape[1] and dense[-1][1] == y.shape[1]
        if isinstance(self.loss_fn, SoftmaxCrossEntropyLoss):
            assert (y.sum(1) == 1).all()
        print("Epoch 1 | Loss: 0.5")      # progress chatter must not reach the JSON line
        self.n_out = y.shape[1]
    def predict(self, X):
        assert X.dtype == np.float32 and X.flags.c_contiguous and X.ndim == 2
        return np.zeros((len(X), self.n_out), np.float32)
"""


@pytest.mark.parametrize("workload,expected_loss", [("W1", None), ("W3", np.log(10)), ("P1", None)])
def test_vantik_backend_uses_the_module_api(tmp_path, workload, expected_loss):
    """Drive the vantik backend against a stand-in module that checks each call against the
    documented Python API and predicts zeros."""
    (tmp_path / "vantik.py").write_text(FAKE_VANTIK)
    code, rec = run_worker(
        "--backend",
        "vantik",
        "--workload",
        workload,
        "--quick",
        env_extra={"PYTHONPATH": str(tmp_path)},
    )
    assert code == 0 and rec["status"] == "ok", rec
    if workload == "W1":  # zero predictions: loss is the mean squared target
        ds = benchlib.make_dataset(benchlib.get_workload("W1", quick=True))
        assert rec["final_loss"] == pytest.approx(float((ds.Y.astype(np.float64) ** 2).mean()))
    elif expected_loss is not None:
        assert rec["final_loss"] == pytest.approx(expected_loss)
    else:
        assert rec["one_row_matches_batch"] is True


def test_variant_backend_runs_under_the_given_interpreter(tmp_path):
    """vantik-native / vantik-pypy workers run the vantik backend under the interpreter given
    with --python; the wrapper is the only way the stand-in module can be found."""
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "vantik.py").write_text(FAKE_VANTIK)
    wrapper = tmp_path / "python"
    wrapper.write_text(f'#!/bin/sh\nPYTHONPATH="{fake}" exec "{sys.executable}" "$@"\n')
    wrapper.chmod(0o755)
    args = bench_run.parse_args(["--python", f"vantik-native={wrapper}", "--workloads", "W1"])
    assert args.backends == ["vantik", "vantik-native", "torch", "sklearn", "numpy", "onnxruntime"]
    rec = bench_run.run_one("vantik-native", "W1", 1, True, 300, args.python["vantik-native"])
    assert rec["status"] == "ok", rec
    assert rec["backend"] == "vantik-native"
    assert rec["backend_info"]["module_file"] == str(fake / "vantik.py")


def test_variant_backend_needs_an_interpreter(capsys):
    with pytest.raises(SystemExit):
        bench_run.parse_args(["--backends", "vantik,vantik-pypy"])
    assert "--python vantik-pypy=PATH" in capsys.readouterr().err


STEP_OUTPUT = """threads: 2
W1     150000 samples/s     4.90 GFLOP/s (6 x 5569 weights per sample)
W2      60000 samples/s    35.10 GFLOP/s (6 x 94218 weights per sample)
W3       4000 samples/s    38.04 GFLOP/s (6 x 1585162 weights per sample)
GEMM 256x256x256     30.00 GFLOP/s
GEMM 1024x1024x1024     47.55 GFLOP/s
GEMM 2048x2048x2048     40.00 GFLOP/s
"""


def test_w3_share_of_the_best_gemm_rate():
    step = bench_run.parse_step_output(STEP_OUTPUT)
    assert step["threads"] == 2 and [g["n"] for g in step["gemm"]] == [256, 1024, 2048]
    # the harness counts weights (biases included) the way step_benchmark does
    for name in ("W1", "W2", "W3"):
        _, weights = bench_run.training_flops_per_sample(benchlib.get_workload(name).layer_sizes)
        assert weights == step["workloads"][name]["weights"]
    step["status"] = "ok"
    runs = [
        {
            "workload": "W3",
            "threads": th,
            "backend": be,
            "status": "ok",
            "unit": "samples/s",
            "throughput": tp,
            "peak_rss_mb": 1.0,
            "final_loss": 2.0,
        }
        for th, be, tp in (
            (2, "vantik", 1000.0),
            (2, "vantik-pypy", 500.0),
            (2, "torch", 2000.0),
            (1, "vantik", 9e9),
        )
    ]  # no step at 1 thread
    summary = bench_run.summarize(runs)
    shares = {s["backend"]: s for s in bench_run.gemm_shares(summary, {2: step})}
    assert list(shares) == ["vantik", "vantik-pypy", "step_benchmark"]
    # 6 x 1,585,162 x 1000 samples/s = 9.51 GFLOP/s against the 1024 product's 47.55
    assert shares["vantik"]["gflops"] == pytest.approx(9.510972)
    assert shares["vantik"]["gemm_n"] == 1024
    assert shares["vantik"]["share"] == pytest.approx(9.510972 / 47.55)
    assert shares["vantik-pypy"]["share"] == pytest.approx(shares["vantik"]["share"] / 2)
    assert shares["step_benchmark"]["gflops"] == pytest.approx(38.04, abs=0.01)
    table = bench_run.format_tables(
        summary,
        ["W3"],
        [2],
        ["vantik", "vantik-pypy", "torch"],
        quick=False,
        shares=list(shares.values()),
    )
    assert "20.0% of GEMM" in table and "C++ (no Python)" in table
    # a peer's faster product becomes the measure; a slower one does not
    for peers, source, best in (
        ({2: {"torch": 95.1, "numpy": 20.0}}, "torch", 95.1),
        ({2: {"numpy": 20.0}}, "vantik", 47.55),
    ):
        shares = bench_run.gemm_shares(summary, {2: step}, peers=peers)
        assert {(s["gemm_source"], s["gemm_best_gflops"]) for s in shares} == {(source, best)}
    assert "by torch" in "\n".join(
        bench_run.format_shares(
            bench_run.gemm_shares(summary, {2: step}, peers={2: {"torch": 95.1}})
        )
    )
