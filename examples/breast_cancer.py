"""Classify breast tumours as malignant or benign with a small network.

Data: the Breast Cancer Wisconsin (Diagnostic) set bundled in data/ (569 samples, 30 features).
Run: python examples/breast_cancer.py
"""

from __future__ import annotations

import numpy as np

import vantik
from _data import load_breast_cancer, one_hot, standardize, train_test_split


def main() -> None:
    X, y = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_fraction=0.25, seed=0)
    X_train, X_test = standardize(X_train, X_test)

    vantik.set_seed(42)  # same weights and sample order on every run
    model = vantik.Model()
    model.add(vantik.DenseLayer(30, 32))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(32, 16))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(16, 2))  # two logits: malignant, benign
    model.compile(vantik.Adam(0.001), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-4))

    # Prints "Epoch 0 | Loss: ..." lines on the process's standard output.
    model.fit(X_train, one_hot(y_train, 2), epochs=100, batch_size=32)

    logits = model.predict(X_test)
    accuracy = float(np.mean(logits.argmax(axis=1) == y_test))
    majority = int(np.bincount(y_train).argmax())
    baseline = float(np.mean(y_test == majority))
    print(
        f"held-out accuracy: {accuracy:.3f} (always predicting the majority class: {baseline:.3f})"
    )


if __name__ == "__main__":
    main()
