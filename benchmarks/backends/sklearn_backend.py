"""scikit-learn MLPRegressor / MLPClassifier configured to do the same work as the others:
same hidden sizes, batch size and learning rate, no L2, no early stopping, every epoch run."""

from __future__ import annotations

import warnings

import benchlib


def load():
    import sklearn
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier, MLPRegressor

    class SklearnMLP:
        # The classifier's natural predict output is softmax probabilities (predict_proba).
        OUTPUT_IS_PROBA = False

        def __init__(self, wl, threads=1):
            self.wl = wl
            kw = dict(
                hidden_layer_sizes=wl.hidden,
                activation="relu",
                solver=wl.optimizer,
                alpha=0.0,
                batch_size=wl.batch_size,
                learning_rate_init=wl.lr,
                max_iter=wl.epochs,
                shuffle=True,
                random_state=benchlib.MODEL_SEED,
                tol=0.0,
                n_iter_no_change=wl.epochs + 1000,
                early_stopping=False,
                verbose=False,
            )
            if wl.optimizer == "adam":
                kw.update(beta_1=0.9, beta_2=0.999, epsilon=1e-8)
            else:
                kw.update(learning_rate="constant", momentum=0.0, nesterovs_momentum=False)
            if wl.loss == "mse":
                self.est = MLPRegressor(**kw)
            else:
                self.est = MLPClassifier(**kw)
                self.OUTPUT_IS_PROBA = True

        def fit(self, ds):
            if self.wl.loss == "ce":
                y = ds.labels  # integer labels -> softmax output with log-loss
            else:
                y = ds.Y.ravel() if ds.Y.shape[1] == 1 else ds.Y
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                self.est.fit(ds.X, y)

        def predict(self, X):
            if self.wl.loss == "ce":
                return self.est.predict_proba(X)
            return self.est.predict(X)

        def info(self):
            return {
                "version": sklearn.__version__,
                "n_iter": int(self.est.n_iter_) if hasattr(self.est, "n_iter_") else None,
                "param_dtype": str(self.est.coefs_[0].dtype)
                if hasattr(self.est, "coefs_")
                else None,
                "predict_call": "predict_proba" if self.wl.loss == "ce" else "predict",
            }

    return SklearnMLP
