"""A small hyperparameter search on the breast-cancer data, run three ways: one model after
another in this process, with joblib on two worker processes, and on a Dask cluster of two worker
processes. Each configuration trains in its own task and the fitted model comes back to the caller
(models pickle with their weights and optimizer state).

Every task seeds its own layers and its own fit (DenseLayer(..., seed=...), fit(..., seed=...)),
so a configuration trains to the same bits wherever it runs, and the three ways agree exactly.
joblib and Dask are optional: pip install "vantik[distributed]". A way whose package is missing
is skipped.
Run: python examples/hyperparameter_search.py
"""

from __future__ import annotations

import hashlib
import time
from typing import Callable, NamedTuple

import numpy as np
from numpy.typing import NDArray

import vantik
from _data import load_breast_cancer, one_hot, standardize, train_test_split

CONFIGS = [(hidden, rate) for hidden in (8, 32) for rate in (0.01, 0.001)]


class Data(NamedTuple):
    X_train: NDArray[np.float32]
    y_train: NDArray[np.float32]
    X_valid: NDArray[np.float32]
    labels_valid: NDArray[np.int64]


class Result(NamedTuple):
    hidden: int
    learning_rate: float
    accuracy: float
    model: vantik.Model


def load_data() -> Data:
    X, y = load_breast_cancer()
    X_train, X_valid, y_train, y_valid = train_test_split(X, y, test_fraction=0.25, seed=0)
    X_train, X_valid = standardize(X_train, X_valid)
    return Data(X_train, one_hot(y_train, 2), X_valid, y_valid)


def train(config: tuple[int, float], data: Data) -> Result:
    """One configuration: everything random comes from seeds derived from the configuration."""
    hidden, rate = config
    seed = hidden * 1000 + round(rate * 10000)
    model = vantik.Model()
    model.add(vantik.DenseLayer(30, hidden, seed=seed))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(hidden, 2, seed=seed + 1))
    model.compile(vantik.Adam(rate), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-4))
    model.fit(data.X_train, data.y_train, epochs=60, batch_size=32, verbose=False, seed=seed + 2)
    predicted = model.predict(data.X_valid).argmax(axis=1)
    return Result(hidden, rate, float(np.mean(predicted == data.labels_valid)), model)


def sequentially(data: Data) -> list[Result]:
    return [train(config, data) for config in CONFIGS]


def with_joblib(data: Data) -> list[Result]:
    from joblib import delayed, Parallel  # type: ignore[import-untyped,unused-ignore]

    results: list[Result] = Parallel(n_jobs=2, backend="loky")(
        delayed(train)(config, data) for config in CONFIGS
    )
    return results


def with_dask(data: Data) -> list[Result]:
    from dask.distributed import Client, LocalCluster, wait

    # A local cluster of two worker processes. On a real cluster, connect to its scheduler
    # instead: `with Client("tcp://scheduler:8786") as client:`. (Dask's cluster, client and
    # wait carry no type annotations, hence the ignores.)
    with LocalCluster(  # type: ignore[no-untyped-call,unused-ignore]
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster, timeout=60) as client:  # type: ignore[no-untyped-call,unused-ignore]
        shared = client.scatter(data, broadcast=True)
        futures = [client.submit(train, config, shared, pure=False) for config in CONFIGS]
        wait(futures, timeout=300)  # type: ignore[no-untyped-call,unused-ignore]
        results: list[Result] = client.gather(futures)
    return results


def weights_digest(results: list[Result]) -> str:
    digest = hashlib.sha256()
    for result in results:
        for layer in result.model.layers:
            if isinstance(layer, vantik.DenseLayer):
                digest.update(layer.get_weights().tobytes())
                digest.update(layer.get_bias().tobytes())
    return digest.hexdigest()


WAYS: dict[str, Callable[[Data], list[Result]]] = {
    "sequential": sequentially,
    "joblib": with_joblib,
    "dask": with_dask,
}


def main() -> None:
    data = load_data()
    digests: dict[str, str] = {}
    best: Result | None = None
    for name, way in WAYS.items():
        start = time.perf_counter()
        try:
            results = way(data)
        except ImportError as error:
            print(f"{name}: skipped ({error.name} is not installed)")
            continue
        digests[name] = weights_digest(results)
        print(
            f"{name}: {len(results)} models in {time.perf_counter() - start:.2f} s, "
            f"weights sha256 {digests[name]}"
        )
        best = max(results, key=lambda r: r.accuracy)
    print(f"bit-identical: {len(set(digests.values())) == 1} ({', '.join(digests)})")
    if best is not None:
        print(
            f"best: hidden={best.hidden}, learning_rate={best.learning_rate}, "
            f"validation accuracy {best.accuracy:.3f}"
        )


if __name__ == "__main__":
    main()
