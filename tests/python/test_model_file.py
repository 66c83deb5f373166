"""Model.save and Model.load: the file is plain NumPy, keeps what was compiled, takes paths and
file objects; damaged, foreign and hostile files are refused; and saving over a good file never
destroys it."""

import contextlib
import hashlib
import io
import json
import os
import pathlib
import pickle
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import zipfile

import numpy as np
import pytest

import vantik
from helpers import (
    assert_same_arrays,
    data,
    F,
    file_arrays,
    model_adam_l2_nested,
    model_sgd_mse,
    MODELS,
    PROBE,
    through_file,
    TRIPS,
)
from vantik import _atomic

# ---------------------------------------------------------------------------------------------
# Files


def saved_bytes(model):
    buffer = io.BytesIO()
    model.save(buffer)
    return buffer.getvalue()


def test_a_saved_file_is_plain_numpy():
    model = model_adam_l2_nested()
    X, y = data(model)
    model.fit(X, y, 2, verbose=False, seed=1)
    arrays = file_arrays(model)
    description = json.loads(str(arrays.pop("description")))
    assert description["format"] == "vantik model" and description["version"] == 1
    assert description["layers"] == [
        {"type": "DenseLayer", "input_size": 4, "output_size": 5},
        {"type": "LeakyReLULayer", "alpha": float(F(0.1))},
        {"type": "Sequential", "children": [0, 1]},
        {"type": "DenseLayer", "input_size": 5, "output_size": 2},
    ]
    assert description["model"] == [2, 3]
    assert description["optimizer"] == {
        "type": "Adam",
        "learning_rate": float(F(0.01)),
        "beta_1": float(F(0.9)),
        "beta_2": float(F(0.999)),
        "epsilon": float(F(1e-8)),
    }
    assert description["optimizer_state"] == {"step_count": 2}  # one batch in each of 2 epochs
    assert sorted(arrays) == sorted(
        ["layers.0.weights", "layers.0.bias", "layers.3.weights", "layers.3.bias"]
        + [f"optimizer.{s}.{p}" for s in "mv" for p in range(4)]
    )
    assert all(a.dtype == F for a in arrays.values())
    np.testing.assert_array_equal(arrays["layers.3.weights"], model.layers[1].get_weights())


@pytest.mark.parametrize("compiled", ["uncompiled", "no layers", "sgd", "adam-l2"])
def test_save_and_load_keep_what_was_compiled(compiled, tmp_path):
    model = vantik.Model()
    if compiled != "no layers":
        model.add(vantik.DenseLayer(4, 2, seed=1))
    if compiled == "sgd":
        model.compile(vantik.SGD(0.5), vantik.MSELoss())
    elif compiled == "adam-l2":
        model.compile(vantik.Adam(0.5), vantik.MSELoss(), vantik.L2Regularizer(0.5))
    loaded = through_file(model, tmp_path)
    assert loaded.predict(PROBE).tobytes() == model.predict(PROBE).tobytes()
    X, y = data(model)
    y = y[:, : loaded.predict(PROBE).shape[1]]
    if compiled in ("uncompiled", "no layers"):
        with pytest.raises(RuntimeError, match="must be compiled"):
            loaded.fit(X, y, 1, verbose=False)
    else:
        for m in (model, loaded):
            m.fit(X, y, 2, verbose=False, seed=0)
        assert loaded.predict(PROBE).tobytes() == model.predict(PROBE).tobytes()


@pytest.mark.parametrize(
    "sizes", [(0, 3), (3, 0), (0, 0)], ids=["no inputs", "no outputs", "empty"]
)
def test_layers_without_weights_round_trip(sizes, tmp_path):
    model = vantik.Model()
    model.add(vantik.DenseLayer(*sizes, seed=1))
    model.compile(vantik.Adam(), vantik.MSELoss())
    for trip in TRIPS.values():
        copy_of = trip(model, tmp_path)
        assert copy_of.layers[0].get_weights().shape == sizes
        assert_same_arrays(file_arrays(copy_of), file_arrays(model))


def test_several_layers_without_weights_in_one_pickle():
    model = vantik.Model()
    for sizes in [(0, 3), (3, 0), (0, 0)]:
        model.add(vantik.DenseLayer(*sizes, seed=1))
    model.compile(vantik.Adam(), vantik.MSELoss())
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        loaded = pickle.loads(pickle.dumps(model, protocol))
        assert [layer.get_weights().shape for layer in loaded.layers] == [(0, 3), (3, 0), (0, 0)]
        assert_same_arrays(file_arrays(loaded), file_arrays(model))


@pytest.mark.parametrize("kind", ["str", "pathlib", "no suffix", "file object"])
def test_paths_and_file_objects(kind, tmp_path):
    model = model_sgd_mse()
    path = tmp_path / ("model" if kind == "no suffix" else "model.npz")
    if kind == "file object":
        with open(path, "wb") as out:
            model.save(out)
        with open(path, "rb") as source:
            loaded = vantik.Model.load(source)
    else:
        target = str(path) if kind == "str" else path
        model.save(target)
        assert sorted(tmp_path.iterdir()) == [path]  # exactly the path given
        loaded = vantik.Model.load(target)
    assert loaded.predict(PROBE).tobytes() == model.predict(PROBE).tobytes()


def test_missing_files_and_wrong_arguments():
    with pytest.raises(FileNotFoundError):
        vantik.Model.load("/nonexistent/model.npz")
    for bad in (3, None):
        with pytest.raises(TypeError):
            vantik.Model.load(bad)
        with pytest.raises(TypeError):
            model_sgd_mse().save(bad)


def test_a_model_saved_in_another_process_predicts_identically(tmp_path):
    script = (
        "import sys, numpy as np, vantik\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from helpers import MODELS, PROBE, data\n"
        "model = MODELS['adam-l2-nested']()\n"
        "X, y = data(model)\n"
        "model.fit(X, y, 5, verbose=False, seed=7)\n"
        "model.save(sys.argv[1])\n"
        "sys.stdout.write(model.predict(PROBE).tobytes().hex())\n"
    )
    path = tmp_path / "other.npz"
    result = subprocess.run(
        [sys.executable, "-c", script, str(path), str(pathlib.Path(__file__).parent)],
        capture_output=True,
        text=True,
        check=True,
        timeout=300,
    )
    loaded = vantik.Model.load(path)
    assert loaded.predict(PROBE).tobytes().hex() == result.stdout
    assert result.stdout != MODELS["adam-l2-nested"]().predict(PROBE).tobytes().hex()


def rewritten(original, description=None, drop=(), replace=None, extra=None):
    """The bytes of a file like `original` with its description or arrays changed."""
    with np.load(io.BytesIO(original), allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files if name not in drop}
    if description is not None:
        text = description(json.loads(str(arrays["description"])))
        arrays["description"] = np.array(text if isinstance(text, str) else json.dumps(text))
    arrays.update(replace or {})
    buffer = io.BytesIO()
    np.savez(buffer, **arrays, **(extra or {}))
    return buffer.getvalue()


def edit(path, value):
    def change(description):
        target = description
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
        return description

    return change


def nested_twice(description):
    """40 containers, each holding the one before it twice: a tree of 2**40 layers."""
    layers = [{"type": "ReLULayer"}]
    for i in range(40):
        layers.append({"type": "Sequential", "children": [i, i]})
    return dict(
        description,
        layers=layers,
        model=[40],
        optimizer=None,
        loss=None,
        regularizer=None,
        optimizer_state=None,
    )


class RunsCode:
    ran = False

    def __reduce__(self):
        return (setattr, (RunsCode, "ran", True))


def pickled_description(original):
    with np.load(io.BytesIO(original), allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    arrays["description"] = np.array([RunsCode()], dtype=object)
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def adam_file():
    model = model_adam_l2_nested()
    X, y = data(model)
    model.fit(X, y, 1, verbose=False, seed=1)
    return saved_bytes(model)


BAD_FILES = {
    "not a zip": (lambda f: b"hello, world", "Not a usable vantik model file"),
    "empty": (lambda f: b"", "Not a usable vantik model file"),
    "plain .npy": (lambda f: b"\x93NUMPY" + f[:200], "Not a usable vantik model file"),
    "cut to 10%": (lambda f: f[: len(f) // 10], "Not a usable vantik model file"),
    "cut to 50%": (lambda f: f[: len(f) // 2], "Not a usable vantik model file"),
    "last byte cut": (lambda f: f[:-1], "Not a usable vantik model file"),
    "another program's npz": (lambda f: rewritten(f, drop=["description"]), "description"),
    "description not JSON": (
        lambda f: rewritten(f, description=lambda d: "{not json"),
        "Not a usable vantik model file",
    ),
    "description a list": (lambda f: rewritten(f, description=lambda d: [1, 2]), "JSON object"),
    "description pickled": (pickled_description, "not a text"),
    "another format": (
        lambda f: rewritten(f, description=edit(["format"], "other")),
        "not of a vantik model",
    ),
    "version 2": (
        lambda f: rewritten(f, description=edit(["version"], 2)),
        "Unknown vantik model file version 2; this vantik reads version 1.",
    ),
    "version as text": (
        lambda f: rewritten(f, description=edit(["version"], "1")),
        "Unknown vantik model file version '1'",
    ),
    "weights transposed": (
        lambda f: rewritten(f, replace={"layers.0.weights": np.zeros((5, 4), F)}),
        r'"layers.0.weights" has shape \(5, 4\) where its layer needs \(4, 5\)',
    ),
    "weights float64": (
        lambda f: rewritten(f, replace={"layers.0.weights": np.zeros((4, 5))}),
        "not float32",
    ),
    "bias missing": (lambda f: rewritten(f, drop=["layers.3.bias"]), '"layers.3.bias" is missing'),
    "moment missing": (
        lambda f: rewritten(f, drop=["optimizer.v.3"]),
        '"optimizer.v.3" is missing',
    ),
    "moment of another shape": (
        lambda f: rewritten(f, replace={"optimizer.m.0": np.zeros((1, 5), F)}),
        "optimizer.m.0",
    ),
    "sizes that do not fit the arrays": (
        lambda f: rewritten(f, description=edit(["layers", 0, "input_size"], 2**31 - 1)),
        "layers.0.weights",
    ),
    "negative size": (
        lambda f: rewritten(f, description=edit(["layers", 0, "output_size"], -1)),
        "output_size",
    ),
    "size as text": (
        lambda f: rewritten(f, description=edit(["layers", 0, "input_size"], "4")),
        "input_size",
    ),
    "unknown layer": (
        lambda f: rewritten(f, description=edit(["layers", 1, "type"], "Conv")),
        "unknown type",
    ),
    "child after its container": (
        lambda f: rewritten(f, description=edit(["layers", 2, "children"], [0, 3])),
        "layers before it",
    ),
    "model layer out of range": (
        lambda f: rewritten(f, description=edit(["model"], [2, 9])),
        "layers before it",
    ),
    "unknown optimizer": (
        lambda f: rewritten(f, description=edit(["optimizer", "type"], "RMSprop")),
        "unknown optimizer",
    ),
    "loss without optimizer": (
        lambda f: rewritten(f, description=edit(["optimizer"], None)),
        "not compiled",
    ),
    "learning rate as text": (
        lambda f: rewritten(f, description=edit(["optimizer", "learning_rate"], "fast")),
        "learning_rate",
    ),
    "step count negative": (
        lambda f: rewritten(f, description=edit(["optimizer_state", "step_count"], -3)),
        "step_count",
    ),
    "a tree of 2**40 layers": (lambda f: rewritten(f, description=nested_twice), "nest too many"),
}


@pytest.mark.parametrize("name", list(BAD_FILES))
def test_damaged_or_foreign_files_raise_value_error(name, tmp_path):
    damage, message = BAD_FILES[name]
    path = tmp_path / "bad.npz"
    path.write_bytes(damage(adam_file()))
    with pytest.raises(ValueError, match=message):
        vantik.Model.load(path)
    assert not RunsCode.ran


def test_every_truncation_of_a_small_file_raises_value_error():
    model = vantik.Model()
    model.add(vantik.DenseLayer(2, 1, seed=0))
    model.compile(vantik.Adam(), vantik.MSELoss())
    whole = saved_bytes(model)
    for end in range(0, len(whole), 7):
        with pytest.raises(ValueError):
            vantik.Model.load(io.BytesIO(whole[:end]))
    vantik.Model.load(io.BytesIO(whole))


def test_members_that_are_not_ours_are_ignored():
    original = adam_file()
    extended = rewritten(original, extra={"notes": np.arange(3)})
    assert zipfile.ZipFile(io.BytesIO(extended)).namelist()[-1] == "notes.npy"
    loaded, reference = (
        vantik.Model.load(io.BytesIO(extended)),
        vantik.Model.load(io.BytesIO(original)),
    )
    assert loaded.predict(PROBE).tobytes() == reference.predict(PROBE).tobytes()


# ---------------------------------------------------------------------------------------------
# Models that once could not be saved, and hostile files


def grown_after_fit():
    """A container grown after the model was fitted: the optimizer's state no longer fits the
    parameters, and the next fit starts it afresh."""
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(4, 3, seed=1))
    model = vantik.Model()
    model.add(inner)
    model.add(vantik.DenseLayer(3, 2, seed=2))
    model.compile(vantik.Adam(0.01), vantik.MSELoss(), vantik.L2Regularizer(1e-3))
    X, y = data(model)
    model.fit(X, y, 2, batch_size=3, verbose=False, seed=1)
    inner.add(vantik.DenseLayer(3, 3, seed=3))
    return model


@pytest.mark.parametrize("trip", list(TRIPS))
def test_a_container_grown_after_fit_round_trips(trip, tmp_path):
    original = grown_after_fit()
    restored = TRIPS[trip](original, tmp_path)
    arrays = file_arrays(original)
    assert not [name for name in arrays if name.startswith("optimizer.")]  # no stale state
    assert_same_arrays(file_arrays(restored), arrays)
    X, y = data(original)
    for model in (original, restored):
        model.fit(X, y, 3, batch_size=3, verbose=False, seed=2)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    assert restored.predict(PROBE).tobytes() == original.predict(PROBE).tobytes()


def diverged_batch_norm():
    """A model whose fit diverged through a batch-normalisation layer: NaN scale, shift and
    running statistics, and the Adam state the fit reached."""
    norm = vantik.BatchNormLayer(5)
    model = vantik.Model()
    for layer in (vantik.DenseLayer(4, 5, seed=1), norm, vantik.DenseLayer(5, 2, seed=2)):
        model.add(layer)
    model.compile(vantik.Adam(1e30), vantik.MSELoss())
    X, y = data(model)
    with pytest.warns(RuntimeWarning, match="diverged"):
        model.fit(X, y, 3, batch_size=4, verbose=False, seed=1)
    return model, norm


@pytest.mark.parametrize("trip", list(TRIPS))
def test_a_diverged_batch_norm_model_round_trips(trip, tmp_path):
    original, norm = diverged_batch_norm()
    statistics = [
        norm.get_scale(),
        norm.get_shift(),
        norm.get_running_mean(),
        norm.get_running_var(),
    ]
    assert all(np.isnan(values).any() for values in statistics)
    restored = TRIPS[trip](original, tmp_path)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    outputs = restored.predict(PROBE)
    assert np.isnan(outputs).all() and outputs.tobytes() == original.predict(PROBE).tobytes()


def test_a_step_count_at_its_cap_stays_there_and_saves_again(tmp_path):
    model = model_adam_l2_nested()
    X, y = data(model)
    model.fit(X, y, 1, verbose=False, seed=1)
    capped = rewritten(
        saved_bytes(model), description=edit(["optimizer_state", "step_count"], 2**53)
    )
    loaded = vantik.Model.load(io.BytesIO(capped))
    loaded.fit(X, y, 2, verbose=False, seed=2)
    for again in (
        pickle.loads(pickle.dumps(loaded)),
        vantik.Model.load(io.BytesIO(saved_bytes(loaded))),
    ):
        assert json.loads(str(file_arrays(again)["description"]))["optimizer_state"] == {
            "step_count": 2**53
        }
        assert again.predict(PROBE).tobytes() == loaded.predict(PROBE).tobytes()


SURROGATE = "\ud800"


@pytest.mark.parametrize(
    "path, value, message",
    [
        (["layers", 1, "type"], SURROGATE, "unknown type"),
        (["format"], "vantik model" + SURROGATE, "not of a vantik model"),
        (["optimizer", "type"], SURROGATE, "unknown optimizer"),
        (["layers", 1, "alpha"], 10**400, "alpha"),
        (["optimizer", "learning_rate"], -(10**400), "learning_rate"),
        (["regularizer", "l2"], 10**309, "l2"),
        (["layers", 0, "input_size"], 10**400, "input_size"),
        (["optimizer_state", "step_count"], 2**53 + 1, "step_count"),
    ],
    ids=[
        "surrogate type",
        "surrogate format",
        "surrogate optimizer",
        "huge alpha",
        "huge learning rate",
        "huge l2",
        "huge size",
        "step count past its cap",
    ],
)
def test_strange_values_in_a_file_raise_value_error(path, value, message):
    damaged = rewritten(adam_file(), description=edit(path, value))
    with pytest.raises(ValueError, match=message):
        vantik.Model.load(io.BytesIO(damaged))


@pytest.mark.parametrize(
    "cls, state, error",
    [
        ("LeakyReLULayer", (10**400,), ValueError),
        ("L2Regularizer", (-(10**400),), ValueError),
        ("SGD", (10**309,), ValueError),
        ("Adam", (10**400,), ValueError),
        ("LeakyReLULayer", ("0.5",), TypeError),
        ("Adam", (True, 0.9, 0.999, 1e-8), TypeError),
        ("Sequential", ((vantik.MSELoss(),),), TypeError),
        ("Sequential", ([],), TypeError),
    ],
    ids=[
        "huge alpha",
        "huge l2",
        "huge rate",
        "huge Adam rate",
        "text alpha",
        "bool rate",
        "a loss as layer",
        "a list of layers",
    ],
)
def test_strange_values_in_a_state_raise_value_or_type_error(cls, state, error):
    instance = getattr(vantik, cls).__new__(getattr(vantik, cls))
    with pytest.raises(error):
        instance.__setstate__(state)


def run_python(source, timeout=120, env=None):
    """Runs source in a fresh interpreter (with env, when given); returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", source],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=pathlib.Path(__file__).parent,
        env=env,
    )


WIDE = """
import io, json, time, numpy as np, vantik
# One container holding one ReLU {count} times, {holders} containers each holding it, and a model
# holding the last of them.
layers = [{{"type": "ReLULayer"}}, {{"type": "Sequential", "children": [0] * {count}}}]
layers += [{{"type": "Sequential", "children": [1]}} for _ in range({holders})]
description = {{"format": "vantik model", "version": 1, "layers": layers,
               "model": [len(layers) - 1], "optimizer": None, "loss": None,
               "regularizer": None, "optimizer_state": None}}
buffer = io.BytesIO()
np.savez(buffer, description=np.array(json.dumps(description)))
model = vantik.Model.load(io.BytesIO(buffer.getvalue()))
print(len(model.layers), len(model.layers[0].layers[0].layers))
# The same structure through add.
relu, wide = vantik.ReLULayer(), vantik.Sequential()
for _ in range({count}):
    wide.add(relu)
holders = []
for _ in range({holders}):
    holders.append(vantik.Sequential())
    holders[-1].add(wide)
print("built")
"""


def test_a_wide_shared_container_loads_in_time_proportional_to_the_file():
    # Walking the wide container at every add of a holder would take 2 * 10**9 steps.
    result = run_python(WIDE.format(count=999_000, holders=2000), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "999000", "built"]


def test_a_tree_beyond_the_limit_is_refused_quickly():
    source = WIDE.format(count=999_000, holders=3).replace(
        '"model": [len(layers) - 1]', '"model": [2, 3, 4]'
    )
    result = run_python(source, timeout=120)
    assert result.returncode != 0
    assert (
        "ValueError: Not a usable vantik model file: the layers nest too many times."
        in result.stderr
    )


BOMB = """
import io, json, zipfile, zlib, numpy as np, vantik
from numpy.lib import format as npy
model = vantik.Model()
model.add(vantik.DenseLayer({rows}, {cols}, seed=1))
buffer = io.BytesIO()
model.save(buffer)
with np.load(io.BytesIO(buffer.getvalue()), allow_pickle=False) as archive:
    arrays = {{name: archive[name] for name in archive.files}}
out = io.BytesIO()
with zipfile.ZipFile(out, "w") as archive:
    for name, array in arrays.items():
        if name == "layers.0.weights":
            continue
        with archive.open(name + ".npy", "w") as member:
            npy.write_array(member, array)
    info = zipfile.ZipInfo("layers.0.weights.npy")
    info.compress_type = zipfile.ZIP_DEFLATED
    with archive.open(info, "w") as member:
        header = io.BytesIO()
        npy.write_array_header_1_0(header, npy.header_data_from_array_1_0(arrays["layers.0.weights"]))
        member.write(header.getvalue())
        chunk = bytes({inflated_chunk})
        for _ in range({chunks}):
            member.write(chunk)
data = out.getvalue()
print(len(data), flush=True)
# From here on the process may take only {limit} more bytes of address space (set after the
# libraries have started their threads, whose start-up does not take a limit well).
import resource
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + {limit}, resource.RLIM_INFINITY))
try:
    vantik.Model.load(io.BytesIO(data))
except ValueError as error:
    print("ValueError", error)
"""


@pytest.mark.parametrize(
    "rows, cols, inflated_chunk, chunks, limit",
    [
        # A member declared 2 x 2 that holds 512 MB of zeros.
        (2, 2, 1 << 20, 512, 256 << 20),
        # A layer declared 30,000 x 30,000 (3.6 GB) whose member holds 64 bytes.
        (30000, 30000, 64, 0, 256 << 20),
    ],
    ids=["inflates far beyond its shape", "far smaller than its shape"],
)
def test_members_whose_size_disagrees_with_their_shape_are_refused_before_reading(
    rows, cols, inflated_chunk, chunks, limit
):
    source = BOMB.format(
        rows=rows, cols=cols, inflated_chunk=inflated_chunk, chunks=chunks, limit=limit
    )
    if chunks == 0:
        # No real layer of that size is ever made: the description lies about a small one.
        source = source.replace(
            f"vantik.DenseLayer({rows}, {cols}, seed=1)", "vantik.DenseLayer(2, 2, seed=1)"
        )
        source = source.replace(
            "arrays = {name: archive[name] for name in archive.files}",
            "arrays = {name: archive[name] for name in archive.files}\n"
            'description = json.loads(str(arrays["description"]))\n'
            f'description["layers"][0].update(input_size={rows}, output_size={cols})\n'
            'arrays["description"] = np.array(json.dumps(description))\n'
            f'arrays["layers.0.bias"] = np.zeros((1, {cols}), np.float32)\n'
            f"big = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), ({rows}, {cols}), (0, 0))",
        )
        source = source.replace(
            'npy.header_data_from_array_1_0(arrays["layers.0.weights"])',
            "npy.header_data_from_array_1_0(big)",
        )
    # OpenBLAS's own worker threads (one per core; the engine never uses them) take their
    # buffers as they start, and on a machine of many cores some may still be starting when the
    # limit is set: they then retry for ever and the process never ends. One thread has none.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    result = run_python(source, timeout=240, env=env)
    assert result.returncode == 0, result.stderr
    size, outcome = result.stdout.splitlines()
    assert int(size) < 4 << 20
    assert outcome.startswith(
        'ValueError Not a usable vantik model file: the array "layers.0.weights" holds '
    )


COMPRESSED_ZEROS = """
import io, json, resource, sys, zipfile
import numpy as np, vantik
from numpy.lib import format as npy

def write_array(archive, name, array=None, header=None, zeros=0, compress=False):
    info = zipfile.ZipInfo(name + ".npy")
    info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    with archive.open(info, "w", force_zip64=True) as member:
        if array is not None:
            npy.write_array(member, array)
        else:
            npy.write_array_header_1_0(member, header)
            chunk = bytes(1 << 22)
            for start in range(0, zeros, len(chunk)):
                member.write(chunk[: zeros - start])

# A dense layer of {rows} x {cols} whose weights are deflate-compressed zeros: every size in the
# file agrees with the description.
rows, cols = {rows}, {cols}
description = {{"format": "vantik model", "version": 1, "model": [0],
               "layers": [{{"type": "DenseLayer", "input_size": rows, "output_size": cols}}],
               "optimizer": None, "loss": None, "regularizer": None, "optimizer_state": None}}
out = io.BytesIO()
with zipfile.ZipFile(out, "w") as archive:
    write_array(archive, "description", np.array(json.dumps(description)))
    write_array(archive, "layers.0.weights", header={{"descr": "<f4", "fortran_order": False,
                                                     "shape": (rows, cols)}},
                zeros=rows * cols * 4, compress=True)
    write_array(archive, "layers.0.bias", np.zeros((1, cols), np.float32), compress=False)
data = out.getvalue()
# Everything a load imports and sets up, on an honest file first.
honest = io.BytesIO()
model = vantik.Model()
model.add(vantik.DenseLayer(3, 2))
model.save(honest)
vantik.Model.load(io.BytesIO(honest.getvalue()))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    vantik.Model.load(io.BytesIO(data))
    outcome = "loaded"
except ValueError as error:
    outcome = "ValueError " + str(error)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(len(data), grown, outcome)
"""


def test_compressed_zeros_that_fit_the_description_are_refused_before_they_inflate():
    # 20,000 x 20,000 float32 weights (1.6 GB) as about 1.6 MB of deflated zeros.
    result = run_python(COMPRESSED_ZEROS.format(rows=20000, cols=20000), timeout=240)
    assert result.returncode == 0, result.stderr
    size, grown, outcome = result.stdout.split(maxsplit=2)
    assert 1 << 20 < int(size) < 4 << 20
    assert outcome.startswith(
        "ValueError Not a usable vantik model file: the array "
        '"layers.0.weights" holds deflate-compressed data ('
    )
    assert (
        "declared to inflate to 1600000128); vantik model files hold their arrays "
        "uncompressed." in outcome
    )
    assert int(grown) < 4 * int(size)


def crafted(original, change):
    """`original` rewritten member by member, `change(info, data)` giving each member's new
    zip entry and bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(original)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            target.writestr(*change(info, source.read(info)))
    return out.getvalue()


def compressed(name, method=zipfile.ZIP_DEFLATED):
    def change(info, data):
        if info.filename == name + ".npy":
            info.compress_type = method
        return info, data

    return change


def local_header_says_deflated(original, name):
    """The member's local header claims deflate while the zip directory says stored."""
    data = bytearray(original)
    offset = zipfile.ZipFile(io.BytesIO(original)).getinfo(name + ".npy").header_offset
    data[offset + 8 : offset + 10] = zipfile.ZIP_DEFLATED.to_bytes(2, "little")
    return bytes(data)


def sizes_lie(original, name, stored, inflated):
    """The zip directory's stored and inflated sizes of a member replaced (the file rewritten
    first without zip64 fields, so the sizes are the directory entry's own fields)."""
    data = bytearray(crafted(original, lambda info, member: (info, member)))
    entry = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo(name + ".npy")
    start = data.rfind(b"PK\x01\x02", 0, data.find(b"PK\x05\x06"))
    while data[start + 42 : start + 46] != entry.header_offset.to_bytes(4, "little"):
        start = data.rfind(b"PK\x01\x02", 0, start)
    data[start + 20 : start + 28] = stored.to_bytes(4, "little") + inflated.to_bytes(4, "little")
    return bytes(data)


@pytest.mark.parametrize(
    "damage, message",
    [
        (
            lambda f: crafted(f, compressed("layers.0.weights")),
            '"layers.0.weights" holds deflate-compressed data',
        ),
        (
            lambda f: crafted(f, compressed("description", zipfile.ZIP_BZIP2)),
            '"description" holds bzip2-compressed data',
        ),
        (
            lambda f: crafted(f, compressed("optimizer.v.3", zipfile.ZIP_LZMA)),
            '"optimizer.v.3" holds lzma-compressed data',
        ),
        (
            lambda f: local_header_says_deflated(crafted(f, lambda i, d: (i, d)), "layers.3.bias"),
            '"layers.3.bias" holds deflate-compressed data',
        ),
        (
            lambda f: sizes_lie(f, "layers.0.weights", 10**9, 208),
            '"layers.0.weights" is stored in 1000000000 bytes but declared to hold 208',
        ),
        (
            lambda f: sizes_lie(f, "layers.0.weights", 10**9, 10**9),
            '"layers.0.weights" reaches past the end of the file',
        ),
    ],
    ids=[
        "deflate",
        "bzip2 description",
        "lzma moment",
        "local header deflate",
        "stored size beyond the inflated",
        "sizes beyond the file",
    ],
)
def test_compressed_or_misplaced_members_are_refused_by_name(damage, message):
    with pytest.raises(ValueError, match=message):
        vantik.Model.load(io.BytesIO(damage(adam_file())))


class InterruptingReader(io.BytesIO):
    """A file whose reads ask for Ctrl-C once `after` bytes have been read."""

    def __init__(self, data, after):
        super().__init__(data)
        self.after = after

    def read(self, *args):
        chunk = super().read(*args)
        if self.after is not None and self.tell() > self.after:
            self.after = None
            import _thread

            _thread.interrupt_main()
        return chunk


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raising KeyboardInterrupt, as in an interactive session: Python leaves SIGINT
    ignored when it starts with it ignored (a background job of a shell), and then
    _thread.interrupt_main() does nothing."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_during_a_load_raises_keyboard_interrupt(ctrl_c_raises):
    model = vantik.Model()
    model.add(vantik.DenseLayer(1024, 2048, seed=1))
    model.compile(vantik.Adam(), vantik.MSELoss())
    data = saved_bytes(model)
    for after in (len(data) // 4, len(data) // 2):
        with pytest.raises(KeyboardInterrupt):
            vantik.Model.load(InterruptingReader(data, after))

    # Saving stops too: the interrupt is raised by the next Python step and nothing swallows it.
    class InterruptingWriter(io.BytesIO):
        def write(self, chunk):
            if self.tell() > len(data) // 2:
                import _thread

                _thread.interrupt_main()
            return super().write(chunk)

    with pytest.raises(KeyboardInterrupt):
        model.save(InterruptingWriter())
    assert vantik.Model.load(io.BytesIO(data)).predict(PROBE[:, :1].repeat(1024, 1)).shape == (
        6,
        2048,
    )


# ---------------------------------------------------------------------------------------------
# Saving over a good file never destroys it: Model.save and Model.export_onnx to a path write a
# temporary file beside the target and rename it over the target only once it is complete. A full
# disk, Ctrl-C during a large save and a process killed mid-save each leave the old file loadable
# (at worst a stray, clearly named temporary file after a kill). Whatever could hang or leave a
# mount behind runs in a subprocess with a timeout or a fixture that cleans up.


WRITERS = ["save", "export_onnx"]
SUFFIX = {"save": "npz", "export_onnx": "onnx"}


def temporaries(folder, name):
    """The temporary files a write to folder/name leaves while it runs."""
    pattern = re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{8}\.tmp")
    return [entry for entry in os.listdir(folder) if pattern.fullmatch(entry)]


def small_model(seed=1):
    model = vantik.Model()
    model.add(vantik.DenseLayer(4, 3, seed=seed))
    return model


def written(model, writer):
    """The bytes `writer` produces for `model` (what a path written by it must hold)."""
    buffer = io.BytesIO()
    getattr(model, writer)(buffer)
    return buffer.getvalue()


def assert_holds(path, model, writer):
    """The file at path is what `writer` wrote for `model`: a model file that loads to the same
    weights, or the same ONNX bytes."""
    if writer == "export_onnx":
        assert path.read_bytes() == written(model, writer)
    else:
        assert weights(vantik.Model.load(path)) == weights(model)


def weights(model):
    """The weights and bias of a model of one dense layer, as bytes."""
    layer = model.layers[0]
    return layer.get_weights().tobytes() + layer.get_bias().tobytes()


# ---------------------------------------------------------------------------------------------
# What a path written in one step keeps of the plain open(path, "wb") it replaces


@pytest.mark.parametrize("writer", WRITERS)
def test_a_new_file_gets_the_mode_open_gives_and_a_replaced_one_keeps_its_own(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    old_mask = os.umask(0o027)
    try:
        getattr(small_model(), writer)(path)
        assert stat.S_IMODE(path.stat().st_mode) == 0o640  # 0o666 less the umask, as open gives
        path.chmod(0o604)
        getattr(small_model(2), writer)(path)
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o604
    assert_holds(path, small_model(2), writer)
    assert sorted(os.listdir(tmp_path)) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_link_keeps_pointing_at_the_file_it_names(writer, tmp_path):
    target = tmp_path / "real" / f"model.{SUFFIX[writer]}"
    target.parent.mkdir()
    getattr(small_model(), writer)(target)
    link = tmp_path / "link"
    link.symlink_to(target)
    getattr(small_model(2), writer)(str(link).encode())  # a bytes path, too
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert_holds(target, small_model(2), writer)
    assert sorted(os.listdir(target.parent)) == [target.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_of_250_bytes_is_written_as_open_would(writer, tmp_path):
    path = tmp_path / ("m" * 245 + "." + SUFFIX[writer])[-250:]
    getattr(small_model(), writer)(path)
    assert_holds(path, small_model(), writer)
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_pipe_is_written_not_replaced(writer, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    getattr(small_model(), writer)(pipe)
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.stat(pipe).st_mode) and os.listdir(tmp_path) == ["pipe"]
    if writer == "export_onnx":
        assert received == [written(small_model(), writer)]
    else:  # written without seeking, as to any stream
        assert weights(vantik.Model.load(io.BytesIO(received[0]))) == weights(small_model())


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError, ValueError])
def test_a_write_that_fails_leaves_the_old_file_and_no_temporary(failure, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"good")
    with pytest.raises(failure):
        with _atomic.replacing(path) as out:
            out.write(b"half")
            raise failure("stopped mid-write")
    assert path.read_bytes() == b"good"
    assert os.listdir(tmp_path) == ["data.bin"]
    with _atomic.replacing(path) as out:
        out.write(b"new")
    assert path.read_bytes() == b"new" and os.listdir(tmp_path) == ["data.bin"]


def test_a_folder_that_is_missing_is_an_os_error_and_writes_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        small_model().save(tmp_path / "missing" / "model.npz")
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------------
# A full disk: a small tmpfs mounted for the test


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs mounted on a folder of tmp_path (root only)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    folder = tmp_path / "disk"
    folder.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", str(folder)],
            capture_output=True,
            text=True,
            timeout=30,
        )
    except FileNotFoundError:
        pytest.skip("no mount command")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


def fill(folder):
    """Fills the disk holding folder with one file."""
    chunk = b"\xff" * 4096
    with open(folder / "filler", "wb", buffering=0) as out:
        with contextlib.suppress(OSError):
            while True:
                out.write(chunk)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_disk_raises_os_error_and_keeps_the_old_file(writer, small_disk):
    path = small_disk / f"model.{SUFFIX[writer]}"
    good = vantik.Model()
    good.add(vantik.DenseLayer(64, 64, seed=1))  # 16 KB of weights
    getattr(good, writer)(path)
    bigger = vantik.Model()
    bigger.add(vantik.DenseLayer(128, 128, seed=2))
    fill(small_disk)
    with pytest.raises(OSError) as raised:
        getattr(bigger, writer)(path)
    assert "No space left on device" in str(raised.value)
    assert_holds(path, good, writer)
    assert sorted(os.listdir(small_disk)) == ["filler", path.name]
    # With room again the same call replaces it.
    (small_disk / "filler").unlink()
    getattr(bigger, writer)(path)
    assert_holds(path, bigger, writer)
    assert os.listdir(small_disk) == [path.name]


# ---------------------------------------------------------------------------------------------
# Ctrl-C and SIGKILL delivered while a child process saves a large model over a good file

SAVING_CHILD = r"""
import hashlib, io, signal, sys, vantik
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C, even if started ignored
path, writer = sys.argv[1], sys.argv[2]

def model(inputs, outputs, seed):
    m = vantik.Model()
    m.add(vantik.DenseLayer(inputs, outputs, seed=seed))
    return m

def digest(m):
    # What identifies the file's contents: the weights for a model file, the bytes for ONNX.
    if writer == "export_onnx":
        return hashlib.sha256(m.to_onnx()).hexdigest()
    layer = m.layers[0]
    return hashlib.sha256(layer.get_weights().tobytes() + layer.get_bias().tobytes()).hexdigest()

small, big = model(4, 3, 1), model(2048, 4096, 2)  # 32 MB of weights
print(digest(small), digest(big))
getattr(small, writer)(path)
print("written", flush=True)
try:
    while True:  # until interrupted: each save that completes leaves a whole file too
        getattr(big, writer)(path)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def file_digest(path, writer):
    if writer == "export_onnx":
        return hashlib.sha256(path.read_bytes()).hexdigest()
    return hashlib.sha256(weights(vantik.Model.load(path))).hexdigest()


def interrupt_mid_save(path, writer, signal_number, timeout=120):
    """Starts a child saving over path in a loop, delivers the signal while a temporary file of
    at least 1 MB is being written, and returns the child's output, exit status and the two
    digests the file may hold."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SAVING_CHILD), str(path), writer],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        digests = child.stdout.readline().split()
        assert child.stdout.readline() == "written\n", child.communicate(timeout=timeout)
        deadline = time.monotonic() + timeout
        sent = False
        while not sent and time.monotonic() < deadline and child.poll() is None:
            for name in temporaries(path.parent, path.name):
                with contextlib.suppress(FileNotFoundError):
                    if os.stat(path.parent / name).st_size >= 1 << 20:
                        child.send_signal(signal_number)
                        sent = True
                        break
        assert sent, "no temporary file of 1 MB appeared"
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    return out, err, child.returncode, digests


@pytest.mark.parametrize("writer", WRITERS)
def test_ctrl_c_during_a_large_save_keeps_a_whole_file_and_no_temporary(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    out, err, code, digests = interrupt_mid_save(path, writer, signal.SIGINT)
    assert code == 0 and out == "KeyboardInterrupt\n", err
    assert file_digest(path, writer) in digests  # the old file, or a save that had completed
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_sigkill_during_a_large_save_keeps_a_whole_file(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    _, err, code, digests = interrupt_mid_save(path, writer, signal.SIGKILL)
    assert code == -signal.SIGKILL, err
    assert file_digest(path, writer) in digests
    stray = temporaries(tmp_path, path.name)
    assert sorted(os.listdir(tmp_path)) == sorted([path.name] + stray) and len(stray) <= 1
