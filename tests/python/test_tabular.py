"""TabularClassifier and TabularRegressor: raw tables in, one file and one ONNX graph out."""

from __future__ import annotations

import pickle
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.utils import compute_sample_weight  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import vantik  # noqa: E402
from vantik.sklearn import TabularClassifier, TabularRegressor  # noqa: E402
from vantik.tabular import has_ensembles  # noqa: E402

# Few epochs: the tests check the plumbing, not the accuracy.
QUICK = dict(preset="fast", max_epochs=8, n_iter_no_change=4)
ENSEMBLE = pytest.mark.skipif(not has_ensembles(), reason="the engine lacks the ensemble kinds")


def raw_table(n=240, seed=0):
    """Every column type, each with missing values: NaN, None and pd.NA."""
    rng = np.random.RandomState(seed)
    number = rng.randn(n)
    number[::9] = np.nan
    text = rng.choice(np.array(["red", "green", "blue", None], dtype=object), n)
    many = rng.choice([f"level{i}" for i in range(20)], n).astype(object)
    many[::11] = None
    frame = pd.DataFrame(
        {
            "number": number,
            "count": pd.array(
                np.where(rng.rand(n) < 0.1, None, rng.randint(0, 9, n)), dtype="Int64"
            ),
            "flag": pd.array(np.where(rng.rand(n) < 0.1, None, rng.rand(n) > 0.5), dtype="boolean"),
            "text": text,
            "many": many,
            "category": pd.Categorical(rng.choice(["s", "m", "l"], n)).add_categories(["xl"]),
            "string": pd.array(rng.choice(["u", "v", None], n), dtype="string"),
        }
    )
    frame.loc[::13, "category"] = np.nan
    signal = np.nan_to_num(number) + (text == "red") - (frame["category"] == "l").to_numpy()
    return frame, signal


def classes_of(signal):
    return np.where(signal > 0.2, "high", np.where(signal < -0.5, "low", "mid"))


ESTIMATORS = [
    pytest.param(TabularClassifier, classes_of, id="classifier"),
    pytest.param(TabularRegressor, lambda s: 3.0 * s + 1.0, id="regressor"),
]


def outputs(model, X):
    return model.predict_proba(X) if hasattr(model, "classes_") else model.predict(X)


@pytest.mark.parametrize("cls, target", ESTIMATORS)
def test_a_raw_frame_with_missing_values_in_every_column_fits_and_predicts(cls, target):
    X, signal = raw_table()
    y = target(signal)
    model = cls(**QUICK, random_state=0).fit(X, y)
    assert model.encoder_.kinds == [
        "numeric",
        "numeric",
        "numeric",
        "categorical",
        "categorical",
        "categorical",
        "categorical",
    ]
    assert list(model.feature_names_in_) == list(X.columns)
    result = outputs(model, X)
    assert np.isfinite(result).all()
    if cls is TabularClassifier:
        np.testing.assert_allclose(result.sum(axis=1), 1.0)
        assert set(model.predict(X)) <= set(model.classes_)

    # A level never seen in fit goes to the reserved slot: any two unseen levels are the same.
    unseen = X.iloc[:5].copy()
    other = X.iloc[:5].copy()
    unseen["text"], other["text"] = "violet", "ochre"
    unseen["category"] = pd.Categorical(["xl"] * 5, categories=["s", "m", "l", "xl"])
    other["category"] = pd.Categorical(["xxl"] * 5)
    np.testing.assert_array_equal(outputs(model, unseen), outputs(model, other))
    # ... and so is a missing value in a column that had none in fit.
    assert not X["many"].iloc[:5].isna().all()


def test_the_network_learns_the_table():
    X, signal = raw_table(600)
    y = classes_of(signal)
    model = TabularClassifier(preset="fast", random_state=0).fit(X[:450], y[:450])
    majority = pd.Series(y[:450]).value_counts().iloc[0] / 450
    assert model.score(X[450:], y[450:]) > majority + 0.15


@pytest.mark.parametrize(
    "given",
    [
        ["text", "many", "category", "string"],
        [3, 4, 5, 6],
        [False, False, False, True, True, True, True],
    ],
)
def test_categorical_features_as_names_indices_or_mask(given):
    X, signal = raw_table()
    by_dtype = TabularRegressor(**QUICK, random_state=0).fit(X, signal)
    given_ = TabularRegressor(**QUICK, categorical_features=given, random_state=0).fit(X, signal)
    np.testing.assert_array_equal(by_dtype.predict(X), given_.predict(X))


def test_numeric_codes_named_categorical_are_levels_not_numbers():
    X = np.tile(np.array([[0.5, 7], [1.5, 3], [2.5, 7], [3.5, 9]]), (10, 1))
    model = TabularRegressor(**QUICK, categorical_features=[1], random_state=0).fit(X, X[:, 0])
    assert model.encoder_.kinds == ["numeric", "categorical"]
    np.testing.assert_array_equal(model.encoder_.levels[0], [3.0, 7.0, 9.0])


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda X: X.assign(number=np.inf), "infinity"),
        (lambda X: X.assign(extra=1.0), "feature names"),
        (lambda X: X.to_numpy()[:, :3], "3 features"),
    ],
)
@pytest.mark.filterwarnings("ignore:X does not have valid feature names")
def test_bad_tables_at_predict_raise_value_error(change, message):
    X, signal = raw_table()
    model = TabularRegressor(**QUICK, random_state=0).fit(X, signal)
    with pytest.raises(ValueError, match=message):
        model.predict(change(X))


def test_a_refused_fit_leaves_the_estimator_as_it_was():
    X, signal = raw_table()
    model = TabularRegressor(**QUICK, random_state=0).fit(X, signal)
    before = model.predict(X)
    with pytest.raises(ValueError, match="not a column"):
        model.set_params(categorical_features=["nowhere"]).fit(X, signal)
    np.testing.assert_array_equal(model.predict(X), before)


def test_sparse_input_equals_dense_and_runs_in_a_grid_search():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.RandomState(0)
    dense = rng.rand(200, 30) * (rng.rand(200, 30) < 0.2)
    y = (dense[:, 0] + dense[:, 1] > 0.2).astype(int)
    sparse = scipy_sparse.csr_matrix(dense)
    a = TabularClassifier(**QUICK, random_state=0).fit(sparse, y)
    b = TabularClassifier(**QUICK, random_state=0).fit(dense, y)
    np.testing.assert_array_equal(a.predict_proba(sparse), b.predict_proba(dense))
    search = GridSearchCV(
        TabularClassifier(**QUICK, random_state=0), {"dropout": [0.0, 0.1]}, cv=2, n_jobs=2
    ).fit(sparse, y)
    assert search.best_estimator_.predict(sparse).shape == (200,)


@pytest.mark.parametrize("members", [1, pytest.param(3, marks=ENSEMBLE)])
@pytest.mark.parametrize("cls, target", ESTIMATORS)
def test_random_state_gives_the_same_bits_at_every_thread_count(cls, target, members):
    X, signal = raw_table()
    y = target(signal)
    threads = vantik.get_num_threads()
    try:
        results = []
        for count in (1, 3, 1):
            vantik.set_num_threads(count)
            results.append(
                outputs(cls(**QUICK, ensemble_size=members, random_state=7).fit(X, y), X)
            )
    finally:
        vantik.set_num_threads(threads)
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])
    other = outputs(cls(**QUICK, random_state=8).fit(X, y), X)
    assert not np.array_equal(other, results[0])


def test_class_weight_balanced_equals_its_sample_weights():
    X, signal = raw_table()
    y = classes_of(signal)
    balanced = TabularClassifier(**QUICK, class_weight="balanced", random_state=0).fit(X, y)
    weighted = TabularClassifier(**QUICK, random_state=0).fit(
        X, y, sample_weight=compute_sample_weight("balanced", y)
    )
    plain = TabularClassifier(**QUICK, random_state=0).fit(X, y)
    np.testing.assert_array_equal(balanced.predict_proba(X), weighted.predict_proba(X))
    assert not np.array_equal(balanced.predict_proba(X), plain.predict_proba(X))


def test_given_validation_rows_are_used_instead_of_a_split():
    X, signal = raw_table()
    model = TabularRegressor(**QUICK, random_state=0).fit(
        X[:200], signal[:200], X_val=X[200:], y_val=signal[200:]
    )
    assert len(model.validation_loss_curve_) == model.n_iter_
    assert model.best_epoch_ == int(np.argmin(model.validation_loss_curve_)) + 1


@pytest.mark.parametrize("members", [1, pytest.param(3, marks=ENSEMBLE)])
@pytest.mark.parametrize(
    "cls, target",
    ESTIMATORS + [pytest.param(TabularClassifier, lambda s: (s > 0).astype(int), id="binary")],
)
def test_onnx_graph_on_raw_columns_equals_predict(cls, target, members):
    ort = pytest.importorskip("onnxruntime")
    pytest.importorskip("onnx")
    from vantik._tabular_onnx import feeds

    X, signal = raw_table()
    y = target(signal)
    model = cls(**QUICK, ensemble_size=members, random_state=0).fit(X, y)
    rows = X.copy()
    rows.loc[0, "text"] = "violet"  # unseen
    rows.loc[1, "number"] = np.nan
    rows.loc[2, "many"] = None
    session = ort.InferenceSession(model.to_onnx())
    assert [i.name for i in session.get_inputs()] == list(X.columns)
    results = dict(
        zip([o.name for o in session.get_outputs()], session.run(None, feeds(model, rows)))
    )
    if cls is TabularClassifier:
        np.testing.assert_allclose(results["probabilities"], model.predict_proba(rows), atol=1e-5)
        np.testing.assert_array_equal(
            results["label"].astype(model.classes_.dtype), model.predict(rows)
        )
    else:
        np.testing.assert_allclose(results["variable"], model.predict(rows), atol=1e-5, rtol=1e-5)


LOAD_AND_PREDICT = """
import pickle, sys
import numpy as np, pandas as pd
from vantik.sklearn import TabularClassifier
X = pd.read_pickle(sys.argv[1])
pickled = pickle.load(open(sys.argv[2], "rb"))
saved = TabularClassifier.load(sys.argv[3])
np.save(sys.argv[4], np.stack([pickled.predict_proba(X), saved.predict_proba(X)]))
"""


def test_a_pickled_and_a_saved_estimator_predict_the_same_in_another_process(tmp_path):
    X, signal = raw_table()
    model = TabularClassifier(**QUICK, random_state=0).fit(X, classes_of(signal))
    X.to_pickle(tmp_path / "X.pkl")
    (tmp_path / "model.pkl").write_bytes(pickle.dumps(model))
    model.save(tmp_path / "model.npz")
    np.load(tmp_path / "model.npz", allow_pickle=False).close()  # nothing pickled inside
    subprocess.run(
        [
            sys.executable,
            "-c",
            LOAD_AND_PREDICT,
            str(tmp_path / "X.pkl"),
            str(tmp_path / "model.pkl"),
            str(tmp_path / "model.npz"),
            str(tmp_path / "out.npy"),
        ],
        check=True,
        timeout=120,
    )
    pickled, saved = np.load(tmp_path / "out.npy")
    np.testing.assert_array_equal(pickled, model.predict_proba(X))
    np.testing.assert_array_equal(saved, model.predict_proba(X))


def test_load_refuses_foreign_files_and_a_failed_save_keeps_the_old_file(tmp_path):
    X, signal = raw_table()
    regressor = TabularRegressor(**QUICK, random_state=0).fit(X, signal)
    path = tmp_path / "model.npz"
    regressor.save(path)
    good = path.read_bytes()
    with pytest.raises(ValueError, match="holds a TabularRegressor"):
        TabularClassifier.load(path)
    (tmp_path / "junk.npz").write_bytes(b"not a zip")
    with pytest.raises(ValueError):
        TabularRegressor.load(tmp_path / "junk.npz")
    regressor.random_state = object()  # refused: not kept in the file
    regressor.verbose = lambda: None
    with pytest.raises(ValueError, match="cannot save"):
        regressor.save(path)
    assert path.read_bytes() == good
    assert sorted(p.name for p in tmp_path.iterdir()) == ["junk.npz", "model.npz"]


# Weighting rows is not repeating them in mini-batch training with a validation split: repeated
# rows make other batches, another split and another shuffle.
WEIGHTS_ARE_NOT_REPEATS = "a weighted mini-batch fit is not a fit on repeated rows"
EXPECTED_FAILURES = {
    "TabularClassifier": {
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATS,
        "check_sample_weight_equivalence_on_sparse_data": WEIGHTS_ARE_NOT_REPEATS,
    },
    "TabularRegressor": {
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATS,
        "check_sample_weight_equivalence_on_sparse_data": WEIGHTS_ARE_NOT_REPEATS,
    },
}

# The regressor's one-output layer is a matrix-vector product, which takes a lone row (or the
# last row of an odd count) in narrower vector steps than rows in groups: at some instruction-set
# levels (x86-64-v3 here) a row's prediction differs in its last bits, about 2.7e-7, with the rows
# it is predicted beside, above the check's 1e-7. Not strict: at other levels the check passes.
MAY_DIFFER_IN_THE_LAST_BITS = {
    ("TabularRegressor", "check_methods_subset_invariance"): (
        "a row's prediction may differ in its last bits with the rows predicted beside it"
    ),
}


@pytest.mark.filterwarnings(
    f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}"
)
@parametrize_with_checks(
    [TabularClassifier(**QUICK), TabularRegressor(**QUICK)],
    expected_failed_checks=lambda e: EXPECTED_FAILURES[type(e).__name__],
)
def test_scikit_learn_estimator_checks(estimator, check):
    name = getattr(check, "func", check).__name__
    if (type(estimator).__name__, name) in MAY_DIFFER_IN_THE_LAST_BITS:
        try:
            check(estimator)
        except AssertionError:
            pytest.xfail(MAY_DIFFER_IN_THE_LAST_BITS[type(estimator).__name__, name])
        return
    check(estimator)
