"""Peak memory of fit over its inputs: how much the process's peak RSS grows while training on
C-contiguous float32 arrays, against the size of the inputs themselves.

    python benchmarks/fit_memory.py            # 2,000,000 x 100 and 20,000,000 x 4
    python benchmarks/fit_memory.py 100000x10  # other shapes, rows x columns

Each shape runs in a fresh process: the inputs are made, the peak so far is read, one epoch of a
small model is trained, and the peak is read again.
"""

import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys
import numpy as np
import vantik

rows, cols = int(sys.argv[1]), int(sys.argv[2])
X = np.ones((rows, cols), np.float32)
X[::7] = 0.5
y = np.ones((rows, 1), np.float32)
model = vantik.Model()
model.add(vantik.DenseLayer(cols, 8))
model.add(vantik.ReLULayer())
model.add(vantik.DenseLayer(8, 1))
model.compile(vantik.SGD(0.001), vantik.MSELoss())
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
model.fit(X, y, 1, batch_size=256, verbose=False)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"input": X.nbytes + y.nbytes, "growth": after - before}))
"""


def main(shapes):
    print(
        f"{'shape':>16} {'inputs MB':>10} {'growth MB':>10} {'bound MB':>9}  (10% of inputs + 50 MB)"
    )
    worst = 0.0
    for shape in shapes:
        rows, cols = (int(v) for v in shape.split("x"))
        out = subprocess.run(
            [sys.executable, "-c", CHILD, str(rows), str(cols)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        figures = json.loads(out)
        inputs, growth = figures["input"] / 2**20, figures["growth"] / 2**20
        bound = inputs * 0.10 + 50
        worst = max(worst, growth / bound)
        print(f"{shape:>16} {inputs:10.0f} {growth:10.1f} {bound:9.0f}")
    return 0 if worst <= 1 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["2000000x100", "20000000x4"]))
