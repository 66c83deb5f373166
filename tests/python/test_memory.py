"""Sizes that cannot be allocated or represented raise Python exceptions and leave the module
working.

The impossible sizes below need more bytes than a 64-bit address space holds (2^47 bytes and up),
so their allocation fails under any overcommit policy and nothing is ever touched. Arrays with a
huge dimension are always empty, so they cost no memory either.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import vantik
from helpers import compiled, F

BIG = 2**31 - 1  # the largest 32-bit count

IMPOSSIBLE_LAYERS = [(BIG, BIG), (BIG, 2**16), (2**16, BIG), (2**24, 2**24)]


@pytest.mark.parametrize("size_in, size_out", IMPOSSIBLE_LAYERS)
def test_dense_layer_too_large_to_allocate_raises_memory_error(size_in, size_out):
    vantik.set_seed(11)
    with pytest.raises(MemoryError):
        vantik.DenseLayer(size_in, size_out)
    # The failed layer drew nothing: the next one gets the weights the seed gives first.
    after = vantik.DenseLayer(3, 2).get_weights()
    vantik.set_seed(11)
    np.testing.assert_array_equal(after, vantik.DenseLayer(3, 2).get_weights())


@pytest.mark.parametrize(
    "size_in, size_out, error",
    [
        (2**31, 1, TypeError),  # beyond a 32-bit count: refused while converting the argument
        (1, 2**63, TypeError),
        (-1, 3, ValueError),
        (3, -(2**31), ValueError),
    ],
)
def test_dense_layer_sizes_out_of_range_are_refused(size_in, size_out, error):
    with pytest.raises(error):
        vantik.DenseLayer(size_in, size_out)


def test_dense_layer_with_huge_input_and_no_output_holds_nothing():
    layer = vantik.DenseLayer(BIG, 0)
    assert layer.get_weights().shape == (BIG, 0) and layer.get_bias().shape == (1, 0)
    model = vantik.Model()
    model.add(layer)
    assert model.predict(np.empty((0, BIG), F)).shape == (0, 0)


def test_prediction_too_large_to_allocate_raises_memory_error():
    # 2^31 - 1 empty rows through a layer with 2^16 outputs: a 2^49-byte result.
    model = vantik.Model()
    model.add(vantik.DenseLayer(0, 2**16))
    with pytest.raises(MemoryError):
        model.predict(np.empty((BIG, 0), F))
    out = model.predict(np.empty((2, 0), F))
    assert out.shape == (2, 2**16) and not out.any()


@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**31)])
def test_counts_beyond_32_bits_are_refused(shape):
    model = compiled(optimizer=vantik.SGD(), loss=vantik.MSELoss())
    X = np.empty(shape, F)
    with pytest.raises(ValueError, match="does not fit a 32-bit count"):
        model.predict(X)
    with pytest.raises(ValueError, match="does not fit a 32-bit count"):
        model.fit(X, X, 1, verbose=False)
    model.fit(np.ones((2, 3), F), np.ones((2, 3), F), 1, verbose=False)


def test_input_numpy_cannot_materialise_is_refused_as_wrong_argument():
    # A broadcast view with no memory of its own; the float32 copy the binding would need is
    # 2^47 bytes, so the conversion fails and the argument does not match.
    X = np.broadcast_to(np.float32(1), (2**30, 2**15))
    with pytest.raises(TypeError):
        vantik.Model().predict(X)


def test_fit_reads_a_memory_map_in_place_with_the_weights_of_an_array(tmp_path):
    """Batches are gathered from the caller's arrays, so a C-contiguous float32 memory map trains
    without being copied, and its sample order and results are those of the array in memory."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(257, 6)).astype(F)
    y = rng.normal(size=(257, 2)).astype(F)
    X_map = np.lib.format.open_memmap(tmp_path / "X.npy", mode="w+", dtype=F, shape=X.shape)
    y_map = np.lib.format.open_memmap(tmp_path / "y.npy", mode="w+", dtype=F, shape=y.shape)
    X_map[...], y_map[...] = X, y
    X_map.flush()
    y_map.flush()

    def trained(X, y):
        vantik.set_seed(4)
        layer = vantik.DenseLayer(6, 2)
        model = vantik.Model()
        model.add(layer)
        model.compile(vantik.Adam(0.01), vantik.MSELoss())
        model.fit(X, y, 3, batch_size=16, verbose=False)
        return layer.get_weights(), layer.get_bias()

    read_only = (
        np.load(tmp_path / "X.npy", mmap_mode="r"),
        np.load(tmp_path / "y.npy", mmap_mode="r"),
    )
    for got in (trained(X_map, y_map), trained(*read_only)):
        for a, b in zip(got, trained(X, y)):
            np.testing.assert_array_equal(a, b)


# How much a process's peak RSS grows while it builds, loads or predicts with a model of 256 MB of
# weights (8192 x 4096, then 4096 x 8192), each in a fresh interpreter, against the weights' size.
# The growth is measured from the peak the interpreter has reached before the step, in the same
# process, so the interpreter and its modules are left out.
PEAK_GROWTH = r"""
import resource, sys
import numpy as np
import vantik

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def network(optimizer):
    model = vantik.Model()
    model.add(vantik.DenseLayer(8192, 4096, seed=1))
    model.add(vantik.DenseLayer(4096, 8192, seed=2))
    model.compile(optimizer, vantik.MSELoss())
    return model

step, path = sys.argv[1], sys.argv[2]
rows = np.ones((4, 8192), np.float32)
if step == "save":
    network(vantik.SGD(0.01)).save(path)
    sys.exit(0)
before = peak()
if step == "build":
    # Adam keeps two moments per weight, made by the first fit: not by compile.
    network(vantik.Adam(0.001)).predict(rows)
else:
    vantik.Model.load(path).predict(rows)
print(peak() - before)
"""

WEIGHTS_BYTES = 2 * 8192 * 4096 * 4
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def peak_growth(step, path):
    result = subprocess.run(
        [sys.executable, "-c", PEAK_GROWTH, step, str(path)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return int(result.stdout.split()[-1]) if step != "save" else None


@pytest.mark.skipif(
    SANITIZED,
    reason="AddressSanitizer keeps freed blocks in its quarantine and "
    "adds its shadow memory, so the peak RSS is not the "
    "engine's own",
)
@pytest.mark.skipif(
    sys.implementation.name == "pypy",
    reason="PyPy frees the arrays read from the file at its next collection, not when the last "
    "reference goes, so the peak holds them beside the engine's copy",
)
def test_building_loading_and_predicting_cost_the_weights_alone(tmp_path):
    path = tmp_path / "model.npz"
    peak_growth("save", path)
    # The file holds the weights and biases (SGD keeps no state) and little else.
    assert WEIGHTS_BYTES < path.stat().st_size < 1.01 * WEIGHTS_BYTES
    for step in ("build", "load"):
        growth = peak_growth(step, path)
        # Gradients or moments as large as the weights would make it 2x or 3x.
        assert growth < 1.3 * WEIGHTS_BYTES, f"{step}: {growth / WEIGHTS_BYTES:.2f}x the weights"
