"""scikit-learn's own estimator checks over VantikClassifier and VantikRegressor.

The checks take a few minutes, so scripts/test.sh runs this file at one instruction-set level only.
"""

import pytest

pytest.importorskip("sklearn")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from vantik.sklearn import VantikClassifier, VantikRegressor  # noqa: E402

# Weighting rows is not repeating them in mini-batch training: repeated rows make more rows,
# hence other batches, another batch size ('auto') and another shuffle, and the check wants the
# same predictions to 1e-7. (scikit-learn's own MLP passes it only with lbfgs, or with SGD
# stopped at tol=1e-2.)
WEIGHTS_ARE_NOT_REPEATS = "a weighted mini-batch fit is not a fit on repeated rows"

EXPECTED_FAILURES = {
    "VantikClassifier": {
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATS,
    },
    "VantikRegressor": {
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATS,
        # The check compares predictions row by row with one call for all rows, to 1e-7. The
        # engine computes in float32 and a product over one row sums in another order than one
        # over many rows, so outputs near 1 differ in their last bit (about 1e-7). The
        # classifier's probabilities stay within the tolerance.
        "check_methods_subset_invariance": "float32 outputs differ in the last bit between "
                                           "one-row and many-row products",
    },
}


def expected_failed_checks(estimator):
    return EXPECTED_FAILURES[type(estimator).__name__]


# The checks train for a few epochs only; scikit-learn's MLP warns that it has not converged
# there too.
@pytest.mark.filterwarnings(f"ignore::{ConvergenceWarning.__module__}.{ConvergenceWarning.__name__}")
@parametrize_with_checks([VantikClassifier(), VantikRegressor()],
                         expected_failed_checks=expected_failed_checks)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
