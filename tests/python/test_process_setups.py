"""Products keep working in everyday process setups: after fork, under a memory limit, on a
thread with a small stack.

Each case runs in a subprocess with a timeout, so a hang, an abort or a crash fails the test
instead of ending the suite. Products run on two threads (OMP_NUM_THREADS=2) and are large enough
to be split between them and to reach the BLAS where the build has one.
"""

import os
import signal
import subprocess
import sys

import pytest

PRELUDE = r"""
import hashlib, os, sys, threading
import numpy as np
import vantik

X = np.linspace(-1.0, 1.0, 1536 * 512, dtype=np.float32).reshape(1536, 512)
Y = np.eye(10, dtype=np.float32)[np.arange(1536) % 10]

def build(hidden=512):
    vantik.set_seed(3)
    model = vantik.Model()
    model.add(vantik.DenseLayer(512, hidden))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(hidden, 10))
    model.compile(vantik.Adam(0.001), vantik.SoftmaxCrossEntropyLoss())
    return model

def trained_digest(model, rows=X.shape[0]):
    # One epoch, then the predictions, which depend on every weight.
    model.fit(X[:rows], Y[:rows], 1, batch_size=512, verbose=False)
    return hashlib.sha256(model.predict(X).tobytes()).hexdigest()
"""

SCRIPTS = {
    # The parent's products ran on two threads before the fork; the child trains its copy of the
    # model and must get the bits the parent gets.
    "os.fork": r"""
model = build()
model.predict(X)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.write(write_end, trained_digest(model).encode())
    finally:
        os._exit(0)
os.close(write_end)
theirs = os.read(read_end, 100).decode()
_, status = os.waitpid(pid, 0)
print(status == 0 and theirs == trained_digest(model))
""",
    "multiprocessing pool, fork": r"""
import multiprocessing
build().predict(X)
def job(hidden):
    return trained_digest(build(hidden))
with multiprocessing.get_context("fork").Pool(2) as pool:
    theirs = pool.map(job, [512, 256])
print(theirs == [job(512), job(256)])
""",
    # predict and fit on a thread whose stack is smaller than a product's working blocks can be:
    # few rows, where those blocks are small enough that a product might keep them on the stack,
    # and many.
    "128 KiB thread stack": r"""
def job():
    vantik.set_seed(3)
    model = vantik.Model()
    model.add(vantik.DenseLayer(512, 512))
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    outputs = [model.predict(X[:rows]) for rows in (1, 8, 32, 48, 64, 100, 256, 1536)]
    model.fit(X[:256], X[:256], 2, batch_size=64, verbose=False)
    return outputs + [model.predict(X)]
expected = job()
threading.stack_size(128 * 1024)
results = []
thread = threading.Thread(target=lambda: results.append(job()))
thread.start()
thread.join()
print(len(results) == 1 and all(np.array_equal(a, b) for a, b in zip(results[0], expected)))
""",
}


# os.fork() while another thread holds one of the engine's locks: the shared generator's (an
# unseeded fit shuffling a large epoch) or the lock around structural changes (predict marking
# and unmarking its layers). The thread that held it is gone in the child, which must still seed,
# build and train, getting the bits it gets with no other thread about.
FORK_WHILE_BUSY = r"""
import time
which = sys.argv[1]
rows = 200000
XS = np.linspace(-1.0, 1.0, rows * 4, dtype=np.float32).reshape(rows, 4)

def seeded_build_and_train():
    vantik.set_seed(5)
    model = vantik.Model()
    model.add(vantik.DenseLayer(4, 3))  # draws from the shared generator
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(3, 1))
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    model.fit(XS[:256], XS[:256, :1], 2, batch_size=32, verbose=False)  # shuffles with it
    return hashlib.sha256(model.predict(XS[:256]).tobytes()).hexdigest()

expected = seeded_build_and_train()
busy = vantik.Model()
busy.add(vantik.DenseLayer(4, 1))
if which == "predict":  # many layers to mark and unmark under the lock
    for _ in range(2000):
        busy.add(vantik.ReLULayer())
busy.compile(vantik.SGD(0.0), vantik.MSELoss())
def work():
    while True:
        if which == "shuffle":  # one step per epoch: the epoch is mostly its shuffle
            busy.fit(XS, XS[:, :1], 1, batch_size=rows, verbose=False)
        else:
            busy.predict(XS[:8])
threading.Thread(target=work, daemon=True).start()
time.sleep(0.05)
children = {}
for attempt in range(20):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, seeded_build_and_train().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    children[pid] = read_end
    time.sleep(0.003)
deadline = time.monotonic() + 30
results = []
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            results.append(status == 0 and os.read(children.pop(pid), 100).decode() == expected)
    time.sleep(0.01)
for pid in children:  # still waiting: hung
    os.kill(pid, 9)
print(len(results) == 20 and all(results))
"""


@pytest.mark.parametrize("busy", ["shuffle", "predict"])
def test_fork_while_another_thread_is_in_the_engine(busy):
    result = run(FORK_WHILE_BUSY, busy)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split()[-1:] == ["True"], result.stdout + result.stderr[-3000:]


def run(script, *args):
    """Runs the script in a session of its own, so a hung forked child goes with it."""
    process = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + script, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, OMP_NUM_THREADS="2"),
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"hung for 180 s: {args or script.strip().splitlines()[0]}")
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_products_work(name):
    result = run(SCRIPTS[name])
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split()[-1:] == ["True"], result.stdout + result.stderr[-3000:]


# A limit on the address space, set before the first product: the helper threads' stacks, the
# BLAS's working buffers and the products' results compete for what is left. Every call either
# completes with the result it has without a limit or raises MemoryError, and the process goes on.
LIMITED = r"""
import resource
operation, headroom = sys.argv[1], sys.argv[2]
model = build(1024)
call = {"predict": lambda: hashlib.sha256(model.predict(X).tobytes()).hexdigest(),
        "fit": lambda: trained_digest(build(1024), 1024)}[operation]
if headroom != "none":
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (int(headroom) << 20), resource.RLIM_INFINITY))
for attempt in range(2):
    try:
        print(call())
    except MemoryError:
        print("MemoryError")
"""

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(
    SANITIZED,
    reason="the sanitizer's own allocations end the process when the address space runs out",
)
@pytest.mark.parametrize("operation", ["predict", "fit"])
def test_memory_limit_gives_memory_error_or_the_result(operation):
    unlimited = run(LIMITED, operation, "none")
    assert unlimited.returncode == 0, unlimited.stderr[-3000:]
    expected = unlimited.stdout.split()
    assert len(expected) == 2 and expected[0] == expected[1] and expected[0] != "MemoryError"
    outcomes = set()
    for headroom in (1, 12, 40, 150, 300, 1000):
        result = run(LIMITED, operation, str(headroom))
        assert result.returncode == 0, f"{headroom} MiB: {result.stderr[-3000:]}"
        lines = result.stdout.split()
        assert len(lines) == 2, f"{headroom} MiB: {result.stdout}"
        for line in lines:
            assert line in ("MemoryError", expected[0]), f"{headroom} MiB: {line}"
            outcomes.add(line == "MemoryError")
    # The range of limits reaches from failing at once to room for everything.
    assert outcomes == {True, False}


# Under an address-space limit a predict or fit raises MemoryError wherever an allocation fails;
# the engine is then as before the call: every later predict gives a fresh model's bits (predict)
# or those of a fresh copy of what the completed steps left (fit), a later fit trains as that
# copy does, and the process exits cleanly. The limits sweep from 1 MiB above what the
# process holds to room for everything, so the failures land at many points of the calls. Before
# the first limit each thread's kept predict graph holds a few rows' tensors, which a call under
# the limit has to grow.
AFTER_MEMORY_ERROR = r"""
import ctypes, resource
threads, operation = int(sys.argv[1]), sys.argv[2]
# Blocks of 128 KiB and more mapped afresh by every allocation (M_MMAP_THRESHOLD fixed, not grown
# as blocks are freed): a call then needs new address space for its tensors each time, however
# much the heap kept from earlier calls, and the limits bite.
ctypes.CDLL(None).mallopt(-3, 128 * 1024)
vantik.set_num_threads(threads)
rng = np.random.default_rng(0)
X = rng.standard_normal((4096, 512), dtype=np.float32)
X_fit, Y_fit = X[:1024], rng.standard_normal((1024, 10), dtype=np.float32)

def net(like=None):
    # A 512-512-512-10 ReLU net and its dense layers; with like, a copy of like's values.
    model, dense = vantik.Model(), []
    for k, (inputs, outputs) in enumerate([(512, 512), (512, 512), (512, 10)]):
        if k:
            model.add(vantik.ReLULayer())
        dense.append(vantik.DenseLayer(inputs, outputs, seed=k))
        if like is not None:
            dense[k].set_weights(like[k].get_weights())
            dense[k].set_bias(like[k].get_bias())
        model.add(dense[k])
    model.compile(vantik.SGD(0.01), vantik.MSELoss())
    return model, dense

def digest(model):
    return hashlib.sha256(model.predict(X).tobytes()).hexdigest()

def train(model):
    model.fit(X_fit, Y_fit, 1, batch_size=256, verbose=False, seed=4)

model, dense = net()
fresh = digest(net()[0])
model.predict(X[:10])
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
failures = 0
for headroom in list(range(1, 33)) + [40, 48, 64, 96]:
    resource.setrlimit(resource.RLIMIT_AS, (held + (headroom << 20), resource.RLIM_INFINITY))
    try:
        if operation == "predict":
            model.predict(X)
        else:
            train(model)
    except MemoryError:
        failures += 1
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if operation == "predict":
        assert digest(model) == fresh, headroom
    else:
        copy = net(dense)[0]
        assert digest(model) == digest(copy), headroom
        train(model)
        train(copy)
        assert digest(model) == digest(copy), headroom
    model.predict(X[:10])
print(failures)
"""


@pytest.mark.skipif(
    SANITIZED,
    reason="RLIMIT_AS cannot limit a process under AddressSanitizer, "
    "whose shadow memory reserves terabytes of address space; "
    "the sanitizer run's C++ suite fails every allocation of "
    "predict and fit in turn instead (AllocationFailures)",
)
@pytest.mark.parametrize("operation", ["predict", "fit"])
@pytest.mark.parametrize("threads", [1, 2])
def test_memory_error_leaves_the_engine_as_before(threads, operation):
    result = run(AFTER_MEMORY_ERROR, str(threads), operation)
    assert result.returncode == 0, result.stderr[-3000:]
    # Some limits failed the call, and the largest left room for it.
    assert 0 < int(result.stdout.split()[-1]) < 36, result.stdout
