"""Model.save and Model.load: one NumPy .npz file (a zip of .npy arrays).

The file holds an array "description", a JSON text of the architecture and the compile settings
(an optimizer's schedule as its entry's "schedule", itself an entry of a type and settings),
and one float32 array per tensor: "layers.<id>.<tensor>" for each layer's tensors and
"optimizer.<slot>.<p>" for the optimizer's state of parameter p. Nothing in it is pickled:
numpy.load(path, allow_pickle=False) opens it, and loading never runs code from the file.

What each kind of layer, loss, regularizer and optimizer holds comes from the engine's own list of
kinds (vantik._engine.kinds()): the names and types of its settings (an "int list" is a JSON list),
its tensors (whose shapes for given settings vantik._engine.tensor_shapes computes), and an
optimizer's per-parameter arrays. So a kind added to the engine is
saved and loaded with nothing written here, and a type the engine does not know is refused.

Loading checks everything it can before it reads or allocates: the description's structure and
types, every array's header and shape, and the size the zip directory gives for each member, so
that a member that would inflate beyond its shape (a zip bomb) or is cut short is refused before
its data is read. Members must be stored uncompressed (as saving writes them) and lie within the
file, so that what a load reads and allocates is bounded by the file's own size. Arrays are read in bounded chunks straight into their final arrays and each
layer is built as soon as its arrays are in, so loading needs about the file's size in memory, and
Ctrl-C stops it between chunks with KeyboardInterrupt. A damaged or foreign file raises
ValueError.
"""

from __future__ import annotations

import json
import os
import platform
import struct
import typing
import zipfile
from typing import (
    Any,
    Dict,
    List,
    Mapping,
    NoReturn,
    Optional,
    Sequence,
    Tuple,
    TYPE_CHECKING,
    TypeVar,
    Union,
)

import numpy
from numpy.lib import format as npy

import vantik
from vantik import _atomic, _engine

FORMAT = "vantik model"
VERSION = 1
DESCRIPTION = "description"
MAX_DESCRIPTION_BYTES = 1 << 26
# A tree of layers (a layer held k times counted k times) larger than this is refused: a few
# entries of a file can describe a container holding another a great many times over.
MAX_EXPANDED_LAYERS = 1_000_000
CHUNK_BYTES = 1 << 22
MAX_INDEX = 2**31 - 1
# Reading straight into the engine's storage relies on CPython's buffer protocol semantics;
# elsewhere arrays are read into NumPy first and copied once.
ZERO_COPY = platform.python_implementation() == "CPython"

# What JSON gives: the description and its entries are checked before they are trusted.
Json = Any
if TYPE_CHECKING:  # numpy.typing and the engine's type names exist for type checkers only
    from typing import IO

    from numpy.typing import NDArray

    Kinds = Dict[str, _engine.Kind]
    # A layer's or optimizer slot's array as the engine takes it.
    Matrix = Union[NDArray[numpy.float32], _engine.Tensor]
# Where an array's bytes are read to.
Target = TypeVar("Target", bytearray, memoryview, _engine.Tensor)


class FileError(ValueError):
    """A file that is not a usable model file, said in our own words."""

    def __init__(self, message: str, whole: bool = False) -> None:
        super().__init__(message if whole else "Not a usable vantik model file: " + message)


# ---------------------------------------------------------------------------------------------
# Saving


def _entry(
    type_name: str, settings: Sequence[_engine.Setting], kind: _engine.Kind
) -> Dict[str, Json]:
    entry: Dict[str, Json] = {"type": type_name}
    for (name, _), value in zip(kind["settings"], settings):
        entry[name] = value
    return entry


def _described(part: Optional[_engine.Part], kinds: Kinds) -> Optional[Dict[str, Json]]:
    return None if part is None else _entry(part[0], part[1], kinds[part[0]])


def save(model: vantik.Model, file: Any) -> None:
    """Writes `model` to a path or a binary file object. Everything is collected first, so a
    refused save writes nothing, and a path is replaced in one step (see _atomic.py), so a save
    that fails or is interrupted leaves the file that was there."""
    is_path = _atomic.is_path(file)
    if not is_path and not hasattr(file, "write"):
        raise TypeError("Model.save() needs a path or a binary file object.")
    snapshot = _engine.model_description(model)
    kinds = _engine.kinds()
    arrays: Dict[str, Any] = {}  # arrays by name, as numpy.savez takes them
    layers = []
    for index, (type_name, settings, tensors, children) in enumerate(snapshot["layers"]):
        kind = kinds[type_name]
        entry = _entry(type_name, settings, kind)
        if kind["container"]:
            entry["children"] = children
        for (name, _), tensor in zip(kind["tensors"], tensors):
            arrays[f"layers.{index}.{name}"] = tensor
        layers.append(entry)
    state = snapshot["optimizer_state"]
    summary = None
    if state is not None:
        step_count, slot_arrays, schedule_position = state
        summary = {"step_count": step_count}
        if snapshot["schedule"] is not None:
            summary["schedule_position"] = schedule_position
        optimizer_part = snapshot["optimizer"]
        assert optimizer_part is not None  # a state is kept only beside its optimizer
        slots = kinds[optimizer_part[0]]["slots"]
        for k, array in enumerate(slot_arrays):
            arrays[f"optimizer.{slots[k % len(slots)]}.{k // len(slots)}"] = array
    optimizer = _described(snapshot["optimizer"], kinds)
    if snapshot["schedule"] is not None:
        assert optimizer is not None  # a schedule is kept only by an optimizer
        optimizer["schedule"] = _described(snapshot["schedule"], kinds)
    description = {
        "format": FORMAT,
        "version": VERSION,
        "layers": layers,
        "model": snapshot["model"],
        "optimizer": optimizer,
        "loss": _described(snapshot["loss"], kinds),
        "regularizer": _described(snapshot["regularizer"], kinds),
        "optimizer_state": summary,
    }
    arrays[DESCRIPTION] = numpy.array(json.dumps(description))
    if is_path:
        with _atomic.replacing(file) as out:
            numpy.savez(out, **arrays)
    else:
        numpy.savez(file, **arrays)


# ---------------------------------------------------------------------------------------------
# Loading


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _field(entry: Dict[str, Json], key: str, what: str) -> Json:
    if key not in entry:
        raise FileError(f'{what} has no "{key}".')
    return entry[key]


def _as_dict(value: Json, what: str) -> Dict[str, Json]:
    if not isinstance(value, dict):
        raise FileError(f"{what} is not a JSON object.")
    return value


def _as_list(value: Json, what: str) -> List[Json]:
    if not isinstance(value, list):
        raise FileError(f"{what} must be a list.")
    return value


def _index(value: Json, count: int, what: str) -> int:
    if not _is_int(value) or not 0 <= value < count:
        raise FileError(f"{what} must name one of the {count} layers before it.")
    return value


def _setting(
    entry: Dict[str, Json],
    name: str,
    type_name: str,
    what: str,
    defaults: Mapping[str, _engine.Setting],
) -> _engine.Setting:
    if name not in entry and name in defaults:
        # Written before the kind had this setting: it meant the setting's default.
        return defaults[name]
    value = _field(entry, name, what)
    if type_name == "bool":
        if not isinstance(value, bool):
            raise FileError(f'{what}\'s "{name}" must be true or false.')
        return value
    if type_name == "int":
        if not _is_int(value) or not 0 <= value <= MAX_INDEX:
            raise FileError(f'{what}\'s "{name}" must be an integer in 0 .. {MAX_INDEX}.')
        return value
    if type_name == "int list":
        if not isinstance(value, list) or not all(
            _is_int(v) and 0 <= v <= MAX_INDEX for v in value
        ):
            raise FileError(f'{what}\'s "{name}" must be a list of integers in 0 .. {MAX_INDEX}.')
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise FileError(f'{what}\'s "{name}" must be a number.')
    try:
        return float(value)
    except OverflowError:
        raise FileError(f'{what}\'s "{name}" is too large for a float.') from None


def _kind(entry: Dict[str, Json], family: str, kinds: Kinds, what: str) -> Tuple[str, _engine.Kind]:
    type_name = _field(entry, "type", what)
    if not isinstance(type_name, str):
        raise FileError(f'{what}\'s "type" must be a string.')
    kind = kinds.get(type_name)
    if kind is None or kind["family"] != family:
        raise FileError(
            f"{what} has an unknown type." if family == "layer" else f"unknown {family} type."
        )
    return type_name, kind


# A zip member's local header: signature, version, flags, method, time, date, crc, sizes, name
# and extra field lengths.
LOCAL_HEADER = struct.Struct("<4s5HL2L2H")
LOCAL_SIGNATURE = b"PK\x03\x04"
ZIP_METHODS = {
    zipfile.ZIP_DEFLATED: "deflate",
    zipfile.ZIP_BZIP2: "bzip2",
    zipfile.ZIP_LZMA: "lzma",
}


class _Reader:
    def __init__(self, source: IO[bytes]) -> None:
        self.source = source
        self.zip = zipfile.ZipFile(source)
        self.members = {info.filename: info for info in self.zip.infolist()}
        source.seek(0, os.SEEK_END)
        self.end = source.tell()

    def __enter__(self) -> _Reader:
        return self

    def __exit__(self, *exception: object) -> None:
        self.zip.close()

    def _open(
        self, key: str
    ) -> Tuple[zipfile.ZipInfo, zipfile.ZipExtFile, Tuple[Tuple[int, ...], bool, numpy.dtype[Any]]]:
        """The member holding array `key`, opened at its first data byte, with its header."""
        info = self.members.get(key + ".npy")
        if info is None:
            raise FileError(f'the array "{key}" is missing.')
        self._check_stored(info, key)
        member = typing.cast(zipfile.ZipExtFile, self.zip.open(info))  # opened for reading
        try:
            version = npy.read_magic(member)
            if version == (1, 0):
                header = npy.read_array_header_1_0(member)
            elif version == (2, 0):
                header = npy.read_array_header_2_0(member)
            else:
                raise FileError(f'the array "{key}" has an .npy version this reader does not know.')
        except BaseException:
            member.close()
            raise
        return info, member, header

    def description(self) -> Dict[str, Json]:
        info, member, (shape, _, dtype) = self._open(DESCRIPTION)
        with member:
            if shape != () or dtype.kind != "U":
                raise FileError("the description is not a text.")
            if dtype.itemsize > MAX_DESCRIPTION_BYTES:
                raise FileError("the description is too long.")
            self._check_size(info, member, dtype.itemsize, DESCRIPTION)
            text = numpy.frombuffer(
                self._read(member, dtype.itemsize, DESCRIPTION, bytearray(dtype.itemsize)), dtype
            )[0]
        description = _as_dict(json.loads(str(text)), "The description")
        name = _field(description, "format", "The description")
        if not isinstance(name, str) or name != FORMAT:
            raise FileError("its description is not of a vantik model.")
        version = _field(description, "version", "The description")
        if not _is_int(version) or version != VERSION:
            raise FileError(
                f"Unknown vantik model file version {version!r}; this vantik reads "
                f"version {VERSION}.",
                whole=True,
            )
        return description

    def _check_stored(self, info: zipfile.ZipInfo, key: str) -> None:
        """Refuses a member that is not stored as plain bytes lying within the file, before any
        of it is read: the package never compresses, and a compressed member could inflate to
        far more memory than the file takes (the zip reader trusts the directory's method, so the
        local header's is checked too, for any reader that trusts that one). What is read is then
        bounded by the file's own size."""

        def refuse(what: str) -> NoReturn:
            raise FileError(f'the array "{key}" {what}.')

        def refuse_compressed(method: int, stored: int, inflated: int) -> NoReturn:
            name = ZIP_METHODS.get(method, f"method-{method}")
            refuse(
                f"holds {name}-compressed data ({stored} bytes declared to inflate to "
                f"{inflated}); vantik model files hold their arrays uncompressed"
            )

        if info.compress_type != zipfile.ZIP_STORED:
            refuse_compressed(info.compress_type, info.compress_size, info.file_size)
        if info.flag_bits & 0x1:
            refuse("holds encrypted data")
        if info.compress_size != info.file_size:
            refuse(f"is stored in {info.compress_size} bytes but declared to hold {info.file_size}")
        self.source.seek(info.header_offset)
        header = self.source.read(LOCAL_HEADER.size)
        if len(header) != LOCAL_HEADER.size or header[:4] != LOCAL_SIGNATURE:
            refuse("has no zip header where the zip directory says it starts")
        _, _, flags, method, _, _, _, stored, inflated, name, extra = LOCAL_HEADER.unpack(header)
        if method != zipfile.ZIP_STORED:
            refuse_compressed(method, stored, inflated)
        if flags & 0x1:
            refuse("holds encrypted data")
        if info.header_offset + LOCAL_HEADER.size + name + extra + info.file_size > self.end:
            refuse("reaches past the end of the file")

    @staticmethod
    def _check_size(info: zipfile.ZipInfo, member: zipfile.ZipExtFile, size: int, key: str) -> None:
        # What the zip directory says the member holds, against what its header says: a member
        # that would inflate to more (or holds less) is refused before any of it is read.
        if info.file_size != member.tell() + size:
            raise FileError(
                f'the array "{key}" holds {info.file_size - member.tell()} bytes of '
                f"data where its header needs {size}."
            )

    @staticmethod
    def _read(member: zipfile.ZipExtFile, size: int, key: str, into: Target) -> Target:
        view = memoryview(into).cast("B")
        done = 0
        while done < size:
            if ZERO_COPY:
                got = member.readinto(view[done : done + CHUNK_BYTES])
            else:
                # PyPy's zip reader refuses a sliced view as readinto's target: copy each chunk.
                chunk = member.read(min(CHUNK_BYTES, size - done))
                got = len(chunk)
                view[done : done + got] = chunk
            if not got:
                raise FileError(f'the array "{key}" is cut short.')
            done += got
        return into

    def matrix(self, key: str, shape: Sequence[int]) -> Matrix:
        """The float32 array `key`, which must have exactly this shape."""
        info, member, (stored_shape, fortran, dtype) = self._open(key)
        with member:
            if dtype.str not in ("<f4", ">f4"):
                raise FileError(f'the array "{key}" holds {dtype.str}, not float32.')
            if tuple(stored_shape) != tuple(shape):
                raise FileError(
                    f'the array "{key}" has shape {tuple(stored_shape)!r} where its '
                    f"layer needs {tuple(shape)!r}."
                )
            rows, cols = shape
            self._check_size(info, member, rows * cols * 4, key)
            if ZERO_COPY and rows and cols and not fortran and dtype == numpy.dtype(numpy.float32):
                # The common case: read straight into the engine's own storage, which the layer
                # or optimizer then takes over without a copy.
                tensor = _engine.Tensor(rows, cols)
                self._read(member, rows * cols * 4, key, tensor)
                return tensor
            array = numpy.empty((cols, rows) if fortran else (rows, cols), dtype=dtype)
            if array.size:
                self._read(member, array.nbytes, key, array.data)
        if fortran:
            array = array.T
        return numpy.ascontiguousarray(array, dtype=numpy.float32)

    def layer(
        self, index: int, entry: Json, built: List[vantik.Layer], expanded: List[int], kinds: Kinds
    ) -> vantik.Layer:
        what = f"Layer {index}"
        entry = _as_dict(entry, "A layer entry")
        type_name, kind = _kind(entry, "layer", kinds, what)
        settings = [
            _setting(entry, name, type_name_, what, kind["defaults"])
            for name, type_name_ in kind["settings"]
        ]
        # The engine computes the shapes: an extent may be a setting, a product of two or a
        # formula over them.
        shapes = _engine.tensor_shapes(type_name, settings)
        tensors = [
            self.matrix(f"layers.{index}.{name}", shape)
            for (name, _), shape in zip(kind["tensors"], shapes)
        ]
        children: List[vantik.Layer] = []
        count = 1
        if kind["container"]:
            for child in _as_list(_field(entry, "children", what), f'{what}\'s "children"'):
                child = _index(child, index, f"{what}'s child")
                children.append(built[child])
                count += expanded[child]
                if count > MAX_EXPANDED_LAYERS:
                    raise FileError("the layers nest too many times.")
        expanded.append(count)
        return _engine.build("layer", type_name, settings, tensors, children)

    def part(self, entry: Json, family: str, kinds: Kinds) -> Tuple[Any, _engine.Kind]:
        what = "The " + family
        entry = _as_dict(entry, what)
        type_name, kind = _kind(entry, family, kinds, what)
        settings = [
            _setting(entry, name, type_name_, what, kind["defaults"])
            for name, type_name_ in kind["settings"]
        ]
        held: List[Any] = []
        if family == "optimizer" and entry.get("schedule") is not None:
            held.append(self.part(entry["schedule"], "schedule", kinds)[0])
        return _engine.build(family, type_name, settings, [], held), kind

    def model(self) -> vantik.Model:
        kinds = _engine.kinds()
        description = self.description()
        built: List[vantik.Layer] = []
        expanded: List[int] = []
        for index, entry in enumerate(
            _as_list(
                _field(description, "layers", "The description"), 'The description\'s "layers"'
            )
        ):
            built.append(self.layer(index, entry, built, expanded, kinds))
        top: List[vantik.Layer] = []
        total = 0
        for item in _as_list(
            _field(description, "model", "The description"), 'The description\'s "model"'
        ):
            item = _index(item, len(built), "A model layer")
            top.append(built[item])
            total += expanded[item]
            if total > MAX_EXPANDED_LAYERS:
                raise FileError("the layers nest too many times.")
        entries = [
            _field(description, key, "The description")
            for key in ("optimizer", "loss", "regularizer", "optimizer_state")
        ]
        optimizer_entry, loss_entry, regularizer_entry, state_entry = entries
        model = vantik.Model.__new__(vantik.Model)
        if optimizer_entry is None or loss_entry is None:
            if any(entry is not None for entry in entries):
                raise FileError("a model that is not compiled cannot have compile settings.")
            model.__setstate__((tuple(top), None, None, None, None))
            return model
        optimizer, optimizer_kind = self.part(optimizer_entry, "optimizer", kinds)
        loss, _ = self.part(loss_entry, "loss", kinds)
        regularizer = (
            None
            if regularizer_entry is None
            else self.part(regularizer_entry, "regularizer", kinds)[0]
        )
        state = None
        if state_entry is not None:
            summary = _as_dict(state_entry, "The optimizer state")
            step_count = _field(summary, "step_count", "The optimizer state")
            if not _is_int(step_count) or not 0 <= step_count <= 2**53:
                raise FileError(
                    f'the optimizer state\'s "step_count" must be an integer in 0 .. {2**53}.'
                )
            # Files written before schedules have no position: they had none to keep.
            position = summary.get("schedule_position", 0)
            if not _is_int(position) or not 0 <= position <= 2**53:
                raise FileError(
                    'the optimizer state\'s "schedule_position" must be an integer '
                    f"in 0 .. {2**53}."
                )
            kept = optimizer_kind["slots"][: _engine.slot_count(optimizer)]
            slots = [
                self.matrix(f"optimizer.{slot}.{p}", shape)
                for p, shape in enumerate(_engine.parameter_shapes(top))
                for slot in kept
            ]
            state = (step_count, tuple(slots), position)
        model.__setstate__((tuple(top), optimizer, loss, regularizer, state))
        return model


def load(file: Any) -> vantik.Model:
    """A new Model from a path or a binary file object."""
    if _atomic.is_path(file):
        # A missing or unreadable file is an OSError, as for open().
        with open(os.fspath(file), "rb") as source:
            return _load(source)
    if not hasattr(file, "read"):
        raise TypeError("Model.load() needs a path or a binary file object.")
    return _load(file)


def _load(source: IO[bytes]) -> vantik.Model:
    try:
        with _Reader(source) as reader:
            return reader.model()
    except FileError as error:
        raise ValueError(str(error)) from None
    except MemoryError:
        raise
    except Exception as error:
        # Whatever the zip, .npy and JSON readers or the engine's checks raise about the contents
        # is one kind of error to the caller; running out of memory and interrupts (which are no
        # Exception) stay what they are.
        raise ValueError(
            f"Not a usable vantik model file ({type(error).__name__}: {error})."
        ) from error
