"""Many small models at once: a grid search's or an ensemble's fits, one thread against many.

Trains `--models` VantikClassifiers of the digits shape (64-100-10, Adam, batches of 200, a fixed
number of epochs) on scikit-learn's digits, standardised, and prints models per second:

  sequential      one Python thread fits them one after the other (the engine's default threads)
  sequential-1    the same with vantik.set_num_threads(1)
  threads         a ThreadPoolExecutor of `--jobs` Python threads (the engine's default threads)
  joblib-threads  joblib.Parallel(n_jobs=jobs, prefer="threads")
  joblib-loky     joblib.Parallel(n_jobs=jobs) in worker processes (their start-up included)

and each mode's gain over "sequential-1" in the same round, the median over `--rounds` rounds
(the modes' order rotates each round). Every fit of one model gives the same weights in every
mode; the script checks that.

Needs scikit-learn and joblib. Run: python benchmarks/many_models.py [--models 16] [--jobs 8]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Dict, List

import numpy as np
from joblib import delayed, Parallel
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.preprocessing import StandardScaler

import vantik
from vantik.sklearn import VantikClassifier


def fit_one(seed: int, X: np.ndarray, y: np.ndarray, epochs: int) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = VantikClassifier(
            hidden_layer_sizes=(100,),
            batch_size=200,
            max_iter=epochs,
            tol=0.0,
            n_iter_no_change=epochs + 1,
            random_state=seed,
        )
        model.fit(X, y)
    return np.concatenate([w.ravel() for w in model.coefs_])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--models", type=int, default=16)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--epochs", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--modes", default="sequential,sequential-1,threads,joblib-threads,joblib-loky")
    args = ap.parse_args()

    X, y = load_digits(return_X_y=True)
    X = StandardScaler().fit_transform(X).astype(np.float32)
    seeds = list(range(args.models))
    default_threads = vantik.get_num_threads()

    def run(fits: Callable[[], List[np.ndarray]], threads: int) -> List[np.ndarray]:
        vantik.set_num_threads(threads)
        try:
            return fits()
        finally:
            vantik.set_num_threads(default_threads)

    def one_by_one() -> List[np.ndarray]:
        return [fit_one(s, X, y, args.epochs) for s in seeds]

    def pool() -> List[np.ndarray]:
        with ThreadPoolExecutor(args.jobs) as executor:
            return list(executor.map(lambda s: fit_one(s, X, y, args.epochs), seeds))

    def joblib_fits(**how) -> Callable[[], List[np.ndarray]]:
        return lambda: Parallel(n_jobs=args.jobs, **how)(
            delayed(fit_one)(s, X, y, args.epochs) for s in seeds
        )

    modes: Dict[str, Callable[[], List[np.ndarray]]] = {
        "sequential": lambda: run(one_by_one, default_threads),
        "sequential-1": lambda: run(one_by_one, 1),
        "threads": lambda: run(pool, default_threads),
        "joblib-threads": lambda: run(joblib_fits(prefer="threads"), default_threads),
        "joblib-loky": lambda: run(joblib_fits(), default_threads),
    }
    chosen = [m for m in args.modes.split(",") if m]
    reference = one_by_one()
    rates: Dict[str, List[float]] = {m: [] for m in chosen}
    gains: Dict[str, List[float]] = {m: [] for m in chosen}
    # This process's CPU time over the wall time: the cores it had (a loaded host gives fewer;
    # worker processes' time is not counted).
    busy: Dict[str, List[float]] = {m: [] for m in chosen}
    for r in range(args.rounds):
        order = chosen[r % len(chosen) :] + chosen[: r % len(chosen)]
        this_round: Dict[str, float] = {}
        for mode in order:
            start, cpu = time.perf_counter(), time.process_time()
            weights = modes[mode]()
            wall = time.perf_counter() - start
            this_round[mode] = args.models / wall
            busy[mode].append((time.process_time() - cpu) / wall)
            if any(not np.array_equal(a, b) for a, b in zip(weights, reference)):
                raise SystemExit(f"{mode}: the weights differ from one-by-one fits")
        for mode in chosen:
            rates[mode].append(this_round[mode])
            if "sequential-1" in this_round:
                gains[mode].append(this_round[mode] / this_round["sequential-1"])
    cpus = len(os.sched_getaffinity(0))
    print(
        f"{args.models} models of 64-100-10 (Adam, batch 200, {args.epochs} epochs) on digits; "
        f"{args.jobs} jobs; {cpus} cores; engine threads by default {default_threads}; "
        f"load average {os.getloadavg()[0]:.1f}"
    )
    print(f"| mode | models/s (median of {args.rounds}) | gain over sequential-1 | cores busy |")
    print("|---|---|---|---|")
    for mode in chosen:
        gain = f"{statistics.median(gains[mode]):.2f}x" if gains[mode] else "-"
        print(
            f"| {mode} | {statistics.median(rates[mode]):.2f} | {gain} "
            f"| {statistics.median(busy[mode]):.2f} |"
        )


if __name__ == "__main__":
    main()
