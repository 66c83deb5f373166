"""VantikClassifier / VantikRegressor against scikit-learn's MLPClassifier / MLPRegressor.

Both get identical parameters on data sets that ship inside scikit-learn, the same split and the
same scaling (a StandardScaler fitted on the training rows, inside a Pipeline; the regressors'
targets are standardised too). For each data set and seed, each estimator is fitted once on one
thread (OMP_NUM_THREADS=1 and threadpoolctl's limit), and its held-out score (accuracy, or R²)
and its fit time are recorded. Prints a Markdown table: the mean score and the median fit time
over the seeds, and the speed-up.

Needs scikit-learn: pip install "vantik[sklearn]".
Run: python benchmarks/sklearn_estimators.py [--seeds 3] [--datasets digits,wine,...]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before NumPy, OpenBLAS or vantik start their threads

import argparse  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from typing import Any, Callable, Dict, List, NamedTuple, Tuple  # noqa: E402

from sklearn import datasets  # noqa: E402
from sklearn.base import BaseEstimator  # noqa: E402
from sklearn.compose import TransformedTargetRegressor  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.neural_network import MLPClassifier, MLPRegressor  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import vantik  # noqa: E402
from vantik.sklearn import VantikClassifier, VantikRegressor  # noqa: E402


class DataSet(NamedTuple):
    load: Callable[[], Tuple[Any, Any]]
    classification: bool


def california() -> Tuple[Any, Any]:
    # Only when scikit-learn's cache already holds it: the benchmark never downloads.
    return datasets.fetch_california_housing(return_X_y=True, download_if_missing=False)


DATASETS: Dict[str, DataSet] = {
    "digits": DataSet(lambda: datasets.load_digits(return_X_y=True), True),
    "wine": DataSet(lambda: datasets.load_wine(return_X_y=True), True),
    "breast_cancer": DataSet(lambda: datasets.load_breast_cancer(return_X_y=True), True),
    "diabetes": DataSet(lambda: datasets.load_diabetes(return_X_y=True), False),
    "california_housing": DataSet(california, False),
}

# Otherwise scikit-learn's defaults: 100 hidden units, ReLU, Adam at 0.001, batches of
# min(200, n), up to 200 epochs, stopping after 10 epochs without an improvement of 1e-4.
PARAMS: Dict[str, Any] = {}


def estimator(kind: type, classification: bool, seed: int) -> BaseEstimator:
    net = kind(random_state=seed, **PARAMS)
    if classification:
        return make_pipeline(StandardScaler(), net)
    return TransformedTargetRegressor(
        make_pipeline(StandardScaler(), net), transformer=StandardScaler()
    )


def measure(kind: type, data: DataSet, X: Any, y: Any, seed: int) -> Tuple[float, float, int]:
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=seed, stratify=y if data.classification else None
    )
    model = estimator(kind, data.classification, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        model.fit(X_train, y_train)
        seconds = time.perf_counter() - start
    net = model.regressor_[-1] if not data.classification else model[-1]
    return float(model.score(X_test, y_test)), seconds, int(net.n_iter_)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--alpha", type=float, default=1e-4, help="the L2 penalty of both")
    args = parser.parse_args()
    PARAMS["alpha"] = args.alpha

    # Other work on the machine inflates both estimators' times: the load says how much.
    load = "load average %.1f %.1f %.1f" % os.getloadavg() if hasattr(os, "getloadavg") else ""
    print(
        f"vantik {vantik.__version__} ({vantik.cpu_level}, {vantik.blas}); 1 thread; "
        f"{args.seeds} seeds; alpha={args.alpha:g}; {load}"
    )
    print(
        "| data set | rows x features | score: MLP | score: vantik | fit: MLP | fit: vantik "
        "| speed-up | epochs: MLP / vantik |"
    )
    print("|---|---|---|---|---|---|---|---|")
    with threadpool_limits(1):
        for name in args.datasets.split(","):
            data = DATASETS[name]
            try:
                X, y = data.load()
            except OSError as error:  # not in scikit-learn's cache, and no download
                print(f"| {name} | not available offline: {error} |")
                continue
            results: Dict[str, List[Tuple[float, float, int]]] = {"MLP": [], "vantik": []}
            theirs, ours = (
                (MLPClassifier, VantikClassifier)
                if data.classification
                else (MLPRegressor, VantikRegressor)
            )
            for seed in range(args.seeds):
                results["MLP"].append(measure(theirs, data, X, y, seed))
                results["vantik"].append(measure(ours, data, X, y, seed))
            score = {k: statistics.mean(r[0] for r in v) for k, v in results.items()}
            fit = {k: statistics.median(r[1] for r in v) for k, v in results.items()}
            epochs = {k: statistics.median(r[2] for r in v) for k, v in results.items()}
            metric = "accuracy" if data.classification else "R²"
            print(
                f"| {name} ({metric}) | {X.shape[0]:,} x {X.shape[1]} | {score['MLP']:.3f} | "
                f"{score['vantik']:.3f} | {fit['MLP']:.2f} s | {fit['vantik']:.3f} s | "
                f"{fit['MLP'] / fit['vantik']:.1f}x | {epochs['MLP']:g} / {epochs['vantik']:g} |",
                flush=True,
            )
    if load:
        print("load average %.1f %.1f %.1f at the end" % os.getloadavg())


if __name__ == "__main__":
    main()
