"""One model trained out of core on a Dask cluster with dask-ml.

A Dask array of rows is built lazily: no process ever holds all of it, and it is larger than the
memory limit of each worker. dask-ml's Incremental trains one VantikClassifier by partial_fit
over its blocks, one block after another, each on whichever worker holds it; the model (a few
kilobytes) travels from task to task. ParallelPostFit then predicts and gives probabilities block
by block on the workers.

Needs: pip install "vantik[sklearn,distributed]"
Run:   python examples/out_of_core.py [--rows N] [--passes P]
"""

from __future__ import annotations

import argparse
import time
from typing import Any

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster
from dask_ml.wrappers import Incremental, ParallelPostFit  # type: ignore[import-untyped,unused-ignore]

from vantik.sklearn import VantikClassifier

FEATURES, CLASSES = 20, 3


def make_rows(rows: int, block: int, seed: int) -> tuple[da.Array, da.Array]:
    """Lazily generated rows and their labels (the best of three fixed linear scores)."""
    generator = da.random.RandomState(seed)  # type: ignore[no-untyped-call,unused-ignore]
    X = generator.standard_normal((rows, FEATURES), chunks=(block, FEATURES))
    X = X.astype(np.float32)
    W = np.random.RandomState(1234).standard_normal((FEATURES, CLASSES)).astype(np.float32)
    y = (X @ W).argmax(axis=1)
    return X, y


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=16_000_000, help="training rows")
    parser.add_argument("--block", type=int, default=200_000, help="rows per block")
    parser.add_argument("--passes", type=int, default=1, help="passes over the blocks")
    parser.add_argument("--memory-limit", default="1GB", help="each worker's memory limit")
    args = parser.parse_args()

    # For a real cluster, only this line changes: with Client("tcp://scheduler:8786") as client:
    with local_cluster(args.memory_limit) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call,unused-ignore]
        print(f"cluster: {len(client.scheduler_info()['workers'])} worker processes")
        train_and_evaluate(args)


def local_cluster(memory_limit: str) -> Any:
    """Two worker processes on this machine, one thread each."""
    return LocalCluster(
        n_workers=2,
        threads_per_worker=1,  # type: ignore[no-untyped-call,unused-ignore]
        memory_limit=memory_limit,
        dashboard_address=None,
    )


def train_and_evaluate(args: argparse.Namespace) -> None:
    """Runs on the cluster of the client made last (dask's default)."""
    X, y = make_rows(args.rows, args.block, seed=0)
    X_test, y_test = make_rows(args.rows // 10, args.block, seed=1)
    print(
        f"training rows: {X.shape[0]:,} x {FEATURES} float32 = {X.nbytes / 1e6:,.0f} MB "
        f"in {X.numblocks[0]} blocks; memory limit per worker: {args.memory_limit}"
    )

    start = time.perf_counter()
    # No L2 penalty (alpha): against millions of rows it would change nothing.
    net = VantikClassifier(
        hidden_layer_sizes=(64,), alpha=0.0, learning_rate_init=0.01, batch_size=256, random_state=0
    )
    model = Incremental(net, shuffle_blocks=True, random_state=0)
    for _ in range(args.passes):
        model.partial_fit(X, y, classes=np.arange(CLASSES))
    print(f"trained in {time.perf_counter() - start:.1f} s ({model.estimator_.t_:,} rows seen)")

    # Block by block on the workers; only the small results come back.
    predictor = ParallelPostFit(model.estimator_)
    accuracy = (predictor.predict(X_test) == y_test).mean().compute()
    proba = predictor.predict_proba(X_test)
    rows_sum_to_one = bool(da.isclose(proba.sum(axis=1), 1.0).all().compute())
    print(
        f"held-out accuracy: {accuracy:.3f} on {X_test.shape[0]:,} rows; "
        f"probabilities sum to 1: {rows_sum_to_one}"
    )


if __name__ == "__main__":
    main()
