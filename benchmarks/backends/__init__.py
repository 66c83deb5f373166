"""One module per backend. Each exposes ``load()`` which imports the library (raising
ImportError if it is not installed) and returns a class with the interface:

    model = Cls(workload, threads)
    model.fit(dataset)          # the timed training call
    model.predict(X) -> array   # raw outputs (logits / values; probabilities if OUTPUT_IS_PROBA)
    model.info() -> dict        # library version and anything worth recording

A class with PREDICTS_ONLY = True runs the predict workloads only (onnxruntime).
"""

NAMES = ("vantik", "torch", "sklearn", "numpy", "onnxruntime")
# Other builds of vantik, driven by the same backend module: each is the ``vantik`` module of the
# interpreter its worker runs under (run.py's ``--python NAME=PATH``).
VARIANTS = {"vantik-native": "vantik", "vantik-pypy": "vantik", "vantik-wheel": "vantik"}


def load(name: str):
    name = VARIANTS.get(name, name)
    if name == "vantik":
        from . import vantik_backend as mod
    elif name == "torch":
        from . import torch_backend as mod
    elif name == "sklearn":
        from . import sklearn_backend as mod
    elif name == "numpy":
        from . import numpy_backend as mod
    elif name == "onnxruntime":
        from . import onnxruntime_backend as mod
    else:
        known = ", ".join(NAMES + tuple(VARIANTS))
        raise ValueError(f"unknown backend {name!r}; choose from {known}")
    return mod.load()
