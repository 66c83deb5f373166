"""scikit-learn's own estimator checks over VantikClassifier and VantikRegressor.

The checks take a few minutes, so scripts/test.sh runs this file at one instruction-set level only.
"""

import pytest

pytest.importorskip("sklearn")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator, parametrize_with_checks  # noqa: E402

from vantik.sklearn import expected_failed_checks, VantikClassifier, VantikRegressor  # noqa: E402


# The checks train for a few epochs only; scikit-learn's MLP warns that it has not converged
# there too.
@pytest.mark.filterwarnings(
    f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}"
)
@parametrize_with_checks(
    [VantikClassifier(), VantikRegressor()], expected_failed_checks=expected_failed_checks
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.filterwarnings(
    f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}"
)
@pytest.mark.parametrize(
    "estimator",
    [VantikClassifier(), VantikRegressor()],
    ids=["VantikClassifier", "VantikRegressor"],
)
def test_check_estimator_as_a_user_calls_it(estimator):
    """The public list makes check_estimator pass, and every check on it does fail: no entry is
    stale."""
    failures = expected_failed_checks(estimator)
    assert failures and all(isinstance(reason, str) and reason for reason in failures.values())
    results = check_estimator(
        estimator, expected_failed_checks=failures, on_skip=None, on_fail=None
    )
    by_status = {}
    for result in results:
        by_status.setdefault(result["status"], set()).add(result["check_name"])
    assert "failed" not in by_status
    assert by_status["xfail"] == set(failures)
    with pytest.raises(AssertionError):  # without the list, the first of them fails the call
        check_estimator(estimator, on_skip=None)


def test_no_expected_failures_for_other_estimators():
    from sklearn.linear_model import Ridge

    assert expected_failed_checks(Ridge()) == {}
    assert expected_failed_checks(
        VantikClassifier(hidden_layer_sizes=(3,))
    ) == expected_failed_checks(VantikClassifier())
