"""Fixtures shared by the Python tests; plain helpers are in helpers.py."""

import pytest

import vantik
from helpers import compiled


@pytest.fixture
def make_net():
    """Builds the usual small network Dense(n_in, n_hidden) -> ReLU -> Dense(n_hidden, n_out), its
    weights drawn after set_seed(seed), compiled like helpers.compiled (SGD(0.1) and MSE unless
    given); returns (model, first dense layer, second dense layer)."""

    def make(n_in, n_hidden, n_out, *, seed, optimizer=None, loss=None, regularizer=None):
        vantik.set_seed(seed)
        first, second = vantik.DenseLayer(n_in, n_hidden), vantik.DenseLayer(n_hidden, n_out)
        model = compiled(
            first,
            vantik.ReLULayer(),
            second,
            optimizer=optimizer,
            loss=loss,
            regularizer=regularizer,
        )
        return model, first, second

    return make
