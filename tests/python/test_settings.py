"""Every kind's settings from Python: values out of range are refused, and the settings are
read-only properties."""

import math

import pytest

import vantik
from helpers import F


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
        (
            vantik.BatchNormLayer(7, momentum=0.5, epsilon=0.125),
            {"size": 7, "momentum": 0.5, "epsilon": 0.125},
        ),
        (vantik.HuberLoss(2.0), {"delta": 2.0}),
        (
            vantik.L2Regularizer(0.5, biases=False, per_sample=True),
            {"l2": 0.5, "biases": False, "per_sample": True},
        ),
        (vantik.SGD(0.5, momentum=0.75, nesterov=True), {"momentum": 0.75, "nesterov": True}),
        (
            vantik.Adam(0.5, beta_1=0.5, beta_2=0.75, epsilon=0.25),
            {"beta_1": 0.5, "beta_2": 0.75, "epsilon": 0.25},
        ),
        (
            vantik.AdamW(0.5, weight_decay=0.25, beta_1=0.5),
            {"weight_decay": 0.25, "beta_1": 0.5, "beta_2": F(0.999)},
        ),
    ],
)
def test_settings_are_read_only_properties(obj, settings):
    for name, value in settings.items():
        assert getattr(obj, name) == value
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
