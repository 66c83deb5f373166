"""Pickling and copying every class of the module: each describes itself, round-trips in a model
and trains on to the bit, copies behave the same, shared objects stay shared, and bad states are
refused."""

import copy
import pickle

import numpy as np
import pytest

import vantik
from helpers import (
    assert_same_arrays,
    concrete_classes,
    data,
    embedded_width,
    example,
    F,
    file_arrays,
    model_sgd_mse,
    model_shared_layer,
    MODELS,
    PROBE,
    PROTOCOLS,
    through_file,
    TRIPS,
    with_codes,
)
from vantik import _engine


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
OBJECTS = {
    name: (
        lambda name=name: example(name),
        lambda o, family=family: trained_output(in_model(family, o)),
    )
    for name, family in concrete_classes().items()
}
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
            assert (
                type(value)
                is {"float": float, "int": int, "bool": bool, "int list": tuple}[type_name]
            )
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
    trip = {
        "pickle": lambda m: pickle.loads(pickle.dumps(m)),
        "deepcopy": copy.deepcopy,
        "file": lambda m: through_file(m, tmp_path),
    }[how]
    restored = trip(original)
    assert repr(restored) == repr(original)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    for model in (original, restored):
        model.fit(X, y, 2, batch_size=3, verbose=False, seed=6)
    assert_same_arrays(file_arrays(restored), file_arrays(original))
    probe = with_codes(original, PROBE)
    assert restored.predict(probe).tobytes() == original.predict(probe).tobytes()


COPIES = {
    f"pickle-{p}": (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p))) for p in PROTOCOLS
}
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


@pytest.mark.parametrize(
    "state, error",
    [
        ((), ValueError),
        ((np.zeros((2, 2)),), ValueError),
        ((np.zeros((2, 2)), np.zeros((2, 2))), ValueError),
        (("a", np.zeros((1, 2))), TypeError),
        # an empty matrix is held as its shape
        (((2, 2), np.zeros((1, 2))), ValueError),
        (((0, -1), np.zeros((1, 0))), ValueError),
        (((0, 2**40), np.zeros((1, 0))), ValueError),
        (((0,), np.zeros((1, 0))), ValueError),
        (((0, 2.0), np.zeros((1, 2))), TypeError),
        (((0, True), np.zeros((1, 1))), TypeError),
    ],
    ids=[
        "empty",
        "one value",
        "bias of two rows",
        "weights not numbers",
        "shape with elements",
        "negative extent",
        "huge extent",
        "one extent",
        "float extent",
        "bool extent",
    ],
)
def test_bad_dense_layer_states_are_refused(state, error):
    layer = vantik.DenseLayer.__new__(vantik.DenseLayer)
    with pytest.raises(error):
        layer.__setstate__(state)


@pytest.mark.parametrize(
    "state, error",
    [
        (((), None, vantik.MSELoss(), None, None), ValueError),
        (((), None, None, vantik.L2Regularizer(), None), ValueError),
        (((vantik.MSELoss(),), None, None, None, None), TypeError),
        (((), vantik.MSELoss(), vantik.MSELoss(), None, None), TypeError),
        (
            (
                (vantik.DenseLayer(2, 2, seed=0),),
                vantik.Adam(),
                vantik.MSELoss(),
                None,
                (1, (np.zeros((2, 2)),)),
            ),
            ValueError,
        ),
        (
            ((vantik.DenseLayer(2, 2, seed=0),), vantik.Adam(), vantik.MSELoss(), None, (-1, ())),
            ValueError,
        ),
        ([(), None, None, None, None], TypeError),
    ],
    ids=[
        "loss without optimizer",
        "regularizer alone",
        "a loss as layer",
        "a loss as optimizer",
        "too few moments",
        "negative step count",
        "a list",
    ],
)
def test_bad_model_states_are_refused(state, error):
    model = vantik.Model.__new__(vantik.Model)
    with pytest.raises(error):
        model.__setstate__(state)
