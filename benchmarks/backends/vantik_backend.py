"""vantik, through its Python module."""

from __future__ import annotations

import numpy as np

import benchlib


def _version(module):
    version = getattr(module, "__version__", None)
    if version is None:
        try:
            from importlib.metadata import version as dist_version

            version = dist_version("vantik")
        except Exception:  # not installed as a distribution (e.g. a module on PYTHONPATH)
            pass
    return version


def load():
    import vantik

    class VantikMLP:
        OUTPUT_IS_PROBA = False

        def __init__(self, wl, threads=1, dropout=None):
            """dropout: a DropoutLayer of that rate after the first hidden ReLU (none by default)."""
            self.wl = wl
            vantik.set_seed(benchlib.MODEL_SEED)
            m = vantik.Model()
            sizes = wl.layer_sizes
            for i, (fan_in, fan_out) in enumerate(zip(sizes[:-1], sizes[1:])):
                m.add(vantik.DenseLayer(fan_in, fan_out))
                if i < len(sizes) - 2:
                    m.add(vantik.ReLULayer())
                    if dropout is not None and i == 0:
                        m.add(vantik.DropoutLayer(dropout))
            opt = (
                vantik.Adam(learning_rate=wl.lr)
                if wl.optimizer == "adam"
                else vantik.SGD(learning_rate=wl.lr)
            )
            loss = vantik.MSELoss() if wl.loss == "mse" else vantik.SoftmaxCrossEntropyLoss()
            m.compile(opt, loss)
            self.model = m

        def fit(self, ds):
            X = np.ascontiguousarray(ds.X, dtype=np.float32)
            Y = np.ascontiguousarray(ds.Y, dtype=np.float32)  # one-hot rows for CE
            self.model.fit(
                X,
                Y,
                self.wl.epochs,
                batch_size=self.wl.batch_size,
                tol=0.0,
                n_iter_no_change=self.wl.epochs + 1,
                verbose=False,
            )

        def predict(self, X):
            return self.model.predict(X)

        def info(self):
            # which build this is: each benchmark environment has its own
            return {"version": _version(vantik), "module_file": getattr(vantik, "__file__", None)}

    return VantikMLP
