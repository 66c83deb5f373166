"""Every registered layer kind and loss passes a gradient check, with nothing written for it here.

The kinds come from the engine's own list (vantik._engine.kinds()); each is made from its
description alone (its settings by type, a container holding one dense layer) and put in a small
model: dense layer, the layer kind (after the layer it works on, PLACED_AFTER), dense layer and a
mean squared error; or dense layer, tanh, dense layer and the loss kind. The gradient is the
engine's: one fit of one batch with plain SGD at learning rate 1 moves each parameter by minus its
gradient. The finite differences come from the same training pass: a one-batch fit's loss is the
loss of that batch before the step, at the parameters the model was rebuilt with (each tensor as
the model file would write it), so a dropout mask (the fit's seed is fixed) and a batch statistic
are what the backward pass saw.
"""

import numpy as np
import pytest

import vantik
from helpers import F
from vantik import _engine

KINDS = _engine.kinds()
LAYER_KINDS = sorted(name for name, kind in KINDS.items() if kind["family"] == "layer")
LOSS_KINDS = sorted(name for name, kind in KINDS.items() if kind["family"] == "loss")
# Kinds this check cannot make from their description, each with the reason. Empty: a new kind
# that needs an entry here fails with its name until it has one.
NOT_CHECKED = {
    "CategoricalEmbeddingLayer": "it reads integer category codes, which no dense layer before it "
    "gives; its tables' gradient is checked in tests/cpp/test_embedding_layers.cpp and against "
    "NumPy in test_embeddings.py",
}
# Kinds that work on what another kind makes, with the layer put before them.
PLACED_AFTER = {
    # The members of an ensemble take the batch copied once per member.
    name: lambda: vantik.EnsembleCopyLayer(WIDTH)
    for name in ("BatchEnsembleLayer", "EnsembleScaleLayer", "EnsembleHeadLayer")
}

WIDTH = 4  # every integer setting (a layer's width) and the width around the kind
# Kinds whose settings a value per type cannot give (the columns they read, a bin's edges), made
# by hand over the WIDTH columns the dense layer before them gives.
CONSTRUCTED = {
    "PiecewiseLinearEncodingLayer": lambda: vantik.PiecewiseLinearEncodingLayer(
        WIDTH,
        [0, 2],
        [np.array([-1.5, -0.25, 0.5, 2.0], np.float32), np.array([-2.0, 0.75, 1.75], np.float32)],
        3,
        seed=4,
    ),
    "PeriodicEmbeddingLayer": lambda: vantik.PeriodicEmbeddingLayer(
        WIDTH, [1, 3], 3, 2, sigma=0.1, seed=4
    ),
}
# A value for a setting of each type that every kind takes (a rate, an alpha, a momentum, an
# epsilon, a Huber delta).
SETTING_VALUES = {"int": WIDTH, "float": 0.25, "bool": False}
INPUTS, OUTPUTS, ROWS, SEED = 3, 2, 16, 7

RELATIVE, FLOOR = 2e-2, 1e-2  # as tests/cpp/gradient_check.hpp, for a float32 objective


def extent(entry):
    """A tensor's extent from its kind's list, every integer setting being WIDTH: fixed, a
    setting, or the product of two settings."""
    if isinstance(entry, str):
        return WIDTH
    if isinstance(entry, tuple):
        return WIDTH * WIDTH
    return entry


def default_part(family, name):
    if name in CONSTRUCTED:
        return CONSTRUCTED[name]()
    kind = KINDS[name]
    settings = [SETTING_VALUES[type_name] for _, type_name in kind["settings"]]
    rng = np.random.default_rng(5)
    # Positive values suit every tensor (a weight, a scale, a variance).
    tensors = [
        rng.uniform(0.5, 1.5, [extent(e) for e in extents]).astype(F)
        for _, extents in kind["tensors"]
    ]
    children = [vantik.DenseLayer(WIDTH, WIDTH, seed=1)] if kind["container"] else []
    return _engine.build(family, name, settings, tensors, children)


def model_around(layer, loss, rate=1.0):
    model = vantik.Model()
    model.add(vantik.DenseLayer(INPUTS, WIDTH, seed=2))
    before = PLACED_AFTER.get(type(layer).__name__)
    if before is not None:
        model.add(before())
    model.add(layer)
    width = model.predict(np.zeros((1, INPUTS), F)).shape[1]
    model.add(vantik.DenseLayer(width, OUTPUTS, seed=3))
    model.compile(vantik.SGD(rate), loss)
    return model


def data(model):
    """Rows whose outputs of the first dense layer all lie farther from 0 than a step of its
    parameters moves them, so that no rectifier after it has its kink within a step."""
    rng = np.random.default_rng(11)
    first = model.layers[0]
    X = rng.normal(size=(8 * ROWS, INPUTS)).astype(F)
    z = X @ first.get_weights() + first.get_bias()
    X = X[np.abs(z).min(axis=1) > 0.1][:ROWS]
    assert len(X) == ROWS
    # One-hot targets suit every loss (class scores, probabilities, values).
    y = np.eye(OUTPUTS, dtype=F)[rng.integers(0, OUTPUTS, ROWS)]
    return X, y


def fit_once(model, X, y):
    model.fit(
        X,
        y,
        1,
        batch_size=ROWS,
        tol=0.0,
        n_iter_no_change=100,
        verbose=False,
        seed=SEED,
        shuffle=False,
    )
    return float(model.history["loss"][0])


class Parameters:
    """The model's layers as their descriptions, which tensors among them are trained, and a
    model rebuilt from them with any one tensor replaced."""

    def __init__(self, model, name):
        self.description = _engine.model_description(model)
        layers = self.description["layers"]
        self.trained = []  # (layer index, tensor index) in the model's order of parameters
        built = []
        for index, (type_name, _, tensors, children) in enumerate(layers):
            layer = self.rebuild_layer(index, built, {})
            built.append(layer)
            count = len(_engine.parameter_shapes([layer])) - sum(
                len(_engine.parameter_shapes([built[c]])) for c in set(children)
            )
            # The parameters are a run of the kind's tensors (a kind may keep state that it does
            # not train, as bin edges, before them).
            wanted = [tuple(s) for s in _engine.parameter_shapes([layer])][:count]
            shapes = [tuple(t.shape) for t in tensors]
            starts = [k for k in range(len(shapes) - count + 1) if shapes[k : k + count] == wanted]
            assert starts, f"{name}: the parameters of a {type_name} are not among its tensors"
            self.trained += [(index, k) for k in range(starts[0], starts[0] + count)]

    def tensor(self, where):
        layer, k = where
        return self.description["layers"][layer][2][k]

    def rebuild_layer(self, index, built, replaced):
        type_name, settings, tensors, children = self.description["layers"][index]
        tensors = [replaced.get((index, k), t) for k, t in enumerate(tensors)]
        return _engine.build("layer", type_name, settings, tensors, [built[c] for c in children])

    def model(self, replaced=None):
        built = []
        for index in range(len(self.description["layers"])):
            built.append(self.rebuild_layer(index, built, replaced or {}))
        model = vantik.Model()
        for index in self.description["model"]:
            model.add(built[index])
        loss_type, loss_settings = self.description["loss"]
        model.compile(vantik.SGD(0.0), _engine.build("loss", loss_type, loss_settings, [], []))
        return model


def check_gradients(name, model):
    X, y = data(model)
    parameters = Parameters(model, name)
    before = [parameters.tensor(where).astype(np.float64) for where in parameters.trained]
    fit_once(model, X, y)
    after = _engine.model_description(model)["layers"]
    failures, largest = [], 0.0
    for where, start in zip(parameters.trained, before):
        analytic = start - after[where[0]][2][where[1]]  # SGD at rate 1: minus the gradient
        values = parameters.tensor(where)
        for flat in range(values.size):
            original = values.flat[flat]
            step = np.float32(2**-8 * max(1.0, abs(float(original))))
            ends = []
            for value in (original + step, original - step):
                moved = values.copy()
                moved.flat[flat] = value
                loss = fit_once(parameters.model({where: moved}), X, y)
                ends.append((loss, float(moved.flat[flat])))
            (f_up, up), (f_down, down) = ends
            numeric = (f_up - f_down) / (up - down)
            exact = analytic.flat[flat]
            largest = max(largest, abs(numeric))
            error = abs(exact - numeric) / max(abs(exact), abs(numeric), FLOOR)
            if not error <= RELATIVE:
                failures.append(
                    f"layer {where[0]} tensor {where[1]} element {flat}: analytic "
                    f"{exact:.6g}, finite difference {numeric:.6g}"
                )
    assert not failures, f"{name}: " + "; ".join(failures[:5])
    assert largest > FLOOR, f"{name}: the loss ignores the parameters"


# A layer kind sits between two dense layers with a mean squared error; a loss kind closes a
# model of dense, tanh and dense layers.
AROUND = {
    "layer": lambda layer: model_around(layer, vantik.MSELoss()),
    "loss": lambda loss: model_around(vantik.TanhLayer(), loss),
}


@pytest.mark.parametrize(
    "family, name",
    [("layer", name) for name in LAYER_KINDS] + [("loss", name) for name in LOSS_KINDS],
)
def test_every_layer_and_loss_kind_passes_a_gradient_check(family, name):
    if name in NOT_CHECKED:
        pytest.skip(NOT_CHECKED[name])
    try:
        model = AROUND[family](default_part(family, name))
    except Exception as error:
        pytest.fail(
            f"{name} cannot be made from its description for the gradient check "
            f"({error!r}): give it a construction here or list it in NOT_CHECKED "
            "with the reason"
        )
    check_gradients(name, model)


def test_the_check_finds_a_wrong_gradient():
    """The check itself: at rate 2 a step is twice the gradient, which it must refuse."""
    model = model_around(vantik.TanhLayer(), vantik.MSELoss(), rate=2.0)
    with pytest.raises(AssertionError, match="finite difference"):
        check_gradients("MSELoss at rate 2", model)
