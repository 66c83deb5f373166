"""
C++ Core Engine for Corvantis
"""

from __future__ import annotations

import typing

import numpy
import numpy.typing

__all__: list[str] = [
    "Adam",
    "AdamW",
    "BatchEnsembleLayer",
    "BatchNormLayer",
    "BinaryCrossEntropyLoss",
    "CategoricalEmbeddingLayer",
    "ConstantSchedule",
    "CosineSchedule",
    "CyclicCosineSchedule",
    "DenseLayer",
    "DropoutLayer",
    "EnsembleCopyLayer",
    "EnsembleHeadLayer",
    "EnsembleScaleLayer",
    "GELULayer",
    "HuberLoss",
    "L2Regularizer",
    "Layer",
    "LayerNormLayer",
    "LeakyReLULayer",
    "Loss",
    "MSELoss",
    "MishLayer",
    "Model",
    "OneCycleSchedule",
    "Optimizer",
    "PeriodicEmbeddingLayer",
    "PiecewiseLinearEncodingLayer",
    "ReLULayer",
    "Regularizer",
    "SELULayer",
    "SGD",
    "Schedule",
    "Sequential",
    "SiLULayer",
    "SigmoidLayer",
    "SoftmaxCrossEntropyLoss",
    "StepSchedule",
    "TanhLayer",
    "blas",
    "cpu_level",
    "get_num_threads",
    "set_num_threads",
    "set_seed",
]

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
    def __init__(self, *, label_smoothing: float = 0.0) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def label_smoothing(self) -> float:
        """ε: each target row y is read as (1-ε)·y + ε/K over the K classes."""

class BinaryCrossEntropyLoss(Loss):
    """Cross-entropy on logits (the sigmoid is inside the loss), one output per label, targets in [0, 1]."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, *, label_smoothing: float = 0.0) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def label_smoothing(self) -> float:
        """ε: each target t is read as t·(1-ε) + ε/2."""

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
    def __init__(
        self, l2: float = 9.999999747378752e-05, *, biases: bool = True, per_sample: bool = False
    ) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self, l2: float = 9.999999747378752e-05, *, biases: bool = True, per_sample: bool = False
    ) -> None: ...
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

class Schedule:
    """The base of every learning-rate schedule; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...
    def factor(self, position: int) -> float:
        """
        The factor of the learning rate at the step after `position` steps (0: the first).
        """

class ConstantSchedule(Schedule):
    """Factor 1 at every step: the learning rate as it is."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class StepSchedule(Schedule):
    """The factor gamma**(position // step_size): the rate times gamma after every step_size batches."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, step_size: int, *, gamma: float = 0.10000000149011612) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def gamma(self) -> float:
        """The factor applied after every step_size batches."""
    @property
    def step_size(self) -> int:
        """The batches between two changes of the rate."""

class CosineSchedule(Schedule):
    """A linear warm-up from 0, then a cosine from 1 down to end_factor at total_steps."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, total_steps: int, *, warmup: int = 0, end_factor: float = 0.0) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def end_factor(self) -> float:
        """The factor at total_steps and after."""
    @property
    def total_steps(self) -> int:
        """The schedule's length in batches, warm-up included."""
    @property
    def warmup(self) -> int:
        """The batches of the linear warm-up."""

class OneCycleSchedule(Schedule):
    """A linear rise from start_factor to 1 at peak_at of the steps, then a cosine down to end_factor."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        total_steps: int,
        *,
        peak_at: float = 0.30000001192092896,
        start_factor: float = 0.03999999910593033,
        end_factor: float = 3.999999989900971e-06,
    ) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def end_factor(self) -> float:
        """The factor of the last step and after."""
    @property
    def peak_at(self) -> float:
        """Where the factor is 1, as a fraction of the steps."""
    @property
    def start_factor(self) -> float:
        """The factor of the first step."""
    @property
    def total_steps(self) -> int:
        """The schedule's length in batches."""

class CyclicCosineSchedule(Schedule):
    """Cosine cycles on a logarithmic time scale, each twice as long as the one before (RealMLP's default)."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, total_steps: int, *, cycles: int = 4) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def cycles(self) -> int:
        """The number of cycles."""
    @property
    def total_steps(self) -> int:
        """The schedule's length in batches."""

class Optimizer:
    """The base of every optimizer; not constructed itself."""
    def __getstate__(self) -> typing.Any: ...
    @property
    def current_learning_rate(self) -> float:
        """
        The rate of the next step: learning_rate times the schedule's factor at schedule_position (learning_rate without a schedule).
        """
    @property
    def learning_rate(self) -> float:
        """
        Read and written at any time; a new rate applies from the next step. With a schedule, the base rate its factor multiplies.
        """
    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...
    @property
    def schedule(self) -> Schedule | None:
        """
        The learning-rate schedule given at construction, or None.
        """
    @property
    def schedule_position(self) -> int:
        """
        The steps (batches) taken under the schedule since compile started the optimizer's state (0 without a schedule).
        """

class SGD(Optimizer):
    """Stochastic gradient descent, with optional momentum and Nesterov's momentum."""
    def __getstate__(self) -> tuple: ...
    def __init__(
        self,
        learning_rate: float = 0.009999999776482582,
        *,
        momentum: float = 0.0,
        nesterov: bool = False,
        schedule: Schedule | None = None,
    ) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        learning_rate: float = 0.009999999776482582,
        *,
        momentum: float = 0.0,
        nesterov: bool = False,
        schedule: Schedule | None = None,
    ) -> None: ...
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
    def __init__(
        self,
        learning_rate: float = 0.0010000000474974513,
        *,
        beta_1: float = 0.8999999761581421,
        beta_2: float = 0.9990000128746033,
        epsilon: float = 9.99999993922529e-09,
        schedule: Schedule | None = None,
    ) -> None: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        learning_rate: float = 0.0010000000474974513,
        *,
        beta_1: float = 0.8999999761581421,
        beta_2: float = 0.9990000128746033,
        epsilon: float = 9.99999993922529e-09,
        schedule: Schedule | None = None,
    ) -> None: ...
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
    def __init__(
        self,
        learning_rate: float = 0.0010000000474974513,
        *,
        weight_decay: float = 0.009999999776482582,
        beta_1: float = 0.8999999761581421,
        beta_2: float = 0.9990000128746033,
        epsilon: float = 9.99999993922529e-09,
        schedule: Schedule | None = None,
    ) -> None: ...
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
    def __init__(
        self, input_size: int, output_size: int, /, *, seed: int | None = None
    ) -> None: ...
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
    def __init__(
        self,
        size: int,
        *,
        momentum: float = 0.10000000149011612,
        epsilon: float = 9.999999747378752e-06,
    ) -> None: ...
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

class SiLULayer(Layer):
    """SiLU (swish), x·sigmoid(x), element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class GELULayer(Layer):
    """GELU in its exact (erf) form, 0.5·x·(1 + erf(x/√2)), element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class MishLayer(Layer):
    """Mish, x·tanh(softplus(x)), element by element."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class SELULayer(Layer):
    """SELU, λ·x above 0 and λ·α·(eˣ - 1) below, with the self-normalising α and λ."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class LayerNormLayer(Layer):
    """Per-row normalisation over the features, with a learned scale and shift; the same in fit and predict."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(self, size: int, *, epsilon: float = 9.999999747378752e-06) -> None: ...
    def __repr__(self) -> str: ...
    def get_scale(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the learned scale, of shape (1, size)."""
    def get_shift(self) -> numpy.typing.NDArray[numpy.float32]:
        """A copy of the learned shift, of shape (1, size)."""
    @property
    def epsilon(self) -> float:
        """Added to each row's variance before its root is taken."""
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
    def __init__(
        self,
        input_size: int,
        output_size: int,
        members: int,
        /,
        *,
        random_signs: bool = False,
        seed: int | None = None,
    ) -> None: ...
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
    def __init__(
        self, size: int, members: int, /, *, random_signs: bool = True, seed: int | None = None
    ) -> None: ...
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
    def __init__(
        self, input_size: int, output_size: int, members: int, /, *, seed: int | None = None
    ) -> None: ...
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

class CategoricalEmbeddingLayer(Layer):
    """Replaces the category codes in the listed columns by trained vectors, passing the other columns through."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        input_size: int,
        columns: list[int],
        cardinalities: list[int],
        width: int,
        *,
        seed: int | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def get_embeddings(self) -> numpy.typing.NDArray[numpy.float32]:
        """The tables stacked, column by column (sum(cardinalities) x width): column j's table starts at row sum(cardinalities[:j]), its row 0 the reserved row."""
    @property
    def cardinalities(self) -> tuple:
        """Each listed column's table rows, the reserved row 0 included."""
    @property
    def columns(self) -> tuple:
        """The input columns holding category codes, in the order their vectors are output."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def width(self) -> int:
        """The width of each column's vectors."""

class PiecewiseLinearEncodingLayer(Layer):
    """Encodes each listed column across its bins, then a trained per-feature linear map and ReLU, passing the other columns through."""
    @staticmethod
    def quantile_bin_edges(X: numpy.typing.ArrayLike, columns: list[int], n_bins: int) -> list:
        """Each listed column's bin edges from X: its quantiles at 0, 1/n_bins, ..., 1 (linear interpolation), duplicates collapsed; a constant column v gets [v, v + max(1, |v|)]."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        input_size: int,
        columns: list[int],
        bin_edges: typing.Sequence[numpy.typing.ArrayLike],
        width: int,
        *,
        relu: bool = True,
        seed: int | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def get_bias(self) -> numpy.typing.NDArray[numpy.float32]:
        """The features' biases side by side (1 x len(columns) * width)."""
    def get_bin_edges(self) -> list:
        """Each listed column's bin edges, a 1-D array each."""
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """The features' maps stacked (sum(bin_counts) x width), one row per bin."""
    @property
    def bin_counts(self) -> tuple:
        """Each listed column's number of bins."""
    @property
    def columns(self) -> tuple:
        """The input columns encoded, in the order their vectors are output."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def relu(self) -> bool:
        """Whether the maps' outputs pass through max(., 0)."""
    @property
    def width(self) -> int:
        """The width of each column's vector."""

class PeriodicEmbeddingLayer(Layer):
    """cos and sin of trained frequencies times each listed column, then a linear map (per feature, or shared with lite) and ReLU, passing the other columns through."""
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple, /) -> None: ...
    def __init__(
        self,
        input_size: int,
        columns: list[int],
        n_frequencies: int,
        width: int,
        *,
        sigma: float = 0.009999999776482582,
        lite: bool = False,
        seed: int | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def get_bias(self) -> numpy.typing.NDArray[numpy.float32]:
        """The biases (1 x len(columns) * width; lite: 1 x width)."""
    def get_frequencies(self) -> numpy.typing.NDArray[numpy.float32]:
        """The trained frequencies (len(columns) x n_frequencies)."""
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]:
        """The maps (2 * n_frequencies x width), stacked feature after feature unless lite."""
    @property
    def columns(self) -> tuple:
        """The input columns embedded, in the order their vectors are output."""
    @property
    def input_size(self) -> int:
        """The number of inputs."""
    @property
    def lite(self) -> bool:
        """Whether one linear map serves every feature."""
    @property
    def n_frequencies(self) -> int:
        """The trained frequencies per feature."""
    @property
    def sigma(self) -> float:
        """The deviation the frequencies were drawn with."""
    @property
    def width(self) -> int:
        """The width of each column's vector."""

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
    def compile(
        self, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None
    ) -> None:
        """Set the optimizer, the loss and the optional regularizer that fit uses."""
    def fit(
        self,
        X: numpy.typing.ArrayLike,
        y: numpy.typing.ArrayLike,
        epochs: int,
        batch_size: int = 32,
        tol: float = 9.999999747378752e-05,
        n_iter_no_change: int = 10,
        verbose: bool = True,
        *,
        validation_data: typing.Sequence[numpy.typing.ArrayLike | None] | None = None,
        restore_best: bool = False,
        callback: typing.Callable[[int, FitLogs], object] | None = None,
        progress: str = "stdout",
        seed: int | None = None,
        sample_weight: numpy.typing.ArrayLike | None = None,
        shuffle: bool = True,
        epoch_loss: str = "batch_mean",
    ) -> None:
        """Train on the rows of X against the targets y for at most epochs epochs."""
    def predict(self, X: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]:
        """The model's outputs for the rows of X, as a new float32 array."""
    def export_onnx(self, path: typing.Any) -> None:
        """
        Write the model as an ONNX file to a path or a binary file object.
        """
    def fit(
        self,
        X: numpy.typing.ArrayLike,
        y: numpy.typing.ArrayLike,
        epochs: int,
        batch_size: int = 32,
        tol: float = 9.999999747378752e-05,
        n_iter_no_change: int = 10,
        verbose: bool = True,
        *,
        validation_data: typing.Sequence[numpy.typing.ArrayLike | None] | None = None,
        restore_best: bool = False,
        callback: typing.Callable[[int, FitLogs], object] | None = None,
        progress: str = "stdout",
        seed: int | None = None,
        sample_weight: numpy.typing.ArrayLike | None = None,
        shuffle: bool = True,
        epoch_loss: str = "batch_mean",
    ) -> None:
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
