"""Tell the three Palmer penguin species apart from a raw table: text columns and missing values.

Data: data/penguins.csv (344 penguins; island and sex are text, 19 values are missing), read
with pandas as it is: no imputer, scaler or encoder by hand. TabularClassifier fits all of that
on the training rows and keeps it.
Needs: pip install "vantik[tabular]"  (scikit-learn and pandas)
Run: python examples/penguins.py
"""

from __future__ import annotations

from pathlib import Path

import pandas as pd  # type: ignore[import-untyped,unused-ignore]
from sklearn.model_selection import train_test_split  # type: ignore[import-untyped,unused-ignore]

from vantik.sklearn import TabularClassifier

DATA = Path(__file__).resolve().parent.parent / "data" / "penguins.csv"


def main() -> None:
    table = pd.read_csv(DATA)
    X, y = table.drop(columns="species"), table["species"]
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y
    )
    print(
        f"{len(X_train)} training rows, {int(X_train.isna().sum().sum())} missing values, "
        f"text columns: {', '.join(X.select_dtypes(exclude='number').columns)}"
    )
    model = TabularClassifier(random_state=0).fit(X_train, y_train)
    accuracy = model.score(X_test, y_test)
    print(
        f"held-out accuracy: {accuracy:.3f} on {len(X_test)} penguins "
        f"({model.n_iter_} epochs, best {model.best_epoch_})"
    )


if __name__ == "__main__":
    main()
