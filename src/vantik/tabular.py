"""Neural networks for raw tables: `TabularClassifier` and `TabularRegressor`.

They take a table as it comes — a pandas DataFrame with numeric, boolean, categorical and text
columns and missing values anywhere, a NumPy array or a SciPy sparse matrix — and do the whole
recipe that makes a network compete with gradient boosting on tables: robust scaling with a smooth
clip and a piecewise-linear encoding of the numbers, missing-value indicators, categorical
codes with a learned slot for unseen and missing values, an efficient ensemble of networks over
shared weights trained by AdamW with a warm-up and cosine schedule, label smoothing, an internal
validation split and the best epoch restored. Every step is fitted on the training rows only and
kept in the estimator; `to_onnx()` writes the whole of it, preprocessing included, as one ONNX
graph on the raw columns, and `save`/`load` keep it in one file that loads without running code.

Both are also importable from `vantik.sklearn`. The benchmark behind the defaults is
benchmarks/tabular.py; docs/tabular.md has the numbers.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Dict, List, Optional, Tuple, TypeVar, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    import sklearn  # noqa: F401
except ImportError as error:
    raise ImportError(
        'vantik.tabular needs scikit-learn: pip install "vantik[sklearn]"', name="sklearn"
    ) from error

from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state, compute_sample_weight
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import (
    _assert_all_finite,
    _check_feature_names,
    _check_n_features,
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
)

import vantik
from vantik import _tabular_encoding as encoding
from vantik._threads import register_threadpoolctl

__all__ = ["TabularClassifier", "TabularRegressor", "PRESETS"]

register_threadpoolctl()

_Self = TypeVar("_Self", bound="_TabularNetwork")
_Array = NDArray[Any]
_SEEDS = 2**32

# The settings each preset gives the parameters left at None. "default" is the recipe that scored
# best on benchmarks/tabular.py within the time budget (docs/tabular.md); "fast" is one network
# instead of an ensemble, for about LightGBM's fit time.
PRESETS: Dict[str, Dict[str, Any]] = {
    "default": {
        "hidden_layer_sizes": (128, 128, 128),
        "dropout": 0.05,
        "learning_rate": 2e-3,
        "weight_decay": 1e-3,
        "batch_size": 256,
        "max_epochs": 128,
        "n_iter_no_change": 16,
        "schedule": "cosine",
        "label_smoothing": 0.1,
        "numeric_bins": 16,
        "ensemble_size": 8,
    },
    "fast": {
        "hidden_layer_sizes": (128, 128),
        "dropout": 0.0,
        "learning_rate": 3e-3,
        "weight_decay": 1e-3,
        "batch_size": 512,
        "max_epochs": 64,
        "n_iter_no_change": 8,
        "schedule": "cosine",
        "label_smoothing": 0.1,
        "numeric_bins": 8,
        "ensemble_size": 1,
    },
}


def _draw_seed(rng: np.random.RandomState) -> int:
    return int(rng.randint(0, _SEEDS, dtype=np.int64))


class _Settings:
    """The parameters as one fit uses them: each None replaced by the preset's value."""

    def __init__(self, estimator: _TabularNetwork) -> None:
        preset = PRESETS[estimator.preset]
        for name in PRESETS["default"]:
            value = getattr(estimator, name, None)
            setattr(self, name, preset[name] if value is None else value)
        sizes = self.hidden_layer_sizes
        self.hidden_layer_sizes = tuple(
            int(s) for s in ([sizes] if isinstance(sizes, numbers.Integral) else sizes)
        )
        if any(s <= 0 for s in self.hidden_layer_sizes):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes}.")
        if estimator.ensemble_size is None and not has_ensembles():
            self.ensemble_size = 1  # the preset's ensemble needs kinds this engine lacks
        elif self.ensemble_size > 1 and not has_ensembles():
            raise ValueError(
                "ensemble_size > 1 needs the engine's ensemble kinds "
                f"({', '.join(_ENSEMBLE_KINDS)}), which this build lacks."
            )

    hidden_layer_sizes: Tuple[int, ...]
    dropout: float
    learning_rate: float
    weight_decay: float
    batch_size: int
    max_epochs: int
    n_iter_no_change: int
    schedule: str
    label_smoothing: float
    numeric_bins: int
    ensemble_size: int


_ENSEMBLE_KINDS = ("EnsembleCopyLayer", "BatchEnsembleLayer", "EnsembleHeadLayer")


# The width of each categorical embedding (columns with more than one_hot_max_levels levels).
CATEGORY_WIDTH = 8


def has_category_embeddings() -> bool:
    """Whether this build of the engine has the categorical embedding layer."""
    return hasattr(vantik, "CategoricalEmbeddingLayer")


def has_ensembles() -> bool:
    """Whether this build of the engine has the efficient-ensemble kinds."""
    return all(hasattr(vantik, name) for name in _ENSEMBLE_KINDS)


def build_network(
    encoder: encoding.TableEncoder, n_outputs: int, settings: _Settings, rng: np.random.RandomState
) -> vantik.Model:
    """The network on the encoder's matrix: the one place that decides the architecture.

    With ensemble_size k > 1, an efficient ensemble as TabM makes it: the rows copied k times,
    each hidden layer a dense layer shared by the members with each member's own rank-one
    input and output scales and bias (random signs on the first layer's input scales, so the
    members differ from the start), and a head per member; predict gives the mean of the
    members' predictions."""
    model = vantik.Model()
    width = encoder.width
    embedded = encoder.embedded
    if embedded:
        # The codes are the encoded row's last columns; their vectors are shared by the members.
        first = width - len(embedded)
        model.add(
            vantik.CategoricalEmbeddingLayer(
                width,
                list(range(first, width)),
                [encoder.cardinalities_of(i) for i in embedded],
                CATEGORY_WIDTH,
                seed=_draw_seed(rng),
            )
        )
        width += len(embedded) * (CATEGORY_WIDTH - 1)
    members = int(settings.ensemble_size)
    if members > 1:
        model.add(vantik.EnsembleCopyLayer(members))
        for index, size in enumerate(settings.hidden_layer_sizes):
            model.add(
                vantik.BatchEnsembleLayer(
                    width, size, members, random_signs=index == 0, seed=_draw_seed(rng)
                )
            )
            model.add(vantik.ReLULayer())
            if settings.dropout > 0:
                model.add(vantik.DropoutLayer(float(settings.dropout)))
            width = size
        model.add(vantik.EnsembleHeadLayer(width, n_outputs, members, seed=_draw_seed(rng)))
        return model
    for size in settings.hidden_layer_sizes:
        model.add(vantik.DenseLayer(width, size, seed=_draw_seed(rng)))
        model.add(vantik.ReLULayer())
        if settings.dropout > 0:
            model.add(vantik.DropoutLayer(float(settings.dropout)))
        width = size
    model.add(vantik.DenseLayer(width, n_outputs, seed=_draw_seed(rng)))
    return model


def _learning_rate(settings: _Settings, epoch: int) -> float:
    """The learning rate of an epoch (0-based): a linear warm-up over the first 5% of the
    epochs, then constant or a cosine down to 1% at max_epochs."""
    base = float(settings.learning_rate)
    total = max(int(settings.max_epochs), 1)
    warm = max(1, total // 20)
    if epoch < warm:
        return base * (epoch + 1) / warm
    if settings.schedule == "constant":
        return base
    progress = min(1.0, (epoch - warm) / max(total - warm, 1))
    return base * (0.01 + 0.99 * 0.5 * (1.0 + math.cos(math.pi * progress)))


def _one_column(y: ArrayLike) -> _Array:
    """y as a 1-D array (a single column warns, as scikit-learn's estimators do)."""
    values: _Array = np.asarray(y)
    if values.ndim == 2 and values.shape[1] == 1:
        values = column_or_1d(values, warn=True)
    if values.ndim != 1:
        raise ValueError(f"y should be a 1d array, got an array of shape {values.shape} instead.")
    return values


class _TabularNetwork(BaseEstimator):
    """What the classifier and the regressor share."""

    _parameter_constraints: Dict[str, List[Any]] = {
        "preset": [StrOptions(set(PRESETS))],
        "categorical_features": ["array-like", StrOptions({"from_dtype"}), None],
        "one_hot_max_levels": [Interval(numbers.Integral, 0, None, closed="left")],
        "hidden_layer_sizes": [
            "array-like",
            Interval(numbers.Integral, 1, None, closed="left"),
            None,
        ],
        "dropout": [Interval(numbers.Real, 0, 1, closed="left"), None],
        "learning_rate": [Interval(numbers.Real, 0, None, closed="neither"), None],
        "weight_decay": [Interval(numbers.Real, 0, None, closed="left"), None],
        "batch_size": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "max_epochs": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "n_iter_no_change": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "schedule": [StrOptions({"cosine", "constant"}), None],
        "numeric_bins": [Interval(numbers.Integral, 0, None, closed="left"), None],
        "ensemble_size": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "validation_fraction": [Interval(numbers.Real, 0, 1, closed="neither")],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
    }

    preset: str
    categorical_features: Any
    one_hot_max_levels: int
    hidden_layer_sizes: Any
    dropout: Optional[float]
    learning_rate: Optional[float]
    weight_decay: Optional[float]
    batch_size: Optional[int]
    max_epochs: Optional[int]
    n_iter_no_change: Optional[int]
    schedule: Optional[str]
    label_smoothing: Optional[float]
    numeric_bins: Optional[int]
    ensemble_size: Optional[int]
    validation_fraction: float
    random_state: Union[int, np.random.RandomState, None]
    verbose: bool

    # Below this many training rows no validation split is made: the network trains all its
    # epochs on every row.
    _MIN_SPLIT_ROWS = 20

    def _keep_parameters(self, values: Dict[str, Any]) -> None:
        for name, value in values.items():
            if name not in ("self", "__class__"):
                setattr(self, name, value)

    # ---- what subclasses provide ---------------------------------------------------------------

    def _targets(self, y: _Array, settings: _Settings, smooth: bool) -> NDArray[np.float32]:
        raise NotImplementedError

    def _learn_targets(self, y: _Array) -> None:
        raise NotImplementedError

    def _loss(self) -> vantik.Loss:
        raise NotImplementedError

    def _weights(self, y: _Array, sample_weight: Optional[_Array]) -> Optional[_Array]:
        return sample_weight

    def _stratify(self, y: _Array) -> Optional[_Array]:
        return None

    def _check_y(self, y: ArrayLike) -> _Array:
        raise NotImplementedError

    # ---- fitting -------------------------------------------------------------------------------

    def fit(
        self: _Self,
        X: Any,
        y: ArrayLike,
        sample_weight: Optional[ArrayLike] = None,
        *,
        X_val: Any = None,
        y_val: Optional[ArrayLike] = None,
    ) -> _Self:
        """Fit the preprocessing and the network on X and y.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame} of shape (n_samples, n_features)
            The training table: numeric, boolean, categorical and text columns, with missing
            values (NaN, None, pd.NA) anywhere.
        y : array-like of shape (n_samples,)
            The classifier's labels, of any type; the regressor's targets.
        sample_weight : array-like of shape (n_samples,), default=None
            A non-negative weight per row.
        X_val, y_val : table and array-like, default=None
            Rows to stop early on, instead of the internal split of `validation_fraction`.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        saved = dict(self.__dict__)
        try:
            return self._fit(X, y, sample_weight, X_val, y_val)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise

    def _fit(
        self: _Self,
        X: Any,
        y: ArrayLike,
        sample_weight: Optional[ArrayLike],
        X_val: Any,
        y_val: Optional[ArrayLike],
    ) -> _Self:
        self._validate_params()
        settings = _Settings(self)
        self._check_settings(settings)
        X = encoding.as_table(X)
        _check_feature_names(self, X, reset=True)
        _check_n_features(self, X, reset=True)
        y = self._check_y(y)
        if encoding.n_rows(X) != len(y):
            raise ValueError(
                f"Found input variables with inconsistent numbers of samples: "
                f"[{encoding.n_rows(X)}, {len(y)}]"
            )
        if encoding.n_rows(X) == 0:
            raise ValueError(
                "Found array with 0 sample(s) (shape=(0, %d)) while a minimum of 1 "
                "is required." % X.shape[1]
            )
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(
                sample_weight, np.empty((len(y), 0)), dtype=np.float64, ensure_non_negative=True
            )
        self._learn_targets(y)
        weights = self._weights(y, weights)
        rng = check_random_state(self.random_state)

        rows = np.arange(len(y))
        validation_rows: Optional[_Array] = None
        if X_val is None:
            if len(y) >= self._MIN_SPLIT_ROWS:
                stratify = self._stratify(y)
                if stratify is not None and np.min(np.unique(stratify, return_counts=True)[1]) < 2:
                    stratify = None
                rows, validation_rows = train_test_split(
                    rows, test_size=self.validation_fraction, random_state=rng, stratify=stratify
                )
                rows, validation_rows = np.sort(rows), np.sort(validation_rows)
        elif y_val is None:
            raise ValueError("X_val is given without y_val.")

        train_X = X if validation_rows is None else encoding.rows_of(X, rows)
        self.encoder_ = encoding.TableEncoder(
            self.categorical_features,
            int(self.one_hot_max_levels),
            embed_categories=has_category_embeddings(),
            numeric_bins=int(settings.numeric_bins),
        )
        self.encoder_.fit(train_X)
        inputs = self.encoder_.transform(train_X)
        targets = self._targets(y[rows], settings, smooth=True)
        train_weights = None if weights is None else weights[rows]

        validation = None
        if validation_rows is not None:
            validation = (
                self.encoder_.transform(encoding.rows_of(X, validation_rows)),
                self._targets(y[validation_rows], settings, smooth=False),
                None if weights is None else weights[validation_rows],
            )
        elif X_val is not None and y_val is not None:
            X_val = encoding.as_table(X_val)
            encoding.check_columns(self.encoder_, X_val)
            y_val = self._check_y(y_val)
            validation = (
                self.encoder_.transform(X_val),
                self._targets(y_val, settings, smooth=False),
                None,
            )

        self.model_ = build_network(self.encoder_, targets.shape[1], settings, rng)
        optimizer = vantik.AdamW(
            _learning_rate(settings, 0), weight_decay=float(settings.weight_decay)
        )
        self.model_.compile(optimizer, self._loss())
        self._train(inputs, targets, train_weights, validation, optimizer, settings, rng)
        return self

    def _check_settings(self, settings: _Settings) -> None:
        pass

    def _train(
        self,
        inputs: NDArray[np.float32],
        targets: NDArray[np.float32],
        weights: Optional[_Array],
        validation: Optional[Tuple[NDArray[np.float32], NDArray[np.float32], Optional[_Array]]],
        optimizer: vantik.Optimizer,
        settings: _Settings,
        rng: np.random.RandomState,
    ) -> None:
        epochs = int(settings.max_epochs)

        def on_epoch(epoch: int, logs: Any) -> bool:
            optimizer.learning_rate = _learning_rate(settings, epoch + 1)
            if self.verbose:
                print(
                    f"Epoch {epoch + 1}: loss {logs['loss']:.6f}"
                    + (f", validation loss {logs['val_loss']:.6f}" if "val_loss" in logs else "")
                )
            return False

        options: Dict[str, Any] = {}
        if weights is not None:
            options["sample_weight"] = np.asarray(weights, dtype=np.float32)
        if validation is not None:
            X_val, y_val, w_val = validation
            options["validation_data"] = (
                (X_val, y_val)
                if w_val is None
                else (X_val, y_val, np.asarray(w_val, dtype=np.float32))
            )
            options["restore_best"] = True
            patience = int(settings.n_iter_no_change)
        else:
            patience = epochs + 1
        batch = int(min(settings.batch_size, max(1, len(inputs))))
        self.model_.fit(
            inputs,
            targets,
            epochs,
            batch_size=batch,
            tol=0.0,
            n_iter_no_change=patience,
            verbose=False,
            callback=on_epoch,
            seed=_draw_seed(rng),
            **options,
        )
        history = self.model_.history
        self.n_iter_ = int(self.model_.epochs_run)
        self.loss_curve_ = list(history.get("loss", []))
        self.validation_loss_curve_ = list(history.get("val_loss", [])) or None
        self.best_epoch_ = (
            int(np.argmin(self.validation_loss_curve_)) + 1
            if self.validation_loss_curve_
            else self.n_iter_
        )

    # ---- predicting ----------------------------------------------------------------------------

    def _encode(self, X: Any) -> NDArray[np.float32]:
        check_is_fitted(self, "model_")
        X = encoding.as_table(X)
        _check_feature_names(self, X, reset=False)
        _check_n_features(self, X, reset=False)
        if encoding.n_rows(X) == 0:
            raise ValueError(
                "Found array with 0 sample(s) (shape=(0, %d)) while a minimum of 1 "
                "is required." % X.shape[1]
            )
        return self.encoder_.transform(X)

    def _output(self, X: Any) -> NDArray[np.float64]:
        inputs = self._encode(X)
        return self.model_.predict(inputs).astype(np.float64)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        tags.non_deterministic = False
        return tags

    # ---- one file out --------------------------------------------------------------------------

    def to_onnx(self) -> bytes:
        """The fitted estimator as one ONNX graph on the raw columns.

        One input per column of the training table, named after it (``x0``, ``x1``... for an
        array), of shape [batch, 1]: float32 for a numeric column (NaN is missing), string for a
        categorical one with text levels (the empty string is missing), int64 for one with
        integer levels, float32 for one with other numeric levels. The outputs are those of
        `predict` ("label" for a classifier, "variable" for a regressor) and, for a classifier,
        "probabilities" as `predict_proba` returns them.

        Returns
        -------
        onnx : bytes
            The bytes of an ONNX file (opset 13 with ai.onnx.ml 2). Needs the `onnx` package.
        """
        from vantik import _tabular_onnx

        check_is_fitted(self, "model_")
        return _tabular_onnx.to_onnx(self)

    def save(self, path: Any) -> None:
        """Write the fitted estimator — preprocessing, labels, network — to one file.

        The file is a NumPy .npz archive with nothing pickled in it; `load` reads it back
        without running any code from it. A path is written atomically: a failed save leaves
        an existing file as it was.

        Parameters
        ----------
        path : str, os.PathLike or binary file object
            Where to write.
        """
        from vantik import _tabular_file

        check_is_fitted(self, "model_")
        _tabular_file.save(self, path)

    @classmethod
    def load(cls, path: Any) -> Any:
        """Read an estimator written by `save`.

        Parameters
        ----------
        path : str, os.PathLike or binary file object
            The file.

        Returns
        -------
        estimator : TabularClassifier or TabularRegressor
            The fitted estimator, of the class that saved it.
        """
        from vantik import _tabular_file

        return _tabular_file.load(path, cls)


class TabularClassifier(ClassifierMixin, _TabularNetwork):
    """Neural-network classifier for raw tables.

    Takes a DataFrame with numeric, boolean, categorical and text columns and missing values
    anywhere (or an array, or a sparse matrix); fits the preprocessing on the training rows,
    then a network trained with AdamW, a warm-up and cosine schedule, label smoothing and early
    stopping on an internal validation split, restoring the best epoch's weights.

    Parameters
    ----------
    preset : {'default', 'fast'}, default='default'
        The values of the parameters left at None (`vantik.tabular.PRESETS`). 'default' is the
        best-scoring recipe of the benchmark within its time budget (an ensemble of 8); 'fast'
        trains one network of 2 x 128, for about gradient boosting's fit time.
    categorical_features : 'from_dtype', array-like of str, int or bool, or None, \
default='from_dtype'
        Which columns are categorical, as HistGradientBoostingClassifier takes it: column names,
        indices or a boolean mask; 'from_dtype' takes a DataFrame's category, object and string
        columns (and every column of an object array); None: none.
    one_hot_max_levels : int, default=8
        Categorical columns with at most this many levels are one-hot encoded (code 0, for
        unseen values, included); the others get a trained 8-wide embedding per level (row 0 for
        unseen values), where the engine has the categorical embedding layer (else one-hot too).
    hidden_layer_sizes : array-like of int, default=None
        The widths of the hidden layers; None: the preset's (128, 128, 128).
    dropout : float, default=None
        The dropout rate after each hidden layer; None: the preset's (0.05).
    learning_rate : float, default=None
        AdamW's peak learning rate; None: the preset's (2e-3).
    weight_decay : float, default=None
        AdamW's decoupled weight decay; None: the preset's (1e-3).
    batch_size : int, default=None
        Rows per step; None: the preset's (256).
    max_epochs : int, default=None
        The most epochs trained; None: the preset's (128).
    n_iter_no_change : int, default=None
        Epochs without a better validation loss before training stops; None: the preset's (16).
    schedule : {'cosine', 'constant'}, default=None
        The learning rate after a linear warm-up over the first 5% of max_epochs: a cosine down
        to 1% at max_epochs, or constant; None: the preset's ('cosine').
    label_smoothing : float, default=None
        The share of each target spread evenly over the classes; None: the preset's (0.1).
    numeric_bins : int, default=None
        Bins of the piecewise-linear encoding of each numeric column (edges at quantiles of its
        training values; 0: none), beside its scaled value; None: the preset's (16).
    ensemble_size : int, default=None
        Members of the efficient ensemble (shared weights, per-member rank-one adapters and
        heads, the mean of their predictions); 1: one network. None: the preset's (8), or 1
        where the engine lacks the ensemble kinds.
    validation_fraction : float, default=0.2
        The share of the training rows held out for early stopping (stratified) when fit is
        given no X_val; tables under 20 rows train every epoch on every row.
    class_weight : dict, 'balanced' or None, default=None
        Weights of the classes, multiplied into sample_weight, as in scikit-learn.
    random_state : int, RandomState instance or None, default=None
        Seeds the split, the initial weights and the batch order: an int gives the same fit to
        the bit, at every thread count.
    verbose : bool, default=False
        Print each epoch's losses.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    encoder_ : object
        The fitted preprocessing.
    model_ : vantik.Model
        The trained network (its output: logits).
    n_iter_ : int
        Epochs trained.
    best_epoch_ : int
        The epoch whose weights were kept.
    loss_curve_ : list of float
        The training loss of each epoch.
    validation_loss_curve_ : list of float or None
        The validation loss of each epoch.
    n_features_in_ : int
        Columns seen in fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names seen in fit, when they are all strings.

    Examples
    --------
    >>> import pandas as pd
    >>> from vantik.sklearn import TabularClassifier
    >>> X = pd.DataFrame({"size": [1.0, None, 3.0, 4.0] * 10,
    ...                   "colour": ["red", "blue", None, "red"] * 10})
    >>> y = [0, 1, 1, 0] * 10
    >>> TabularClassifier(preset="fast", random_state=0).fit(X, y).predict(X[:2]).shape
    (2,)
    """

    _parameter_constraints = {
        **_TabularNetwork._parameter_constraints,
        "label_smoothing": [Interval(numbers.Real, 0, 1, closed="left"), None],
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(
        self,
        preset: str = "default",
        *,
        categorical_features: Any = "from_dtype",
        one_hot_max_levels: int = 8,
        hidden_layer_sizes: Any = None,
        dropout: Optional[float] = None,
        learning_rate: Optional[float] = None,
        weight_decay: Optional[float] = None,
        batch_size: Optional[int] = None,
        max_epochs: Optional[int] = None,
        n_iter_no_change: Optional[int] = None,
        schedule: Optional[str] = None,
        label_smoothing: Optional[float] = None,
        numeric_bins: Optional[int] = None,
        ensemble_size: Optional[int] = None,
        validation_fraction: float = 0.2,
        class_weight: Union[Dict[Any, float], str, None] = None,
        random_state: Union[int, np.random.RandomState, None] = None,
        verbose: bool = False,
    ) -> None:
        self._keep_parameters(locals())

    def _check_y(self, y: ArrayLike) -> _Array:
        y = _one_column(y)
        if y.dtype.kind in "fc":
            _assert_all_finite(y, input_name="y")
        check_classification_targets(y)
        if type_of_target(y) not in ("binary", "multiclass"):
            raise ValueError(f"Unknown label type: {type_of_target(y)}")
        return y

    def _learn_targets(self, y: _Array) -> None:
        self.classes_ = np.unique(y)
        if len(self.classes_) < 2:
            raise ValueError(
                "The number of classes has to be greater than one; got %d class"
                % len(self.classes_)
            )

    def _weights(self, y: _Array, sample_weight: Optional[_Array]) -> Optional[_Array]:
        if self.class_weight is None:
            return sample_weight
        by_class = compute_sample_weight(self.class_weight, y)
        return by_class if sample_weight is None else sample_weight * by_class

    def _stratify(self, y: _Array) -> Optional[_Array]:
        return y

    def _targets(self, y: _Array, settings: _Settings, smooth: bool) -> NDArray[np.float32]:
        columns = np.searchsorted(self.classes_, y)
        known = (columns < len(self.classes_)) & (
            self.classes_[np.minimum(columns, len(self.classes_) - 1)] == y
        )
        if not known.all():
            raise ValueError("y_val has classes not seen in y.")
        share = float(settings.label_smoothing) if smooth else 0.0
        if len(self.classes_) == 2:
            targets = (columns == 1).astype(np.float32)[:, np.newaxis]
            return targets * (1 - share) + share / 2 if share else targets
        targets = np.zeros((len(y), len(self.classes_)), dtype=np.float32)
        targets[np.arange(len(y)), columns] = 1.0
        return targets * (1 - share) + share / len(self.classes_) if share else targets

    def _loss(self) -> vantik.Loss:
        if len(self.classes_) == 2:
            return vantik.BinaryCrossEntropyLoss()
        return vantik.SoftmaxCrossEntropyLoss()

    def predict_log_proba(self, X: Any) -> NDArray[np.float64]:
        """The logarithms of the class probabilities.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame} of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            In the order of classes_.
        """
        logits = self._output(X)
        if len(self.classes_) == 2:
            logits = np.hstack([-logits, logits])
            return -np.logaddexp(0.0, -logits)
        shifted = logits - logits.max(axis=1, keepdims=True)
        return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))

    def predict_proba(self, X: Any) -> NDArray[np.float64]:
        """The class probabilities; each row sums to 1.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame} of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            In the order of classes_.
        """
        return np.exp(self.predict_log_proba(X))

    def predict(self, X: Any) -> _Array:
        """The most probable class of each row.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame} of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            The predicted labels.
        """
        best = self.predict_log_proba(X).argmax(axis=1)
        return self.classes_.take(best)


class TabularRegressor(RegressorMixin, _TabularNetwork):
    """Neural-network regressor for raw tables.

    As `TabularClassifier`, with the targets standardised for training (their mean and standard
    deviation from the training rows, undone in predict) and the squared error as the loss; early
    stopping watches the validation rows' squared error (so their R²).

    Parameters
    ----------
    preset, categorical_features, one_hot_max_levels, hidden_layer_sizes, dropout, \
learning_rate, weight_decay, batch_size, max_epochs, n_iter_no_change, schedule, \
numeric_bins, ensemble_size, validation_fraction, random_state, verbose
        As in `TabularClassifier`.

    Attributes
    ----------
    encoder_, model_, n_iter_, best_epoch_, loss_curve_, validation_loss_curve_, \
n_features_in_, feature_names_in_
        As in `TabularClassifier`.
    target_mean_, target_scale_ : float
        The standardisation of the targets.

    Examples
    --------
    >>> import numpy as np
    >>> from vantik.sklearn import TabularRegressor
    >>> X = np.arange(80.0).reshape(40, 2)
    >>> TabularRegressor(preset="fast", random_state=0).fit(X, X[:, 0]).predict(X[:2]).shape
    (2,)
    """

    _parameter_constraints = dict(_TabularNetwork._parameter_constraints)

    def __init__(
        self,
        preset: str = "default",
        *,
        categorical_features: Any = "from_dtype",
        one_hot_max_levels: int = 8,
        hidden_layer_sizes: Any = None,
        dropout: Optional[float] = None,
        learning_rate: Optional[float] = None,
        weight_decay: Optional[float] = None,
        batch_size: Optional[int] = None,
        max_epochs: Optional[int] = None,
        n_iter_no_change: Optional[int] = None,
        schedule: Optional[str] = None,
        numeric_bins: Optional[int] = None,
        ensemble_size: Optional[int] = None,
        validation_fraction: float = 0.2,
        random_state: Union[int, np.random.RandomState, None] = None,
        verbose: bool = False,
    ) -> None:
        self._keep_parameters(locals())

    # The regressor has no label smoothing: _Settings reads it as the preset's, unused.
    label_smoothing = None

    def _check_y(self, y: ArrayLike) -> _Array:
        values = _one_column(y)
        try:
            y = values.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError(
                "could not convert y to float: a regressor needs numeric targets."
            ) from None
        _assert_all_finite(y, input_name="y")
        return y

    def _learn_targets(self, y: _Array) -> None:
        self.target_mean_ = float(np.mean(y))
        scale = float(np.std(y))
        self.target_scale_ = scale if scale > 0 else 1.0

    def _targets(self, y: _Array, settings: _Settings, smooth: bool) -> NDArray[np.float32]:
        scaled = (y - self.target_mean_) / self.target_scale_
        return np.ascontiguousarray(scaled[:, np.newaxis], dtype=np.float32)

    def _loss(self) -> vantik.Loss:
        return vantik.MSELoss()

    def predict(self, X: Any) -> NDArray[np.float64]:
        """The predicted target of each row.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame} of shape (n_samples, n_features)
            The rows.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            The predictions.
        """
        return self._output(X).ravel() * self.target_scale_ + self.target_mean_
