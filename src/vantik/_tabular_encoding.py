"""The tabular estimators' preprocessing: a raw table in, the network's float32 matrix out.

`TableEncoder` is fitted on the training rows only and keeps everything it learned as plain
arrays and lists (so that the estimator's file, its pickle and its ONNX graph hold the same
state). The matrix it gives has, per row:

    [numeric columns, scaled | missing-value indicators | numeric bins | one-hot blocks | codes]

- A numeric column is centred on its median, divided by its interquartile range (half its range
  where that is 0, 1 where both are) and smoothly clipped: x / sqrt(1 + (x / 3)^2), which keeps
  outliers from dominating without cutting them off. A missing value becomes 0 (the median), and
  a column that had missing values in training gets an indicator column (1 where missing).
  With numeric_bins, each numeric column (its missing values at the median) is also encoded
  piecewise-linearly across bins whose edges are quantiles of its training values: per bin,
  0 below it, 1 above it, the position inside it in between.
- A categorical column's levels are those seen in training, in sorted order, coded 1 .. n; a
  missing value seen in training is a level of its own (code n + 1); code 0 is every value not
  seen in training (and a missing one where training had none). Columns with few levels are
  one-hot encoded (one column per code, code 0 included); the others stay codes, read by a
  categorical embedding layer in the network.

Input is a pandas DataFrame (numeric, boolean, category, object and string columns; NaN, None,
pd.NA and NaT are missing), a NumPy array, or a SciPy sparse matrix, which is read a block of
rows (or one column) at a time and never made dense whole.
"""

from __future__ import annotations

import numbers
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

# Rows read from a sparse matrix at a time.
SPARSE_BLOCK_ROWS = 4096
# At most this many piecewise-linear columns in all: wide tables get fewer bins per column.
MAX_BIN_COLUMNS = 1024
# The bound of the smooth clip: values far beyond it approach +-SMOOTH_CLIP.
SMOOTH_CLIP = 3.0


def _is_frame(X: Any) -> bool:
    return hasattr(X, "columns") and hasattr(X, "iloc") and hasattr(X, "dtypes")


def _is_sparse(X: Any) -> bool:
    try:
        import scipy.sparse
    except ImportError:
        return False
    return bool(scipy.sparse.issparse(X))


def _missing(values: NDArray[Any]) -> NDArray[np.bool_]:
    """Where an object array holds a missing value: None, NaN, pd.NA, NaT."""
    try:
        import pandas

        return np.asarray(pandas.isna(values), dtype=bool)
    except ImportError:
        return np.array(
            [v is None or (isinstance(v, float) and v != v) for v in values], dtype=bool
        )


def _is_categorical_dtype(dtype: Any) -> bool:
    kind = getattr(dtype, "kind", "O")
    name = str(dtype)
    return name == "category" or name.startswith("string") or kind in ("O", "U", "S")


def rows_of(X: Any, rows: NDArray[np.intp]) -> Any:
    """The given rows of a table, of the table's own type."""
    if _is_frame(X):
        return X.iloc[rows]
    return X[rows]


def n_rows(X: Any) -> int:
    return int(X.shape[0])


def as_table(X: Any) -> Any:
    """A DataFrame as it is, a sparse matrix as CSR; anything else as a 2-D NumPy array."""
    if _is_frame(X):
        table = X
    elif _is_sparse(X):
        table = X.tocsr()
        if table.dtype.kind == "c":
            raise ValueError("Complex data not supported")
    else:
        table = np.asarray(X)
        if table.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        if table.dtype.kind in ("U", "S"):
            table = table.astype(object)
        if table.ndim != 2:
            raise ValueError(
                f"Expected 2D array, got {table.ndim}D array instead:\n"
                "Reshape your data either using array.reshape(-1, 1) if your data "
                "has a single feature or array.reshape(1, -1) if it contains a "
                "single sample."
            )
    if table.shape[1] == 0:
        raise ValueError(
            f"Found array with 0 feature(s) (shape={tuple(table.shape)}) while a "
            "minimum of 1 is required."
        )
    return table


class TableEncoder:
    """Learns each column's encoding from training rows and applies it (see the module)."""

    kinds: List[str]  # per input column: "numeric" or "categorical"
    center: NDArray[np.float64]
    scale: NDArray[np.float64]
    indicated: NDArray[np.intp]  # numeric columns (positions among them) with an indicator
    levels: List[NDArray[Any]]  # per categorical column: its sorted levels (str or float64)
    level_types: List[str]  # per categorical column: "str" or "number"
    missing_level: List[bool]  # per categorical column: whether missing has a code of its own
    one_hot: List[bool]  # per categorical column: one-hot encoded, or a code

    def __init__(
        self,
        categorical_features: Any = "from_dtype",
        one_hot_max_levels: int = 8,
        embed_categories: bool = False,
        numeric_bins: int = 0,
    ) -> None:
        self.categorical_features = categorical_features
        self.one_hot_max_levels = one_hot_max_levels
        self.embed_categories = embed_categories
        self.numeric_bins = numeric_bins

    # ---- which columns are categorical ---------------------------------------------------------

    def _categorical_mask(self, X: Any, names: Optional[List[str]]) -> NDArray[np.bool_]:
        n = int(X.shape[1])
        given = self.categorical_features
        if given is None:
            return np.zeros(n, dtype=bool)
        if isinstance(given, str):
            if given != "from_dtype":
                raise ValueError(
                    "categorical_features must be 'from_dtype', None, names, "
                    f"indices or a boolean mask; got {given!r}."
                )
            if _is_frame(X):
                return np.array([_is_categorical_dtype(d) for d in X.dtypes], dtype=bool)
            if _is_sparse(X):
                return np.zeros(n, dtype=bool)
            return np.full(n, X.dtype.kind == "O")
        given = np.asarray(given)
        if given.ndim != 1:
            raise ValueError("categorical_features must be one-dimensional.")
        if given.dtype.kind == "b":
            if len(given) != n:
                raise ValueError(f"categorical_features has {len(given)} flags for {n} features.")
            return given.astype(bool)
        mask = np.zeros(n, dtype=bool)
        if given.dtype.kind in ("U", "S", "O"):
            if names is None:
                raise ValueError(
                    "categorical_features names columns, but X has no column "
                    "names: pass a DataFrame, or indices."
                )
            for name in given:
                if str(name) not in names:
                    raise ValueError(
                        f"categorical_features names {name!r}, which is not a column of X."
                    )
                mask[names.index(str(name))] = True
            return mask
        if given.dtype.kind not in ("i", "u"):
            raise ValueError("categorical_features must be names, indices or a boolean mask.")
        for index in given:
            if not -n <= index < n:
                raise ValueError(
                    f"categorical_features has index {index}, outside the {n} features."
                )
            mask[index] = True
        return mask

    # ---- reading columns -----------------------------------------------------------------------

    @staticmethod
    def _column(X: Any, j: int) -> NDArray[Any]:
        if _is_frame(X):
            column = X.iloc[:, j]
            dtype = column.dtype
            if str(dtype) == "category":
                return np.asarray(column.astype(object).to_numpy(), dtype=object)
            if getattr(dtype, "kind", "O") in "biuf" and not hasattr(dtype, "na_value"):
                return np.asarray(column.to_numpy(), dtype=np.float64)
            return np.asarray(column.to_numpy(dtype=object), dtype=object)
        if _is_sparse(X):
            return np.asarray(X[:, [j]].toarray(), dtype=np.float64).ravel()
        return np.asarray(X[:, j])

    @staticmethod
    def _numbers(values: NDArray[Any], name: str) -> NDArray[np.float64]:
        if values.dtype == np.float64:
            out = values
        elif values.dtype.kind in "biuf":
            out = values.astype(np.float64)
        else:
            missing = _missing(values)
            out = np.full(len(values), np.nan)
            try:
                out[~missing] = np.asarray(values[~missing], dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError(
                    f"Column {name} holds values that are not numbers; name it in "
                    "categorical_features to treat it as categorical."
                ) from None
        if np.isinf(out).any():
            raise ValueError(f"Input X contains infinity in column {name}.")
        return out

    @staticmethod
    def _categories(
        values: NDArray[Any], kind: Optional[str]
    ) -> Tuple[NDArray[Any], NDArray[np.bool_]]:
        """The column's non-missing values as its level type ("str" or "number"; None: found
        from the values), and the missing mask."""
        if values.dtype.kind == "f":
            missing = np.isnan(values)
        elif values.dtype.kind in "biu":
            missing = np.zeros(len(values), dtype=bool)
        else:
            missing = _missing(values)
        present = values[~missing]
        if kind is None:
            kind = (
                "number"
                if present.dtype.kind in "biuf"
                or (
                    len(present)
                    and all(
                        isinstance(v, numbers.Real) and not isinstance(v, bool) for v in present
                    )
                )
                else "str"
            )
        if kind == "number":
            try:
                present = np.asarray(present, dtype=np.float64)
            except (TypeError, ValueError):
                # Text where training had numbers: unseen, never equal to a level.
                present = np.full(len(present), np.nan)
        else:
            present = present.astype(str)
        return present, missing

    # ---- fitting -------------------------------------------------------------------------------

    def fit(self, X: Any) -> TableEncoder:
        names = [str(c) for c in X.columns] if _is_frame(X) else None
        mask = self._categorical_mask(X, names)
        self.n_columns = int(X.shape[1])
        self.names = names
        self.kinds = ["categorical" if m else "numeric" for m in mask]
        self._categorical_columns = [j for j in range(self.n_columns) if mask[j]]
        self._categorical_index = {j: i for i, j in enumerate(self._categorical_columns)}
        numeric = [j for j in range(self.n_columns) if not mask[j]]
        center, scale, indicated = [], [], []
        for position, j in enumerate(numeric):
            values = self._numbers(self._column(X, j), self._name(j))
            present = values[~np.isnan(values)]
            if len(present) < len(values):
                indicated.append(position)
            if len(present) == 0:
                center.append(0.0)
                scale.append(1.0)
                continue
            low, q1, median, q3, high = np.quantile(present, [0, 0.25, 0.5, 0.75, 1])
            spread = q3 - q1 if q3 > q1 else (high - low) / 2
            center.append(float(median))
            scale.append(float(spread) if spread > 0 and np.isfinite(spread) else 1.0)
        self.numeric = np.array(numeric, dtype=np.intp)
        self.center = np.array(center, dtype=np.float64)
        self.scale = np.array(scale, dtype=np.float64)
        self.indicated = np.array(indicated, dtype=np.intp)
        self._fit_bins(X, numeric)
        self.levels, self.level_types, self.missing_level, self.one_hot = [], [], [], []
        for j in self._categorical_columns:
            present, missing = self._categories(self._column(X, j), None)
            levels = np.unique(present)
            self.levels.append(levels)
            self.level_types.append("str" if levels.dtype.kind == "U" else "number")
            self.missing_level.append(bool(missing.any()))
        for i in range(len(self._categorical_columns)):
            few = self.cardinalities_of(i) <= self.one_hot_max_levels + 1
            self.one_hot.append(few or not self.embed_categories)
        return self

    def _fit_bins(self, X: Any, numeric: List[int]) -> None:
        """Piecewise-linear encoding's bins: per numeric column, edges at quantiles of the
        training values (fewer where values repeat; none for a column of one or two values)."""
        bins = int(self.numeric_bins)
        if bins and len(numeric):
            bins = min(bins, max(2, MAX_BIN_COLUMNS // len(numeric)))
        source, lower, width = [], [], []
        for position, j in enumerate(numeric if bins >= 2 else []):
            values = self._numbers(self._column(X, j), self._name(j))
            present = values[~np.isnan(values)]
            if len(present) == 0:
                continue
            edges = np.unique(np.quantile(present, np.linspace(0, 1, bins + 1)))
            if len(edges) < 3:
                continue
            source += [position] * (len(edges) - 1)
            lower += list(edges[:-1])
            width += list(np.diff(edges))
        self.bin_source = np.array(source, dtype=np.intp)
        self.bin_lower = np.array(lower, dtype=np.float64)
        self.bin_width = np.array(width, dtype=np.float64)

    def encode_bins(self, filled: NDArray[np.float64]) -> NDArray[np.float64]:
        """Each value's place across its column's bins: 0 below a bin, 1 above, linear inside."""
        return np.clip((filled[:, self.bin_source] - self.bin_lower) / self.bin_width, 0.0, 1.0)

    def _name(self, j: int) -> str:
        return repr(self.names[j]) if self.names is not None else str(j)

    def cardinalities_of(self, i: int) -> int:
        """The number of codes of categorical column i: its levels, missing, and code 0."""
        return len(self.levels[i]) + 1 + int(self.missing_level[i])

    # ---- the layout ----------------------------------------------------------------------------

    @property
    def n_numeric(self) -> int:
        return len(self.numeric)

    @property
    def n_indicators(self) -> int:
        return len(self.indicated)

    @property
    def n_bins(self) -> int:
        return len(self.bin_source)

    @property
    def one_hot_width(self) -> int:
        return sum(self.cardinalities_of(i) for i, o in enumerate(self.one_hot) if o)

    @property
    def embedded(self) -> List[int]:
        """Categorical columns (positions among them) given to the network as codes."""
        return [i for i, o in enumerate(self.one_hot) if not o]

    @property
    def width(self) -> int:
        return (
            self.n_numeric
            + self.n_indicators
            + self.n_bins
            + self.one_hot_width
            + len(self.embedded)
        )

    # ---- transforming --------------------------------------------------------------------------

    def codes(self, values: NDArray[Any], i: int) -> NDArray[np.int64]:
        """The codes of categorical column i's values (0: unseen, or missing without a level)."""
        present, missing = self._categories(values, self.level_types[i])
        levels = self.levels[i]
        codes = np.zeros(len(values), dtype=np.int64)
        if len(levels):
            at = np.searchsorted(levels, present)
            found = levels[np.minimum(at, len(levels) - 1)] == present
            codes[~missing] = np.where(found, at + 1, 0)
        if self.missing_level[i]:
            codes[missing] = len(levels) + 1
        return codes

    def scale_numbers(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        """Numeric columns (n x n_numeric) scaled and clipped; missing values stay NaN."""
        scaled = (values - self.center) / self.scale
        return scaled / np.sqrt(1.0 + (scaled / SMOOTH_CLIP) ** 2)

    def transform(self, X: Any) -> NDArray[np.float32]:
        n = n_rows(X)
        out = np.empty((n, self.width), dtype=np.float32)
        if _is_sparse(X) and not self._categorical_columns:
            rows = X.tocsr()
            for start in range(0, n, SPARSE_BLOCK_ROWS):
                block = np.asarray(
                    rows[start : start + SPARSE_BLOCK_ROWS].toarray(), dtype=np.float64
                )
                if np.isinf(block).any():
                    raise ValueError("Input X contains infinity.")
                self._write(out[start : start + len(block)], block[:, self.numeric], [])
            return out
        numbers_ = np.empty((n, self.n_numeric), dtype=np.float64)
        for position, j in enumerate(self.numeric):
            numbers_[:, position] = self._numbers(self._column(X, j), self._name(j))
        codes = [self.codes(self._column(X, j), i) for i, j in enumerate(self._categorical_columns)]
        self._write(out, numbers_, codes)
        return out

    def _write(
        self,
        out: NDArray[np.float32],
        numbers_: NDArray[np.float64],
        codes: Sequence[NDArray[np.int64]],
    ) -> None:
        missing = np.isnan(numbers_)
        scaled = self.scale_numbers(numbers_)
        scaled[missing] = 0.0
        at = self.n_numeric
        out[:, :at] = scaled
        out[:, at : at + self.n_indicators] = missing[:, self.indicated]
        at += self.n_indicators
        if self.n_bins:
            filled = np.where(missing, self.center, numbers_)
            out[:, at : at + self.n_bins] = self.encode_bins(filled)
            at += self.n_bins
        if not codes:
            return
        for i, column_codes in enumerate(codes):
            if self.one_hot[i]:
                width = self.cardinalities_of(i)
                block = out[:, at : at + width]
                block[:] = 0.0
                block[np.arange(len(column_codes)), column_codes] = 1.0
                at += width
        for i in self.embedded:
            out[:, at] = codes[i]
            at += 1

    # ---- the state, as plain values for the estimator's file -----------------------------------

    def state(self) -> Tuple[Dict[str, Any], Dict[str, NDArray[Any]]]:
        """(a JSON-able description, named arrays) that `from_state` rebuilds the encoder from."""
        description = {
            "categorical_features": None,  # decided: the kinds below hold it
            "one_hot_max_levels": self.one_hot_max_levels,
            "embed_categories": self.embed_categories,
            "numeric_bins": self.numeric_bins,
            "n_columns": self.n_columns,
            "names": self.names,
            "kinds": self.kinds,
            "level_types": self.level_types,
            "missing_level": self.missing_level,
            "one_hot": self.one_hot,
        }
        arrays: Dict[str, NDArray[Any]] = {
            "numeric": self.numeric.astype(np.int64),
            "center": self.center,
            "scale": self.scale,
            "indicated": self.indicated.astype(np.int64),
            "bin_source": self.bin_source.astype(np.int64),
            "bin_lower": self.bin_lower,
            "bin_width": self.bin_width,
        }
        for i, levels in enumerate(self.levels):
            arrays[f"levels.{i}"] = levels
        return description, arrays

    @classmethod
    def from_state(
        cls, description: Dict[str, Any], arrays: Dict[str, NDArray[Any]]
    ) -> TableEncoder:
        encoder = cls(
            None, int(description["one_hot_max_levels"]), bool(description["embed_categories"])
        )
        encoder.n_columns = int(description["n_columns"])
        encoder.names = description["names"]
        encoder.kinds = list(description["kinds"])
        if len(encoder.kinds) != encoder.n_columns:
            raise ValueError("the encoder's column kinds do not match its column count.")
        encoder._categorical_columns = [
            j for j, k in enumerate(encoder.kinds) if k == "categorical"
        ]
        encoder._categorical_index = {j: i for i, j in enumerate(encoder._categorical_columns)}
        encoder.numeric = arrays["numeric"].astype(np.intp)
        encoder.center = arrays["center"].astype(np.float64)
        encoder.scale = arrays["scale"].astype(np.float64)
        encoder.indicated = arrays["indicated"].astype(np.intp)
        encoder.numeric_bins = int(description["numeric_bins"])
        encoder.bin_source = arrays["bin_source"].astype(np.intp)
        encoder.bin_lower = arrays["bin_lower"].astype(np.float64)
        encoder.bin_width = arrays["bin_width"].astype(np.float64)
        if not (len(encoder.bin_source) == len(encoder.bin_lower) == len(encoder.bin_width)) or (
            len(encoder.bin_source)
            and not (
                0 <= encoder.bin_source.min() and encoder.bin_source.max() < len(encoder.numeric)
            )
        ):
            raise ValueError("the encoder's bins do not agree with its numeric columns.")
        count = len(encoder._categorical_columns)
        encoder.levels = [arrays[f"levels.{i}"] for i in range(count)]
        encoder.level_types = list(description["level_types"])
        encoder.missing_level = [bool(v) for v in description["missing_level"]]
        encoder.one_hot = [bool(v) for v in description["one_hot"]]
        if not (
            len(encoder.level_types) == len(encoder.missing_level) == len(encoder.one_hot) == count
        ) or len(encoder.center) != len(encoder.numeric):
            raise ValueError("the encoder's description and arrays do not agree.")
        return encoder


def check_columns(encoder: TableEncoder, X: Any) -> None:
    if int(X.shape[1]) != encoder.n_columns:
        raise ValueError(
            f"X has {X.shape[1]} features, but the estimator is expecting "
            f"{encoder.n_columns} features as input."
        )


Categorical = Union[str, Sequence[Union[str, int]], NDArray[Any], None]
