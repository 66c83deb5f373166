"""vantik.sklearn's estimators inside scikit-learn pipelines, converted to ONNX with skl2onnx.

A Pipeline(ColumnTransformer(...), VantikClassifier()) over a DataFrame converts to one file
whose probabilities equal predict_proba's and whose labels equal predict's; the same for the
regressor. Probabilities and outputs are compared within 2^-16 of their size (about 256 float32
steps), the labels exactly. The converters are registered whether skl2onnx is imported before
vantik.sklearn or after it.
"""

import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("sklearn")
skl2onnx = pytest.importorskip("skl2onnx")
ort = pytest.importorskip("onnxruntime")
onnx = pytest.importorskip("onnx")

from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402

from vantik.sklearn import VantikClassifier, VantikRegressor  # noqa: E402

TOLERANCE = 2.0**-16


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "size": rng.normal(size=rows) * 10 + 50,
            "rate": rng.normal(size=rows),
            "kind": rng.choice(["red", "green", "blue"], rows),
        }
    )


def prepared(model):
    prep = ColumnTransformer(
        [
            ("num", StandardScaler(), ["size", "rate"]),
            ("cat", OneHotEncoder(handle_unknown="ignore"), ["kind"]),
        ]
    )
    return Pipeline([("prep", prep), ("model", model)])


def run(onx, frame):
    onnx.checker.check_model(onx, full_check=True)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    sess = ort.InferenceSession(
        onx.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    feeds = {
        "size": frame[["size"]].to_numpy(),
        "rate": frame[["rate"]].to_numpy(),
        "kind": frame[["kind"]].to_numpy(dtype=object),
    }
    return sess.run(None, feeds)


def targets(frame, kind):
    score = (frame["size"] - 50) / 10 + frame["rate"] * (frame["kind"] == "red")
    if kind == "three classes":
        return np.where(score > 0.5, "high", np.where(score > -0.5, "middle", "low"))
    if kind == "two classes":
        return np.where(score > 0, 7, 3)
    return np.column_stack([score > 0, frame["kind"] == "blue", frame["rate"] > 0.3]).astype(int)


@pytest.mark.parametrize(
    "kind",
    [
        "three classes",
        "two classes",
        "labels",
    ],
)
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_classifier_pipeline_probabilities_equal_predict_proba(kind):
    train, test = table(600), table(300, seed=1)
    pipe = prepared(
        VantikClassifier(hidden_layer_sizes=(24, 12), max_iter=30, alpha=0.0, random_state=0)
    )
    pipe.fit(train, targets(train, kind))
    onx = skl2onnx.to_onnx(pipe, train[:1], options={VantikClassifier: {"zipmap": False}})
    assert [o.name for o in onx.graph.output] == ["label", "probabilities"]
    labels, proba = run(onx, test)
    expected = pipe.predict_proba(test)
    assert proba.shape == expected.shape
    np.testing.assert_allclose(proba, expected, rtol=0, atol=TOLERANCE)
    np.testing.assert_array_equal(labels, pipe.predict(test))
    if kind != "labels":
        np.testing.assert_allclose(proba.sum(axis=1), 1, atol=TOLERANCE)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_classifier_options_nocl_and_zipmap():
    X = np.random.default_rng(4).normal(size=(300, 4)).astype(np.float32)
    y = np.array(["b", "a", "c"])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)]
    pipe = Pipeline(
        [
            ("scale", StandardScaler()),
            (
                "model",
                VantikClassifier(hidden_layer_sizes=(8,), max_iter=10, alpha=0.0, random_state=0),
            ),
        ]
    )
    pipe.fit(X, y)
    onx = skl2onnx.to_onnx(pipe, X[:1], options={VantikClassifier: {"nocl": True}})
    onnx.checker.check_model(onx, full_check=True)
    sess = ort.InferenceSession(onx.SerializeToString(), providers=["CPUExecutionProvider"])
    labels, proba = sess.run(None, {onx.graph.input[0].name: X})
    assert [sorted(row) for row in proba] == [[0, 1, 2]] * len(X)  # ZipMap: one dict per row
    np.testing.assert_allclose(
        [[row[k] for k in range(3)] for row in proba], pipe.predict_proba(X), rtol=0, atol=TOLERANCE
    )
    classes = list(pipe.classes_)
    np.testing.assert_array_equal(labels, [classes.index(c) for c in pipe.predict(X)])


@pytest.mark.parametrize("outputs", [1, 3])
@pytest.mark.parametrize("rows", [0, 1, 500])
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_regressor_pipeline_outputs_equal_predict(outputs, rows):
    train, test = table(400), table(rows, seed=2)
    y = np.column_stack([train["size"] / 10 + train["rate"] * k for k in range(outputs)])
    pipe = prepared(
        VantikRegressor(hidden_layer_sizes=(16,), max_iter=20, alpha=0.0, random_state=0)
    )
    pipe.fit(train, y.ravel() if outputs == 1 else y)
    (got,) = run(skl2onnx.to_onnx(pipe, train[:1]), test)
    # scikit-learn's scaler refuses an empty table; the file takes it.
    expected = pipe.predict(test).reshape(rows, outputs) if rows else np.empty((0, outputs))
    assert got.shape == (rows, outputs)
    scale = np.sqrt(np.mean(pipe.predict(train).reshape(-1, outputs) ** 2, axis=0))
    assert np.all(np.abs(got - expected) <= TOLERANCE * scale)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_a_float32_matrix_needs_no_cast():
    X = np.random.default_rng(3).normal(size=(200, 5)).astype(np.float32)
    y = X @ np.arange(5, dtype=np.float32)
    model = VantikRegressor(hidden_layer_sizes=(8,), max_iter=5, alpha=0.0, random_state=0)
    model.fit(X, y)
    onx = skl2onnx.to_onnx(model, X[:1])
    assert "Cast" not in [n.op_type for n in onx.graph.node]
    sess = ort.InferenceSession(onx.SerializeToString(), providers=["CPUExecutionProvider"])
    (got,) = sess.run(None, {onx.graph.input[0].name: X})
    np.testing.assert_allclose(
        got.ravel(), model.predict(X), rtol=0, atol=TOLERANCE * np.abs(model.predict(X)).max()
    )


@pytest.mark.parametrize("first", ["vantik.sklearn", "skl2onnx"])
def test_converters_are_registered_whichever_is_imported_first(first):
    script = f"""
import importlib, importlib.util, sys, warnings
import numpy as np
importlib.import_module({first!r})
print("skl2onnx" in sys.modules)
importlib.util.find_spec("skl2onnx")  # a probe alone neither registers nor stops watching
from vantik.sklearn import VantikRegressor
import skl2onnx
X = np.linspace(0, 1, 40, dtype=np.float32).reshape(20, 2)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    model = VantikRegressor(hidden_layer_sizes=(4,), max_iter=2, alpha=0.0).fit(X, X[:, 0])
print(type(skl2onnx.to_onnx(model, X[:1])).__name__)
print(any(type(f).__name__ == "_AfterImport" for f in sys.meta_path))
"""
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == [str(first == "skl2onnx"), "ModelProto", "False"]
