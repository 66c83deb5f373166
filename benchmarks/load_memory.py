"""Peak memory and time of Model.load: how much the process's peak RSS grows while loading a saved
model, against the size of the file.

    python benchmarks/load_memory.py            # 256 MB of weights: 8192 x 4096, then 4096 x 8192
    python benchmarks/load_memory.py 4096x4096  # other sizes: inputs x outputs, then back

The model is saved once (SGD, so the file holds the weights only); then a fresh process reads the
peak so far, loads the file, and reads the peak and the time again.
"""

import json
import os
import subprocess
import sys
import tempfile

SAVE = r"""
import sys, numpy as np, vantik
inputs, outputs = int(sys.argv[2]), int(sys.argv[3])
model = vantik.Model()
model.add(vantik.DenseLayer(inputs, outputs, seed=1))
model.add(vantik.DenseLayer(outputs, inputs, seed=2))
model.compile(vantik.SGD(0.01), vantik.MSELoss())
model.save(sys.argv[1])
"""

LOAD = r"""
import json, resource, sys, time
import numpy as np
import vantik
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
start = time.perf_counter()
model = vantik.Model.load(sys.argv[1])
seconds = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"growth": after - before, "seconds": seconds}))
"""


def main(shape):
    inputs, outputs = (int(v) for v in shape.split("x"))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.npz")
        subprocess.run([sys.executable, "-c", SAVE, path, str(inputs), str(outputs)], check=True)
        size = os.path.getsize(path)
        out = subprocess.run(
            [sys.executable, "-c", LOAD, path], capture_output=True, text=True, check=True
        ).stdout
    figures = json.loads(out)
    growth = figures["growth"] / 2**20
    print(
        f"file {size / 2**20:.0f} MB: peak RSS grew by {growth:.0f} MB "
        f"({growth / (size / 2**20):.2f}x the file) in {figures['seconds']:.2f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "8192x4096"))
