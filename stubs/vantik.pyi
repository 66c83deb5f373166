"""
C++ Core Engine for Corvantis
"""
from __future__ import annotations

import typing

import numpy
import numpy.typing

__all__: list[str] = ['Adam', 'AdamW', 'BatchEnsembleLayer', 'BatchNormLayer', 'BinaryCrossEntropyLoss', 'DenseLayer', 'DropoutLayer', 'EnsembleCopyLayer', 'EnsembleHeadLayer', 'EnsembleScaleLayer', 'HuberLoss', 'L2Regularizer', 'Layer', 'LeakyReLULayer', 'Loss', 'MSELoss', 'Model', 'Optimizer', 'ReLULayer', 'Regularizer', 'SGD', 'Sequential', 'SigmoidLayer', 'SoftmaxCrossEntropyLoss', 'TanhLayer', 'blas', 'cpu_level', 'get_num_threads', 'set_num_threads', 'set_seed']

# The logs of fit's callback, for type checkers only: the module has no such name at run time, so
# import it under typing.TYPE_CHECKING. "loss" is always there, "val_loss" with validation data.
class _FitLogsLoss(typing.TypedDict):
    loss: float

class FitLogs(_FitLogsLoss, total=False):
    """The logs a fit callback receives after each epoch: the epoch's loss, and val_loss with validation data."""
    val_loss: float

class Layer:
    """The base of every layer; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...

class Loss:
    """The base of every loss; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...

class MSELoss(Loss):
    """Squared error summed over each row's outputs, averaged over the rows."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class SoftmaxCrossEntropyLoss(Loss):
    """Softmax over the logits, cross-entropy against one-hot rows, averaged over the rows; needs two outputs or more."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class BinaryCrossEntropyLoss(Loss):
    """Cross-entropy on logits (the sigmoid is inside the loss), one output per label, targets in [0, 1]."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class HuberLoss(Loss):
    """Squared error within delta of the target, absolute error beyond: regression with outliers."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, delta: float = 1.0) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def delta(self) -> float:
        """Where the loss turns from squared to absolute error."""

class Regularizer:
    """The base of every regularizer; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...

class L2Regularizer(Regularizer):
    """The penalty 0.5·l2·Σw² on the parameters, added to the loss."""
    def __getstate__(self) -> tuple: ...
    def __init__(self, l2: float = 9.999999747378752e-05, *, biases: bool = True, per_sample: bool = False) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, l2: float = 9.999999747378752e-05, *, biases: bool = True, per_sample: bool = False) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def biases(self) -> bool:
        """Whether biases (and batch-norm scale and shift) are penalised too."""
    @property
    def l2(self) -> float:
        """The penalty's strength."""
    @property
    def per_sample(self) -> bool:
        """Whether the penalty is divided by the batch's row count."""

class Optimizer:
    """The base of every optimizer; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...
    @property
    def learning_rate(self) -> float:
        """
        Read and written at any time; a new rate applies from the next step.
        """
    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...

class SGD(Optimizer):
    """Stochastic gradient descent, with optional momentum and Nesterov's momentum."""
    def __getstate__(self) -> tuple: ...
    def __init__(self, learning_rate: float = 0.009999999776482582, *, momentum: float = 0.0, nesterov: bool = False) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, learning_rate: float = 0.009999999776482582, *, momentum: float = 0.0, nesterov: bool = False) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def momentum(self) -> float:
        """The share of the last step kept in the next (0: plain SGD)."""
    @property
    def nesterov(self) -> bool:
        """Whether Nesterov's momentum is used."""

class Adam(Optimizer):
    """Adam: steps scaled by running averages of the gradients and of their squares."""
    def __getstate__(self) -> tuple: ...
    def __init__(self, learning_rate: float = 0.0010000000474974513, *, beta_1: float = 0.8999999761581421, beta_2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, learning_rate: float = 0.0010000000474974513, *, beta_1: float = 0.8999999761581421, beta_2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def beta_1(self) -> float:
        """The decay of the running average of the gradients."""
    @property
    def beta_2(self) -> float:
        """The decay of the running average of the squared gradients."""
    @property
    def epsilon(self) -> float:
        """Added to the root of the squared-gradient average, against division by zero."""

class AdamW(Optimizer):
    """Adam with decoupled weight decay, applied to every parameter before each step."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, learning_rate: float = 0.0010000000474974513, *, weight_decay: float = 0.009999999776482582, beta_1: float = 0.8999999761581421, beta_2: float = 0.9990000128746033, epsilon: float = 9.99999993922529e-09) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def beta_1(self) -> float:
        """The decay of the running average of the gradients."""
    @property
    def beta_2(self) -> float:
        """The decay of the running average of the squared gradients."""
    @property
    def epsilon(self) -> float:
        """Added to the root of the squared-gradient average, against division by zero."""
    @property
    def weight_decay(self) -> float:
        """The share of each parameter, times the learning rate, taken off before each step."""

class DenseLayer(Layer):
    """A fully connected layer: x·W + b, Glorot-uniform weights and a zero bias to start."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, input_size: int, output_size: int, /, *, seed: int | None = None) -> None: ...
    def __repr__(self) -> str: ...
    def get_bias(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the bias, of shape (1, output_size)."""
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the weights, of shape (input_size, output_size)."""
    def set_bias(self, bias: numpy.typing.ArrayLike) -> None:
        """Copy new bias values in, of shape (1, output_size) or (output_size,)."""
    def set_weights(self, weights: numpy.typing.ArrayLike) -> None:
        """Copy new weights in, of shape (input_size, output_size)."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def output_size(self) -> int:
        """The number of outputs."""

class ReLULayer(Layer):
    """max(x, 0) element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class LeakyReLULayer(Layer):
    """x where x > 0, alpha·x elsewhere, element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, alpha: float = 0.009999999776482582) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def alpha(self) -> float:
        """The slope below zero."""

class SigmoidLayer(Layer):
    """The logistic function 1 / (1 + e^-x) element by element, stable for any input."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class TanhLayer(Layer):
    """The hyperbolic tangent element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class DropoutLayer(Layer):
    """In fit, zeroes each element with probability rate and scales the rest by 1/(1-rate); the identity in predict."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, rate: float) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def rate(self) -> float:
        """The probability that an element is zeroed in fit."""

class BatchNormLayer(Layer):
    """Per-feature normalisation with a learned scale and shift, and running statistics for predict."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, size: int, *, momentum: float = 0.10000000149011612, epsilon: float = 9.999999747378752e-06) -> None: ...
    def __repr__(self) -> str: ...
    def get_running_mean(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the running mean used in predict, of shape (1, size)."""
    def get_running_var(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the running variance used in predict, of shape (1, size)."""
    def get_scale(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the learned scale, of shape (1, size)."""
    def get_shift(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the learned shift, of shape (1, size)."""
    @property
    def epsilon(self) -> float:
        """Added to the variance before its root is taken."""
    @property
    def momentum(self) -> float:
        """The weight of each batch's statistics in the running ones."""
    @property
    def size(self) -> int:
        """The number of features, in and out."""

class EnsembleCopyLayer(Layer):
    """The start of an efficient ensemble: each of the members gets a copy of the batch (n rows become members x n, member after member); fit trains on the mean of the members' losses and predict combines their outputs."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, members: int) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def members(self) -> int:
        """The number of members."""

class BatchEnsembleLayer(Layer):
    """A dense layer shared by an ensemble's members, each with its own input scale r, output scale s and bias b: ((x ∘ r_m)·W) ∘ s_m + b_m."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, input_size: int, output_size: int, members: int, /, *, random_signs: bool = False, seed: int | None = None) -> None: ...
    def __repr__(self) -> str: ...
    def get_biases(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' biases, of shape (members, output_size)."""
    def get_input_scales(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' input scales, of shape (members, input_size)."""
    def get_output_scales(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' output scales, of shape (members, output_size)."""
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the shared weights, of shape (input_size, output_size)."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def members(self) -> int:
        """The number of members."""
    @property
    def output_size(self) -> int:
        """The number of outputs."""

class EnsembleScaleLayer(Layer):
    """One trained scale per member and feature, x ∘ r_m: the one adapter of a mini ensemble."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, size: int, members: int, /, *, random_signs: bool = True, seed: int | None = None) -> None: ...
    def __repr__(self) -> str: ...
    def get_scales(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' scales, of shape (members, size)."""
    @property
    def members(self) -> int:
        """The number of members."""
    @property
    def size(self) -> int:
        """The number of features."""

class EnsembleHeadLayer(Layer):
    """The members' own output layers: x·W_m + b_m, nothing shared."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, input_size: int, output_size: int, members: int, /, *, seed: int | None = None) -> None: ...
    def __repr__(self) -> str: ...
    def get_biases(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' biases, of shape (members, output_size)."""
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the members' weights stacked member after member, of shape (members * input_size, output_size)."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def members(self) -> int:
        """The number of members."""
    @property
    def output_size(self) -> int:
        """The number of outputs."""

class Sequential(Layer):
    """A container of layers, applied in order, that is itself a layer."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...
    def __reduce_ex__(self, protocol: typing.Any) -> tuple: ...
    def add(self, layer: Layer) -> None:
        """Append a layer."""
    @property
    def layers(self) -> tuple:
        """
        The layers added, in order, as a tuple of the same objects.
        """

class Model:
    """A network of layers, trained by fit and applied by predict."""
    @staticmethod
    def load(path: typing.Any) -> Model:
        """Read a model saved by save from a path or a binary file object."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __reduce_ex__(self, protocol: typing.Any) -> tuple: ...
    def __repr__(self) -> str: ...
    def add(self, layer: Layer) -> None:
        """Append a layer."""
    def compile(self, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None:
        """Set the optimizer, the loss and the optional regularizer that fit uses."""
    def fit(self, X: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, epochs: int, batch_size: int = 32, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, *, validation_data: typing.Sequence[numpy.typing.ArrayLike | None] | None = None, restore_best: bool = False, callback: typing.Callable[[int, FitLogs], object] | None = None, progress: str = 'stdout', seed: int | None = None, sample_weight: numpy.typing.ArrayLike | None = None, shuffle: bool = True, epoch_loss: str = 'batch_mean') -> None:
        """Train on the rows of X against the targets y for at most epochs epochs."""
    def predict(self, X: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]:
        """The model's outputs for the rows of X, as a new float32 array."""
    def export_onnx(self, path: typing.Any) -> None:
        """
        Write the model as an ONNX file to a path or a binary file object.
        """
    def fit(self, X: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, epochs: int, batch_size: int = 32, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, *, validation_data: typing.Sequence[numpy.typing.ArrayLike | None] | None = None, restore_best: bool = False, callback: typing.Callable[[int, FitLogs], object] | None = None, progress: str = 'stdout', seed: int | None = None, sample_weight: numpy.typing.ArrayLike | None = None, shuffle: bool = True, epoch_loss: str = 'batch_mean') -> None:
        """Train on the rows of X against the targets y for at most epochs epochs."""
    def predict(self, X: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]:
        """The model's outputs for the rows of X, as a new float32 array."""
    def save(self, path: typing.Any) -> None:
        """Write the model (layers, weights, optimizer state) to a path or a binary file object."""
    def summary(self) -> str:
        """
        A short table of the layers, their output widths and parameter counts.
        """
    def to_onnx(self) -> bytes:
        """
        The model as the bytes of an ONNX file: input X (float32, [batch, inputs]), output Y (what predict returns).
        """
    @property
    def epochs_run(self) -> int:
        """
        The number of epochs the last fit completed.
        """
    @property
    def history(self) -> dict[str, list[float]]:
        """
        The last fit's losses per epoch: {'loss': [...]} plus 'val_loss' with validation data; {} before any fit.
        """
    @property
    def layers(self) -> tuple:
        """The layers added, in order, as a tuple of the same objects."""
    @property
    def stopped_early(self) -> bool:
        """
        Whether the last fit ended before its epochs ran out (early stopping or a callback).
        """

def get_num_threads() -> int:
    """
    The engine's thread count: set_num_threads' value, else OMP_NUM_THREADS, else the cores this process may use.
    """

def set_num_threads(n: int) -> None:
    """
    Set how many threads the engine shares large work between (at least 1); the results are the same to the bit for every count.
    """

def set_seed(seed: int) -> None:
    """
    Seed Corvantis's shared random number generator.
    """

# Set at import: the package version, the library behind wide products, the instruction-set level loaded.
__version__: str
blas: str
cpu_level: str
