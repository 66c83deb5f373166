"""vantik's threads under threadpoolctl.

scikit-learn, joblib and Dask limit the thread pools of the native libraries a process has loaded
through threadpoolctl, so that worker processes or threads do not oversubscribe the cores.
threadpoolctl finds a library by the file name of a shared object loaded in the process; vantik's
is the module Python imports (vantik.<interpreter tag>.so). Once registered, the engine's thread
count (vantik.get_num_threads / vantik.set_num_threads) is listed by threadpool_info() under the
user API "vantik" and limited by threadpool_limits(n) like OpenBLAS's or OpenMP's.
"""

from __future__ import annotations

import vantik

_registered = False


def register_threadpoolctl() -> bool:
    """Registers vantik's controller with threadpoolctl (once); whether it is registered.

    False when threadpoolctl (3.0 or later, the version with custom controllers) is missing or
    the engine has no thread count to set.
    """
    global _registered
    if _registered:
        return True
    if not hasattr(vantik, "set_num_threads"):
        return False
    try:
        from threadpoolctl import LibController, register
    except ImportError:
        return False

    class VantikController(LibController):
        user_api = "vantik"
        internal_api = "vantik"
        filename_prefixes = ("vantik.",)

        def get_num_threads(self) -> int:
            return int(vantik.get_num_threads())

        def set_num_threads(self, num_threads: int) -> None:
            vantik.set_num_threads(num_threads)

        def get_version(self) -> str:
            return str(vantik.__version__)

        def set_additional_attributes(self) -> None:
            # Listed by threadpool_info() beside the thread count.
            self.cpu_level = vantik.cpu_level
            self.blas = vantik.blas

    register(VantikController)
    _registered = True
    return True
