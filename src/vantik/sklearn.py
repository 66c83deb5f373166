"""scikit-learn estimators that train with vantik.

`VantikClassifier` and `VantikRegressor` take the constructor parameters of scikit-learn's
`MLPClassifier` and `MLPRegressor`, with the same names, defaults and meaning wherever vantik can
honour them, and work wherever scikit-learn takes an estimator: pipelines, grid searches,
cross-validation, `clone`, pickling, dask-ml's `Incremental` and `ParallelPostFit`.

Install the optional dependency with ``pip install "vantik[sklearn]"``. Importing this module also
tells threadpoolctl about vantik's threads, so ``threadpoolctl.threadpool_limits(n)`` (which
scikit-learn, joblib and Dask use against oversubscription) limits them as well.
"""

from __future__ import annotations

import copy
import numbers
import threading
import warnings
from typing import (
    Any,
    Callable,
    Dict,
    List,
    Optional,
    Sequence,
    Tuple,
    TYPE_CHECKING,
    TypeVar,
    Union,
)

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    import sklearn  # noqa: F401
except ImportError as error:
    raise ImportError(
        'vantik.sklearn needs scikit-learn: pip install "vantik[sklearn]"', name="sklearn"
    ) from error

from scipy.sparse import issparse
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils import check_random_state, compute_sample_weight
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.multiclass import (
    _check_partial_fit_first_call,
    check_classification_targets,
    type_of_target,
    unique_labels,
)
from sklearn.utils.validation import (
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

import vantik
from vantik._threads import register_threadpoolctl

if TYPE_CHECKING:
    from vantik import FitLogs  # the callback's logs: a name of the stub only

__all__ = ["VantikClassifier", "VantikRegressor", "expected_failed_checks"]

register_threadpoolctl()

_Self = TypeVar("_Self", bound="_VantikMLP")
_Array = NDArray[Any]
_Layers = List[Tuple[NDArray[np.float32], NDArray[np.float32]]]

# The layer that follows each hidden dense layer, by activation name (None: nothing).
_ACTIVATIONS: Dict[str, Optional[str]] = {
    "identity": None,
    "logistic": "SigmoidLayer",
    "tanh": "TanhLayer",
    "relu": "ReLULayer",
    "leaky_relu": "LeakyReLULayer",
}

# Bounds of a uint32 seed, as DenseLayer(seed=...) and Model.fit(seed=...) take it.
_SEEDS = 2**32

# The engine counts layer widths, epochs and rows per batch in 32 bits.
_INT32_MAX = 2**31 - 1

# A sparse X is predicted block of rows by block of rows, each densified into one reused float32
# buffer of at most about _DENSE_BLOCK_BYTES (but at least _ENGINE_BLOCK_ROWS rows). The blocks
# are whole multiples of the rows the engine's predict cuts a dense X into (Model.predict's
# blocks of 768 rows), the last one taking the remainder as the engine's last block does: so every
# row gets the bits a dense X gives it. (fit reads a sparse X itself, a batch at a time.)
_ENGINE_BLOCK_ROWS = 768
_DENSE_BLOCK_BYTES = 16 * 2**20


def _draw_seed(rng: np.random.RandomState) -> int:
    return int(rng.randint(0, _SEEDS, dtype=np.int64))


def _unit_scaled(weights: _Array) -> Tuple[_Array, int]:
    """weights times the power of two that brings the largest into [1, 2), and its exponent e
    (weights = result * 2**e). Exact, and every mean, metric and loss the estimators weight is
    the same at any scale: so no finite weights overflow a sum, in float64 or in the engine's
    float32."""
    largest = float(weights.max(initial=0.0))
    if largest <= 0.0:
        return weights, 0
    exponent = int(np.frexp(largest)[1]) - 1
    return (np.ldexp(weights, -exponent) if exponent else weights), exponent


def _predict(model: vantik.Model, X: Any) -> NDArray[np.float32]:
    """model.predict(X), for a sparse X in blocks of rows densified one at a time."""
    if not issparse(X):
        return model.predict(X)
    rows, columns = X.shape
    per_block = max(1, _DENSE_BLOCK_BYTES // (4 * max(1, columns) * _ENGINE_BLOCK_ROWS))
    block = per_block * _ENGINE_BLOCK_ROWS
    blocks = max(1, rows // block)
    # The last block takes the remainder: up to 2 * block - 1 rows.
    buffer = np.empty((min(rows, 2 * block - 1) if blocks > 1 else rows, columns), np.float32)
    outputs: Optional[NDArray[np.float32]] = None
    for k in range(blocks):
        start, end = k * block, (rows if k + 1 == blocks else (k + 1) * block)
        dense = buffer[: end - start]
        dense.fill(0.0)  # toarray adds into its buffer
        X[start:end].toarray(out=dense)
        output = model.predict(dense)
        if outputs is None:
            outputs = np.empty((rows, output.shape[1]), np.float32)
        outputs[start:end] = output
    assert outputs is not None
    return outputs


_this_thread = threading.local()


def _random_state(seed: Union[int, np.random.RandomState, None]) -> np.random.RandomState:
    """check_random_state(seed), without a new generator for an int seed: NumPy seeds a new one
    from the system's entropy before it seeds it with the int, which costs more than a small fit.
    This thread's own generator is seeded with the int instead, to the same state. (A fit draws
    from it before training only, so no other call can draw from it in between.)"""
    if not isinstance(seed, numbers.Integral):
        return check_random_state(seed)
    rng: Optional[np.random.RandomState] = getattr(_this_thread, "rng", None)
    if rng is None:
        rng = _this_thread.rng = np.random.RandomState()
    rng.seed(seed)
    return rng


class _VantikMLP(BaseEstimator):
    """What the classifier and the regressor share: the network, the optimizer, the epochs."""

    _parameter_constraints: Dict[str, List[Any]] = {
        "hidden_layer_sizes": ["array-like", Interval(numbers.Integral, 1, None, closed="left")],
        "activation": [StrOptions(set(_ACTIVATIONS))],
        "solver": [StrOptions({"adam", "sgd"})],
        "alpha": [Interval(numbers.Real, 0, None, closed="left")],
        "batch_size": [StrOptions({"auto"}), Interval(numbers.Integral, 1, None, closed="left")],
        "learning_rate": [StrOptions({"constant", "invscaling", "adaptive"})],
        "learning_rate_init": [Interval(numbers.Real, 0, None, closed="neither")],
        "power_t": [Interval(numbers.Real, 0, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "momentum": [Interval(numbers.Real, 0, 1, closed="both")],
        "nesterovs_momentum": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_1": [Interval(numbers.Real, 0, 1, closed="left")],
        "beta_2": [Interval(numbers.Real, 0, 1, closed="left")],
        "epsilon": [Interval(numbers.Real, 0, None, closed="neither")],
        "n_iter_no_change": [
            Interval(numbers.Integral, 1, None, closed="left"),
            Options(numbers.Real, {np.inf}),
        ],
        "max_fun": [Interval(numbers.Integral, 1, None, closed="left")],
    }

    # The engine's loss divided by this is scikit-learn's loss (set by subclasses per problem).
    _loss_scale: float = 1.0

    # The constructor parameters (each estimator's __init__ lists them, as scikit-learn wants).
    hidden_layer_sizes: Union[int, Sequence[int]]
    activation: str
    solver: str
    alpha: float
    batch_size: Union[int, str]
    learning_rate: str
    learning_rate_init: float
    power_t: float
    max_iter: int
    shuffle: bool
    random_state: Union[int, np.random.RandomState, None]
    tol: float
    verbose: bool
    warm_start: bool
    momentum: float
    nesterovs_momentum: bool
    early_stopping: bool
    validation_fraction: float
    beta_1: float
    beta_2: float
    epsilon: float
    n_iter_no_change: int
    max_fun: int

    @classmethod
    def _get_param_names(cls) -> List[str]:
        # scikit-learn reads the constructor's signature again on every get_params, and every fit
        # validates the parameters through get_params; a class's names never change, so each
        # class reads them once.
        names: Optional[List[str]] = cls.__dict__.get("_param_names")
        if names is None:
            names = super()._get_param_names()
            cls._param_names = names
        return list(names)

    def _keep_parameters(self, values: Dict[str, Any]) -> None:
        """Stores the constructor's arguments (its locals()) unchanged, as scikit-learn requires."""
        for name, value in values.items():
            if name not in ("self", "__class__"):
                setattr(self, name, value)

    # ---- what subclasses provide ---------------------------------------------------------------

    def _targets(self, y: _Array, first: bool, classes: Optional[_Array]) -> NDArray[np.float32]:
        """The engine's target rows for y (first: set up the encoding)."""
        raise NotImplementedError

    def _loss(self) -> vantik.Loss:
        raise NotImplementedError

    def _validation_score(
        self, y: _Array, output: _Array, sample_weight: Optional[_Array]
    ) -> float:
        raise NotImplementedError

    def _stratify(self, y: _Array) -> Optional[_Array]:
        return None

    # ---- fitted attributes read from the model -------------------------------------------------

    def _dense_layers(self) -> List[vantik.DenseLayer]:
        return [layer for layer in self.model_.layers if isinstance(layer, vantik.DenseLayer)]

    @property
    def coefs_(self) -> List[NDArray[np.float32]]:
        """The weight matrices, input_size x output_size, one per layer (copies)."""
        check_is_fitted(self, "model_")
        return [layer.get_weights() for layer in self._dense_layers()]

    @property
    def intercepts_(self) -> List[NDArray[np.float32]]:
        """The bias vectors, one per layer (copies)."""
        check_is_fitted(self, "model_")
        return [layer.get_bias().ravel() for layer in self._dense_layers()]

    # ---- building ------------------------------------------------------------------------------

    def _hidden_sizes(self) -> List[int]:
        given: Any = self.hidden_layer_sizes  # an int or a sequence of them, NumPy's included
        sizes: List[Any] = [given] if isinstance(given, numbers.Integral) else list(given)
        if any(not isinstance(s, numbers.Integral) or s <= 0 for s in sizes):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {sizes}.")
        if any(s > _INT32_MAX for s in sizes):
            raise ValueError(
                f"hidden_layer_sizes must be at most {_INT32_MAX} (2**31 - 1) "
                f"per layer, got {sizes}."
            )
        return [int(s) for s in sizes]

    def _continued_network(self, incremental: bool, undo: List[Callable[[], None]]) -> None:
        """Makes model_ the fitted network as the parameters describe it, for a call that
        continues training, and adds to `undo` what puts the fitted network back if the call
        fails (see _fit). The weights go on, so the layer sizes must be those fitted; another
        activation puts its layers between the same weights, as scikit-learn's MLP continues its
        weights under the new activation. A warm start trains copies of the layers with a new
        optimizer; partial_fit trains the layers themselves, its optimizer's state kept."""
        dense = self._dense_layers()
        fitted = [len(layer.get_bias().ravel()) for layer in dense[:-1]]
        sizes = self._hidden_sizes()
        if sizes != fitted:
            how = "partial_fit" if incremental else "warm_start=True"
            raise ValueError(
                f"hidden_layer_sizes is {sizes}, but {how} continues the fitted network, whose "
                f"hidden layers have {fitted} units. Set warm_start=False, or fit a clone of the "
                f"estimator, to train a new network of these sizes."
            )
        if not incremental:
            # A warm start continues the weights with a new optimizer, as scikit-learn's does.
            self.model_ = self._compiled(self._between([copy.deepcopy(layer) for layer in dense]))
            return
        # partial_fit steps the fitted layers and optimizer in place: what undoes it is a copy of
        # the weights and of the optimizer's state (in the model's state, with the loss and the
        # penalty), far cheaper than a copy of the model (its pickling) on every call.
        weights = [(layer.get_weights(), layer.get_bias()) for layer in dense]
        state = self.model_.__getstate__()

        def put_back() -> None:
            for layer, (W, b) in zip(dense, weights):
                layer.set_weights(W)
                layer.set_bias(b)
            # A model of the same layers given the state imports it into the optimizer, which
            # then serves the fitted model's parameters again, as it did.
            vantik.Model.__new__(vantik.Model).__setstate__(state)

        undo.append(put_back)
        activation = _ACTIVATIONS[self.activation]
        between = [
            type(layer).__name__
            for layer in self.model_.layers
            if not isinstance(layer, vantik.DenseLayer)
        ]
        if between == [activation] * (len(dense) - 1 if activation else 0):
            return
        # Rebuilt from the state with the new layers: the same weights, loss, penalty and
        # optimizer state.
        model = vantik.Model.__new__(vantik.Model)
        model.__setstate__((tuple(self._between(dense)), *state[1:]))
        self.model_ = model

    def _between(self, dense: List[vantik.DenseLayer]) -> List[vantik.Layer]:
        """The dense layers with an activation layer of the activation parameter between each
        two."""
        activation = _ACTIVATIONS[self.activation]
        layers: List[vantik.Layer] = []
        for i, layer in enumerate(dense):
            layers.append(layer)
            if activation is not None and i < len(dense) - 1:
                layers.append(getattr(vantik, activation)())
        return layers

    def _new_optimizer(self) -> vantik.Optimizer:
        # Options left at the engine's defaults are not passed.
        if self.solver == "sgd":
            # The engine's loss is _loss_scale times scikit-learn's, and so is its gradient.
            rate = float(self.learning_rate_init) / self._loss_scale
            if self.momentum == 0:
                return vantik.SGD(rate)
            return vantik.SGD(
                rate, momentum=float(self.momentum), nesterov=bool(self.nesterovs_momentum)
            )
        betas = (float(self.beta_1), float(self.beta_2), float(self.epsilon))
        if betas == (0.9, 0.999, 1e-8):
            return vantik.Adam(float(self.learning_rate_init))
        return vantik.Adam(
            float(self.learning_rate_init), beta_1=betas[0], beta_2=betas[1], epsilon=betas[2]
        )

    def _regularizer(self) -> Optional[vantik.Regularizer]:
        if self.alpha == 0:
            return None
        # scikit-learn's penalty: weights only, divided by the batch's total sample weight. The
        # engine divides by the batch's row count, so alpha is divided by the mean weight of the
        # rows fitted: the same penalty on average over the batches, and exactly for equal weights.
        # (The mean is kept as a mantissa and a power of two: the weights may be beyond float64's
        # sums, and alpha divided by their mean below its smallest number.)
        alpha = float(self.alpha) * self._loss_scale / getattr(self, "_weight_mean", 1.0)
        alpha = float(np.ldexp(alpha, -getattr(self, "_weight_exponent", 0)))
        return vantik.L2Regularizer(alpha, biases=False, per_sample=True)

    def _build(self, n_inputs: int, n_outputs: int, rng: np.random.RandomState) -> vantik.Model:
        sizes = [n_inputs, *self._hidden_sizes(), n_outputs]
        dense = [
            vantik.DenseLayer(fan_in, fan_out, seed=_draw_seed(rng))
            for fan_in, fan_out in zip(sizes[:-1], sizes[1:])
        ]
        return self._compiled(self._between(dense))

    def _compiled(self, layers: List[vantik.Layer]) -> vantik.Model:
        """A model of these layers, compiled with a new optimizer, the loss and the penalty."""
        model = vantik.Model()
        for layer in layers:
            model.add(layer)
        self._engine_optimizer = self._new_optimizer()
        model.compile(self._engine_optimizer, self._loss(), self._regularizer())
        return model

    def _initialize(self, n_outputs: int) -> None:
        self.n_iter_ = 0
        self.t_ = 0
        self.n_outputs_ = n_outputs
        self.n_layers_ = len(self._hidden_sizes()) + 2
        self.loss_curve_: List[float] = []
        self._no_improvement_count = 0
        if self.early_stopping:
            self.validation_scores_: Optional[List[float]] = []
            self.best_validation_score_: Optional[float] = -np.inf
            self.best_loss_: Optional[float] = None
        else:
            self.validation_scores_ = None
            self.best_validation_score_ = None
            self.best_loss_ = np.inf

    # ---- training ------------------------------------------------------------------------------

    def _check_X_y(self, X: ArrayLike, y: ArrayLike, reset: bool) -> Tuple[_Array, _Array]:
        with np.errstate(over="ignore"):  # what float32 cannot hold is reported as infinity
            # Dense X row-major float32 in one copy at most: the engine reads that layout in place.
            X_checked, y_checked = validate_data(
                self,
                X,
                y,
                multi_output=True,
                accept_sparse="csr",
                dtype=np.float32,
                order="C",
                y_numeric=not self._is_classifier(),
                reset=reset,
            )
        if y_checked.ndim == 2 and y_checked.shape[1] == 1:
            y_checked = column_or_1d(y_checked, warn=True)
        return X_checked, y_checked

    def _is_classifier(self) -> bool:
        return False

    def _weights(
        self, y: _Array, sample_weight: Optional[ArrayLike], X: _Array, partial: bool
    ) -> Tuple[Optional[_Array], int]:
        """The rows' weights (None: all 1) as _unit_scaled scales them, and the exponent."""
        if sample_weight is None:
            return None, 0
        weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
        return _unit_scaled(weights)

    def fit(
        self: _Self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None
    ) -> _Self:
        """Train on X and y.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The classifier's labels, of any type, or 0/1 indicators of several labels; the
            regressor's targets.
        sample_weight : array-like of shape (n_samples,), default=None
            A non-negative weight per row.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        return self._fit(X, y, sample_weight, incremental=False)

    def _fit(
        self: _Self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: Optional[ArrayLike],
        incremental: bool,
        classes: Optional[ArrayLike] = None,
        restart: bool = False,
    ) -> _Self:
        # A call that fails, before or during training, leaves the estimator as it was: its
        # attributes are put back, and what training changed in place is undone.
        saved = dict(self.__dict__)
        undo: List[Callable[[], None]] = []
        try:
            if restart:
                self.__dict__.pop("model_", None)
            return self._fit_checked(X, y, sample_weight, incremental, classes, undo)
        except BaseException:
            for step in undo:
                step()
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise

    def _fit_checked(
        self: _Self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: Optional[ArrayLike],
        incremental: bool,
        classes: Optional[ArrayLike],
        undo: List[Callable[[], None]],
    ) -> _Self:
        self._validate_params()
        self._hidden_sizes()
        if self.early_stopping and incremental:
            raise ValueError("partial_fit does not support early_stopping=True")
        first = not hasattr(self, "model_") or not (self.warm_start or incremental)
        X, y = self._check_X_y(X, y, reset=first)
        weights, exponent = self._weights(y, sample_weight, X, incremental)
        targets = self._targets(y, first, None if classes is None else np.asarray(classes))

        if first or not incremental:  # the penalty is made anew
            mean = 1.0 if weights is None else float(np.mean(weights))
            self._weight_mean, self._weight_exponent = (mean, exponent) if mean > 0 else (1.0, 0)
        rng = _random_state(self.random_state)
        if first:
            self._initialize(targets.shape[1])
            self.model_ = self._build(X.shape[1], targets.shape[1], rng)
            self._learning_rate = float(self.learning_rate_init)
        else:
            # Continued so that a call that fails leaves the fitted network, its optimizer and
            # the curves as they were: the network by _continued_network's undo, the curves as
            # copies (_fit puts the originals back).
            self._continued_network(incremental, undo)
            self.loss_curve_ = list(self.loss_curve_)
            if self.validation_scores_ is not None:
                self.validation_scores_ = list(self.validation_scores_)
            # The record of the rule that now watches, begun if the fit before watched the other.
            if self.early_stopping and not incremental and self.validation_scores_ is None:
                self.validation_scores_, self.best_validation_score_ = [], -np.inf
            elif not (self.early_stopping and not incremental) and self.best_loss_ is None:
                self.best_loss_ = np.inf
        if not first and not incremental:
            self._learning_rate = float(self.learning_rate_init)

        early_stopping = self.early_stopping and not incremental
        validation = None
        if early_stopping:
            if np.ceil(self.validation_fraction * X.shape[0]) < 2:
                raise ValueError(
                    "The validation set is too small. Increase 'validation_fraction' "
                    "or the size of your dataset."
                )
            parts = [X, targets, y] + ([] if weights is None else [weights])
            split: List[_Array] = train_test_split(
                *parts,
                random_state=rng,
                test_size=self.validation_fraction,
                stratify=self._stratify(y),
            )
            X, targets, y = split[0], split[2], split[4]
            validation = (split[1], split[5], None if weights is None else split[7])
            if weights is not None:
                weights = split[6]
        self._train(X, targets, weights, rng, incremental, validation)
        if not all(np.isfinite(v).all() for v in self.coefs_ + self.intercepts_):
            raise ValueError(
                "Solver produced non-finite parameter weights. The input data may "
                "contain large values and need to be preprocessed."
            )
        return self

    def _batch_size(self, n_samples: int) -> int:
        if isinstance(self.batch_size, str):  # "auto", the only string the checks let through
            return max(1, min(200, n_samples))
        if self.batch_size > n_samples:
            warnings.warn(
                "Got `batch_size` less than 1 or larger than sample size. It is going to be clipped"
            )
        # In Python's integers: a batch_size beyond int64 is clipped too.
        return min(max(int(self.batch_size), 1), max(1, n_samples))

    def _train(
        self,
        X: _Array,
        targets: NDArray[np.float32],
        weights: Optional[_Array],
        rng: np.random.RandomState,
        incremental: bool,
        validation: Optional[Tuple[_Array, _Array, Optional[_Array]]],
    ) -> None:
        model = self.model_
        optimizer_rate = 1.0 / self._loss_scale if self.solver == "sgd" else 1.0
        n_samples = X.shape[0]
        # More epochs than the engine counts would take longer than any fit runs: stopping by
        # tol (or the end of the engine's count) ends them, as scikit-learn's ends a huge max_iter.
        epochs = 1 if incremental else min(int(self.max_iter), _INT32_MAX - 1)
        best: Optional[_Layers] = None
        stopped = False
        self.n_iter_ = 0

        def on_epoch(epoch: int, logs: FitLogs) -> bool:
            nonlocal best, stopped
            self.n_iter_ += 1
            self.t_ += n_samples
            self.loss_ = float(logs["loss"]) / self._loss_scale
            self.loss_curve_.append(self.loss_)
            if self.verbose:
                print("Iteration %d, loss = %.8f" % (self.n_iter_, self.loss_))
            if validation is not None:
                if self._update_validation(validation):
                    best = [
                        (layer.get_weights(), layer.get_bias()) for layer in self._dense_layers()
                    ]
            else:
                self._update_loss()
            if self.solver == "sgd" and self.learning_rate == "invscaling":
                self._learning_rate = float(self.learning_rate_init) / (self.t_ + 1) ** self.power_t
                self._engine_optimizer.learning_rate = self._learning_rate * optimizer_rate
            if self._no_improvement_count > self.n_iter_no_change:
                what = "Validation score" if validation is not None else "Training loss"
                message = "%s did not improve more than tol=%f for %d consecutive epochs." % (
                    what,
                    self.tol,
                    self.n_iter_no_change,
                )
                if self._stop_or_slow_down(message):
                    stopped = True
                    return True
                self._engine_optimizer.learning_rate = self._learning_rate * optimizer_rate
                self._no_improvement_count = 0
            return False

        options: Dict[str, Any] = {}
        if weights is not None:
            options["sample_weight"] = weights.astype(np.float32)
        if not self.shuffle:
            options["shuffle"] = False
        try:
            # Stopping is decided by on_epoch, as scikit-learn decides it: the engine's own rule
            # is switched off by a patience longer than the fit.
            model.fit(
                X,
                targets,
                epochs,
                batch_size=self._batch_size(n_samples),
                tol=0.0,
                n_iter_no_change=epochs + 1,
                verbose=False,
                callback=on_epoch,
                seed=_draw_seed(rng),
                epoch_loss="sample_mean",
                **options,
            )
            if not incremental and not stopped and self.n_iter_ == self.max_iter:
                warnings.warn(
                    "Stochastic Optimizer: Maximum iterations (%d) reached and the "
                    "optimization hasn't converged yet." % self.max_iter,
                    ConvergenceWarning,
                )
        except KeyboardInterrupt:
            warnings.warn("Training interrupted by user.")
        if best is not None:
            for layer, (W, b) in zip(self._dense_layers(), best):
                layer.set_weights(W)
                layer.set_bias(b)

    def _update_validation(self, validation: Tuple[_Array, _Array, Optional[_Array]]) -> bool:
        """Scores the validation rows; whether this is the best score so far."""
        X_val, y_val, w_val = validation
        assert self.validation_scores_ is not None and self.best_validation_score_ is not None
        score = self._validation_score(y_val, _predict(self.model_, X_val), w_val)
        self.validation_scores_.append(score)
        if self.verbose:
            print("Validation score: %f" % score)
        if score < self.best_validation_score_ + self.tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        if score > self.best_validation_score_:
            self.best_validation_score_ = score
            return True
        return False

    def _update_loss(self) -> None:
        assert self.best_loss_ is not None
        if self.loss_curve_[-1] > self.best_loss_ - self.tol:
            self._no_improvement_count += 1
        else:
            self._no_improvement_count = 0
        self.best_loss_ = min(self.best_loss_, self.loss_curve_[-1])

    def _stop_or_slow_down(self, message: str) -> bool:
        """scikit-learn's rule when no epoch improved for n_iter_no_change epochs: stop, or with
        the adaptive schedule divide the learning rate by 5 until it is down to 1e-6."""
        if self.solver != "sgd" or self.learning_rate != "adaptive":
            if self.verbose:
                print(message + " Stopping.")
            return True
        if self._learning_rate <= 1e-6:
            if self.verbose:
                print(message + " Learning rate too small. Stopping.")
            return True
        self._learning_rate /= 5.0
        if self.verbose:
            print(message + " Setting learning rate to %f" % self._learning_rate)
        return False

    # ---- predicting ----------------------------------------------------------------------------

    def _output(self, X: ArrayLike) -> NDArray[np.float64]:
        """The network's output for X (logits for a classifier), as float64."""
        check_is_fitted(self, "model_")
        with np.errstate(over="ignore"):
            X = validate_data(self, X, accept_sparse="csr", dtype=np.float32, reset=False)
        return _predict(self.model_, X).astype(np.float64)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags


def _balanced_or_dict(value: Any) -> bool:
    return value is None or value == "balanced" or isinstance(value, dict)


class VantikClassifier(ClassifierMixin, _VantikMLP):
    """Multi-layer perceptron classifier trained by vantik.

    A drop-in for scikit-learn's `MLPClassifier`: the same parameters, names, defaults and fitted
    attributes, with the training done by vantik's engine (float32, in C++, without the
    interpreter lock). Two classes use one output and the logistic function, more classes the
    softmax, and multi-label indicator targets one logistic output per label.

    Parameters
    ----------
    hidden_layer_sizes : int or sequence of int, default=(100,)
        The ith element is the number of neurons in the ith hidden layer.
    activation : {'identity', 'logistic', 'tanh', 'relu', 'leaky_relu'}, default='relu'
        Activation after each hidden layer ('leaky_relu': slope 0.01 below zero).
    solver : {'adam', 'sgd'}, default='adam'
        The optimizer. scikit-learn's 'lbfgs' is not available and raises ValueError at fit.
    alpha : float, default=0.0001
        Strength of the L2 penalty on the weights (not the biases), divided by the batch's row
        count, as in scikit-learn.
    batch_size : int or 'auto', default='auto'
        Rows per mini-batch; 'auto' is min(200, n_samples).
    learning_rate : {'constant', 'invscaling', 'adaptive'}, default='constant'
        Learning-rate schedule for solver='sgd': 'invscaling' sets it to
        learning_rate_init / (t_ + 1) ** power_t after every epoch, 'adaptive' divides it by 5
        whenever n_iter_no_change epochs did not improve.
    learning_rate_init : float, default=0.001
        The initial learning rate.
    power_t : float, default=0.5
        Exponent of 'invscaling'.
    max_iter : int, default=200
        Most epochs per fit.
    shuffle : bool, default=True
        Whether the rows are shuffled in every epoch.
    random_state : int, RandomState instance or None, default=None
        Draws, in this order, one seed per dense layer (when the network is built), the
        validation split (early_stopping) and one seed for the epochs' shuffles of the call. An
        int makes every fit reproducible to the bit.
    tol : float, default=1e-4
        Least improvement of the loss (or validation score) that counts.
    verbose : bool, default=False
        Print the loss after every epoch.
    warm_start : bool, default=False
        Continue from the previous fit's weights (with a new optimizer state).
    momentum : float, default=0.9
        Momentum of solver='sgd'.
    nesterovs_momentum : bool, default=True
        Nesterov's momentum for solver='sgd'.
    early_stopping : bool, default=False
        Hold out a stratified validation_fraction of the rows, stop when its accuracy has not
        improved by tol for n_iter_no_change epochs, and keep the best weights.
    validation_fraction : float, default=0.1
        Share of the rows held out for early stopping.
    beta_1, beta_2, epsilon : float, default=0.9, 0.999, 1e-8
        Adam's settings.
    n_iter_no_change : int, default=10
        Epochs without improvement before stopping.
    max_fun : int, default=15000
        Used by scikit-learn's 'lbfgs' only; accepted for compatibility.
    class_weight : dict, 'balanced' or None, default=None
        Weights of the classes, multiplied into sample_weight ('balanced': inversely
        proportional to the class frequencies in y).

    Attributes
    ----------
    classes_ : ndarray or list of ndarray
        The class labels.
    loss_ : float
        The last epoch's loss.
    best_loss_ : float or None
        The lowest loss reached (None with early_stopping).
    loss_curve_ : list of float
        The loss of every epoch: its batches' losses, each with its penalty, weighted by the
        batches' rows (the mean loss per row).
    validation_scores_ : list of float or None
        The validation accuracy of every epoch (early_stopping only).
    best_validation_score_ : float or None
        The best validation accuracy (early_stopping only).
    t_ : int
        Rows seen by the optimizer.
    coefs_, intercepts_ : list of ndarray
        The weights and biases of each layer.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of str
        Names of the features seen during fit, when X had string column names.
    n_iter_ : int
        Epochs run by the last fit.
    n_layers_ : int
        Number of layers, input and output included.
    n_outputs_ : int
        Number of outputs.
    out_activation_ : str
        'logistic' or 'softmax'.
    model_ : vantik.Model
        The trained network; ``model_.save(path)`` saves it. Its outputs are logits.

    Examples
    --------
    >>> from sklearn.datasets import load_iris
    >>> from vantik.sklearn import VantikClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> clf = VantikClassifier(max_iter=300, random_state=0).fit(X, y)
    >>> clf.predict_proba(X[:1]).shape
    (1, 3)
    """

    _parameter_constraints = {
        **_VantikMLP._parameter_constraints,
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }
    class_weight: Union[Dict[Any, float], str, None]

    def __init__(
        self,
        hidden_layer_sizes: Union[int, Sequence[int]] = (100,),
        activation: str = "relu",
        *,
        solver: str = "adam",
        alpha: float = 0.0001,
        batch_size: Union[int, str] = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: Union[int, np.random.RandomState, None] = None,
        tol: float = 1e-4,
        verbose: bool = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: int = 10,
        max_fun: int = 15000,
        class_weight: Union[Dict[Any, float], str, None] = None,
    ) -> None:
        self._keep_parameters(locals())

    def partial_fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        classes: Optional[ArrayLike] = None,
        sample_weight: Optional[ArrayLike] = None,
    ) -> VantikClassifier:
        """Run one epoch over X and y, continuing the weights and the optimizer's state.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.
        y : array-like of shape (n_samples,) or (n_samples, n_labels)
            The labels.
        classes : array-like of shape (n_classes,), default=None
            Every class any call will see; required on the first call, ignored later.
        sample_weight : array-like of shape (n_samples,), default=None
            A non-negative weight per row.

        Returns
        -------
        self : VantikClassifier
            The estimator.
        """
        had_classes = hasattr(self, "classes_")
        # The first call (or one after a fit with other settings) starts a new network.
        first = _check_partial_fit_first_call(self, classes)
        try:
            return self._fit(X, y, sample_weight, incremental=True, classes=classes, restart=first)
        except BaseException:
            if first and not had_classes:
                del self.classes_
            raise

    def _is_classifier(self) -> bool:
        return True

    def _targets(self, y: _Array, first: bool, classes: Optional[_Array]) -> NDArray[np.float32]:
        check_classification_targets(y)
        # A first fit without given classes learns them from y, and nothing below needs to look
        # at y's labels again.
        from_y = first and classes is None
        if first:
            self._learn_classes(y, classes)
        multilabel = (self._y_type if first else type_of_target(y)).startswith("multilabel")
        if not multilabel and not from_y:
            seen = unique_labels(y)
            if not first and self.warm_start and set(seen) != set(self.classes_):
                raise ValueError(
                    "warm_start can only be used where `y` has the same classes as in the "
                    "previous call to fit. Previously got %s, `y` has %s" % (self.classes_, seen)
                )
            if len(np.setdiff1d(seen, self.classes_)):
                raise ValueError(
                    "`y` has classes not in `self.classes_`. `self.classes_` has "
                    "%s. 'y' has %s." % (self.classes_, seen)
                )
        if multilabel or y.ndim != 1:
            return np.ascontiguousarray(self._binarizer().transform(y), dtype=np.float32)
        # What the binarizer's transform returns for labels it knows (checked above), without its
        # checks of the labels all over again: on a small data set they cost more than the fit.
        columns = np.searchsorted(self.classes_, y)
        if len(self.classes_) == 2:
            return np.ascontiguousarray((columns == 1)[:, np.newaxis], dtype=np.float32)
        targets = np.zeros((len(y), len(self.classes_)), dtype=np.float32)
        targets[np.arange(len(y)), columns] = 1.0
        return targets

    def _learn_classes(self, y: _Array, classes: Optional[_Array]) -> None:
        """Sets classes_, the kind of target and the output activation for a new network."""
        if classes is None and y.ndim == 1:
            # check_classification_targets let only binary or multiclass labels through, so
            # unique_labels need not find y's type again, nor a binarizer fitted on y (it finds
            # the type and the labels once more, and costs more than a small fit): the one fitted
            # on the classes, made when needed, is the same.
            labels = unique_labels(y, ys_types={"multiclass"})
            kind = "binary" if len(labels) <= 2 else "multiclass"
            binarizer = None
        else:
            binarizer = LabelBinarizer()
            multilabel = classes is not None and type_of_target(y).startswith("multilabel")
            binarizer.fit(y if classes is None or multilabel else classes)
            labels, kind = binarizer.classes_, binarizer.y_type_
        if len(labels) < 2:
            raise ValueError(
                "The number of classes has to be greater than one; got %d class" % len(labels)
            )
        self._label_binarizer = binarizer
        self._y_type = kind
        self.classes_ = labels
        self.out_activation_ = "logistic" if kind != "multiclass" else "softmax"

    def _binarizer(self) -> LabelBinarizer:
        if self._label_binarizer is None:
            self._label_binarizer = LabelBinarizer().fit(self.classes_)
        return self._label_binarizer

    def _labels(self, proba: NDArray[np.float64]) -> _Array:
        """The labels of probabilities as _probabilities gives them: what the binarizer's
        inverse_transform returns (threshold 0.5, or the most probable class)."""
        if self._y_type == "multiclass":
            return self.classes_.take(proba.argmax(axis=1))
        if self._y_type == "binary":
            return self.classes_.take((proba[:, -1] > 0.5).astype(np.intp))
        return self._binarizer().inverse_transform(proba)

    def _weights(
        self, y: _Array, sample_weight: Optional[ArrayLike], X: _Array, partial: bool
    ) -> Tuple[Optional[_Array], int]:
        weights, exponent = super()._weights(y, sample_weight, X, partial)
        if weights is not None and not partial and y.ndim == 1:
            weighted = unique_labels(y[weights > 0])
            if len(weighted) < 2:
                raise ValueError(
                    "The number of classes with a positive sample weight has to be "
                    "greater than one; got %d class" % len(weighted)
                )
        if self.class_weight is None:
            return weights, exponent
        if partial and self.class_weight == "balanced":
            raise ValueError(
                "class_weight 'balanced' is not supported by partial_fit: pass "
                "class_weight=compute_class_weight('balanced', classes=classes, "
                "y=y) as a dict instead."
            )
        # Each factor scaled, then their product: neither may overflow.
        by_class, class_exponent = _unit_scaled(compute_sample_weight(self.class_weight, y))
        if weights is None:
            return by_class, class_exponent
        product, more = _unit_scaled(weights * by_class)
        return product, exponent + class_exponent + more

    def _loss(self) -> vantik.Loss:
        if self.out_activation_ == "softmax":
            return vantik.SoftmaxCrossEntropyLoss()
        return vantik.BinaryCrossEntropyLoss()

    def _stratify(self, y: _Array) -> Optional[_Array]:
        return None if self._y_type.startswith("multilabel") else y

    def _validation_score(
        self, y: _Array, output: _Array, sample_weight: Optional[_Array]
    ) -> float:
        labels = self._labels(self._probabilities(output))
        return float(accuracy_score(y, labels, sample_weight=sample_weight))

    def _log_probabilities(self, logits: NDArray[np.float64]) -> NDArray[np.float64]:
        # Computed from the logits directly, so that no probability rounds to zero first.
        if self.out_activation_ == "softmax":
            shifted = logits - logits.max(axis=1, keepdims=True)
            return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        if self._y_type == "binary":
            logits = np.hstack([-logits, logits])
        return -np.logaddexp(0.0, -logits)  # log(sigmoid)

    def _probabilities(self, logits: NDArray[np.float64]) -> NDArray[np.float64]:
        proba = np.exp(self._log_probabilities(logits))
        # A two-class problem thresholds the positive class's column, like scikit-learn's.
        return proba[:, 1:] if self._y_type == "binary" else proba

    def predict(self, X: ArrayLike) -> _Array:
        """The predicted labels of the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_labels)
            The predicted classes (or label indicators).
        """
        return self._labels(self._probabilities(self._output(X)))

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The logarithms of the class probabilities, computed without rounding to zero first.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            The log-probability of each class, in the order of classes_.
        """
        return self._log_probabilities(self._output(X))

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The class probabilities: rows sum to 1 (per label for multi-label targets).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            The probability of each class, in the order of classes_.
        """
        return np.exp(self.predict_log_proba(X))

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_label = True
        return tags


class VantikRegressor(RegressorMixin, _VantikMLP):
    """Multi-layer perceptron regressor trained by vantik.

    A drop-in for scikit-learn's `MLPRegressor`: the same parameters, names, defaults and fitted
    attributes, with the training done by vantik's engine. The output layer is linear and the
    loss the squared error. vantik's `MSELoss` is 2 * n_outputs times scikit-learn's squared
    error; ``alpha`` and the SGD learning rate are scaled by that factor, so they mean what they
    mean in scikit-learn, and ``loss_`` is reported on scikit-learn's scale.

    Parameters
    ----------
    loss : {'squared_error'}, default='squared_error'
        The loss.
    hidden_layer_sizes, activation, solver, alpha, batch_size, learning_rate, learning_rate_init, \
power_t, max_iter, shuffle, random_state, tol, verbose, warm_start, momentum, \
nesterovs_momentum, early_stopping, validation_fraction, beta_1, beta_2, epsilon, \
n_iter_no_change, max_fun
        As in `VantikClassifier`; early_stopping watches the R² of a random validation_fraction
        of the rows.

    Attributes
    ----------
    loss_, best_loss_, loss_curve_, validation_scores_, best_validation_score_, t_, coefs_, \
intercepts_, n_features_in_, feature_names_in_, n_iter_, n_layers_, n_outputs_, model_
        As in `VantikClassifier`; validation scores are R².
    out_activation_ : str
        'identity'.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from vantik.sklearn import VantikRegressor
    >>> X, y = load_diabetes(return_X_y=True)
    >>> VantikRegressor(max_iter=50, random_state=0).fit(X, y).predict(X[:2]).shape
    (2,)
    """

    _parameter_constraints = {
        **_VantikMLP._parameter_constraints,
        "loss": [StrOptions({"squared_error"})],
    }
    loss: str

    def __init__(
        self,
        loss: str = "squared_error",
        hidden_layer_sizes: Union[int, Sequence[int]] = (100,),
        activation: str = "relu",
        *,
        solver: str = "adam",
        alpha: float = 0.0001,
        batch_size: Union[int, str] = "auto",
        learning_rate: str = "constant",
        learning_rate_init: float = 0.001,
        power_t: float = 0.5,
        max_iter: int = 200,
        shuffle: bool = True,
        random_state: Union[int, np.random.RandomState, None] = None,
        tol: float = 1e-4,
        verbose: bool = False,
        warm_start: bool = False,
        momentum: float = 0.9,
        nesterovs_momentum: bool = True,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        beta_1: float = 0.9,
        beta_2: float = 0.999,
        epsilon: float = 1e-8,
        n_iter_no_change: int = 10,
        max_fun: int = 15000,
    ) -> None:
        self._keep_parameters(locals())

    def partial_fit(
        self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None
    ) -> VantikRegressor:
        """Run one epoch over X and y, continuing the weights and the optimizer's state.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The targets.
        sample_weight : array-like of shape (n_samples,), default=None
            A non-negative weight per row.

        Returns
        -------
        self : VantikRegressor
            The estimator.
        """
        return self._fit(X, y, sample_weight, incremental=True)

    def _targets(self, y: _Array, first: bool, classes: Optional[_Array]) -> NDArray[np.float32]:
        targets = np.ascontiguousarray(y.reshape(len(y), -1), dtype=np.float32)
        if first:
            self.out_activation_ = "identity"
        elif targets.shape[1] != self.n_outputs_:
            raise ValueError(
                "y has %d outputs, the estimator was fitted with %d"
                % (targets.shape[1], self.n_outputs_)
            )
        return targets

    @property
    def _loss_scale(self) -> float:  # type: ignore[override]
        # During the first fit n_outputs_ is set before the optimizer is made.
        return 2.0 * getattr(self, "n_outputs_", 1)

    def _loss(self) -> vantik.Loss:
        return vantik.MSELoss()

    def _validation_score(
        self, y: _Array, output: _Array, sample_weight: Optional[_Array]
    ) -> float:
        return float(r2_score(y, output.reshape(y.shape), sample_weight=sample_weight))

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """The predicted targets of the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input rows.

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The predictions (1-D for a single output).
        """
        output = self._output(X)
        return output.ravel() if output.shape[1] == 1 else output

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        tags.target_tags.single_output = True
        return tags


# Weighting rows is not repeating them in mini-batch training: repeated rows make more rows,
# hence other batches, another batch size ('auto') and another shuffle, and the checks want the
# same predictions to 1e-7. (scikit-learn's own MLP passes them only with lbfgs, or with SGD
# stopped at tol=1e-2.)
_WEIGHTS_ARE_NOT_REPEATS = (
    "a weighted mini-batch fit is not a fit on repeated rows: the repeats make other batches, "
    "another batch size and another shuffle, so the predictions differ beyond the check's 1e-7"
)

# A row's float32 output depends in its last bit on the rows predicted with it. The engine picks
# each product's kernel by its shape, but a one-output layer is Eigen's matrix-vector product,
# which sums the depth's remainder (100 = 6 x 16 + 4 with AVX-512) of rows taken 8, 4 or 2 at a
# time element by element, and that of a lone row (a one-row call, the last row of an odd one)
# with half- and quarter-width packets; products too small for it are coefficient by
# coefficient, below a size that counts the rows. (BLAS kernels likewise compute a call's last,
# partial register tile with other code.) Other kernels for these products would change the bits
# of every seeded one-output model, training included; padding every predict call (to an even
# row count, and beyond Eigen's small-product size) would cost a one-row predict many rows. The
# check compares one-row calls with one call of 20 rows to 1e-7: 17 of the regressor's outputs
# differ, by up to 2.4e-7 (one float32 step near 1); the classifier's probabilities stay within.
_ROWS_PREDICTED_TOGETHER = (
    "float32 outputs differ in their last bit (up to 2.4e-7 near 1) between a one-row call and "
    "the same row among 20: the one-output layer's matrix-vector product sums a lone row's "
    "remainder with narrower packets than rows taken in groups"
)

_EXPECTED_FAILED_CHECKS: Dict[str, Dict[str, str]] = {
    "VantikClassifier": {
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS,
        "check_sample_weight_equivalence_on_sparse_data": _WEIGHTS_ARE_NOT_REPEATS,
    },
    "VantikRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_ARE_NOT_REPEATS,
        "check_sample_weight_equivalence_on_sparse_data": _WEIGHTS_ARE_NOT_REPEATS,
        "check_methods_subset_invariance": _ROWS_PREDICTED_TOGETHER,
    },
}


def expected_failed_checks(estimator: BaseEstimator) -> Dict[str, str]:
    """The checks of scikit-learn's estimator checks that ``estimator`` fails by design, each
    with the reason.

    For ``check_estimator(estimator, expected_failed_checks=expected_failed_checks(estimator))``
    and ``parametrize_with_checks(estimators, expected_failed_checks=expected_failed_checks)``:
    those checks are then reported as expected failures, and every other check must pass.

    Parameters
    ----------
    estimator : estimator instance
        A `VantikClassifier` or `VantikRegressor` (another estimator: no expected failures).

    Returns
    -------
    failures : dict of str to str
        The name of each check expected to fail, and why it fails.
    """
    for kind in type(estimator).__mro__:
        if kind in (VantikClassifier, VantikRegressor):
            return dict(_EXPECTED_FAILED_CHECKS[kind.__name__])
    return {}


# With skl2onnx installed, pipelines holding these estimators convert to ONNX (vantik/_skl2onnx.py).
from vantik._skl2onnx import register_converters  # noqa: E402

register_converters(VantikClassifier, VantikRegressor)

# The estimators for raw tables live in their own module (vantik/tabular.py).
from vantik.tabular import TabularClassifier as TabularClassifier  # noqa: E402
from vantik.tabular import TabularRegressor as TabularRegressor  # noqa: E402
