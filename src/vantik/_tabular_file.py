"""The tabular estimators' own file: preprocessing, labels and network in one NumPy .npz archive.

Members: "estimator", a JSON text (the format, the class, the parameters, the encoder's
description and the fitted numbers); "encoder.<name>", the encoder's arrays (numbers, or text
levels as fixed-width unicode); "classes" for a classifier; and "model", the bytes of the
network's own model file (vantik/_model_file.py). Nothing is pickled: numpy.load with
allow_pickle=False reads it, and loading runs no code from the file. A damaged or foreign file
raises ValueError.
"""

from __future__ import annotations

import io
import json
import os
from typing import Any, Dict

import numpy as np

import vantik
from vantik import _atomic
from vantik import _tabular_encoding as encoding

FORMAT = "vantik tabular estimator"
VERSION = 1
_FITTED = ("n_iter_", "best_epoch_", "loss_curve_", "validation_loss_curve_", "n_features_in_")


def _parameters(estimator: Any) -> Dict[str, Any]:
    params = {}
    for name, value in estimator.get_params().items():
        if isinstance(value, np.ndarray):
            value = value.tolist()
        if isinstance(value, tuple):
            value = list(value)
        if name == "random_state" and not (value is None or isinstance(value, int)):
            value = None  # a generator's state is not kept: the fit it seeded is
        try:
            json.dumps(value)
        except TypeError:
            raise ValueError(
                f"cannot save the parameter {name}={value!r}: it is not a number, "
                "text, list or dict of them"
            ) from None
        params[name] = value
    return params


def _write(path: Any, arrays: Dict[str, Any]) -> None:
    if _atomic.is_path(path):
        # A failed save never leaves a half-written file over a good one (vantik/_atomic.py).
        with _atomic.replacing(path) as out:
            np.savez(out, **arrays)
    elif hasattr(path, "write"):
        np.savez(path, **arrays)
    else:
        raise TypeError("save() needs a path or a binary file object.")


def save(estimator: Any, path: Any) -> None:
    description, encoder_arrays = estimator.encoder_.state()
    fitted = {name: getattr(estimator, name) for name in _FITTED}
    names = getattr(estimator, "feature_names_in_", None)
    fitted["feature_names_in_"] = None if names is None else [str(n) for n in names]
    header: Dict[str, Any] = {
        "format": FORMAT,
        "version": VERSION,
        "class": type(estimator).__name__,
        "parameters": _parameters(estimator),
        "encoder": description,
        "fitted": fitted,
    }
    arrays: Dict[str, Any] = {f"encoder.{k}": v for k, v in encoder_arrays.items()}
    if hasattr(estimator, "classes_"):
        classes = np.asarray(estimator.classes_)
        if classes.dtype.kind == "O":
            classes = classes.astype(str)
        arrays["classes"] = classes
    else:
        header["target"] = [estimator.target_mean_, estimator.target_scale_]
    network = io.BytesIO()
    estimator.model_.save(network)
    arrays["model"] = np.frombuffer(network.getvalue(), dtype=np.uint8)
    arrays["estimator"] = np.array(json.dumps(header))
    _write(path, arrays)


def load(path: Any, cls: Any) -> Any:
    if isinstance(path, (str, bytes)) or hasattr(path, "__fspath__"):
        with open(os.fspath(path), "rb") as source:
            return _load(source, cls)
    if not hasattr(path, "read"):
        raise TypeError("load() needs a path or a binary file object.")
    return _load(path, cls)


def _load(source: Any, cls: Any) -> Any:
    from vantik import tabular

    try:
        with np.load(source, allow_pickle=False) as archive:
            arrays = {name: archive[name] for name in archive.files}
        header = json.loads(str(arrays.pop("estimator")[()]))
        if not isinstance(header, dict) or header.get("format") != FORMAT:
            raise ValueError("Not a vantik tabular estimator file.")
        if header.get("version") != VERSION:
            raise ValueError(
                f"Unknown vantik tabular estimator file version "
                f"{header.get('version')!r}; this vantik reads version {VERSION}."
            )
        kinds = {
            "TabularClassifier": tabular.TabularClassifier,
            "TabularRegressor": tabular.TabularRegressor,
        }
        saved = kinds.get(str(header.get("class")))
        if saved is None:
            raise ValueError("Not a vantik tabular estimator file: unknown class.")
        if not issubclass(saved, cls):
            raise ValueError(f"The file holds a {saved.__name__}, not a {cls.__name__}.")
        estimator = saved(**header["parameters"])
        estimator.encoder_ = encoding.TableEncoder.from_state(
            header["encoder"],
            {
                name[len("encoder.") :]: value
                for name, value in arrays.items()
                if name.startswith("encoder.")
            },
        )
        fitted = header["fitted"]
        for name in _FITTED:
            setattr(estimator, name, fitted[name])
        if fitted["feature_names_in_"] is not None:
            estimator.feature_names_in_ = np.array(fitted["feature_names_in_"], dtype=object)
        if saved is tabular.TabularClassifier:
            estimator.classes_ = arrays["classes"]
        else:
            estimator.target_mean_, estimator.target_scale_ = (float(v) for v in header["target"])
        estimator.model_ = vantik.Model.load(io.BytesIO(arrays["model"].tobytes()))
    except ValueError:
        raise
    except Exception as error:
        raise ValueError(
            f"Not a usable vantik tabular estimator file ({type(error).__name__}: {error})."
        ) from error
    return estimator
