"""vantik._engine: the engine's helpers for the package's own Python sources (not a public
interface). The model file (_model_file.py) describes a model as plain values and builds its
parts back through them."""

from typing import Any, Sequence, TypedDict

import numpy
import numpy.typing

import vantik

Array = numpy.typing.NDArray[numpy.float32]
# A setting's value: bool, int, float or a list of ints, as its kind's description names it.
Setting = bool | int | float | list[int]
# A tensor's extent: a number, the name of the setting that gives it, or two names whose
# settings' product gives it.
Extent = int | str | tuple[str, str]

class Kind(TypedDict):
    family: str  # "layer", "loss", "regularizer", "optimizer" or "schedule"
    container: bool
    settings: list[tuple[str, str]]  # (name, "bool" | "int" | "float" | "int list")
    tensors: list[tuple[str, tuple[Extent, Extent]]]
    slots: list[str]  # an optimizer's per-parameter arrays
    defaults: dict[str, Setting]  # the keyword settings' defaults

# (type, settings)
Part = tuple[str, list[Setting]]

class ModelDescription(TypedDict):
    # (type, settings, tensors, children as indices of earlier layers), children before holders
    layers: list[tuple[str, list[Setting], list[Array], list[int]]]
    model: list[int]  # the model's own layers, as indices
    optimizer: Part | None
    loss: Part | None
    regularizer: Part | None
    schedule: Part | None  # the optimizer's learning-rate schedule
    optimizer_state: tuple[int, list[Array], int] | None  # (step count, slots, schedule position)

class Tensor:
    """A float32 matrix in the engine's own storage, written through the buffer protocol."""
    def __init__(self, rows: int, cols: int) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def kinds() -> dict[str, Kind]: ...
def model_description(model: vantik.Model) -> ModelDescription: ...
def build(
    family: str,
    type: str,
    settings: Sequence[Setting],
    tensors: Sequence[Array | Tensor],
    children: Sequence[vantik.Layer],
) -> Any: ...
def tensor_shapes(type: str, settings: Sequence[Setting]) -> list[tuple[int, int]]: ...
def parameter_shapes(layers: Sequence[vantik.Layer]) -> list[tuple[int, int]]: ...
def slot_count(optimizer: vantik.Optimizer) -> int: ...
