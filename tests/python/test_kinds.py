"""The newer kinds from Python: their settings and checks, dropout and batch normalisation in fit
versus predict, sample weights, the one-column softmax, the divergence warning's naming of bad
inputs, and bit-identical training at every thread count."""

import math
import warnings

import numpy as np
import pytest

import vantik
from helpers import F, compiled


def all_layer_kinds(seed=11):
    """One model using every layer kind, with widths large enough that products are split."""
    vantik.set_seed(seed)
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(128, 128))
    inner.add(vantik.TanhLayer())
    layers = [vantik.DenseLayer(32, 128), vantik.BatchNormLayer(128), vantik.ReLULayer(),
              vantik.DropoutLayer(0.2), inner, vantik.LeakyReLULayer(0.05),
              vantik.DenseLayer(128, 64), vantik.SigmoidLayer(), vantik.DenseLayer(64, 4)]
    return layers


def rows_apart_kinds(seed=11):
    """Only kinds that compute each row alone: batches of 128 rows and more train in shards."""
    vantik.set_seed(seed)
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(128, 128))
    inner.add(vantik.TanhLayer())
    return [vantik.DenseLayer(32, 128), vantik.ReLULayer(), inner, vantik.LeakyReLULayer(0.05),
            vantik.DenseLayer(128, 64), vantik.SigmoidLayer(), vantik.DenseLayer(64, 4)]


def parameters_of(layers):
    out = []
    for layer in layers:
        if isinstance(layer, vantik.Sequential):
            out += parameters_of(layer.layers) if hasattr(layer, "layers") else []
        elif isinstance(layer, vantik.DenseLayer):
            out += [layer.get_weights(), layer.get_bias()]
        elif isinstance(layer, vantik.BatchNormLayer):
            out += [layer.get_scale(), layer.get_shift(), layer.get_running_mean(),
                    layer.get_running_var()]
    return out


@pytest.fixture
def threads():
    before = vantik.get_num_threads()
    yield vantik.set_num_threads
    vantik.set_num_threads(before)


@pytest.mark.parametrize("make_layers", [all_layer_kinds, rows_apart_kinds],
                         ids=["every-kind", "sharded-batches"])
def test_weights_after_fit_are_identical_at_every_thread_count(threads, make_layers):
    rng = np.random.default_rng(0)
    # Four batches of 256 rows, whose larger products are split between threads, and a short one.
    X = rng.normal(size=(1100, 32)).astype(F)
    y = np.eye(4, dtype=F)[rng.integers(0, 4, size=1100)]
    # Enough rows for predict to run its row blocks on several threads, the last one short.
    X_many = rng.normal(size=(3 * 6144 + 100, 32)).astype(F)
    results = []
    for count in (1, 2, 3, 4):
        threads(count)
        layers = make_layers()
        model = compiled(*layers, optimizer=vantik.AdamW(0.001),
                         loss=vantik.SoftmaxCrossEntropyLoss(),
                         regularizer=vantik.L2Regularizer(1e-4, biases=False, per_sample=True))
        model.fit(X, y, epochs=2, batch_size=256, verbose=False, seed=5)
        results.append(parameters_of(layers) + [model.predict(X), model.predict(X_many)])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: vantik.DropoutLayer(1.0), "rate"),
        (lambda: vantik.DropoutLayer(-0.1), "rate"),
        (lambda: vantik.DropoutLayer(math.nan), "rate"),
        (lambda: vantik.BatchNormLayer(-1), "size"),
        (lambda: vantik.BatchNormLayer(3, momentum=1.5), "momentum"),
        (lambda: vantik.BatchNormLayer(3, epsilon=0.0), "epsilon"),
        (lambda: vantik.HuberLoss(0.0), "delta"),
        (lambda: vantik.HuberLoss(math.inf), "delta"),
        (lambda: vantik.SGD(0.1, momentum=1.0), "momentum"),
        (lambda: vantik.SGD(0.1, momentum=-0.5), "momentum"),
        (lambda: vantik.Adam(beta_1=1.0), "beta_1"),
        (lambda: vantik.Adam(beta_2=-0.1), "beta_2"),
        (lambda: vantik.Adam(epsilon=0.0), "epsilon"),
        (lambda: vantik.AdamW(weight_decay=-1.0), "weight_decay"),
        (lambda: vantik.AdamW(beta_1=math.nan), "beta_1"),
    ],
)
def test_settings_out_of_range_raise_value_error(make, error):
    with pytest.raises(ValueError, match=error):
        make()


@pytest.mark.parametrize(
    "obj, settings",
    [
        (vantik.DropoutLayer(0.25), {"rate": 0.25}),
        (vantik.BatchNormLayer(7, momentum=0.5, epsilon=0.125), {"size": 7, "momentum": 0.5, "epsilon": 0.125}),
        (vantik.HuberLoss(2.0), {"delta": 2.0}),
        (vantik.L2Regularizer(0.5, biases=False, per_sample=True), {"l2": 0.5, "biases": False, "per_sample": True}),
        (vantik.SGD(0.5, momentum=0.75, nesterov=True), {"momentum": 0.75, "nesterov": True}),
        (vantik.Adam(0.5, beta_1=0.5, beta_2=0.75, epsilon=0.25), {"beta_1": 0.5, "beta_2": 0.75, "epsilon": 0.25}),
        (vantik.AdamW(0.5, weight_decay=0.25, beta_1=0.5), {"weight_decay": 0.25, "beta_1": 0.5, "beta_2": F(0.999)}),
    ],
)
def test_settings_are_read_only_properties(obj, settings):
    for name, value in settings.items():
        assert getattr(obj, name) == value
        with pytest.raises(AttributeError):
            setattr(obj, name, value)


def test_dropout_is_the_identity_in_predict_and_the_validation_loss():
    X = np.random.default_rng(1).normal(size=(50, 6)).astype(F)
    model = compiled(vantik.DropoutLayer(0.5), loss=vantik.MSELoss())
    np.testing.assert_array_equal(model.predict(X), X)
    model.fit(X, X, epochs=3, verbose=False, validation_data=(X, X), seed=1)
    # Training drops half the elements (the loss is far from 0); validation never does.
    assert all(loss > 0.5 for loss in model.history["loss"])
    assert model.history["val_loss"] == [0.0, 0.0, 0.0]


def test_seeded_fits_with_dropout_repeat_to_the_bit_and_draw_from_the_seed():
    rng = np.random.default_rng(2)
    X, y = rng.normal(size=(40, 5)).astype(F), rng.normal(size=(40, 2)).astype(F)

    def run(seed):
        vantik.set_seed(3)
        layers = [vantik.DenseLayer(5, 8), vantik.DropoutLayer(0.4), vantik.DenseLayer(8, 2)]
        compiled(*layers).fit(X, y, epochs=3, batch_size=8, verbose=False, seed=seed)
        return [a.tobytes() for a in parameters_of(layers)]

    assert run(7) == run(7)
    assert run(7) != run(8)


def test_batch_norm_predicts_with_its_running_statistics():
    rng = np.random.default_rng(3)
    X = (rng.normal(size=(64, 3)) * [1, 5, 20] + [0, -3, 40]).astype(F)
    layer = vantik.BatchNormLayer(3, momentum=0.3)
    model = compiled(layer, vantik.DenseLayer(3, 1, seed=1))
    assert layer.get_running_mean().shape == (1, 3)
    model.fit(X, X[:, :1], epochs=5, batch_size=16, verbose=False, seed=2)
    mean, var = layer.get_running_mean(), layer.get_running_var()
    # Twenty batches at momentum 0.3 have all but forgotten the start (mean 0, variance 1).
    np.testing.assert_allclose(mean, X.mean(axis=0, keepdims=True), rtol=0.1, atol=0.3)
    np.testing.assert_allclose(var, X.var(axis=0, keepdims=True), rtol=0.5)
    normalised = compiled(layer)
    expected = (X - mean) / np.sqrt(var + F(1e-5)) * layer.get_scale() + layer.get_shift()
    np.testing.assert_allclose(normalised.predict(X), expected, rtol=1e-5, atol=1e-5)
    # Prediction leaves the statistics alone.
    np.testing.assert_array_equal(layer.get_running_mean(), mean)


def test_batch_norm_one_row_batches_train_without_nan():
    X = np.random.default_rng(4).normal(size=(5, 2)).astype(F)
    layer = vantik.BatchNormLayer(2)
    model = compiled(vantik.DenseLayer(2, 2, seed=1), layer, vantik.DenseLayer(2, 1, seed=2))
    model.fit(X, X[:, :1], epochs=2, batch_size=1, verbose=False)
    assert all(np.isfinite(a).all() for a in parameters_of(model.layers))
    np.testing.assert_array_equal(layer.get_running_var(), np.ones((1, 2), F))
    assert np.isfinite(model.predict(X)).all()


def small_fit(sample_weight=None, X=None, y=None, **kwargs):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30, 4)).astype(F) if X is None else X
    y = rng.normal(size=(30, 2)).astype(F) if y is None else y
    vantik.set_seed(9)
    layers = [vantik.DenseLayer(4, 6), vantik.BatchNormLayer(6), vantik.TanhLayer(),
              vantik.DropoutLayer(0.3), vantik.DenseLayer(6, 2)]
    model = compiled(*layers, optimizer=vantik.SGD(0.05, momentum=0.9))
    model.fit(X, y, epochs=3, batch_size=7, verbose=False, seed=4, sample_weight=sample_weight,
              **kwargs)
    return [a.tobytes() for a in parameters_of(layers)], model.history


def test_sample_weights_of_one_give_unweighted_results_to_the_bit():
    assert small_fit(np.ones(30, F)) == small_fit(None)
    assert small_fit([1] * 30) == small_fit(None)  # any array-like, converted


def test_rows_of_weight_zero_have_no_influence_at_all():
    rng = np.random.default_rng(5)
    X, y = rng.normal(size=(30, 4)).astype(F), rng.normal(size=(30, 2)).astype(F)
    weights = rng.uniform(0.5, 2.0, size=30).astype(F)
    weights[[0, 7, 8, 29]] = 0
    reference = small_fit(weights, X, y)
    X2, y2 = X.copy(), y.copy()
    X2[[0, 7, 8, 29]] = [1e6, np.nan, -np.inf, 3]
    y2[[0, 7, 8, 29]] = np.nan
    assert small_fit(weights, X2, y2) == reference
    assert small_fit(np.where(weights > 0, 1, 0).astype(F), X2, y2) != reference


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones(29, F), "sample_weight has 29 entries but X has 30 rows"),
        (np.full(30, -1.0, F), "finite numbers >= 0; entry 0 is -1"),
        (np.where(np.arange(30) == 4, np.nan, 1).astype(F), "entry 4 is nan"),
        (np.where(np.arange(30) == 2, np.inf, 1).astype(F), "entry 2 is inf"),
        (np.zeros(30, F), "0 for every row"),
        (np.ones((30, 1), F), "one-dimensional"),
    ],
)
def test_bad_sample_weights_raise_before_any_work(weights, message):
    vantik.set_seed(9)
    layers = [vantik.DenseLayer(4, 2), vantik.DropoutLayer(0.5)]
    model = compiled(*layers, optimizer=vantik.Adam(0.1))
    before = [a.tobytes() for a in parameters_of(layers)]
    X, y = np.ones((30, 4), F), np.ones((30, 2), F)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, epochs=2, verbose=False, sample_weight=weights)
    with pytest.raises(ValueError, match=message.replace("sample_weight", "The validation weights")
                       .replace("X has", "X_val has")):
        model.fit(X, y, epochs=2, verbose=False, validation_data=(X, y, weights))
    assert [a.tobytes() for a in parameters_of(layers)] == before
    assert model.history == {}
    # Nothing was drawn either: the next draw is the one right after the model's dense layer.
    after = vantik.DenseLayer(3, 3).get_weights()
    vantik.set_seed(9)
    vantik.DenseLayer(4, 2)
    np.testing.assert_array_equal(vantik.DenseLayer(3, 3).get_weights(), after)


def test_validation_weights_give_the_weighted_validation_loss():
    rng = np.random.default_rng(6)
    X, y = rng.normal(size=(20, 3)).astype(F), rng.normal(size=(20, 1)).astype(F)
    layer = vantik.DenseLayer(3, 1, seed=3)
    model = compiled(layer, optimizer=vantik.SGD(0.0))
    w = rng.uniform(0, 3, size=20).astype(F)
    w[3] = 0
    X[3] = np.nan  # a row of weight 0 is never read into the sum
    model.fit(X, y, epochs=1, verbose=False, validation_data=(X, y, w), sample_weight=w)
    prediction = np.nan_to_num(X) @ layer.get_weights() + layer.get_bias()
    expected = np.sum(w[:, None] * (prediction - y) ** 2) / np.sum(w)
    assert model.history["val_loss"][0] == pytest.approx(expected, rel=1e-5)


def test_softmax_over_one_output_is_refused_before_any_work():
    layer = vantik.DenseLayer(3, 1, seed=1)
    model = compiled(layer, loss=vantik.SoftmaxCrossEntropyLoss())
    before = layer.get_weights()
    y = np.array([[0], [1], [1], [0]], F)
    with pytest.raises(ValueError) as error:
        model.fit(np.ones((4, 3), F), y, epochs=3, verbose=False)
    message = str(error.value)
    assert "a softmax over one output is always 1" in message
    assert "two outputs" in message and "BinaryCrossEntropyLoss" in message
    np.testing.assert_array_equal(layer.get_weights(), before)
    assert model.history == {}


def test_binary_cross_entropy_checks_its_targets():
    model = compiled(vantik.DenseLayer(3, 1, seed=1), loss=vantik.BinaryCrossEntropyLoss())
    with pytest.raises(ValueError, match="between 0 and 1; y has 2.0+ in row 1, column 0"):
        model.fit(np.ones((3, 3), F), np.array([[0], [2], [1]], F), epochs=1, verbose=False)


@pytest.mark.parametrize(
    "where, named",
    [("X", "X holds NaN or infinity (first in row 3)"),
     ("y", "y holds NaN or infinity (first in row 3)"),
     ("X_val", "the validation X holds NaN or infinity (first in row 3)")],
)
def test_divergence_warning_names_non_finite_inputs(where, named):
    X = np.ones((8, 2), F)
    y = np.ones((8, 1), F)
    X_val, y_val = X.copy(), y.copy()
    {"X": X, "y": y, "X_val": X_val}[where][3, 0] = np.inf if where == "y" else np.nan
    model = compiled(vantik.DenseLayer(2, 1, seed=1))
    with pytest.warns(RuntimeWarning) as record:
        model.fit(X, y, epochs=2, batch_size=8, verbose=False, validation_data=(X_val, y_val))
    messages = [str(r.message) for r in record]
    assert len(messages) == 1
    assert named in messages[0]
    assert "learning rate" not in messages[0]


def test_finite_inputs_keep_the_learning_rate_advice():
    model = compiled(vantik.DenseLayer(1, 1, seed=1), optimizer=vantik.SGD(5.0))
    X = np.linspace(0, 10, 20, dtype=F).reshape(20, 1)
    with pytest.warns(RuntimeWarning, match="lower the learning rate"):
        model.fit(X, X * F(100), epochs=10, batch_size=4, verbose=False)


def test_sigmoid_and_tanh_are_stable_at_extreme_inputs():
    X = np.array([[-1e30, -100.0, 0.0, 100.0, 1e30]], F)
    np.testing.assert_array_equal(compiled(vantik.SigmoidLayer()).predict(X)[0, [0, 2, 4]], [0.0, 0.5, 1.0])
    np.testing.assert_array_equal(compiled(vantik.TanhLayer()).predict(X), np.tanh(X))
    logits = np.array([[-1e30], [1e30]], F)
    model = compiled(loss=vantik.BinaryCrossEntropyLoss())
    model.fit(logits, np.array([[0], [1]], F), epochs=1, verbose=False)
    assert model.history["loss"] == [0.0]


def test_summary_shows_the_new_kinds_with_their_widths_and_parameters():
    layers = [vantik.DenseLayer(30, 8), vantik.BatchNormLayer(8, momentum=0.5),
              vantik.DropoutLayer(0.25), vantik.TanhLayer(), vantik.SigmoidLayer(),
              vantik.DenseLayer(8, 2)]
    model = compiled(*layers)
    assert [repr(layer) for layer in layers[1:5]] == [
        "BatchNormLayer(8, momentum=0.5)", "DropoutLayer(0.25)", "TanhLayer()",
        "SigmoidLayer()"]
    lines = model.summary().splitlines()
    rows = [line.rsplit(None, 2) for line in lines[1:-1]]
    assert [row[0] for row in rows] == [
        "DenseLayer(30, 8)", "BatchNormLayer(8, momentum=0.5)",
        "DropoutLayer(0.25)", "TanhLayer()", "SigmoidLayer()", "DenseLayer(8, 2)"]
    assert [(int(width), int(count)) for _, width, count in rows] == [
        (8, 248), (8, 16), (8, 0), (8, 0), (8, 0), (2, 18)]
    assert lines[-1] == "Total parameters: 282"
    assert repr(vantik.HuberLoss(0.5)) == "HuberLoss(delta=0.5)"
    # Keyword settings at their defaults stay out of the repr.
    assert repr(vantik.SGD(0.1, momentum=0.9)) == "SGD(learning_rate=0.1, momentum=0.9)"
    assert repr(vantik.AdamW()) == "AdamW(learning_rate=0.001)"
    assert repr(vantik.AdamW(beta_2=0.5, epsilon=1e-3)) == (
        "AdamW(learning_rate=0.001, beta_2=0.5, epsilon=0.001)")
    assert repr(vantik.L2Regularizer(0.5, biases=False)) == "L2Regularizer(l2=0.5, biases=False)"
