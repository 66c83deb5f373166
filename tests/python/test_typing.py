"""mypy --strict, run against the installed package, accepts the examples and rejects misuse.

mypy only knows vantik through the stub installed with it, so these checks fail when the stub is
missing from the installation or describes the module too loosely.
"""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Correct uses of the whole API: none of these lines may draw an error.
ACCEPTED = """\
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
import vantik

if TYPE_CHECKING:
    from vantik import FitLogs

X = np.zeros((4, 3), dtype=np.float32)
vantik.set_seed(0)
m = vantik.Model()
m.add(vantik.DenseLayer(3, 2))
block = vantik.Sequential()
block.add(vantik.LeakyReLULayer(alpha=0.1))
block.add(vantik.ReLULayer())
m.add(block)
m.compile(vantik.SGD(learning_rate=0.1), vantik.MSELoss())
m.compile(vantik.Adam(), vantik.SoftmaxCrossEntropyLoss(), regularizer=None)
m.compile(optimizer=vantik.Adam(0.01), loss_fn=vantik.MSELoss(), regularizer=vantik.L2Regularizer(l2=0))
m.fit(X, X[:, :2], 3, batch_size=2, tol=0, n_iter_no_change=4, verbose=False)
out: npt.NDArray[np.float32] = m.predict(X)
weights: npt.NDArray[np.float32] = vantik.DenseLayer(3, 2).get_weights()
bias: npt.NDArray[np.float32] = vantik.DenseLayer(3, 2).get_bias()
seeded = vantik.DenseLayer(3, 2, seed=1)
seeded.set_weights(weights)
seeded.set_bias(bias)
m.fit(X, X[:, :2], 1, seed=3)
m.save("model.npz")
loaded: vantik.Model = vantik.Model.load("model.npz")
first_layer = loaded.layers[0]

def on_epoch(epoch: int, logs: FitLogs) -> bool:
    loss: float = logs["loss"]
    return loss < logs.get("val_loss", 0.0)

# Array arguments take any array-like: float64 arrays, nested lists.
X64 = np.zeros((4, 3))
m.fit(X64, [[0.0, 1.0]] * 4, 1, callback=on_epoch, sample_weight=[1.0, 2.0, 1.0, 1.0],
      validation_data=(X64.tolist(), X64[:, :2], None))
m.fit(X64, X64[:, :2], 1, callback=lambda epoch, logs: logs["loss"] < 0.5)
seeded.set_weights([[0.5, 0.5]] * 3)
seeded.set_bias(np.ones(2))
listed: npt.NDArray[np.float32] = m.predict(X64.tolist())
"""

# One misuse per line, with the error code mypy must report for it.
REJECTED = [
    ("vantik.DenseLayer(input_size=3, output_size=2)", "call-arg"),
    ("vantik.DenseLayer(3)", "call-arg"),
    ("vantik.DenseLayer(3, 2, 7)", "call-arg"),
    ("vantik.DenseLayer(3, 2, seed='7')", "arg-type"),
    ("loaded.layers = ()", "misc"),
    ("m.fit(X, X, epochs=1, verbos=False)", "call-arg"),
    ("m.fit(X, X)", "call-arg"),
    ("m.fit(X, X, 1, tol='0')", "arg-type"),
    ("m.compile(vantik.SGD(), vantik.MSELoss(), vantik.Adam())", "arg-type"),
    ("m.add(vantik.MSELoss())", "arg-type"),
    ("vantik.set_seed('1')", "arg-type"),
    ("count: int = m.predict(X)", "assignment"),
    ("history = m.fit(X, X, 1)", "func-returns-value"),
    ("m.fit(X, X, 1, callback=lambda epoch, logs: logs['los'] < 0.5)", "typeddict-item"),
    ("m.fit(X, X, 1, callback=vantik.set_seed)", "arg-type"),
    ("vantik.SGD(learning_rate='0.1')", "arg-type"),
    ("vantik.HuberLoss(delta='1')", "arg-type"),
    ("seeded.set_weights(None)", "arg-type"),
]


def run_mypy(cache_dir, *paths):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache_dir), *map(str, paths)],
        cwd=cache_dir.parent,  # away from the source tree, so only the installed package is seen
        capture_output=True,
        text=True,
    )
    return result.returncode, result.stdout + result.stderr


@pytest.fixture(scope="module")
def cache_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy") / "cache"


def test_examples_pass_strict_mypy(cache_dir):
    code, output = run_mypy(cache_dir, EXAMPLES)
    assert code == 0, output
    assert output.startswith("Success: no issues found"), output


def mypy_errors(cache_dir, name, accepted, rejected):
    """mypy's error codes, by line number, for a file of the accepted lines then the rejected."""
    source = cache_dir.parent / f"{name}.py"
    source.write_text(accepted + "".join(line + "\n" for line, _ in rejected))
    _, output = run_mypy(cache_dir, source)
    errors = {}
    for number, code in re.findall(rf"^{name}\.py:(\d+): error: .*\[([a-z-]+)\]$", output, re.M):
        errors.setdefault(int(number), set()).add(code)
    return errors, output


@pytest.fixture(scope="module")
def misuse_errors(cache_dir):
    return mypy_errors(cache_dir, "misuse", ACCEPTED, REJECTED)


def test_correct_use_draws_no_error(misuse_errors):
    errors, output = misuse_errors
    accepted_lines = len(ACCEPTED.splitlines())
    assert {n for n in errors if n <= accepted_lines} == set(), output


@pytest.mark.parametrize("index", range(len(REJECTED)), ids=[line for line, _ in REJECTED])
def test_misuse_is_rejected(misuse_errors, index):
    errors, output = misuse_errors
    line_number = len(ACCEPTED.splitlines()) + index + 1
    assert errors.get(line_number) == {REJECTED[index][1]}, textwrap.indent(output, "  ")


# vantik.sklearn, typed through the stub package's copy of its source.
SKLEARN_ACCEPTED = """\
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
import vantik

if TYPE_CHECKING:
    from vantik import FitLogs
from vantik.sklearn import VantikClassifier, VantikRegressor

X = np.zeros((4, 3))
clf: VantikClassifier = VantikClassifier((10,), "tanh", alpha=0.0, random_state=0).fit(X, [0, 1, 0, 1])
proba: npt.NDArray[np.float64] = clf.predict_proba(X)
model: vantik.Model = clf.model_
reg: VantikRegressor = VantikRegressor("squared_error", 5, solver="sgd").partial_fit(X, [1.0, 2, 3, 4])
clf.partial_fit(X, ["a", "b", "a", "b"], classes=["a", "b"], sample_weight=[1, 1, 2, 2])
"""

SKLEARN_REJECTED = [
    ("VantikClassifier(hidden_layer_size=3)", "call-arg"),
    ("VantikClassifier((10,), 'relu', 'adam')", "call-arg"),
    ("VantikRegressor(alpha='0')", "arg-type"),
    ("count: int = reg.predict(X)", "assignment"),
    ("clf.predict_proba(X, 1)", "call-arg"),
]


@pytest.fixture(scope="module")
def sklearn_misuse_errors(cache_dir):
    pytest.importorskip("sklearn")
    return mypy_errors(cache_dir, "sklearn_misuse", SKLEARN_ACCEPTED, SKLEARN_REJECTED)


def test_sklearn_correct_use_draws_no_error(sklearn_misuse_errors):
    errors, output = sklearn_misuse_errors
    assert {n for n in errors if n <= len(SKLEARN_ACCEPTED.splitlines())} == set(), output


@pytest.mark.parametrize(
    "index", range(len(SKLEARN_REJECTED)), ids=[line for line, _ in SKLEARN_REJECTED]
)
def test_sklearn_misuse_is_rejected(sklearn_misuse_errors, index):
    errors, output = sklearn_misuse_errors
    line_number = len(SKLEARN_ACCEPTED.splitlines()) + index + 1
    assert errors.get(line_number) == {SKLEARN_REJECTED[index][1]}, textwrap.indent(output, "  ")
