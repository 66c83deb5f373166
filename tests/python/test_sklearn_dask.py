"""examples/out_of_core.py: dask-ml's Incremental trains one VantikClassifier by partial_fit over
the blocks of a lazily built Dask array on a LocalCluster of two worker processes, and
ParallelPostFit predicts block by block on the workers.

The example runs in a process of its own, on a small array, bounded by a timeout so that a
cluster that fails to start cannot hang the suite.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "out_of_core.py"


def test_incremental_training_and_parallel_prediction_on_a_local_cluster():
    for module in ("sklearn", "distributed", "dask_ml"):
        pytest.importorskip(module)
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--rows", "300000", "--block", "50000", "--passes", "2"],
        cwd=EXAMPLE.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    out = result.stdout
    assert re.search(r"^training rows: 300,000 x 20 float32 = 24 MB in 6 blocks;", out, re.M), out
    # Two passes over six blocks: every row reached the one model twice.
    assert re.search(r"^trained in [\d.]+ s \(600,000 rows seen\)$", out, re.M), out
    found = re.search(
        r"^held-out accuracy: ([\d.]+) on 30,000 rows; probabilities sum to 1: True$", out, re.M
    )
    assert found, out
    assert float(found[1]) > 0.95
