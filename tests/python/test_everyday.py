"""Everyday setups that once crashed, hung or silently mistrained: interpreter exit with threads
inside the engine, containers grown after compile, layers shared within a model, deep nesting,
and training that diverges. Whatever could crash or hang runs in a subprocess with a timeout."""

import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import vantik
from helpers import F, MT19937
from test_reference import Reference, data


def run_python(source, timeout=120):
    """Runs source in a fresh interpreter; returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                          text=True, timeout=timeout)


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
    source = "import threading, numpy as np, vantik\n" + textwrap.dedent(setup) + textwrap.dedent("""
        started = threading.Event()
        def loop():
            while True:
                CALL
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        print("exiting", flush=True)
    """).replace("CALL", call)
    for run in range(runs):
        result = run_python(source)
        assert result.returncode == 0, f"run {run}: {result.stderr}"
        assert result.stdout == "exiting\n"


# Products wide enough for the BLAS: at exit the libraries' finalizers free its working buffers
# while the daemon thread may be inside a product (3 runs in 20 crashed).
@pytest.mark.parametrize("call", ["model.predict(X)", "model.fit(X, X, 1, batch_size=256, verbose=False)"])
def test_daemon_thread_in_wide_products_at_exit(call):
    assert_daemon_thread_exits_cleanly("""
        model = vantik.Model()
        model.add(vantik.DenseLayer(1024, 1024))
        model.add(vantik.ReLULayer())
        model.add(vantik.DenseLayer(1024, 1024))
        model.compile(vantik.SGD(0.0001), vantik.MSELoss())
        X = np.ones((2048, 1024), np.float32)
    """, call)


# Arrays that fit and predict convert first: NumPy's cast lets go of the interpreter lock, and a
# daemon thread ended there at exit unwound through the conversion (3 runs in 10 crashed).
def test_daemon_thread_converting_arrays_at_exit():
    assert_daemon_thread_exits_cleanly("""
        model = vantik.Model()
        model.add(vantik.DenseLayer(256, 1024))
        model.add(vantik.DenseLayer(1024, 256))
        model.compile(vantik.Adam(0.001), vantik.MSELoss())
        X = np.ones((2048, 256))  # float64: converted on every call
    """, "model.fit(X, X, 1, batch_size=1024, verbose=False)")


# Saving and loading work through Python's file objects, which let go of the interpreter lock
# while they write and read; a daemon thread among them at exit is ended where it takes the lock
# back (9 runs in 10 crashed): unwinding it through the methods' C++ frames released their pybind11
# objects without the lock. The thread parks before the unwinding reaches them.
# ONNX export is called the same way. PyPy instead keeps daemon threads running while the process
# destroys its C++ statics: saving and loading read the kinds' self-descriptions, and a thread
# reading them as they were destroyed crashed (15 runs in 20 of a loop over them alone).
@pytest.mark.parametrize("call", [
    "model.save(path + '.other.npz')", "vantik.Model.load(path)", "vantik._engine.kinds()",
    "model.export_onnx(path + '.onnx')"])
def test_daemon_thread_saving_or_loading_at_exit(call, tmp_path):
    assert_daemon_thread_exits_cleanly(f"""
        model = vantik.Model()
        model.add(vantik.DenseLayer(256, 1024))
        model.add(vantik.DenseLayer(1024, 256))
        model.compile(vantik.Adam(0.001), vantik.MSELoss())
        path = {str(tmp_path / "model.npz")!r}
        model.save(path)
    """, call)


def shared_and_grown_models(optimizer, l2):
    """Engine and reference models for a layer used twice and a container grown after compile."""
    vantik.set_seed(13)
    shared = vantik.DenseLayer(3, 3)
    inner = vantik.Sequential()
    head = vantik.DenseLayer(3, 2)
    model = vantik.Model()
    model.add(shared)
    model.add(vantik.ReLULayer())
    model.add(shared)
    model.add(inner)
    lr = 0.05 if optimizer == "sgd" else 0.01
    model.compile(vantik.SGD(lr) if optimizer == "sgd" else vantik.Adam(lr), vantik.MSELoss(),
                  None if l2 is None else vantik.L2Regularizer(l2))
    inner.add(head)  # after compile: the next fit must train it too
    W, b = shared.get_weights(), shared.get_bias()
    arch = [("dense", W, b), ("relu",), ("dense", W, b),
            ("dense", head.get_weights(), head.get_bias())]
    return model, [shared, head], Reference(arch, "mse", optimizer, lr, l2)


@pytest.mark.parametrize("optimizer", ["sgd", "adam"])
@pytest.mark.parametrize("l2", [None, 0.01])
def test_shared_layer_and_grown_container_train_like_the_reference(optimizer, l2):
    model, layers, reference = shared_and_grown_models(optimizer, l2)
    X, y = data(11, 3, 2, "mse", seed=4)
    vantik.set_seed(99)
    model.fit(X, y, epochs=3, batch_size=4, tol=0.0, verbose=False)
    reference.fit(X, y, 3, 4, MT19937(99))
    for layer, (W, b) in zip(layers, [reference.params[0:2], reference.params[2:4]]):
        np.testing.assert_allclose(layer.get_weights(), W, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.get_bias(), b, rtol=1e-5, atol=1e-6)


def test_grown_container_gradients_do_not_pile_up():
    """The late layer's gradient is cleared after every step, so a fit after a re-compile moves
    it as far as a fit of a freshly compiled model does."""
    def trained(recompile_between):
        vantik.set_seed(3)
        inner = vantik.Sequential()
        model = vantik.Model()
        model.add(vantik.DenseLayer(2, 2))
        model.add(inner)
        model.compile(vantik.SGD(0.1), vantik.MSELoss())
        inner.add(vantik.DenseLayer(2, 1))
        X = np.linspace(-1, 1, 8, dtype=F).reshape(4, 2)
        y = np.ones((4, 1), F)
        model.fit(X, y, 2, batch_size=2, verbose=False)
        if recompile_between:
            model.compile(vantik.SGD(0.1), vantik.MSELoss())
        model.fit(X, y, 2, batch_size=2, verbose=False)
        return model.predict(X)

    np.testing.assert_array_equal(trained(True), trained(False))


def test_nesting_is_limited_and_walks_stay_linear():
    result = run_python("""
        import vantik
        # Top down, one level inside the other, until the limit refuses.
        top = vantik.Sequential()
        level, depth = top, 1
        try:
            while depth < 100000:
                deeper = vantik.Sequential()
                level.add(deeper)
                level, depth = deeper, depth + 1
        except ValueError as error:
            print("refused at", depth, error)
        model = vantik.Model()
        try:
            model.add(top)
        except ValueError:
            print("model refused")
        del top, level, deeper

        # The same container twice per level: 2**60 paths, each walk once per container.
        inner = vantik.Sequential()
        inner.add(vantik.DenseLayer(2, 2))
        for _ in range(60):
            outer = vantik.Sequential()
            outer.add(inner)
            outer.add(inner)
            inner = outer
        model = vantik.Model()
        model.add(vantik.DenseLayer(2, 2))
        model.compile(vantik.SGD(), vantik.MSELoss())
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused at 2000 Containers nest at most 2000 levels deep")
    assert lines[1:] == ["model refused", "done"]


DEEPEST = """
    import threading, numpy as np, vantik
    # The deepest nesting a model accepts: 1,999 containers, one inside the other, around one
    # dense layer, built without recursion on the main thread.
    vantik.set_seed(2)
    top = vantik.Sequential()
    level = top
    for _ in range(1998):
        deeper = vantik.Sequential()
        level.add(deeper)
        level = deeper
    level.add(vantik.DenseLayer(3, 2))
    model = vantik.Model()
    model.add(top)
    model.compile(vantik.SGD(0.1), vantik.MSELoss())
    X = np.arange(12, dtype=np.float32).reshape(4, 3) / 10
    y = np.ones((4, 2), np.float32)
    results = []
    def work():
        {work}
    # Python's smallest thread stack (larger under AddressSanitizer, whose frames are several
    # times the size).
    threading.stack_size({stack})
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    print(results)
"""


SMALL_STACK = "256 * 1024" if "libasan" in os.environ.get("LD_PRELOAD", "") else "32 * 1024"


def test_deepest_nesting_predicts_fits_pickles_and_copies_on_a_small_stack():
    result = run_python(DEEPEST.replace("{stack}", SMALL_STACK).replace("{work}", textwrap.dedent("""\
        import copy, pickle
        before = model.predict(X)
        model.fit(X, y, 2, batch_size=2, verbose=False)
        after = model.predict(X)
        results.append((before.shape, bool((before != after).any()), model.epochs_run))
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            twin = pickle.loads(pickle.dumps(model, protocol))
            results.append(twin.predict(X).tobytes() == after.tobytes())
        twin = copy.deepcopy(model)
        results.append(twin.predict(X).tobytes() == after.tobytes())
        twin.fit(X, y, 1, batch_size=2, verbose=False, seed=1)
        model.fit(X, y, 1, batch_size=2, verbose=False, seed=1)
        results.append(twin.predict(X).tobytes() == model.predict(X).tobytes())
        alone = pickle.loads(pickle.dumps(top))
        results.append(len(alone.layers))""").replace("\n", "\n        ")))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[((4, 2), True, 2), True, True, True, True, 1]\n"


@pytest.mark.parametrize("lr", [0.5, 5.0])
def test_diverging_training_warns_once_and_keeps_its_lines(capfd, lr):
    vantik.set_seed(1)
    model = vantik.Model()
    model.add(vantik.DenseLayer(1, 1))
    model.compile(vantik.SGD(lr), vantik.MSELoss())
    X = np.linspace(0, 10, 20, dtype=F).reshape(20, 1)
    y = X * F(100)
    with pytest.warns(RuntimeWarning) as record:
        model.fit(X, y, epochs=10, batch_size=4, n_iter_no_change=5)  # every epoch prints
    assert len(record) == 1
    message = str(record[0].message)
    assert message.startswith("training diverged at epoch ")
    assert message.endswith("; lower the learning rate or scale the targets")
    epoch = int(message.split("epoch ")[1].split(":")[0])
    out = capfd.readouterr().out.splitlines()
    loss = out[epoch].split("Loss: ")[1]
    assert out[epoch].startswith(f"Epoch {epoch} | Loss: ")
    assert message.split("the loss is ")[1].startswith(loss.lstrip("-"))


def test_finite_training_and_empty_input_do_not_warn():
    model = vantik.Model()
    model.add(vantik.DenseLayer(1, 1))
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(np.ones((4, 1), F), np.ones((4, 1), F), 3, verbose=False)
        model.fit(np.ones((0, 1), F), np.ones((0, 1), F), 3, verbose=False)  # NaN by definition
