"""A short check of an installed vantik: train, predict, save, load, pickle, ONNX bytes.

Run by scripts/test-wheel.sh inside a clean system that has only the wheel and NumPy. Prints
one line per step and exits non-zero on the first failure.
"""

from __future__ import annotations

import os
import pickle
import sys
import tempfile

import numpy as np

import vantik


def main() -> int:
    print(f"vantik {vantik.__version__}: engine {vantik.cpu_level}, products by {vantik.blas}")
    rng = np.random.default_rng(0)
    X = rng.standard_normal((256, 8)).astype(np.float32)
    y = (X[:, :1] - 0.5 * X[:, 1:2]).astype(np.float32)

    vantik.set_seed(7)
    model = vantik.Model()
    model.add(vantik.DenseLayer(8, 64))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(64, 1))
    model.compile(vantik.Adam(0.01), vantik.MSELoss())
    model.fit(X, y, epochs=30, batch_size=32, verbose=False)
    predicted = model.predict(X)
    error = float(np.mean((predicted - y) ** 2))
    print(f"train: mean squared error {error:.4f}")
    if not error < 0.05:
        print("the model did not learn", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.npz")
        model.save(path)
        loaded = vantik.Model.load(path)
    same_file = np.array_equal(loaded.predict(X), predicted)
    same_pickle = np.array_equal(pickle.loads(pickle.dumps(model)).predict(X), predicted)
    print(
        f"save/load: identical predictions {same_file}; pickle: identical predictions {same_pickle}"
    )
    onnx_bytes = model.to_onnx()
    print(f"onnx: {len(onnx_bytes)} bytes")
    if not (same_file and same_pickle and len(onnx_bytes) > 100):
        return 1
    print("smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
