"""Run one benchmark (one backend, one workload, one thread count) and print one JSON line.

    python benchmarks/worker.py --backend torch --workload W1 --threads 1 [--quick]

The thread count is put in the environment before NumPy or any backend is imported.
Anything the libraries print goes to stderr; stdout carries only the JSON result.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time

from backends import NAMES, VARIANTS

THREAD_VARS = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")
REPORTED_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

# How long the set-up's threads get to go idle before the clock starts. NumPy's BLAS workers,
# woken by the data generation's products, keep spinning on their cores for about 0.1 s after
# the last one (measured: a whole core's CPU time for 110 ms); timed at once, a run at 2 threads
# on 2 cores started with one core taken (W2's first epoch 20-25% slower, whichever library).
SETTLE_SECONDS = 0.3


def settle() -> None:
    time.sleep(SETTLE_SECONDS)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument(
        "--backend",
        required=True,
        choices=NAMES + tuple(VARIANTS),
        help="vantik-native / vantik-pypy / vantik-wheel: the vantik backend, named after the "
        "build that the running interpreter imports",
    )
    ap.add_argument("--workload", required=True)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--quick", action="store_true", help="small rows/epochs for a smoke run")
    ap.add_argument("--rows", type=int, help="override training rows")
    ap.add_argument("--epochs", type=int, help="override epochs")
    ap.add_argument("--calls", type=int, help="override P1 calls / P2 rows")
    return ap.parse_args(argv)


def run(args) -> dict:
    import numpy as np

    import benchlib
    from backends import load

    wl = benchlib.get_workload(
        args.workload, args.quick, rows=args.rows, epochs=args.epochs, calls=args.calls
    )
    rec = {
        "backend": args.backend,
        "workload": wl.name,
        "threads": args.threads,
        "quick": bool(args.quick),
        "kind": wl.kind,
        "unit": wl.unit,
        "rows": wl.rows,
        "epochs": wl.epochs,
        "batch_size": wl.batch_size,
        "env": {k: os.environ.get(k) for k in THREAD_VARS + REPORTED_VARS},
        "numpy_version": np.__version__,
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "executable": sys.executable,
    }

    try:
        Model = load(args.backend)
    except ImportError as e:
        rec.update(status="missing", error=f"{type(e).__name__}: {e}")
        return rec
    if wl.kind == "train" and getattr(Model, "PREDICTS_ONLY", False):
        rec.update(status="n/a", error="predict workloads only")
        return rec
    ds = benchlib.make_dataset(wl)
    model = Model(wl, args.threads)

    if wl.kind == "train":
        settle()
        with benchlib.RssSampler() as mem:
            t0 = time.perf_counter()
            model.fit(ds)
            seconds = time.perf_counter() - t0
        rec["peak_rss_mb"] = benchlib.peak_rss_bytes() / 2**20
        rec.update(seconds=seconds, throughput=wl.rows * wl.epochs / seconds)
        out = model.predict(ds.X)
        rec["final_loss"] = benchlib.full_loss(wl.loss, out, ds, model.OUTPUT_IS_PROBA)

    elif wl.kind == "predict_one":
        model.fit(ds)  # short untimed fit
        X = np.ascontiguousarray(ds.X)
        n = len(X)
        for i in range(wl.warmup):
            model.predict(X[i % n : i % n + 1])
        rows = [X[i % n : i % n + 1] for i in range(wl.calls)]
        settle()
        with benchlib.RssSampler() as mem:
            t0 = time.perf_counter()
            for r in rows:
                model.predict(r)
            seconds = time.perf_counter() - t0
        rec["peak_rss_mb"] = benchlib.peak_rss_bytes() / 2**20
        rec.update(seconds=seconds, throughput=wl.calls / seconds, calls=wl.calls)
        one = np.asarray(model.predict(X[:1]))
        full = np.asarray(model.predict(X)).reshape(n, -1)
        rec["one_row_matches_batch"] = bool(
            np.allclose(one.reshape(-1), full[0], rtol=1e-4, atol=1e-5)
        )
        rec["final_loss"] = None  # not a training benchmark

    elif wl.kind == "predict_bulk":
        model.fit(ds)  # short untimed fit
        model.predict(ds.X[:256])  # warm-up
        Xp = benchlib.make_predict_input(wl)
        settle()
        with benchlib.RssSampler() as mem:
            t0 = time.perf_counter()
            out = model.predict(Xp)
            seconds = time.perf_counter() - t0
        rec["peak_rss_mb"] = benchlib.peak_rss_bytes() / 2**20
        rec.update(
            seconds=seconds, throughput=len(Xp) / seconds, calls=len(Xp), input_mb=Xp.nbytes / 2**20
        )
        out = np.asarray(out)
        rec["output_shape"] = list(out.shape)
        rec["output_dtype"] = str(out.dtype)
        rec["output_finite"] = bool(np.isfinite(out).all())
        del out
        rec["final_loss"] = None
    else:
        raise ValueError(wl.kind)

    rec["rss_baseline_mb"] = mem.baseline / 2**20
    rec["rss_growth_mb"] = mem.growth / 2**20
    rec["backend_info"] = model.info()
    try:
        from threadpoolctl import threadpool_info

        rec["threadpools"] = [
            {"api": p.get("internal_api"), "threads": p.get("num_threads")}
            for p in threadpool_info()
        ]
    except Exception:  # threadpoolctl is optional
        pass
    rec["status"] = "ok"
    return rec


def main(argv=None):
    args = parse_args(argv)
    for var in THREAD_VARS:
        os.environ[var] = str(args.threads)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    # Keep stdout for the result only: libraries that print (progress lines, warnings from
    # native code) write to fd 1, which now points at stderr.
    sys.stdout.flush()
    result_fd = os.dup(1)
    os.dup2(2, 1)
    try:
        rec = run(args)
    except Exception as e:  # report the failure as a result rather than a traceback only
        import traceback

        traceback.print_exc()
        rec = {
            "backend": args.backend,
            "workload": args.workload,
            "threads": args.threads,
            "status": "error",
            "error": f"{type(e).__name__}: {e}",
        }
    sys.stdout.flush()
    os.write(result_fd, (json.dumps(rec) + "\n").encode())
    os.close(result_fd)
    return 0 if rec["status"] in ("ok", "missing", "n/a") else 1


if __name__ == "__main__":
    sys.exit(main())
