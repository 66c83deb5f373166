"""Daemon threads still inside the engine when the interpreter exits: in predict, fit, wide
products, array conversion, and saving or loading. Each case runs in a subprocess with a timeout."""

import textwrap

import pytest

from helpers import run_python


# The sanitizer build also checks that no reference is released without the interpreter lock.
@pytest.mark.parametrize("call", ["predict", "fit", "fit with callback"])
def test_daemon_thread_inside_the_engine_at_exit(call):
    result = run_python(f"""
        import threading, numpy as np, vantik
        model = vantik.Model()
        model.add(vantik.DenseLayer(64, 64))
        model.compile(vantik.SGD(0.001), vantik.MSELoss())
        X = np.ones((4096, 64), np.float32)
        started = threading.Event()
        def loop():
            while True:
                if "{call}" == "fit with callback":  # takes the lock back inside the engine
                    model.fit(X, X, 3, batch_size=1024, verbose=False, callback=lambda *a: None)
                elif "{call}" == "fit":
                    model.fit(X, X, 1, verbose=False)
                else:
                    model.predict(X)
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        print("exiting", flush=True)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
    assert "terminate" not in result.stderr


def assert_daemon_thread_exits_cleanly(setup, call, runs=10):
    """Runs `call` in a loop on a daemon thread (after `setup`) while the interpreter exits, `runs`
    times: a crash at exit shows only now and then."""
    source = (
        "import threading, numpy as np, vantik\n"
        + textwrap.dedent(setup)
        + textwrap.dedent("""
        started = threading.Event()
        def loop():
            while True:
                CALL
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        print("exiting", flush=True)
    """).replace("CALL", call)
    )
    for run in range(runs):
        result = run_python(source)
        assert result.returncode == 0, f"run {run}: {result.stderr}"
        assert result.stdout == "exiting\n"


# Products wide enough for the BLAS: at exit the libraries' finalizers free its working buffers
# while the daemon thread may be inside a product (3 runs in 20 crashed).
@pytest.mark.parametrize(
    "call", ["model.predict(X)", "model.fit(X, X, 1, batch_size=256, verbose=False)"]
)
def test_daemon_thread_in_wide_products_at_exit(call):
    assert_daemon_thread_exits_cleanly(
        """
        model = vantik.Model()
        model.add(vantik.DenseLayer(1024, 1024))
        model.add(vantik.ReLULayer())
        model.add(vantik.DenseLayer(1024, 1024))
        model.compile(vantik.SGD(0.0001), vantik.MSELoss())
        X = np.ones((2048, 1024), np.float32)
    """,
        call,
    )


# Arrays that fit and predict convert first: NumPy's cast lets go of the interpreter lock, and a
# daemon thread ended there at exit unwound through the conversion (3 runs in 10 crashed).
def test_daemon_thread_converting_arrays_at_exit():
    assert_daemon_thread_exits_cleanly(
        """
        model = vantik.Model()
        model.add(vantik.DenseLayer(256, 1024))
        model.add(vantik.DenseLayer(1024, 256))
        model.compile(vantik.Adam(0.001), vantik.MSELoss())
        X = np.ones((2048, 256))  # float64: converted on every call
    """,
        "model.fit(X, X, 1, batch_size=1024, verbose=False)",
    )


# Saving and loading work through Python's file objects, which let go of the interpreter lock
# while they write and read; a daemon thread among them at exit is ended where it takes the lock
# back (9 runs in 10 crashed): unwinding it through the methods' C++ frames released their pybind11
# objects without the lock. The thread parks before the unwinding reaches them.
# ONNX export is called the same way. PyPy instead keeps daemon threads running while the process
# destroys its C++ statics: saving and loading read the kinds' self-descriptions, and a thread
# reading them as they were destroyed crashed (15 runs in 20 of a loop over them alone).
@pytest.mark.parametrize(
    "call",
    [
        "model.save(path + '.other.npz')",
        "vantik.Model.load(path)",
        "vantik._engine.kinds()",
        "model.export_onnx(path + '.onnx')",
    ],
)
def test_daemon_thread_saving_or_loading_at_exit(call, tmp_path):
    assert_daemon_thread_exits_cleanly(
        f"""
        model = vantik.Model()
        model.add(vantik.DenseLayer(256, 1024))
        model.add(vantik.DenseLayer(1024, 256))
        model.compile(vantik.Adam(0.001), vantik.MSELoss())
        path = {str(tmp_path / "model.npz")!r}
        model.save(path)
    """,
        call,
    )
