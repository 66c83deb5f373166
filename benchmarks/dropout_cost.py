"""What a DropoutLayer costs in W2's training: the W2 model (100-256-256-10 ReLU, softmax CE,
Adam 1e-3, batch 256) with and without a DropoutLayer (rate 0.1, or --rate) after its first
hidden ReLU, trained on W2's data in one process, plain and dropout alternating round by round so both see the same
machine. Prints one JSON line: the median rates (samples/s) and the dropout model's share.

    python benchmarks/dropout_cost.py [--rounds 5] [--threads 1] [--rows 50000] [--epochs 5]
                                      [--rate 0.1]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import benchlib


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rows", type=int)
    ap.add_argument("--epochs", type=int)
    ap.add_argument("--rate", type=float, default=0.1)
    args = ap.parse_args(argv)
    import vantik
    from backends.vantik_backend import load

    VantikMLP = load()
    vantik.set_num_threads(args.threads)
    wl = benchlib.get_workload("W2", rows=args.rows, epochs=args.epochs)
    ds = benchlib.make_dataset(wl)
    rates = {"plain": [], "dropout": []}
    for round_ in range(args.rounds):
        order = ("plain", "dropout") if round_ % 2 == 0 else ("dropout", "plain")
        for name in order:
            m = VantikMLP(wl, dropout=args.rate if name == "dropout" else None)
            start = time.perf_counter()
            m.fit(ds)
            rates[name].append(wl.rows * wl.epochs / (time.perf_counter() - start))
    medians = {k: statistics.median(v) for k, v in rates.items()}
    print(
        json.dumps(
            {
                "threads": args.threads,
                "rate": args.rate,
                "rows": wl.rows,
                "epochs": wl.epochs,
                "median_samples_per_s": medians,
                "dropout_share": medians["dropout"] / medians["plain"],
                "rates": rates,
            }
        )
    )


if __name__ == "__main__":
    main()
