"""
C++ Core Engine for Corvantis
"""
from __future__ import annotations

import typing

import numpy
import numpy.typing

__all__: list[str] = ['Adam', 'DenseLayer', 'L2Regularizer', 'Layer', 'LeakyReLULayer', 'Loss', 'MSELoss', 'Model', 'Optimizer', 'ReLULayer', 'Regularizer', 'SGD', 'Sequential', 'SoftmaxCrossEntropyLoss', 'set_seed']

class Layer:
    pass

class Loss:
    pass

class MSELoss(Loss):
    def __init__(self) -> None: ...

class SoftmaxCrossEntropyLoss(Loss):
    def __init__(self) -> None: ...

class Regularizer:
    pass

class L2Regularizer(Regularizer):
    def __init__(self, l2: float = 9.999999747378752e-05) -> None: ...

class Optimizer:
    @property
    def learning_rate(self) -> float:
        """
        Read and written at any time; a new rate applies from the next step.
        """
    @learning_rate.setter
    def learning_rate(self, value: float, /) -> None: ...

class SGD(Optimizer):
    def __init__(self, learning_rate: float = 0.009999999776482582) -> None: ...

class Adam(Optimizer):
    def __init__(self, learning_rate: float = 0.0010000000474974513) -> None: ...

class DenseLayer(Layer):
    def __init__(self, input_size: int, output_size: int, /) -> None: ...
    def get_bias(self) -> numpy.typing.NDArray[numpy.float32]: ...
    def get_weights(self) -> numpy.typing.NDArray[numpy.float32]: ...

class ReLULayer(Layer):
    def __init__(self) -> None: ...

class LeakyReLULayer(Layer):
    def __init__(self, alpha: float = 0.009999999776482582) -> None: ...

class Sequential(Layer):
    def __init__(self) -> None: ...
    def add(self, layer: Layer) -> None: ...

class Model:
    def __init__(self) -> None: ...
    def add(self, layer: Layer) -> None: ...
    def compile(self, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None: ...
    def fit(self, X: numpy.typing.NDArray[numpy.float32], y: numpy.typing.NDArray[numpy.float32], epochs: int, batch_size: int = 32, tol: float = 9.999999747378752e-05, n_iter_no_change: int = 10, verbose: bool = True, *, validation_data: tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]] | None = None, restore_best: bool = False, callback: typing.Callable | None = None, progress: str = 'stdout') -> None: ...
    def predict(self, X: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]: ...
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
    def stopped_early(self) -> bool:
        """
        Whether the last fit ended before its epochs ran out (early stopping or a callback).
        """

def set_seed(seed: int) -> None:
    """
    Seed Corvantis's shared random number generator.
    """
