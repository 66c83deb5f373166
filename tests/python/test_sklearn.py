"""vantik.sklearn: VantikClassifier and VantikRegressor inside scikit-learn's tools, against the
engine they drive and against scikit-learn's own MLP where the rules must agree.

scikit-learn's parametrize_with_checks runs over both estimators in test_sklearn_checks.py.
"""

import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import vantik

pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.datasets import make_classification, make_regression  # noqa: E402
from sklearn.exceptions import ConvergenceWarning, NotFittedError  # noqa: E402
from sklearn.neural_network import MLPClassifier, MLPRegressor  # noqa: E402
from sklearn.utils.class_weight import compute_sample_weight  # noqa: E402

from vantik.sklearn import VantikClassifier, VantikRegressor  # noqa: E402

F = np.float32
SEEDS = 2**32


@pytest.fixture(scope="module")
def three_classes():
    X, y = make_classification(
        n_samples=150, n_features=6, n_informative=4, n_classes=3, random_state=0
    )
    return X, y


@pytest.fixture(scope="module")
def regression():
    X, y = make_regression(n_samples=120, n_features=5, noise=0.1, random_state=0)
    return X, y / y.std()


def quiet(estimator_class, **params):
    """An estimator of estimator_class with small, today's-engine settings (adam, no penalty)."""
    base = dict(hidden_layer_sizes=(8,), alpha=0.0, max_iter=5, random_state=0, batch_size=32)
    return estimator_class(**{**base, **params})


def fit_quietly(estimator, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return estimator.fit(*args, **kwargs)


def seeds(random_state, count):
    """The seeds an estimator draws from random_state, in its documented order."""
    rng = np.random.RandomState(random_state)
    return [int(rng.randint(0, SEEDS, dtype=np.int64)) for _ in range(count)]


def hand_built(sizes, layer_seeds, loss, optimizer, activation=vantik.ReLULayer):
    model = vantik.Model()
    for i, (a, b) in enumerate(zip(sizes[:-1], sizes[1:])):
        model.add(vantik.DenseLayer(a, b, seed=layer_seeds[i]))
        if i < len(sizes) - 2:
            model.add(activation())
    model.compile(optimizer, loss)
    return model


def dense_values(model):
    return [
        v
        for layer in model.layers
        if isinstance(layer, vantik.DenseLayer)
        for v in (layer.get_weights(), layer.get_bias().ravel())
    ]


def estimator_values(est):
    return [v for pair in zip(est.coefs_, est.intercepts_) for v in pair]


def assert_same_bits(left, right):
    assert len(left) == len(right)
    for a, b in zip(left, right):
        np.testing.assert_array_equal(a, b)


# ---- the same arithmetic as the engine ------------------------------------------------------


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_fit_equals_the_hand_built_model_with_the_same_seeds(kind, three_classes, regression):
    X, y = three_classes if kind == "classifier" else regression
    est = quiet(
        VantikClassifier if kind == "classifier" else VantikRegressor,
        hidden_layer_sizes=(7, 5),
        max_iter=4,
        random_state=11,
        tol=0.0,
        n_iter_no_change=100,
    )
    fit_quietly(est, X, y)
    *layer_seeds, fit_seed = seeds(11, 4)
    if kind == "classifier":
        targets, loss, outputs = np.eye(3, dtype=F)[y], vantik.SoftmaxCrossEntropyLoss(), 3
    else:
        targets, loss, outputs = y.astype(F).reshape(-1, 1), vantik.MSELoss(), 1
    model = hand_built([X.shape[1], 7, 5, outputs], layer_seeds, loss, vantik.Adam(0.001))
    model.fit(
        X.astype(F),
        targets,
        4,
        batch_size=32,
        tol=0.0,
        n_iter_no_change=100,
        verbose=False,
        seed=fit_seed,
        epoch_loss="sample_mean",
    )
    assert_same_bits(estimator_values(est), dense_values(model))
    assert est.n_iter_ == 4 and est.t_ == 4 * len(X)
    scale = 1 if kind == "classifier" else 2
    assert est.loss_curve_ == [v / scale for v in model.history["loss"]]
    np.testing.assert_array_equal(est.model_.predict(X.astype(F)), model.predict(X.astype(F)))


def test_partial_fit_twice_equals_two_one_epoch_fits(regression):
    X, y = regression
    est = quiet(
        VantikRegressor,
        hidden_layer_sizes=(6,),
        solver="sgd",
        momentum=0.0,
        learning_rate_init=0.01,
        random_state=3,
    )
    est.partial_fit(X[:60], y[:60])
    est.partial_fit(X[60:], y[60:])
    # Each call draws from a generator seeded afresh by random_state, as scikit-learn's MLP
    # does: the first call draws the layers' seeds and then its shuffle seed, the second only
    # its shuffle seed.
    *layer_seeds, first_fit_seed = seeds(3, 3)
    # The engine's MSE is twice scikit-learn's squared error for one output: half the rate.
    model = hand_built([5, 6, 1], layer_seeds, vantik.MSELoss(), vantik.SGD(0.005))
    for rows, fit_seed in ((slice(0, 60), first_fit_seed), (slice(60, None), layer_seeds[0])):
        model.fit(
            X[rows].astype(F), y[rows].astype(F), 1, batch_size=32, verbose=False, seed=fit_seed
        )
    assert_same_bits(estimator_values(est), dense_values(model))
    assert (est.n_iter_, est.t_) == (1, 120)


def test_partial_fit_classifier_continues_and_checks_classes(three_classes):
    X, y = three_classes
    est = quiet(VantikClassifier)
    with pytest.raises(ValueError, match="classes must be passed on the first call"):
        est.partial_fit(X, y)
    with pytest.raises(ValueError, match="classes not in"):
        est.partial_fit(X, y, classes=[0, 1])
    assert not hasattr(est, "classes_")
    est.partial_fit(X[:50], y[:50], classes=[0, 1, 2])
    first = est.coefs_[0].copy()
    est.partial_fit(X[50:], y[50:])
    assert not np.array_equal(first, est.coefs_[0])
    assert list(est.classes_) == [0, 1, 2]
    with pytest.raises(ValueError, match="classes not in"):
        est.partial_fit(X[:5], np.array([0, 1, 2, 3, 3]))


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_random_state_reproduces_to_the_bit_and_clone_starts_over(kind, three_classes, regression):
    X, y = three_classes if kind == "classifier" else regression
    est = quiet(VantikClassifier if kind == "classifier" else VantikRegressor, random_state=5)
    first = estimator_values(fit_quietly(est, X, y))
    again = estimator_values(fit_quietly(clone(est), X, y))
    assert_same_bits(first, again)
    refit = estimator_values(fit_quietly(est, X, y))  # no warm start: a new network, same seeds
    assert_same_bits(first, refit)
    other = estimator_values(fit_quietly(clone(est).set_params(random_state=6), X, y))
    assert not np.array_equal(first[0], other[0])


def test_each_class_has_its_own_parameters():
    class Wider(VantikRegressor):
        def __init__(
            self, width=3, loss="squared_error", hidden_layer_sizes=(100,), *, max_iter=200
        ):
            self.width = width
            super().__init__(loss=loss, hidden_layer_sizes=hidden_layer_sizes, max_iter=max_iter)

    # In any order of first use: the names read for one class never answer for another.
    assert set(Wider(width=5).get_params()) == {"width", "loss", "hidden_layer_sizes", "max_iter"}
    assert "class_weight" in VantikClassifier().get_params()
    regressor = VantikRegressor().get_params()
    assert "loss" in regressor and "class_weight" not in regressor and "width" not in regressor
    assert clone(Wider(width=5)).width == 5
    with pytest.raises(ValueError, match="Invalid parameter 'width'"):
        VantikRegressor().set_params(width=2)


# warnings.catch_warnings is not thread-safe, so the threads' fits are quieted here, once.
@pytest.mark.filterwarnings(
    f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}"
)
def test_fits_in_parallel_threads_reproduce_their_seeds(regression):
    from concurrent.futures import ThreadPoolExecutor

    X, y = regression
    states = list(range(32))

    def fit(state):
        return estimator_values(quiet(VantikRegressor, random_state=state, max_iter=2).fit(X, y))

    alone = [fit(state) for state in states]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads take turns within each fit's set-up too
    try:
        with ThreadPoolExecutor(4) as pool:
            together = list(pool.map(fit, states))
    finally:
        sys.setswitchinterval(interval)
    for a, b in zip(alone, together):
        assert_same_bits(a, b)


def test_warm_start_continues_the_weights(regression):
    X, y = regression
    est = quiet(VantikRegressor, warm_start=True, max_iter=3)
    fit_quietly(est, X, y)
    after_first = est.loss_curve_[-1]
    fit_quietly(est, X, y)
    assert est.n_iter_ == 3 and est.t_ == 6 * len(X) and len(est.loss_curve_) == 6
    assert est.loss_curve_[3] < after_first


# ---- stopping rules and schedules: scikit-learn's MLP is the oracle ---------------------------


@pytest.mark.parametrize(
    "params",
    [
        dict(tol=1e9, n_iter_no_change=2),  # loss never improves
        dict(tol=1e9, n_iter_no_change=3, early_stopping=True),  # nor the score
        dict(tol=1e9, n_iter_no_change=2, solver="sgd", learning_rate="adaptive"),
        dict(tol=0.0, n_iter_no_change=200, max_iter=7),  # runs out
        dict(tol=1e9, n_iter_no_change=2, max_iter=4),  # stops on the last
    ],
    ids=["loss", "validation", "adaptive", "max_iter", "last"],
)
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_stopping_follows_scikit_learns_rules(kind, params, three_classes, regression):
    X, y = three_classes if kind == "classifier" else regression
    common = {
        **dict(hidden_layer_sizes=(8,), alpha=0.0, momentum=0.0, random_state=0, max_iter=100),
        **params,
    }
    ours = (VantikClassifier if kind == "classifier" else VantikRegressor)(**common)
    theirs = (MLPClassifier if kind == "classifier" else MLPRegressor)(**common)
    with warnings.catch_warnings(record=True) as ours_warned:
        warnings.simplefilter("always")
        ours.fit(X, y)
    with warnings.catch_warnings(record=True) as theirs_warned:
        warnings.simplefilter("always")
        theirs.fit(X, y)
    assert (ours.n_iter_, ours.t_, len(ours.loss_curve_)) == (
        theirs.n_iter_,
        theirs.t_,
        len(theirs.loss_curve_),
    )
    if params.get("early_stopping"):
        assert len(ours.validation_scores_) == len(theirs.validation_scores_)
        assert ours.best_validation_score_ == max(ours.validation_scores_)
        assert ours.best_loss_ is None
    else:
        assert ours.validation_scores_ is None and ours.best_loss_ == min(ours.loss_curve_)
    assert [str(w.message) for w in ours_warned if w.category is ConvergenceWarning] == [
        str(w.message) for w in theirs_warned if w.category is ConvergenceWarning
    ]


def test_early_stopping_keeps_the_best_weights(regression):
    X, y = regression
    est = VantikRegressor(
        hidden_layer_sizes=(16,),
        alpha=0.0,
        learning_rate_init=0.05,
        early_stopping=True,
        validation_fraction=0.25,
        n_iter_no_change=4,
        max_iter=60,
        random_state=2,
    )
    fit_quietly(est, X, y)
    # The split, drawn after the two layers' seeds (see random_state).
    from sklearn.model_selection import train_test_split

    rng = np.random.RandomState(2)
    seeds_drawn = [rng.randint(0, SEEDS, dtype=np.int64) for _ in range(2)]
    assert len(seeds_drawn) == 2
    _, X_val, _, y_val = train_test_split(X, y, random_state=rng, test_size=0.25)
    assert est.score(X_val, y_val) == pytest.approx(est.best_validation_score_, abs=1e-12)
    assert est.validation_scores_[-1] < est.best_validation_score_


def test_invscaling_sets_the_rate_after_every_epoch(regression):
    X, y = regression
    est = quiet(
        VantikRegressor,
        solver="sgd",
        momentum=0.0,
        learning_rate="invscaling",
        learning_rate_init=0.1,
        power_t=0.25,
        max_iter=3,
    )
    fit_quietly(est, X, y)
    # Halved: the engine's squared error is twice scikit-learn's.
    assert est._engine_optimizer.learning_rate == pytest.approx(
        0.1 / (3 * 120 + 1) ** 0.25 / 2, rel=1e-6
    )


def test_verbose_prints_scikit_learns_lines(capsys, regression):
    X, y = regression
    fit_quietly(quiet(VantikRegressor, verbose=True, max_iter=5, tol=1e9, n_iter_no_change=1), X, y)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(",")[0] for line in lines[:-1]] == [
        "Iteration 1",
        "Iteration 2",
        "Iteration 3",
    ]
    assert lines[-1].startswith("Training loss did not improve more than tol=")


# ---- inputs and outputs -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "convert",
    [
        lambda X: X.tolist(),
        lambda X: np.asfortranarray(X),
        lambda X: X.astype(np.float32),
        lambda X: (X * 100).astype(np.int64),
    ],
    ids=["list", "fortran", "float32", "int64"],
)
def test_inputs_of_any_numeric_form(convert, three_classes):
    X, y = three_classes
    X_in = convert(X)
    X_ref = np.asarray(X_in, dtype=F)
    est = fit_quietly(quiet(VantikClassifier), X_in, y)
    ref = fit_quietly(quiet(VantikClassifier), X_ref, y)
    assert_same_bits(estimator_values(est), estimator_values(ref))
    np.testing.assert_array_equal(est.predict_proba(X_in), ref.predict_proba(X_ref))


def test_read_only_memory_map(tmp_path, regression):
    X, y = regression
    path = tmp_path / "X.npy"
    np.save(path, X.astype(F))
    mapped = np.load(path, mmap_mode="r")
    est = fit_quietly(quiet(VantikRegressor), mapped, y)
    ref = fit_quietly(quiet(VantikRegressor), X.astype(F), y)
    np.testing.assert_array_equal(est.predict(mapped), ref.predict(X.astype(F)))


def test_string_labels_and_probabilities(three_classes):
    X, y = three_classes
    names = np.array(["setosa", "versicolor", "virginica"])[y]
    est = fit_quietly(quiet(VantikClassifier, max_iter=100, learning_rate_init=0.01), X, names)
    assert list(est.classes_) == ["setosa", "versicolor", "virginica"]
    assert est.out_activation_ == "softmax" and est.n_outputs_ == 3 and est.n_layers_ == 3
    proba = est.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(np.exp(est.predict_log_proba(X)), proba)
    predicted = est.predict(X)
    assert predicted.dtype == names.dtype
    np.testing.assert_array_equal(predicted, est.classes_[proba.argmax(axis=1)])
    assert est.score(X, names) > 0.8


@pytest.mark.parametrize("labels", [[False, True], ["no", "yes"], [-1, 1]])
def test_binary_problems_use_one_logistic_output(labels, three_classes):
    X, y = three_classes
    y = np.asarray(labels)[(y > 0).astype(int)]
    est = fit_quietly(quiet(VantikClassifier, max_iter=30, learning_rate_init=0.01), X, y)
    assert est.n_outputs_ == 1 and est.out_activation_ == "logistic"
    assert est.coefs_[-1].shape == (8, 1)
    logits = est.model_.predict(X.astype(F)).ravel().astype(np.float64)
    proba = est.predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-logits)), rtol=1e-12)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(est.predict(X), np.asarray(labels)[(logits > 0).astype(int)])
    assert est.score(X, y) > 0.8


def test_multilabel_targets_use_one_logistic_output_per_label(three_classes):
    X, y = three_classes
    Y = np.column_stack([y == 0, y == 2, X[:, 0] > 0]).astype(int)
    est = fit_quietly(quiet(VantikClassifier, max_iter=50, learning_rate_init=0.01), X, Y)
    assert est.n_outputs_ == 3 and est.out_activation_ == "logistic"
    proba = est.predict_proba(X)
    assert proba.shape == (150, 3) and ((proba > 0) & (proba < 1)).all()
    np.testing.assert_array_equal(est.predict(X), (proba > 0.5).astype(int))


@pytest.mark.parametrize(
    "y, classes",
    [
        (np.array([2, 0, 1, 1, 2, 0, 2]), None),
        (np.array(["b", "c", "a", "c", "a"]), None),
        (np.array([3.0, -1.0, 3.0, 0.0]), None),
        (np.array([True, False, False, True]), None),
        (np.array([-1, 1, 1, -1, 1]), None),
        (np.array([7, 3, 7, 3, 3]), np.array([3, 7, 9])),  # partial_fit: classes beyond y's
        (np.array([1, 1, 1]), np.array([0, 1])),  # partial_fit: y holds one of two
        (np.array(["y", "x", "y"]), np.array(["x", "y", "z", "w"])),
    ],
)
def test_classifier_targets_are_the_label_binarizers(y, classes):
    from sklearn.preprocessing import LabelBinarizer

    est = VantikClassifier()
    targets = est._targets(y, True, classes)
    binarizer = LabelBinarizer().fit(y if classes is None else classes)
    expected = binarizer.transform(y)
    assert est.classes_.dtype == binarizer.classes_.dtype
    np.testing.assert_array_equal(est.classes_, binarizer.classes_)
    assert est.out_activation_ == ("softmax" if binarizer.y_type_ == "multiclass" else "logistic")
    assert targets.dtype == F and targets.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(targets, expected.astype(F))
    # A later call (partial_fit's next batch) binarises against the classes of the first.
    np.testing.assert_array_equal(est._targets(y[::-1], False, None), expected[::-1].astype(F))


@pytest.mark.parametrize("class_weight", ["balanced", {0: 1.0, 1: 3.0, 2: 0.5}])
def test_class_weight_is_the_matching_sample_weight(class_weight, three_classes):
    X, y = three_classes
    X, y = X[:120], np.where(np.arange(120) < 90, 0, y[:120])  # unbalanced
    weighted = fit_quietly(quiet(VantikClassifier, class_weight=class_weight), X, y)
    by_hand = fit_quietly(
        quiet(VantikClassifier), X, y, sample_weight=compute_sample_weight(class_weight, y)
    )
    assert_same_bits(estimator_values(weighted), estimator_values(by_hand))
    plain = fit_quietly(quiet(VantikClassifier), X, y)
    assert not np.array_equal(plain.coefs_[0], weighted.coefs_[0])
    both = fit_quietly(
        quiet(VantikClassifier, class_weight=class_weight), X, y, sample_weight=np.full(len(y), 2.0)
    )
    by_hand_both = fit_quietly(
        quiet(VantikClassifier), X, y, sample_weight=2.0 * compute_sample_weight(class_weight, y)
    )
    assert_same_bits(estimator_values(both), estimator_values(by_hand_both))


# ---- weights of any scale -------------------------------------------------------------------

BASE_WEIGHTS = np.ldexp(
    1.0, np.arange(150) % 3 - 1
)  # 0.5, 1, 2: powers of two, so scaling is exact


@pytest.mark.parametrize(
    "scale",
    [
        2.0**123,  # about 1e37, the float32 batch sums of which overflowed
        2.0**-100,  # about 1e-30
        2.0**1000,  # beyond float32: float64 weights the engine never sees unscaled
        np.where(np.arange(150) % 2, 2.0**120, 2.0**-20),  # huge and small in one fit
    ],
)
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_weights_of_any_scale_train_like_moderate_ones(kind, scale, three_classes, regression):
    """The weighted mean is the same at any scale of the weights: weights times a power of two
    give the moderate weights' model to the bit (alpha=0: scikit-learn's penalty is divided by
    the total weight, so it alone depends on their scale)."""
    X, y = three_classes if kind == "classifier" else regression
    estimator_class = VantikClassifier if kind == "classifier" else VantikRegressor
    weights = BASE_WEIGHTS[: len(y)]
    if np.ndim(scale):  # a common power of two brings every weight to the range of the base
        moderate = weights * scale[: len(y)] / 2.0**120
        weights = weights * scale[: len(y)]
    else:
        moderate, weights = weights, weights * scale
    expected = fit_quietly(quiet(estimator_class), X, y, sample_weight=moderate)
    got = fit_quietly(quiet(estimator_class), X, y, sample_weight=weights)
    assert np.isfinite(got.loss_)
    assert_same_bits(estimator_values(got), estimator_values(expected))
    assert got.loss_curve_ == expected.loss_curve_


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_weights_of_1e37_train_like_weights_of_1(kind, three_classes, regression):
    X, y = three_classes if kind == "classifier" else regression
    estimator_class = VantikClassifier if kind == "classifier" else VantikRegressor
    ones = fit_quietly(quiet(estimator_class), X, y, sample_weight=np.ones(len(y)))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no "training diverged"
        huge = fit_quietly(quiet(estimator_class), X, y, sample_weight=np.full(len(y), 1e37))
    np.testing.assert_allclose(huge.loss_curve_, ones.loss_curve_, rtol=1e-4)
    np.testing.assert_allclose(huge.predict(X), ones.predict(X), rtol=1e-3, atol=1e-4)


def test_huge_class_weights_times_huge_sample_weights(three_classes):
    X, y = three_classes
    moderate = fit_quietly(
        quiet(VantikClassifier, class_weight={0: 2.0, 1: 4.0, 2: 1.0}),
        X,
        y,
        sample_weight=BASE_WEIGHTS,
    )
    # Their product, 2^1300, is beyond float64.
    huge = fit_quietly(
        quiet(VantikClassifier, class_weight={0: 2.0**601, 1: 2.0**602, 2: 2.0**600}),
        X,
        y,
        sample_weight=BASE_WEIGHTS * 2.0**700,
    )
    assert_same_bits(estimator_values(huge), estimator_values(moderate))


@pytest.mark.parametrize(
    "activation, layer",
    [
        ("logistic", "SigmoidLayer"),
        ("tanh", "TanhLayer"),
        ("relu", "ReLULayer"),
        ("identity", None),
    ],
)
def test_activations_are_the_engines_layers(activation, layer, regression):
    X, y = regression
    est = fit_quietly(
        quiet(VantikRegressor, hidden_layer_sizes=(4, 3), activation=activation), X, y
    )
    kinds = [type(layer).__name__ for layer in est.model_.layers]
    assert kinds == ["DenseLayer"] + ([layer] if layer else []) + ["DenseLayer"] + (
        [layer] if layer else []
    ) + ["DenseLayer"]


@pytest.mark.parametrize(
    "params, optimizer",
    [
        (
            dict(solver="sgd", momentum=0.5, nesterovs_momentum=False, learning_rate_init=0.1),
            lambda: vantik.SGD(0.05, momentum=0.5, nesterov=False),
        ),
        (dict(solver="sgd"), lambda: vantik.SGD(0.0005, momentum=0.9, nesterov=True)),
        (
            dict(beta_1=0.8, beta_2=0.99, epsilon=1e-6),
            lambda: vantik.Adam(0.001, beta_1=0.8, beta_2=0.99, epsilon=1e-6),
        ),
    ],
    ids=["sgd-momentum", "sgd-nesterov", "adam-settings"],
)
def test_optimizer_settings_and_alpha_reach_the_engine(params, optimizer, regression):
    X, y = regression
    est = fit_quietly(
        quiet(
            VantikRegressor,
            hidden_layer_sizes=(6,),
            alpha=0.01,
            tol=0.0,
            n_iter_no_change=100,
            max_iter=3,
            **params,
        ),
        X,
        y,
    )
    *layer_seeds, fit_seed = seeds(0, 3)
    model = vantik.Model()
    model.add(vantik.DenseLayer(5, 6, seed=layer_seeds[0]))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(6, 1, seed=layer_seeds[1]))
    # alpha on the engine's scale (its squared error is twice scikit-learn's), weights only,
    # divided by the batch's rows.
    model.compile(
        optimizer(), vantik.MSELoss(), vantik.L2Regularizer(0.02, biases=False, per_sample=True)
    )
    model.fit(
        X.astype(F),
        y.astype(F),
        3,
        batch_size=32,
        tol=0.0,
        n_iter_no_change=100,
        verbose=False,
        seed=fit_seed,
    )
    assert_same_bits(estimator_values(est), dense_values(model))


@pytest.mark.parametrize("weight", [0.5, 4.0])
def test_alpha_is_divided_by_the_total_sample_weight_like_scikit_learns(weight, regression):
    # scikit-learn divides the penalty by the batch's summed weights: equal weights c make alpha
    # act as alpha / c, while the data term (a weighted mean) stays as it is.
    X, y = regression
    params = dict(solver="sgd", learning_rate_init=0.01, tol=0.0, n_iter_no_change=100)
    weighted = fit_quietly(
        quiet(VantikRegressor, alpha=0.5, **params), X, y, sample_weight=np.full(len(y), weight)
    )
    plain = fit_quietly(quiet(VantikRegressor, alpha=0.5 / weight, **params), X, y)
    unscaled = fit_quietly(quiet(VantikRegressor, alpha=0.5, **params), X, y)
    for a, b in zip(estimator_values(weighted), estimator_values(plain)):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
    assert not all(
        np.allclose(a, c, rtol=1e-3)
        for a, c in zip(estimator_values(weighted), estimator_values(unscaled))
    )


def test_unshuffled_epochs_ignore_the_seed(regression):
    X, y = regression
    fits = [
        estimator_values(fit_quietly(quiet(VantikRegressor, shuffle=False, random_state=0), X, y))
    ]
    model = hand_built([5, 8, 1], seeds(0, 2), vantik.MSELoss(), vantik.Adam(0.001))
    model.fit(
        X.astype(F),
        y.astype(F),
        5,
        batch_size=32,
        tol=0.0,
        n_iter_no_change=100,
        verbose=False,
        shuffle=False,
    )
    fits.append(dense_values(model))
    assert_same_bits(*fits)


def test_regressor_outputs(regression):
    X, y = regression
    single = fit_quietly(quiet(VantikRegressor), X, y)
    assert single.predict(X).shape == (120,) and single.predict(X).dtype == np.float64
    Y = np.column_stack([y, -y])
    double = fit_quietly(quiet(VantikRegressor), X, Y)
    assert double.predict(X).shape == (120, 2) and double.n_outputs_ == 2
    assert double.out_activation_ == "identity"
    # Two outputs: the engine's squared error is four times scikit-learn's.
    assert double.loss_ == pytest.approx(double.model_.history["loss"][-1] / 4)


def test_model_is_the_trained_engine_model(tmp_path, regression):
    X, y = regression
    est = fit_quietly(quiet(VantikRegressor), X, y)
    path = tmp_path / "net.npz"
    est.model_.save(path)
    loaded = vantik.Model.load(path)
    np.testing.assert_array_equal(loaded.predict(X.astype(F)).ravel(), est.predict(X))


# ---- errors scikit-learn users expect -----------------------------------------------------------


@pytest.mark.parametrize(
    "X_change, y_change, match",
    [
        (lambda X: np.where(np.arange(X.size).reshape(X.shape) == 3, np.nan, X), None, "NaN"),
        (lambda X: np.where(np.arange(X.size).reshape(X.shape) == 3, np.inf, X), None, "infinity"),
        (lambda X: np.full_like(X, 1e39), None, "infinity"),
        (None, lambda y: np.zeros_like(y), "greater than one"),
        (None, lambda y: y + 0.5, "Unknown label type"),
    ],
    ids=["nan", "inf", "float32-overflow", "one-class", "continuous"],
)
def test_bad_classifier_input_raises_scikit_learns_errors(X_change, y_change, match, three_classes):
    X, y = three_classes
    X = X_change(X) if X_change else X
    y = y_change(y) if y_change else y
    with pytest.raises(ValueError, match=match):
        quiet(VantikClassifier).fit(X, y)


SPARSE_FORMATS = ["csr_matrix", "csc_matrix", "coo_matrix", "csr_array"]


@pytest.mark.parametrize("sparse_format", SPARSE_FORMATS)
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_sparse_input_gives_the_dense_results_to_the_bit(kind, sparse_format, monkeypatch):
    """fit reads a sparse X a batch at a time, predict densifies it a block of rows at a time: the
    same model, curves and outputs as the dense X, to the bit. Predicted here in blocks of the
    engine's 768 rows (the least), the last one taking the remainder."""
    sparse = pytest.importorskip("scipy.sparse")
    import vantik.sklearn as vantik_sklearn

    rng = np.random.default_rng(1)
    X = np.where(rng.random((2000, 12)) < 0.3, rng.normal(size=(2000, 12)), 0.0)
    y = (
        (X[:, 0] + X[:, 1] > 0).astype(int) + (X[:, 2] > 0.5)
        if kind == "classifier"
        else X @ rng.normal(size=12)
    )
    X_sparse = getattr(sparse, sparse_format)(X)
    estimator_class = VantikClassifier if kind == "classifier" else VantikRegressor
    weights = rng.random(len(y))
    params = dict(early_stopping=kind == "regressor", max_iter=4)
    dense = fit_quietly(quiet(estimator_class, **params), X, y, sample_weight=weights)
    from_sparse = fit_quietly(quiet(estimator_class, **params), X_sparse, y, sample_weight=weights)
    assert_same_bits(estimator_values(from_sparse), estimator_values(dense))
    assert from_sparse.loss_curve_ == dense.loss_curve_
    assert from_sparse.validation_scores_ == dense.validation_scores_
    monkeypatch.setattr(vantik_sklearn, "_DENSE_BLOCK_BYTES", 1)
    methods = ["predict"] + (["predict_proba", "predict_log_proba"] if kind == "classifier" else [])
    for method in methods:
        np.testing.assert_array_equal(getattr(dense, method)(X_sparse), getattr(dense, method)(X))
    assert dense.score(X_sparse, y) == dense.score(X, y)
    dense.set_params(early_stopping=False).partial_fit(X, y)
    from_sparse.set_params(early_stopping=False).partial_fit(X_sparse, y)
    assert_same_bits(estimator_values(from_sparse), estimator_values(dense))


def test_a_sparse_x_is_never_densified_whole():
    """500,000 x 2,000 one-hot-like rows would take 4 GB dense: fit and predict stay far below."""
    sparse = pytest.importorskip("scipy.sparse")
    import tracemalloc

    rows, columns = 500_000, 2_000
    rng = np.random.default_rng(2)
    X = sparse.csr_matrix(
        (np.ones(rows, np.float32), rng.integers(0, columns, rows), np.arange(rows + 1)),
        shape=(rows, columns),
    )
    y = rng.integers(0, 2, rows)
    est = quiet(VantikClassifier, hidden_layer_sizes=(4,), max_iter=1, batch_size=256)
    tracemalloc.start()
    try:
        fit_quietly(est, X, y)
        est.predict_proba(X)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The CSR copies of validation (float32 data), one 16 MB block buffer, the outputs.
    assert peak < 100 * 2**20


def test_one_hot_encoder_pipeline_with_sparse_output_in_a_grid_search():
    """OneHotEncoder's default output is sparse: the pipeline works as it does with dense output,
    in worker processes too, with the same scores."""
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder

    rng = np.random.default_rng(0)
    n = 300
    colour = rng.choice(["red", "green", "blue"], size=n)
    shape = rng.choice(["round", "square"], size=n)
    X = np.column_stack([colour, shape])
    label = np.where((colour == "red") | (shape == "round"), "yes", "no")
    results = []
    for sparse_output in (True, False):
        pipeline = Pipeline(
            [
                ("onehot", OneHotEncoder(sparse_output=sparse_output)),
                ("net", VantikClassifier(max_iter=100, learning_rate_init=0.05, random_state=0)),
            ]
        )
        search = GridSearchCV(pipeline, {"net__hidden_layer_sizes": [(4,), (16,)]}, cv=3, n_jobs=2)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            search.fit(X, label)
        results.append((list(search.cv_results_["mean_test_score"]), search.predict_proba(X[:20])))
    assert results[0][0] == results[1][0]
    np.testing.assert_array_equal(results[0][1], results[1][1])
    assert max(results[0][0]) > 0.9


@pytest.mark.parametrize(
    "params, match",
    [
        (
            dict(solver="lbfgs"),
            r"'solver' parameter .* must be a str among \{'(adam|sgd)', '(adam|sgd)'\}\. Got 'lbfgs'",
        ),
        (dict(activation="softplus"), "'activation' parameter"),
        (dict(hidden_layer_sizes=(4, 0)), "hidden_layer_sizes must be > 0"),
        (dict(learning_rate="optimal"), "'learning_rate' parameter"),
        (dict(batch_size=0), "'batch_size' parameter"),
        (
            dict(early_stopping=True, validation_fraction=0.001, alpha=0.0),
            "validation set is too small",
        ),
    ],
)
@pytest.mark.parametrize("estimator_class", [VantikClassifier, VantikRegressor])
def test_unsupported_settings_raise_at_fit(estimator_class, params, match, three_classes):
    X, y = three_classes
    est = estimator_class(**params)
    with pytest.raises(ValueError, match=match):
        est.fit(X, y)
    assert not hasattr(est, "model_")


def test_partial_fit_refuses_early_stopping_and_warm_start_keeps_the_classes(three_classes):
    X, y = three_classes
    with pytest.raises(ValueError, match="partial_fit does not support early_stopping=True"):
        quiet(VantikRegressor, early_stopping=True).partial_fit(X, y.astype(float))
    est = fit_quietly(quiet(VantikClassifier, warm_start=True), X, y)
    with pytest.raises(ValueError, match="warm_start can only be used where `y` has the same"):
        est.fit(X[y < 2], y[y < 2])


def test_a_failed_fit_leaves_the_fitted_estimator_as_it_was(three_classes):
    X, y = three_classes
    est = fit_quietly(quiet(VantikClassifier), X, y)
    before = dict(vars(est))
    values = estimator_values(est)
    bad = X[:, :4].copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        est.fit(bad, y + 1)
    assert vars(est) == before
    assert_same_bits(estimator_values(est), values)


# Calls that continue a fitted estimator's network, and how each is made to diverge: a warm
# start makes a new optimizer of learning_rate_init, partial_fit goes on with its own.
CONTINUING_CALLS = {
    "warm_start fit": lambda est, X, y: est.set_params(
        warm_start=True, learning_rate_init=1e30
    ).fit(X, y),
    "partial_fit": lambda est, X, y: est.set_params(early_stopping=False).partial_fit(X * 1e18, y),
}


@pytest.mark.parametrize("call", CONTINUING_CALLS.values(), ids=CONTINUING_CALLS.keys())
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_a_continued_fit_that_fails_leaves_everything_as_it_was(
    kind, call, three_classes, regression
):
    X, y = three_classes if kind == "classifier" else regression
    estimator_class = VantikClassifier if kind == "classifier" else VantikRegressor
    # SGD, whose steps grow with the inputs; the regressor stopped early, with validation scores.
    est = fit_quietly(
        quiet(
            estimator_class,
            solver="sgd",
            learning_rate_init=0.01,
            early_stopping=kind == "regressor",
        ),
        X,
        y,
    )
    before, params = pickle.dumps(est), est.get_params()
    model, values = est.model_, estimator_values(est)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # (The regressor's validation score fails on the NaN outputs during training.)
        with pytest.raises(ValueError, match="non-finite parameter weights|Input contains NaN"):
            call(est, X, y)
    est.set_params(**params)
    assert pickle.dumps(est) == before  # every attribute, the weights and the optimizer's state
    assert est.model_ is model
    assert_same_bits(estimator_values(est), values)
    assert est.predict(X).shape[0] == len(X)


@pytest.mark.parametrize(
    "call",
    [lambda est, X, y: est.fit(X, y), lambda est, X, y: est.partial_fit(X, y)],
    ids=["warm_start fit", "partial_fit"],
)
def test_continuing_with_other_layer_sizes_is_refused(call, three_classes):
    X, y = three_classes
    est = fit_quietly(quiet(VantikClassifier), X, y)
    before = pickle.dumps(est.set_params(warm_start=True))
    est.set_params(hidden_layer_sizes=(7, 3), activation="tanh")
    with pytest.raises(
        ValueError,
        match=r"hidden_layer_sizes is \[7, 3\], but .* continues the "
        r"fitted network, whose hidden layers have \[8\] units",
    ):
        call(est, X, y)
    assert pickle.dumps(est.set_params(hidden_layer_sizes=(8,), activation="relu")) == before


def test_warm_start_with_another_activation_continues_the_weights_under_it(regression):
    X, y = regression
    est = fit_quietly(quiet(VantikRegressor, warm_start=True, max_iter=3, random_state=4), X, y)
    first = [(layer.get_weights(), layer.get_bias()) for layer in est._dense_layers()]
    fit_quietly(est.set_params(activation="tanh"), X, y)
    assert [type(layer).__name__ for layer in est.model_.layers] == [
        "DenseLayer",
        "TanhLayer",
        "DenseLayer",
    ]
    # What scikit-learn's MLP does: the same weights, trained on under the new activation.
    model = vantik.Model()
    for i, (W, b) in enumerate(first):
        layer = vantik.DenseLayer(*W.shape)
        layer.set_weights(W)
        layer.set_bias(b)
        model.add(layer)
        if i == 0:
            model.add(vantik.TanhLayer())
    model.compile(vantik.Adam(0.001), vantik.MSELoss())
    (fit_seed,) = seeds(4, 1)  # a warm start draws no layer seeds, only its shuffle seed
    model.fit(
        X.astype(F),
        y.astype(F).reshape(-1, 1),
        3,
        batch_size=32,
        tol=0.0,
        n_iter_no_change=4,
        verbose=False,
        seed=fit_seed,
        epoch_loss="sample_mean",
    )
    assert_same_bits(estimator_values(est), dense_values(model))


def test_partial_fit_with_another_activation_keeps_the_optimizer_state(three_classes):
    X, y = three_classes
    est = quiet(VantikClassifier).partial_fit(X, y, classes=[0, 1, 2])
    twin = pickle.loads(pickle.dumps(est))
    est.set_params(activation="logistic").partial_fit(X, y)
    assert [type(layer).__name__ for layer in est.model_.layers][1] == "SigmoidLayer"
    # The twin's model with its activation replaced by hand, its Adam state as it was.
    layers, *rest = twin.model_.__getstate__()
    model = vantik.Model.__new__(vantik.Model)
    model.__setstate__(((layers[0], vantik.SigmoidLayer(), layers[2]), *rest))
    (fit_seed,) = seeds(0, 1)
    model.fit(
        X.astype(F),
        np.eye(3, dtype=F)[y],
        1,
        batch_size=32,
        tol=0.0,
        n_iter_no_change=2,
        verbose=False,
        seed=fit_seed,
        epoch_loss="sample_mean",
    )
    assert_same_bits(estimator_values(est), dense_values(model))
    assert est.t_ == 2 * len(X)


# Integer parameters past what the engine counts in 32 bits: a run as scikit-learn's MLP runs, or
# a ValueError naming the parameter and its range (never the engine's own argument names).
@pytest.mark.parametrize(
    "params, match",
    [
        (dict(hidden_layer_sizes=(2**31,)), r"hidden_layer_sizes must be at most 2147483647"),
        (dict(hidden_layer_sizes=2**31), r"hidden_layer_sizes must be at most 2147483647"),
        (dict(hidden_layer_sizes=(4, 2**70)), r"hidden_layer_sizes must be at most 2147483647"),
        (dict(hidden_layer_sizes=(np.uint64(2**63),)), r"hidden_layer_sizes must be at most"),
        (dict(max_iter=2**31), None),
        (dict(max_iter=2**40), None),
        (dict(max_iter=np.int64(2**62)), None),
        (dict(batch_size=2**31), None),
        (dict(batch_size=2**70), None),
        (dict(n_iter_no_change=2**40), None),
        (dict(max_fun=2**70), None),
        (
            dict(random_state=2**32),
            r"'random_state' parameter .* must be an int in the range "
            r"\[0, 4294967295\]",
        ),
        (dict(random_state=2**31), None),
    ],
)
@pytest.mark.parametrize("estimator_class", [VantikClassifier, VantikRegressor])
def test_integer_parameters_beyond_32_bits(estimator_class, params, match, three_classes):
    X, y = three_classes
    est = estimator_class(
        **{"hidden_layer_sizes": (4,), "learning_rate_init": 0.01, "tol": 1e-2, **params}
    )
    if match is not None:
        with pytest.raises(ValueError, match=match):
            est.fit(X, y)
        assert not hasattr(est, "model_")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a batch_size beyond the rows is clipped
        est.fit(X, y)
        assert est.n_iter_ < 1000  # stopped by tol
        est.partial_fit(X, y)
    assert est.predict(X).shape[0] == len(X)


def test_predict_before_fit_and_with_other_features(three_classes):
    X, y = three_classes
    with pytest.raises(NotFittedError):
        VantikClassifier().predict(X)
    est = fit_quietly(quiet(VantikClassifier), X, y)
    with pytest.raises(ValueError, match="X has 5 features"):
        est.predict(X[:, :5])


def test_dataframe_feature_names_are_checked(three_classes):
    pd = pytest.importorskip("pandas")
    X, y = three_classes
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(6)])
    est = fit_quietly(quiet(VantikClassifier), frame, y)
    assert list(est.feature_names_in_) == list(frame.columns) and est.n_features_in_ == 6
    with pytest.raises(ValueError, match="feature names should match"):
        est.predict(frame.rename(columns={"f0": "other"}))


# ---- pickling and scikit-learn's tools ----------------------------------------------------------


def test_pickled_estimator_predicts_identically_in_another_process(tmp_path, three_classes):
    X, y = three_classes
    est = fit_quietly(quiet(VantikClassifier), X, np.array(["a", "b", "c"])[y])
    (tmp_path / "est.pkl").write_bytes(pickle.dumps(est))
    np.save(tmp_path / "X.npy", X)
    script = (
        "import pickle, sys, numpy as np\n"
        "est = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "X = np.load(sys.argv[2])\n"
        "np.save(sys.argv[3], est.predict_proba(X))\n"
        "print(' '.join(est.predict(X[:5])))\n"
    )
    out = tmp_path / "proba.npy"
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            script,
            str(tmp_path / "est.pkl"),
            str(tmp_path / "X.npy"),
            str(out),
        ],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(np.load(out), est.predict_proba(X))
    assert result.stdout.split() == list(est.predict(X[:5]))


@pytest.mark.parametrize(
    "params, labels",
    [({}, "two classes"), ({"activation": "logistic"}, "three")],
    ids=["binary-cross-entropy", "sigmoid-layers"],
)
def test_estimators_built_from_the_logistic_kinds_pickle(params, labels, three_classes):
    X, y = three_classes
    y = (y > 0).astype(int) if labels == "two classes" else y
    est = fit_quietly(quiet(VantikClassifier, max_iter=5, **params), X, y)
    twin = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(twin.predict_proba(X), est.predict_proba(X))


def test_unpickled_estimator_trains_on_like_the_original(regression):
    X, y = regression
    est = quiet(
        VantikRegressor,
        solver="sgd",
        momentum=0.0,
        learning_rate="invscaling",
        learning_rate_init=0.05,
    )
    est.partial_fit(X, y)
    twin = pickle.loads(pickle.dumps(est))
    est.partial_fit(X, y)
    twin.partial_fit(X, y)
    assert_same_bits(estimator_values(est), estimator_values(twin))
    assert twin._engine_optimizer.learning_rate == est._engine_optimizer.learning_rate


def test_pipeline_with_column_transformer_in_a_grid_search():
    pd = pytest.importorskip("pandas")
    from sklearn.compose import ColumnTransformer
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    rng = np.random.default_rng(0)
    n = 300
    colour = rng.choice(["red", "green", "blue"], size=n)
    size = rng.normal(size=n)
    weight = rng.normal(size=n)
    label = np.where(colour == "red", "hot", np.where(size + weight > 0, "big", "small"))
    frame = pd.DataFrame({"colour": pd.Categorical(colour), "size": size, "weight": weight})
    pipeline = Pipeline(
        [
            (
                "columns",
                ColumnTransformer(
                    [
                        ("cat", OneHotEncoder(), ["colour"]),
                        ("num", StandardScaler(), ["size", "weight"]),
                    ]
                ),
            ),
            ("net", VantikClassifier(alpha=0.0, max_iter=150, random_state=0)),
        ]
    )
    search = GridSearchCV(
        pipeline,
        {"net__hidden_layer_sizes": [(4,), (16,)], "net__learning_rate_init": [0.01, 0.001]},
        cv=3,
        n_jobs=2,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        search.fit(frame, label)
    assert len(search.cv_results_["mean_test_score"]) == 4
    assert search.best_score_ > 0.9
    assert set(search.predict(frame.iloc[:20])) <= {"hot", "big", "small"}
    net = search.best_estimator_.named_steps["net"]
    assert list(net.classes_) == ["big", "hot", "small"]


def test_cross_val_score_and_permutation_importance(regression):
    from sklearn.inspection import permutation_importance
    from sklearn.model_selection import cross_val_score

    X, y = regression
    est = VantikRegressor(
        hidden_layer_sizes=(16,), alpha=0.0, learning_rate_init=0.01, max_iter=100, random_state=0
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        scores = cross_val_score(est, X, y, cv=3)
        fitted = est.fit(X, y)
    assert scores.min() > 0.8
    importance = permutation_importance(fitted, X, y, n_repeats=3, random_state=0)
    assert importance.importances_mean.shape == (5,)


# ---- threads -----------------------------------------------------------------------------------


def test_threadpool_limits_limit_the_engines_threads():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    before = vantik.get_num_threads()
    info = [lib for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "vantik"]
    assert len(info) == 1 and info[0]["num_threads"] == before
    assert info[0]["version"] == vantik.__version__
    with threadpoolctl.threadpool_limits(1):
        assert vantik.get_num_threads() == 1
    with threadpoolctl.threadpool_limits(limits=1, user_api="vantik"):
        assert vantik.get_num_threads() == 1
    assert vantik.get_num_threads() == before


def test_threadpoolctl_finds_the_module_and_calls_its_thread_count():
    """The controller's plumbing, against a stand-in thread count set on the module."""
    pytest.importorskip("threadpoolctl")
    script = (
        "import vantik\n"
        "calls = []\n"
        "vantik.get_num_threads = lambda: calls[-1] if calls else 3\n"
        "vantik.set_num_threads = calls.append\n"
        "from vantik._threads import register_threadpoolctl\n"
        "assert register_threadpoolctl() and register_threadpoolctl()\n"
        "from threadpoolctl import threadpool_info, threadpool_limits\n"
        "[info] = [lib for lib in threadpool_info() if lib['user_api'] == 'vantik']\n"
        "print(info['num_threads'], info['cpu_level'] == vantik.cpu_level, info['filepath'] == vantik.__file__)\n"
        "with threadpool_limits(1):\n"
        "    print(calls)\n"
        "print(calls)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["3 True True", "[1]", "[1, 3]"]


@pytest.mark.parametrize("estimator_class", [VantikClassifier, VantikRegressor])
def test_fit_on_fortran_float64_makes_one_float32_copy(estimator_class):
    """A column-major float64 X is converted once, to the row-major float32 layout the engine
    reads in place: the peak of NumPy's allocations during fit holds one float32 copy of X, not
    one in each order."""
    tracemalloc = pytest.importorskip("tracemalloc")
    rng = np.random.default_rng(0)
    X = np.asfortranarray(rng.normal(size=(4000, 256)))
    y = (X[:, 0] > 0).astype(int) if estimator_class is VantikClassifier else X[:, 0].copy()
    copy_bytes = X.size * 4
    estimator = quiet(estimator_class, hidden_layer_sizes=(4,), max_iter=1, random_state=0)
    tracemalloc.start()
    try:
        fit_quietly(estimator, X, y)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert copy_bytes <= peak < 1.5 * copy_bytes, (peak, copy_bytes)
