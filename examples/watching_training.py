"""Watch a training run, steer its learning rate, and let it stop when it stops improving.

Trains the breast-cancer classifier with part of the training data held out for validation. A
callback draws a progress bar (tqdm when it is installed, a plain line otherwise) and halves the
learning rate every 25 epochs. Early stopping watches the validation loss, and the weights of the
best epoch are put back at the end. Ctrl-C stops training at the next batch; the model keeps the
weights it reached and its record of the completed epochs.

Data: the Breast Cancer Wisconsin (Diagnostic) set bundled in data/.
Run: python examples/watching_training.py
"""

from __future__ import annotations

import importlib
import sys
from typing import Any, Protocol, TYPE_CHECKING

import numpy as np

import vantik
from _data import load_breast_cancer, one_hot, standardize, train_test_split

if TYPE_CHECKING:
    from vantik import FitLogs  # the callback's logs (a name for type checkers only)

EPOCHS = 300


class ProgressBar(Protocol):
    def show(self, epoch: int, logs: FitLogs) -> None: ...
    def close(self) -> None: ...


class TqdmBar:
    def __init__(self, tqdm_module: Any, total: int) -> None:
        self.bar = tqdm_module.tqdm(total=total, unit="epoch")

    def show(self, epoch: int, logs: FitLogs) -> None:
        self.bar.set_postfix(loss=f"{logs['loss']:.4f}", val_loss=f"{logs['val_loss']:.4f}")
        self.bar.update(1)

    def close(self) -> None:
        self.bar.close()


class PlainBar:
    def __init__(self, total: int) -> None:
        self.total = total

    def show(self, epoch: int, logs: FitLogs) -> None:
        done = (epoch + 1) * 30 // self.total
        sys.stdout.write(
            f"\r[{'#' * done}{'.' * (30 - done)}] epoch {epoch + 1} "
            f"loss {logs['loss']:.4f} val_loss {logs['val_loss']:.4f}"
        )
        sys.stdout.flush()

    def close(self) -> None:
        sys.stdout.write("\n")


def progress_bar(total: int) -> ProgressBar:
    try:
        return TqdmBar(importlib.import_module("tqdm"), total)
    except ImportError:
        return PlainBar(total)


def main() -> None:
    X, y = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_fraction=0.25, seed=0)
    X_train, X_test = standardize(X_train, X_test)
    X_fit, X_val, y_fit, y_val = train_test_split(X_train, y_train, test_fraction=0.2, seed=1)

    vantik.set_seed(42)
    model = vantik.Model()
    model.add(vantik.DenseLayer(30, 32))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(32, 2))
    optimizer = vantik.Adam(0.003)
    model.compile(optimizer, vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-4))

    bar = progress_bar(EPOCHS)

    def on_epoch(epoch: int, logs: FitLogs) -> bool:
        bar.show(epoch, logs)
        if (epoch + 1) % 25 == 0:
            optimizer.learning_rate = optimizer.learning_rate / 2
        return False  # True would stop training after this epoch

    try:
        model.fit(
            X_fit,
            one_hot(y_fit, 2),
            epochs=EPOCHS,
            batch_size=32,
            n_iter_no_change=20,
            verbose=False,
            validation_data=(X_val, one_hot(y_val, 2)),
            restore_best=True,
            callback=on_epoch,
        )
    except KeyboardInterrupt:
        print("\ninterrupted; keeping the weights reached so far")
    finally:
        bar.close()

    history = model.history
    if history["val_loss"]:
        best = int(np.argmin(history["val_loss"]))
        print(
            f"{model.epochs_run} epochs (stopped early: {model.stopped_early}); best validation "
            f"loss {history['val_loss'][best]:.4f} at epoch {best}"
        )
    accuracy = float(np.mean(model.predict(X_test).argmax(axis=1) == y_test))
    print(f"held-out accuracy: {accuracy:.3f}")


if __name__ == "__main__":
    main()
