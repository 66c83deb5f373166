"""Sample weights in fit: weights of one change nothing, rows of weight zero have no influence,
bad weights are refused before any work, and validation weights weigh the validation loss."""

import numpy as np
import pytest

import vantik
from helpers import compiled, F, parameters_of


def small_fit(sample_weight=None, X=None, y=None, **kwargs):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30, 4)).astype(F) if X is None else X
    y = rng.normal(size=(30, 2)).astype(F) if y is None else y
    vantik.set_seed(9)
    layers = [
        vantik.DenseLayer(4, 6),
        vantik.BatchNormLayer(6),
        vantik.TanhLayer(),
        vantik.DropoutLayer(0.3),
        vantik.DenseLayer(6, 2),
    ]
    model = compiled(*layers, optimizer=vantik.SGD(0.05, momentum=0.9))
    model.fit(
        X, y, epochs=3, batch_size=7, verbose=False, seed=4, sample_weight=sample_weight, **kwargs
    )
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
    with pytest.raises(
        ValueError,
        match=message.replace("sample_weight", "The validation weights").replace(
            "X has", "X_val has"
        ),
    ):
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
