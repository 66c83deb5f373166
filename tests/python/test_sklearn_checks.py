"""scikit-learn's own estimator checks over VantikClassifier and VantikRegressor.

The checks take a few minutes, so scripts/test.sh runs this file at one instruction-set level only.
"""

import pytest

from helpers import needs_engine

pytest.importorskip("sklearn")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from vantik.sklearn import VantikClassifier, VantikRegressor  # noqa: E402

# Each entry is a check this estimator is known to fail, with the reason.
EXPECTED_FAILURES = {
    "VantikClassifier": {},
    "VantikRegressor": {},
}


def expected_failed_checks(estimator):
    return EXPECTED_FAILURES[type(estimator).__name__]


# The checks train for a few epochs only; scikit-learn's MLP warns that it has not converged
# there too.
@pytest.mark.filterwarnings(f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}")
@needs_engine
@parametrize_with_checks([VantikClassifier(), VantikRegressor()],
                         expected_failed_checks=expected_failed_checks)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
