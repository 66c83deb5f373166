"""examples/hyperparameter_search.py: the same search run one model after another, with joblib
worker processes and on a Dask cluster of worker processes gives the same weights to the bit.

The example runs in a process of its own (its workers pickle its functions by value from there),
bounded by a timeout so that a cluster that fails to start cannot hang the suite.
"""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "hyperparameter_search.py"


@pytest.fixture(scope="module")
def search_output():
    pytest.importorskip("joblib")
    result = subprocess.run(
        [sys.executable, str(EXAMPLE)],
        cwd=EXAMPLE.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


def digests(output):
    return dict(
        re.findall(r"^(\w+): 4 models in [\d.]+ s, weights sha256 ([0-9a-f]{64})$", output, re.M)
    )


def test_joblib_workers_give_the_sequential_weights(search_output):
    found = digests(search_output)
    assert found["joblib"] == found["sequential"], search_output


def test_dask_workers_give_the_sequential_weights(search_output):
    found = digests(search_output)
    if importlib.util.find_spec("distributed") is None:
        assert re.search(r"^dask: skipped \(\w+ is not installed\)$", search_output, re.M)
        pytest.skip("Dask is not installed")
    assert found["dask"] == found["sequential"], search_output


def test_the_best_configuration_is_reported(search_output):
    best = re.search(
        r"^best: hidden=(\d+), learning_rate=([\d.]+), validation accuracy ([\d.]+)$",
        search_output,
        re.M,
    )
    assert best is not None, search_output
    assert int(best[1]) in (8, 32) and float(best[3]) > 0.9
