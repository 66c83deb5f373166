"""Trained models leaving the process: weights in and out of dense layers, Model.layers, pickling
and copying of every class, and Model.save / Model.load."""

import copy
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import vantik
from vantik import _engine
from helpers import F, concrete_classes, embedded_width, example, unaligned

PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))
PROBE = np.linspace(-2.0, 2.0, 24, dtype=F).reshape(6, 4)


# ---------------------------------------------------------------------------------------------
# Models to round-trip. Every dense layer draws from a seed of its own, so building them does not
# depend on the shared generator.

def model_sgd_mse():
    model = vantik.Model()
    model.add(vantik.DenseLayer(4, 6, seed=1))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(6, 2, seed=2))
    model.compile(vantik.SGD(0.05), vantik.MSELoss())
    return model


def model_adam_l2_nested():
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(4, 5, seed=3))
    inner.add(vantik.LeakyReLULayer(0.1))
    model = vantik.Model()
    model.add(inner)
    model.add(vantik.DenseLayer(5, 2, seed=4))
    model.compile(vantik.Adam(0.01), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-3))
    return model


def model_shared_layer():
    """One layer added twice, once inside a container and once at the top."""
    shared = vantik.DenseLayer(4, 4, seed=5)
    inner = vantik.Sequential()
    inner.add(shared)
    inner.add(vantik.ReLULayer())
    model = vantik.Model()
    model.add(inner)
    model.add(shared)
    model.add(vantik.DenseLayer(4, 2, seed=6))
    model.compile(vantik.Adam(0.02), vantik.MSELoss(), vantik.L2Regularizer(1e-2))
    return model


MODELS = {"sgd-mse": model_sgd_mse, "adam-l2-nested": model_adam_l2_nested,
          "shared-layer": model_shared_layer}


def with_codes(model, X):
    """X with whole-number category codes (0 .. 4, some beyond a table) in the columns a
    categorical first layer reads; X itself for any other model."""
    first = model.layers[0] if model.layers else None
    if not isinstance(first, vantik.CategoricalEmbeddingLayer):
        return X
    X = X.copy()
    for j, column in enumerate(first.columns):
        X[:, column] = (np.arange(len(X)) + j) % 5
    return X


def data(model):
    y = np.zeros((8, 2), F)
    y[np.arange(8), np.arange(8) % 2] = 1.0
    return with_codes(model, np.linspace(-1.0, 1.0, 32, dtype=F).reshape(8, 4)), y


def file_arrays(model):
    """Every array a save writes: all weights, biases and optimizer state, by name."""
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    with np.load(buffer, allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


def assert_same_arrays(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert a[name].dtype == b[name].dtype and a[name].tobytes() == b[name].tobytes(), name


def through_file(model, tmp_path):
    path = tmp_path / "model.npz"
    model.save(path)
    return vantik.Model.load(path)


def through_buffer(model, tmp_path):
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    return vantik.Model.load(buffer)


TRIPS = {f"pickle-{p}": (lambda m, _, p=p: pickle.loads(pickle.dumps(m, protocol=p)))
         for p in PROTOCOLS}
TRIPS.update({"deepcopy": lambda m, _: copy.deepcopy(m), "file": through_file,
              "buffer": through_buffer})


# ---------------------------------------------------------------------------------------------
# set_weights, set_bias, get_weights, get_bias

SET_CASES = {
    "float32 matrix": ("set_weights", np.arange(6, dtype=F).reshape(2, 3), "get_weights"),
    "float64 matrix": ("set_weights", np.arange(6, dtype=np.float64).reshape(2, 3) / 7, "get_weights"),
    "nested lists": ("set_weights", [[1, 2, 3], [4, 5, 6]], "get_weights"),
    "Fortran order": ("set_weights", np.asfortranarray(np.arange(6, dtype=F).reshape(2, 3)),
                      "get_weights"),
    "bias row": ("set_bias", np.array([[0.5, -1.5, 2.5]], F), "get_bias"),
    "1-D bias": ("set_bias", np.array([0.5, -1.5, 2.5], F), "get_bias"),
    "bias list": ("set_bias", [7, 8, 9], "get_bias"),
}


@pytest.mark.parametrize("name", list(SET_CASES))
def test_set_then_get_round_trips_as_float32(name):
    setter, value, getter = SET_CASES[name]
    value = copy.deepcopy(value)
    layer = vantik.DenseLayer(2, 3, seed=0)
    getattr(layer, setter)(value)
    got = getattr(layer, getter)()
    expected = np.array(value, dtype=F).reshape(got.shape)
    assert got.dtype == F and got.tobytes() == np.ascontiguousarray(expected).tobytes()
    # The layer took a copy.
    if isinstance(value, np.ndarray):
        value[...] = 0
        assert getattr(layer, getter)().tobytes() == np.ascontiguousarray(expected).tobytes()


def test_unaligned_arrays_are_taken_as_their_values():
    layer = vantik.DenseLayer(2, 3, seed=0)
    weights, bias = np.arange(6, dtype=F).reshape(2, 3) / 7, np.array([1, 2, 3], F) / 9
    layer.set_weights(unaligned(weights))
    layer.set_bias(unaligned(bias))
    assert layer.get_weights().tobytes() == weights.tobytes()
    assert layer.get_bias().tobytes() == bias.reshape(1, 3).tobytes()
    # Out-of-band pickle buffers that land at odd addresses, as a transport may deliver them.
    buffers = []
    data = pickle.dumps(layer, protocol=5, buffer_callback=buffers.append)
    assert buffers
    odd = [memoryview(b"\0" + bytes(buffer.raw()))[1:] for buffer in buffers]
    loaded = pickle.loads(data, buffers=odd)
    assert loaded.get_weights().tobytes() == weights.tobytes()
    assert loaded.get_bias().tobytes() == bias.reshape(1, 3).tobytes()


SHAPE_ERRORS = {
    "weights transposed": ("set_weights", np.zeros((3, 2)), "(2, 3)", "(3, 2)"),
    "weights as a row": ("set_weights", np.zeros(6), "(2, 3)", "(6,)"),
    "weights 3-D": ("set_weights", np.zeros((2, 3, 1)), "(2, 3)", "(2, 3, 1)"),
    "weights scalar": ("set_weights", 1.0, "(2, 3)", "()"),
    "bias as a column": ("set_bias", np.zeros((3, 1)), "(1, 3)", "(3, 1)"),
    "bias too long": ("set_bias", np.zeros(4), "(1, 3)", "(1, 4)"),
    "bias two rows": ("set_bias", np.zeros((2, 3)), "(1, 3)", "(2, 3)"),
    "bias 3-D": ("set_bias", np.zeros((1, 1, 3)), "(1, 3)", "(1, 1, 3)"),
}


@pytest.mark.parametrize("name", list(SHAPE_ERRORS))
def test_wrong_shapes_are_refused_naming_both_and_change_nothing(name):
    setter, value, expected, got = SHAPE_ERRORS[name]
    layer = vantik.DenseLayer(2, 3, seed=0)
    before = layer.get_weights().tobytes(), layer.get_bias().tobytes()
    with pytest.raises(ValueError) as error:
        getattr(layer, setter)(value)
    assert str(error.value) == f"{setter} expects shape {expected}, got {got}."
    assert (layer.get_weights().tobytes(), layer.get_bias().tobytes()) == before


@pytest.mark.parametrize("value", [None, "abc", object(), [[1, 2], [3]]],
                         ids=["None", "str", "object", "ragged"])
def test_values_that_are_not_numbers_are_a_type_error(value):
    layer = vantik.DenseLayer(2, 3, seed=0)
    for setter in ("set_weights", "set_bias"):
        with pytest.raises(TypeError):
            getattr(layer, setter)(value)


def test_new_weights_change_predictions():
    layer = vantik.DenseLayer(2, 1, seed=0)
    model = vantik.Model()
    model.add(layer)
    layer.set_weights([[2.0], [-1.0]])
    layer.set_bias([0.5])
    out = model.predict(np.array([[1.0, 1.0], [3.0, 0.0]], F))
    np.testing.assert_array_equal(out, np.array([[1.5], [6.5]], F))


def test_model_layers_are_the_added_objects_in_order():
    model = vantik.Model()
    assert model.layers == ()
    dense, relu, inner = vantik.DenseLayer(2, 2, seed=0), vantik.ReLULayer(), vantik.Sequential()
    for layer in (dense, relu, inner, dense):
        model.add(layer)
    layers = model.layers
    assert isinstance(layers, tuple) and len(layers) == 4
    assert all(a is b for a, b in zip(layers, (dense, relu, inner, dense)))
    with pytest.raises(AttributeError):
        model.layers = ()


def test_model_layers_keep_their_type_after_the_caller_drops_them():
    model = vantik.Model()
    model.add(vantik.DenseLayer(2, 3, seed=0))
    model.add(vantik.LeakyReLULayer(0.5))
    assert [type(layer) for layer in model.layers] == [vantik.DenseLayer, vantik.LeakyReLULayer]
    assert model.layers[0].get_weights().shape == (2, 3)


# ---------------------------------------------------------------------------------------------
# Pickling and copying every class

def fixed_model(layer=None, optimizer=None, loss=None, regularizer=None, schedule=None):
    """A small model around the given parts (a schedule: SGD's); the rest is fixed. An embedding
    layer, which takes the 4 inputs itself, comes first."""
    if schedule is not None:
        optimizer = vantik.SGD(0.1, schedule=schedule)
    model = vantik.Model()
    if layer is None:
        model.add(vantik.DenseLayer(4, 2, seed=9))
    elif hasattr(layer, "columns"):
        model.add(layer)
        model.add(vantik.DenseLayer(embedded_width(layer), 2, seed=10))
    else:
        model.add(vantik.DenseLayer(4, 3, seed=9))
        model.add(layer)
        model.add(vantik.DenseLayer(3, 2, seed=10))
    model.compile(optimizer or vantik.SGD(0.1), loss or vantik.MSELoss(), regularizer)
    return model


def trained_output(model):
    X, y = data(model)
    model.fit(X, y, 3, batch_size=3, verbose=False, seed=4)
    return model.predict(with_codes(model, PROBE)).tobytes()


def in_model(family, part):
    """A small model with `part` (of that family) in its place; the rest is fixed."""
    return fixed_model(**{"layer" if family == "layer" else family: part})


# class name -> (a non-default instance, what it does, as bytes): every concrete class of the
# module, as the module lists them, and the model.
OBJECTS = {name: (lambda name=name: example(name),
                  lambda o, family=family: trained_output(in_model(family, o)))
           for name, family in concrete_classes().items()}
OBJECTS["Model"] = (lambda: MODELS["adam-l2-nested"](), trained_output)


def test_every_class_of_the_module_describes_itself():
    """The module's classes and its registered kinds are the same list: a class without a
    description (which could not be pickled or saved) fails here."""
    kinds = _engine.kinds()
    assert concrete_classes() == {name: kind["family"] for name, kind in kinds.items()}
    for name, kind in kinds.items():
        instance = example(name)
        assert repr(instance).startswith(name + "(")
        for setting, type_name in kind["settings"]:
            value = getattr(instance, setting)
            assert type(value) is {"float": float, "int": int, "bool": bool,
                                   "int list": tuple}[type_name]
            if setting != "learning_rate":  # the one setting that may change
                with pytest.raises(AttributeError):
                    setattr(instance, setting, value)


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "file"])
@pytest.mark.parametrize("name", sorted(concrete_classes()))
def test_every_kind_round_trips_in_a_model_and_trains_on_to_the_bit(name, how, tmp_path):
    """Each kind, in a model where it fits and trained a little, comes back through pickle,
    deepcopy and the file with the same repr, state and arrays, and trains on exactly like the
    original."""
    family = concrete_classes()[name]
    original = in_model(family, example(name))
    X, y = data(original)
    original.fit(X, y, 2, batch_size=3, verbose=False, seed=5)
    trip = {"pickle": lambda m: pickle.loads(pickle.dumps(m)), "deepcopy": copy.deepcopy,
            "file": lambda m: through_file(m, tmp_path)}[how]
    restored = trip(original)
    assert repr(restored) == repr(original)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    for model in (original, restored):
        model.fit(X, y, 2, batch_size=3, verbose=False, seed=6)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    probe = with_codes(original, PROBE)
    assert restored.predict(probe).tobytes() == original.predict(probe).tobytes()

COPIES = {f"pickle-{p}": (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)))
          for p in PROTOCOLS}
COPIES.update({"copy": copy.copy, "deepcopy": copy.deepcopy})


@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("name", list(OBJECTS))
def test_every_class_copies_to_an_object_that_behaves_the_same(name, how):
    make, behaviour = OBJECTS[name]
    original = make()
    duplicate = COPIES[how](original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert behaviour(duplicate) == behaviour(make())


@pytest.mark.parametrize("name", ["Layer", "Loss", "Regularizer", "Optimizer", "Schedule"])
def test_abstract_bases_refuse_pickling_and_copying(name):
    cls = getattr(vantik, name)
    instance = cls.__new__(cls)
    refusals = [lambda: pickle.dumps(instance, protocol=p) for p in PROTOCOLS]
    refusals += [lambda: copy.copy(instance), lambda: copy.deepcopy(instance)]
    for refuse in refusals:
        with pytest.raises(TypeError, match=f"vantik.{name} is an abstract base"):
            refuse()


def test_shallow_copies_share_what_they_hold_and_deep_copies_do_not():
    model = model_shared_layer()
    shallow, deep = copy.copy(model), copy.deepcopy(model)
    assert all(a is b for a, b in zip(shallow.layers, model.layers))
    assert not any(a is b for a, b in zip(deep.layers, model.layers))
    assert_same_arrays(file_arrays(deep), file_arrays(model))  # the shared layer is saved once
    # Training the shallow copy moves the original's layers; the deep copy is on its own.
    before = model.predict(PROBE).tobytes()
    deep_before = deep.predict(PROBE).tobytes()
    X, y = data(model)
    shallow.fit(X, y, 2, verbose=False, seed=1)
    assert model.predict(PROBE).tobytes() == shallow.predict(PROBE).tobytes() != before
    assert deep.predict(PROBE).tobytes() == deep_before
    # A copied dense layer has weights of its own.
    layer = vantik.DenseLayer(2, 2, seed=3)
    twin = copy.copy(layer)
    twin.set_weights(np.zeros((2, 2)))
    assert layer.get_weights().any()


def test_objects_held_twice_stay_one_object_after_loading():
    model = model_shared_layer()
    other = vantik.Model()
    other.add(model.layers[1])
    for protocol in PROTOCOLS:
        a, b, shared = pickle.loads(pickle.dumps((model, other, model.layers[1]), protocol))
        assert a.layers[1] is shared and b.layers[0] is shared
        shared.set_weights(np.eye(4))
        assert b.predict(PROBE).tobytes() == PROBE.tobytes()
        # The container in a holds it too: both of a's uses see the new weights.
        relu = np.maximum(PROBE, 0)
        expected = (relu @ np.eye(4, dtype=F)) @ a.layers[2].get_weights() + a.layers[2].get_bias()
        # Sums of float32 terms up to about 2 in another order than NumPy's: outputs near 0
        # differ by a few units in the last place of the terms. Old weights would be off by O(1).
        np.testing.assert_allclose(a.predict(PROBE), expected, rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("trip", list(TRIPS))
@pytest.mark.parametrize("name", list(MODELS))
def test_training_after_a_round_trip_matches_uninterrupted_training(name, trip, tmp_path):
    original = MODELS[name]()
    X, y = data(original)
    original.fit(X, y, 3, batch_size=3, verbose=False, seed=1)
    restored = TRIPS[trip](original, tmp_path)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    before = original.predict(PROBE).tobytes()
    for model in (original, restored):
        model.fit(X, y, 4, batch_size=3, verbose=False, seed=2)
    assert original.predict(PROBE).tobytes() != before  # training went on
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    assert restored.predict(PROBE).tobytes() == original.predict(PROBE).tobytes()


def two_models_one_optimizer():
    """Both compiled with one optimizer, which serves the second (it registered last) and has
    state for it."""
    optimizer = vantik.Adam(0.05)
    first, second = model_sgd_mse(), model_sgd_mse()
    first.compile(optimizer, vantik.MSELoss())
    second.compile(optimizer, vantik.MSELoss())
    second.fit(*data(second), 2, verbose=False, seed=3)
    return first, second


@pytest.mark.parametrize("order", ["served first", "served last"])
def test_an_optimizer_shared_by_two_models_comes_back_serving_the_same_one(order):
    """The served model keeps the optimizer's state; the other starts it afresh on its next fit,
    after a round trip as before it, whichever order the models are pickled in."""
    originals = two_models_one_optimizer()
    pair = two_models_one_optimizer()
    if order == "served first":
        second, first = pickle.loads(pickle.dumps(pair[::-1]))
        restored = (first, second)
    else:
        restored = pickle.loads(pickle.dumps(pair))
    X, y = data(originals[0])
    for which in (1, 0, 1):
        originals[which].fit(X, y, 2, verbose=False, seed=4)
        restored[which].fit(X, y, 2, verbose=False, seed=4)
        assert_same_arrays(file_arrays(restored[which]), file_arrays(originals[which]))


def test_uninitialised_instances_are_refused_by_pickle():
    for cls in (vantik.DenseLayer, vantik.Model, vantik.Adam, vantik.Sequential):
        with pytest.raises(RuntimeError):
            pickle.dumps(cls.__new__(cls))


@pytest.mark.parametrize("state, error", [
    ((), ValueError), ((np.zeros((2, 2)),), ValueError),
    ((np.zeros((2, 2)), np.zeros((2, 2))), ValueError), (("a", np.zeros((1, 2))), TypeError),
    # an empty matrix is held as its shape
    (((2, 2), np.zeros((1, 2))), ValueError), (((0, -1), np.zeros((1, 0))), ValueError),
    (((0, 2**40), np.zeros((1, 0))), ValueError), (((0,), np.zeros((1, 0))), ValueError),
    (((0, 2.0), np.zeros((1, 2))), TypeError), (((0, True), np.zeros((1, 1))), TypeError),
], ids=["empty", "one value", "bias of two rows", "weights not numbers", "shape with elements",
        "negative extent", "huge extent", "one extent", "float extent", "bool extent"])
def test_bad_dense_layer_states_are_refused(state, error):
    layer = vantik.DenseLayer.__new__(vantik.DenseLayer)
    with pytest.raises(error):
        layer.__setstate__(state)


@pytest.mark.parametrize("state, error", [
    (((), None, vantik.MSELoss(), None, None), ValueError),
    (((), None, None, vantik.L2Regularizer(), None), ValueError),
    (((vantik.MSELoss(),), None, None, None, None), TypeError),
    (((), vantik.MSELoss(), vantik.MSELoss(), None, None), TypeError),
    (((vantik.DenseLayer(2, 2, seed=0),), vantik.Adam(), vantik.MSELoss(), None,
      (1, (np.zeros((2, 2)),))), ValueError),
    (((vantik.DenseLayer(2, 2, seed=0),), vantik.Adam(), vantik.MSELoss(), None, (-1, ())),
     ValueError),
    ([(), None, None, None, None], TypeError),
], ids=["loss without optimizer", "regularizer alone", "a loss as layer", "a loss as optimizer",
        "too few moments", "negative step count", "a list"])
def test_bad_model_states_are_refused(state, error):
    model = vantik.Model.__new__(vantik.Model)
    with pytest.raises(error):
        model.__setstate__(state)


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
    assert description["optimizer"] == {"type": "Adam", "learning_rate": float(F(0.01)),
                                        "beta_1": float(F(0.9)), "beta_2": float(F(0.999)),
                                        "epsilon": float(F(1e-8))}
    assert description["optimizer_state"] == {"step_count": 2}  # one batch in each of 2 epochs
    assert sorted(arrays) == sorted(
        ["layers.0.weights", "layers.0.bias", "layers.3.weights", "layers.3.bias"]
        + [f"optimizer.{s}.{p}" for s in "mv" for p in range(4)])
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


@pytest.mark.parametrize("sizes", [(0, 3), (3, 0), (0, 0)], ids=["no inputs", "no outputs", "empty"])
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
        "from test_persistence import MODELS, PROBE, data\n"
        "model = MODELS['adam-l2-nested']()\n"
        "X, y = data(model)\n"
        "model.fit(X, y, 5, verbose=False, seed=7)\n"
        "model.save(sys.argv[1])\n"
        "sys.stdout.write(model.predict(PROBE).tobytes().hex())\n"
    )
    path = tmp_path / "other.npz"
    result = subprocess.run([sys.executable, "-c", script, str(path), str(pathlib.Path(__file__).parent)],
                            capture_output=True, text=True, check=True, timeout=300)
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
    return dict(description, layers=layers, model=[40], optimizer=None, loss=None,
                regularizer=None, optimizer_state=None)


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
    "description not JSON": (lambda f: rewritten(f, description=lambda d: "{not json"),
                             "Not a usable vantik model file"),
    "description a list": (lambda f: rewritten(f, description=lambda d: [1, 2]), "JSON object"),
    "description pickled": (pickled_description, "not a text"),
    "another format": (lambda f: rewritten(f, description=edit(["format"], "other")),
                       "not of a vantik model"),
    "version 2": (lambda f: rewritten(f, description=edit(["version"], 2)),
                  "Unknown vantik model file version 2; this vantik reads version 1."),
    "version as text": (lambda f: rewritten(f, description=edit(["version"], "1")),
                        "Unknown vantik model file version '1'"),
    "weights transposed": (lambda f: rewritten(f, replace={"layers.0.weights": np.zeros((5, 4), F)}),
                           r'"layers.0.weights" has shape \(5, 4\) where its layer needs \(4, 5\)'),
    "weights float64": (lambda f: rewritten(f, replace={"layers.0.weights": np.zeros((4, 5))}),
                        "not float32"),
    "bias missing": (lambda f: rewritten(f, drop=["layers.3.bias"]), '"layers.3.bias" is missing'),
    "moment missing": (lambda f: rewritten(f, drop=["optimizer.v.3"]), '"optimizer.v.3" is missing'),
    "moment of another shape": (lambda f: rewritten(f, replace={"optimizer.m.0": np.zeros((1, 5), F)}),
                                "optimizer.m.0"),
    "sizes that do not fit the arrays": (
        lambda f: rewritten(f, description=edit(["layers", 0, "input_size"], 2**31 - 1)),
        "layers.0.weights"),
    "negative size": (lambda f: rewritten(f, description=edit(["layers", 0, "output_size"], -1)),
                      "output_size"),
    "size as text": (lambda f: rewritten(f, description=edit(["layers", 0, "input_size"], "4")),
                     "input_size"),
    "unknown layer": (lambda f: rewritten(f, description=edit(["layers", 1, "type"], "Conv")),
                      "unknown type"),
    "child after its container": (
        lambda f: rewritten(f, description=edit(["layers", 2, "children"], [0, 3])),
        "layers before it"),
    "model layer out of range": (lambda f: rewritten(f, description=edit(["model"], [2, 9])),
                                 "layers before it"),
    "unknown optimizer": (lambda f: rewritten(f, description=edit(["optimizer", "type"], "RMSprop")),
                          "unknown optimizer"),
    "loss without optimizer": (lambda f: rewritten(f, description=edit(["optimizer"], None)),
                               "not compiled"),
    "learning rate as text": (
        lambda f: rewritten(f, description=edit(["optimizer", "learning_rate"], "fast")),
        "learning_rate"),
    "step count negative": (lambda f: rewritten(f, description=edit(["optimizer_state", "step_count"], -3)),
                            "step_count"),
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
    loaded, reference = vantik.Model.load(io.BytesIO(extended)), vantik.Model.load(io.BytesIO(original))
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
    statistics = [norm.get_scale(), norm.get_shift(), norm.get_running_mean(), norm.get_running_var()]
    assert all(np.isnan(values).any() for values in statistics)
    restored = TRIPS[trip](original, tmp_path)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    outputs = restored.predict(PROBE)
    assert np.isnan(outputs).all() and outputs.tobytes() == original.predict(PROBE).tobytes()


def test_a_step_count_at_its_cap_stays_there_and_saves_again(tmp_path):
    model = model_adam_l2_nested()
    X, y = data(model)
    model.fit(X, y, 1, verbose=False, seed=1)
    capped = rewritten(saved_bytes(model), description=edit(["optimizer_state", "step_count"], 2**53))
    loaded = vantik.Model.load(io.BytesIO(capped))
    loaded.fit(X, y, 2, verbose=False, seed=2)
    for again in (pickle.loads(pickle.dumps(loaded)), vantik.Model.load(io.BytesIO(saved_bytes(loaded)))):
        assert json.loads(str(file_arrays(again)["description"]))["optimizer_state"] == {"step_count": 2**53}
        assert again.predict(PROBE).tobytes() == loaded.predict(PROBE).tobytes()


SURROGATE = "\ud800"


@pytest.mark.parametrize("path, value, message", [
    (["layers", 1, "type"], SURROGATE, "unknown type"),
    (["format"], "vantik model" + SURROGATE, "not of a vantik model"),
    (["optimizer", "type"], SURROGATE, "unknown optimizer"),
    (["layers", 1, "alpha"], 10**400, "alpha"),
    (["optimizer", "learning_rate"], -(10**400), "learning_rate"),
    (["regularizer", "l2"], 10**309, "l2"),
    (["layers", 0, "input_size"], 10**400, "input_size"),
    (["optimizer_state", "step_count"], 2**53 + 1, "step_count"),
], ids=["surrogate type", "surrogate format", "surrogate optimizer", "huge alpha",
        "huge learning rate", "huge l2", "huge size", "step count past its cap"])
def test_strange_values_in_a_file_raise_value_error(path, value, message):
    damaged = rewritten(adam_file(), description=edit(path, value))
    with pytest.raises(ValueError, match=message):
        vantik.Model.load(io.BytesIO(damaged))


@pytest.mark.parametrize("cls, state, error", [
    ("LeakyReLULayer", (10**400,), ValueError),
    ("L2Regularizer", (-(10**400),), ValueError),
    ("SGD", (10**309,), ValueError),
    ("Adam", (10**400,), ValueError),
    ("LeakyReLULayer", ("0.5",), TypeError),
    ("Adam", (True, 0.9, 0.999, 1e-8), TypeError),
    ("Sequential", ((vantik.MSELoss(),),), TypeError),
    ("Sequential", ([],), TypeError),
], ids=["huge alpha", "huge l2", "huge rate", "huge Adam rate", "text alpha", "bool rate",
        "a loss as layer", "a list of layers"])
def test_strange_values_in_a_state_raise_value_or_type_error(cls, state, error):
    instance = getattr(vantik, cls).__new__(getattr(vantik, cls))
    with pytest.raises(error):
        instance.__setstate__(state)


def run_python(source, timeout=120, env=None):
    """Runs source in a fresh interpreter (with env, when given); returns the completed process."""
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=timeout, cwd=pathlib.Path(__file__).parent, env=env)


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
        '"model": [len(layers) - 1]', '"model": [2, 3, 4]')
    result = run_python(source, timeout=120)
    assert result.returncode != 0
    assert "ValueError: Not a usable vantik model file: the layers nest too many times." in result.stderr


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


@pytest.mark.parametrize("rows, cols, inflated_chunk, chunks, limit", [
    # A member declared 2 x 2 that holds 512 MB of zeros.
    (2, 2, 1 << 20, 512, 256 << 20),
    # A layer declared 30,000 x 30,000 (3.6 GB) whose member holds 64 bytes.
    (30000, 30000, 64, 0, 256 << 20),
], ids=["inflates far beyond its shape", "far smaller than its shape"])
def test_members_whose_size_disagrees_with_their_shape_are_refused_before_reading(
        rows, cols, inflated_chunk, chunks, limit):
    source = BOMB.format(rows=rows, cols=cols, inflated_chunk=inflated_chunk, chunks=chunks,
                         limit=limit)
    if chunks == 0:
        # No real layer of that size is ever made: the description lies about a small one.
        source = source.replace(f"vantik.DenseLayer({rows}, {cols}, seed=1)", "vantik.DenseLayer(2, 2, seed=1)")
        source = source.replace('arrays = {name: archive[name] for name in archive.files}',
                                'arrays = {name: archive[name] for name in archive.files}\n'
                                'description = json.loads(str(arrays["description"]))\n'
                                f'description["layers"][0].update(input_size={rows}, output_size={cols})\n'
                                'arrays["description"] = np.array(json.dumps(description))\n'
                                f'arrays["layers.0.bias"] = np.zeros((1, {cols}), np.float32)\n'
                                f'big = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), ({rows}, {cols}), (0, 0))')
        source = source.replace('npy.header_data_from_array_1_0(arrays["layers.0.weights"])',
                                'npy.header_data_from_array_1_0(big)')
    # OpenBLAS's own worker threads (one per core; the engine never uses them) take their
    # buffers as they start, and on a machine of many cores some may still be starting when the
    # limit is set: they then retry for ever and the process never ends. One thread has none.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    result = run_python(source, timeout=240, env=env)
    assert result.returncode == 0, result.stderr
    size, outcome = result.stdout.splitlines()
    assert int(size) < 4 << 20
    assert outcome.startswith("ValueError Not a usable vantik model file: the array "
                              '"layers.0.weights" holds ')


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
    result = run_python(COMPRESSED_ZEROS.format(rows=20000, cols=20000),
                        timeout=240)
    assert result.returncode == 0, result.stderr
    size, grown, outcome = result.stdout.split(maxsplit=2)
    assert 1 << 20 < int(size) < 4 << 20
    assert outcome.startswith('ValueError Not a usable vantik model file: the array '
                              '"layers.0.weights" holds deflate-compressed data (')
    assert "declared to inflate to 1600000128); vantik model files hold their arrays " \
           "uncompressed." in outcome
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
    data[offset + 8:offset + 10] = zipfile.ZIP_DEFLATED.to_bytes(2, "little")
    return bytes(data)


def sizes_lie(original, name, stored, inflated):
    """The zip directory's stored and inflated sizes of a member replaced (the file rewritten
    first without zip64 fields, so the sizes are the directory entry's own fields)."""
    data = bytearray(crafted(original, lambda info, member: (info, member)))
    entry = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo(name + ".npy")
    start = data.rfind(b"PK\x01\x02", 0, data.find(b"PK\x05\x06"))
    while data[start + 42:start + 46] != entry.header_offset.to_bytes(4, "little"):
        start = data.rfind(b"PK\x01\x02", 0, start)
    data[start + 20:start + 28] = stored.to_bytes(4, "little") + inflated.to_bytes(4, "little")
    return bytes(data)


@pytest.mark.parametrize("damage, message", [
    (lambda f: crafted(f, compressed("layers.0.weights")),
     '"layers.0.weights" holds deflate-compressed data'),
    (lambda f: crafted(f, compressed("description", zipfile.ZIP_BZIP2)),
     '"description" holds bzip2-compressed data'),
    (lambda f: crafted(f, compressed("optimizer.v.3", zipfile.ZIP_LZMA)),
     '"optimizer.v.3" holds lzma-compressed data'),
    (lambda f: local_header_says_deflated(crafted(f, lambda i, d: (i, d)), "layers.3.bias"),
     '"layers.3.bias" holds deflate-compressed data'),
    (lambda f: sizes_lie(f, "layers.0.weights", 10**9, 208),
     '"layers.0.weights" is stored in 1000000000 bytes but declared to hold 208'),
    (lambda f: sizes_lie(f, "layers.0.weights", 10**9, 10**9),
     '"layers.0.weights" reaches past the end of the file'),
], ids=["deflate", "bzip2 description", "lzma moment", "local header deflate",
        "stored size beyond the inflated", "sizes beyond the file"])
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
    assert vantik.Model.load(io.BytesIO(data)).predict(PROBE[:, :1].repeat(1024, 1)).shape == (6, 2048)
