"""Randomised calls of the whole Python surface, run in a worker process so that a crash, an abort
or a hang is caught and reported with the scenario that caused it (see fuzz_worker.py for what the
worker checks after every call).

The run is bounded by time: VANTIK_FUZZ_SECONDS (default 45) seconds of scenarios. A longer run:

    VANTIK_FUZZ_SECONDS=600 pytest tests/python/test_fuzz.py

The number of scenarios and calls is printed and written to build/fuzz-stats.txt (or to the file
named by VANTIK_FUZZ_STATS). VANTIK_FUZZ_SEED fixes the random seed of the run;
VANTIK_FUZZ_TIMEOUT (default 120) bounds one scenario in seconds.
"""

import collections
import importlib.util
import json
import os
import pathlib
import random
import select
import subprocess
import sys
import tempfile
import time

import pytest
from hypothesis import given, HealthCheck, seed, settings
from hypothesis import strategies as st

import vantik
from helpers import fuzz_kinds

HERE = pathlib.Path(__file__).resolve().parent
WORKER = HERE / "fuzz_worker.py"
BUDGET = float(os.environ.get("VANTIK_FUZZ_SECONDS", "45"))
TIMEOUT = float(os.environ.get("VANTIK_FUZZ_TIMEOUT", "120"))
STATS = pathlib.Path(
    os.environ.get("VANTIK_FUZZ_STATS", HERE.parents[1] / "build" / "fuzz-stats.txt")
)
CHUNK = 25  # examples per Hypothesis run; runs repeat until the budget is spent

NAN, INF = float("nan"), float("inf")


class WorkerFailure(AssertionError):
    pass


def sanitizer_logs(pid):
    """The reports a sanitizer wrote for process pid when its options name a log_path."""
    text = ""
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("log_path="):
                for path in pathlib.Path(option[9:]).parent.glob(
                    pathlib.Path(option[9:]).name + f".{pid}*"
                ):
                    text += f"\n--- {path} ---\n" + path.read_text(errors="replace")[:6000]
    return text


class Worker:
    """A fuzz_worker.py process importing the same vantik module as this test."""

    def __init__(self):
        self.proc = None
        self.stderr = None

    def start(self):
        if self.stderr is None:
            self.stderr = tempfile.TemporaryFile()
        self.stderr.seek(0)
        self.stderr.truncate()
        env = dict(os.environ, VANTIK_FUZZ_MODULE_DIR=os.path.dirname(vantik.__file__))
        self.proc = subprocess.Popen(
            [sys.executable, str(WORKER)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
            env=env,
        )
        ready = json.loads(self._read_line(TIMEOUT, "starting"))
        assert ready["ready"] == vantik.__file__, (ready, vantik.__file__)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.proc = None

    def _stderr_tail(self):
        self.stderr.seek(0)
        lines = self.stderr.read().decode(errors="replace").splitlines()
        if len(lines) > 80:
            lines = lines[:60] + ["..."] + lines[-20:]
        return "\n".join(line[:300] for line in lines)

    def _read_line(self, timeout, what):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.stop()
            raise WorkerFailure(f"the worker hung for {timeout} s while {what}")
        line = self.proc.stdout.readline()
        if not line:
            pid, code = self.proc.pid, self.proc.wait()
            tail = self._stderr_tail() + sanitizer_logs(pid)
            self.stop()
            raise WorkerFailure(
                f"the worker died (exit status {code}) while {what}\n--- worker stderr ---\n{tail}"
            )
        return line

    def run(self, scenario):
        if self.proc is None:
            self.start()
        text = json.dumps(scenario)
        try:
            self.proc.stdin.write(text.encode() + b"\n")
            self.proc.stdin.flush()
            return json.loads(self._read_line(TIMEOUT, "running a scenario"))
        except (BrokenPipeError, WorkerFailure) as error:
            self.stop()
            raise WorkerFailure(
                f"{error}\nscenario: {text}\nreplay: echo '{text}' | {sys.executable} {WORKER}"
            ) from None


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()
    if w.stderr is not None:
        w.stderr.close()


# ---------------------------------------------------------------------------------------------
# Strategies. Sizes stay tiny, so every scenario is quick; huge sizes appear only where no
# allocation of their size can succeed (or no element is stored).


def np_scalar(kind, values):
    return values.map(lambda v: {"np": kind, "v": v})


index = st.integers(0, 7)
small = st.integers(0, 5)
size_value = st.one_of(
    small,
    small,
    small,
    st.booleans(),
    np_scalar("int64", small),
    np_scalar("int32", small),
    np_scalar("float32", small),
)
bad_size = st.sampled_from([-1, -3, -(2**31), 2**31, -(2**31) - 1, 2**63, 1.5, None, "2"])
huge_pair = st.sampled_from(
    [(2**31 - 1, 2**31 - 1), (2**31 - 1, 2**16), (2**16, 2**31 - 1), (2**24, 2**24), (2**31 - 1, 0)]
)
float_value = st.one_of(
    st.sampled_from(
        [0.0, -0.0, 1e-4, 0.01, 0.5, 1.0, -1.0, 1e30, -1e30, 1e300, NAN, INF, -INF, 5e-324]
    ),
    st.floats(),
    st.integers(-3, 3),
    np_scalar("float32", st.floats(width=32)),
    st.sampled_from([None, "0.1"]),
)
int32_value = st.one_of(
    st.integers(-2, 6),
    st.integers(-2, 6),
    st.integers(-2, 6),
    st.integers(-2, 6),
    st.sampled_from([0, 1, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**64, True]),
    np_scalar("int64", st.integers(-2, 6)),
    np_scalar("float32", st.integers(0, 3)),
    st.sampled_from([1.5, None, "3"]),
)
verbose_value = st.one_of(
    st.booleans(), st.sampled_from([None, 0, 2, 0.0, NAN, "yes", {"np": "bool_", "v": True}])
)

dense_op = st.one_of(
    st.tuples(size_value, size_value),
    st.tuples(size_value, size_value),
    st.tuples(bad_size, size_value),
    st.tuples(size_value, bad_size),
    huge_pair,
).map(lambda p: {"op": "dense", "in": p[0], "out": p[1]})
leaky_op = st.one_of(
    st.just({"op": "leaky"}), float_value.map(lambda a: {"op": "leaky", "alpha": a})
)
layer_ref = st.one_of(index, index, index, st.sampled_from([None, "model", "loss"]))

dtype = st.sampled_from(
    ["float32"] * 12
    + ["float64"] * 3
    + ["float16", "int32", "int64", "uint8", "bool", "complex64", "object", "object_bad", "str_num"]
)
rows = st.one_of(st.integers(0, 12), st.sampled_from([0, 1]))
huge_shape = st.sampled_from(
    [
        [0, 2**31],
        [2**31, 0],
        [0, 2**31 - 1],
        [2**31 - 1, 0],
        [2**31 - 1],
        [0, "in"],
        [2**31 - 1, "in"],
    ]
)


def array(first, second):
    matrix = st.tuples(first, second).map(list)
    shape = st.one_of(
        matrix,
        matrix,
        matrix,
        matrix,
        matrix,
        matrix,
        matrix,
        matrix,
        st.tuples(first).map(list),
        st.tuples(st.integers(0, 3), st.integers(0, 3), st.integers(1, 2)).map(list),
        st.just([]),
        huge_shape,
    )
    return st.fixed_dictionaries(
        {
            "shape": shape,
            "dtype": dtype,
            "order": st.sampled_from(["C", "F"]),
            "view": st.sampled_from(
                [None, None, "strided", "transposed", "readonly", "broadcast", "unaligned"]
            ),
            "fill": st.sampled_from(["normal", "normal", "special", "big", "zeros", "ints"]),
            "kind": st.sampled_from(
                ["array"] * 24 + ["list"] * 2 + ["none", "scalar", "str", "ragged"]
            ),
        }
    )


x_array = array(rows, st.one_of(st.just("in"), st.just("in"), st.just("in"), st.integers(0, 6)))
y_array = array(
    st.one_of(st.just("n"), st.just("n"), st.just("n"), rows),
    st.one_of(st.just("out"), st.just("out"), st.just("out"), st.integers(0, 6)),
)


def usable(shape):
    """A 2-D numeric array of the given symbolic shape, in any layout and with any values."""
    return st.fixed_dictionaries(
        {
            "shape": st.just(shape),
            "dtype": st.sampled_from(
                ["float32"] * 6 + ["float64", "float16", "int32", "uint8", "bool", "object"]
            ),
            "order": st.sampled_from(["C", "F"]),
            "view": st.sampled_from(
                [None, None, "strided", "transposed", "readonly", "broadcast", "unaligned"]
            ),
            "fill": st.sampled_from(["normal", "normal", "special", "big", "zeros", "ints"]),
        }
    )


usable_x = st.builds(lambda r, desc: dict(desc, shape=[r, "in"]), rows, usable(None))
usable_y = usable(["n", "out"])

# Each fit and predict takes usable values for most arguments and arbitrary ones for up to two.
FIT_ARGUMENTS = ["X", "y", "epochs", "batch_size", "tol", "n_iter_no_change", "verbose"]


@st.composite
def fit_op(draw):
    wild = draw(st.sets(st.sampled_from(FIT_ARGUMENTS), max_size=2))
    op = {
        "op": "fit",
        "model": draw(index),
        "X": draw(x_array if "X" in wild else usable_x),
        "y": draw(y_array if "y" in wild else usable_y),
    }
    if "epochs" in wild:
        op["epochs"] = draw(
            st.one_of(
                st.just(2**31 - 1),
                st.integers(20, 40),
                st.sampled_from([0, -1, -(2**31), 2**31, 2**64, 1.5, None, "3"]),
                np_scalar("int64", st.integers(0, 3)),
                np_scalar("float32", st.integers(0, 3)),
            )
        )
    else:
        op["epochs"] = draw(st.integers(0, 6))
    if isinstance(op["epochs"], int) and op["epochs"] > 30:
        # Many epochs only with a tolerance that can never be met, so training stops early.
        op["tol"] = draw(st.sampled_from([NAN, INF, {"np": "float32", "v": NAN}]))
        op["n_iter_no_change"] = draw(st.one_of(st.integers(-2, 3), st.just(-(2**31))))
    else:
        if "tol" in wild:
            op["tol"] = draw(float_value)
        elif draw(st.booleans()):
            op["tol"] = draw(st.sampled_from([0.0, 1e-4, 0.5]))
        if "n_iter_no_change" in wild:
            op["n_iter_no_change"] = draw(int32_value)
        elif draw(st.booleans()):
            op["n_iter_no_change"] = draw(st.integers(1, 8))
    if "batch_size" in wild:
        op["batch_size"] = draw(
            st.sampled_from(
                [0, -1, 2**31 - 1, -(2**31), 2**31, 2.0, None, True, {"np": "int64", "v": 3}]
            )
        )
    elif draw(st.booleans()):
        op["batch_size"] = draw(st.integers(1, 13))
    if "verbose" in wild:
        op["verbose"] = draw(verbose_value)
    elif draw(st.booleans()):
        op["verbose"] = draw(st.booleans())
    return op


# How a saved file is damaged before it is loaded again (see fuzz_worker.mutate). Members are
# compressed with whichever of zip's methods this interpreter has.
ZIP_METHODS = ["deflate"] + [
    method
    for method, module in (("bzip2", "bz2"), ("lzma", "lzma"))
    if importlib.util.find_spec(module) is not None
]
json_value = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 2**33),
    st.floats(),
    st.sampled_from(
        ["", "DenseLayer", "Sequential", "Adam", "vantik model", "\ud800", "Dense\udfffLayer"]
    ),
    st.sampled_from([2**53, 2**53 + 1, 2**64, 10**400, -(10**400)]),
    st.lists(st.integers(-1, 6), max_size=3),
    st.just({}),
)
damage = st.one_of(
    st.just({"kind": "none"}),
    st.builds(lambda at: {"kind": "truncate", "at": at}, st.floats(0, 1)),
    st.builds(
        lambda v: {"kind": "bytes", "values": v},
        st.lists(st.integers(0, 255), min_size=1, max_size=8),
    ),
    st.builds(lambda at, v: {"kind": "field", "at": at, "value": v}, st.floats(0, 1), json_value),
    st.builds(
        lambda at, drop, shape, dtype: {
            "kind": "array",
            "at": at,
            "drop": drop,
            "shape": shape,
            "dtype": dtype,
        },
        st.floats(0, 1),
        st.booleans(),
        st.lists(st.integers(0, 5), max_size=3),
        st.sampled_from(["float32", "float64", "int32", ">f4"]),
    ),
    st.builds(
        lambda c, h, m: {"kind": "wide", "count": c, "holders": h, "model": m},
        st.integers(0, 200_000),
        st.integers(0, 3000),
        st.integers(0, 40),
    ),
    st.builds(
        lambda at, size: {"kind": "size", "at": at, "size": size},
        st.floats(0, 1),
        st.one_of(st.integers(0, 4096), st.integers(0, 2**32 - 1)),
    ),
    st.builds(
        lambda at, size, field, header: {
            "kind": "size",
            "at": at,
            "size": size,
            "field": field,
            "header": header,
        },
        st.floats(0, 1),
        st.one_of(st.integers(0, 4096), st.integers(0, 2**32 - 1)),
        st.sampled_from(["stored", "inflated", "both"]),
        st.sampled_from(["central", "local"]),
    ),
    st.builds(
        lambda at, method, every, header: {
            "kind": "compress",
            "at": at,
            "method": method,
            "every": every,
            "header": header,
        },
        st.floats(0, 1),
        st.sampled_from(ZIP_METHODS),
        st.booleans(),
        st.sampled_from(["both", "both", "central", "local"]),
    ),
)
save_load_op = st.builds(lambda m, d: {"op": "save_load", "model": m, "damage": d}, index, damage)

predict_op = st.builds(
    lambda m, x: {"op": "predict", "model": m, "X": x},
    index,
    st.one_of(usable_x, usable_x, x_array),
)


def compile_op(model):
    return st.fixed_dictionaries(
        {
            "op": st.just("compile"),
            "model": model,
            "optimizer": st.one_of(index, index, index, st.none()),
            "loss": st.one_of(index, index, index, st.none()),
        },
        optional={"reg": st.one_of(index, st.none()), "swap": st.booleans()},
    )


any_op = st.one_of(
    dense_op,
    st.just({"op": "relu"}),
    leaky_op,
    st.just({"op": "seq"}),
    st.just({"op": "model"}),
    st.builds(lambda s, l: {"op": "seq_add", "seq": s, "layer": l}, index, layer_ref),
    st.builds(lambda m, l: {"op": "model_add", "model": m, "layer": l}, index, layer_ref),
    st.builds(
        lambda k, lr: dict({"op": "optimizer", "kind": k}, **lr),
        st.sampled_from(["sgd", "adam"]),
        st.one_of(st.just({}), float_value.map(lambda v: {"lr": v})),
    ),
    st.builds(lambda k: {"op": "loss", "kind": k}, st.sampled_from(["mse", "sce"])),
    st.builds(
        lambda l2: dict({"op": "reg"}, **l2),
        st.one_of(st.just({}), float_value.map(lambda v: {"l2": v})),
    ),
    compile_op(index),
    fit_op(),
    fit_op(),
    fit_op(),
    fit_op(),
    fit_op(),
    predict_op,
    predict_op,
    predict_op,
    st.builds(lambda l: {"op": "weights", "layer": l}, index),
    st.builds(
        lambda p, i: {"op": "drop", "pool": p, "index": i},
        st.sampled_from(["layers", "models", "optimizers", "losses", "regs"]),
        index,
    ),
    st.builds(
        lambda v: {"op": "seed", "value": v},
        st.one_of(st.integers(0, 2**32 - 1), st.sampled_from([-1, 2**32, 1.5, None, "1"])),
    ),
    st.builds(lambda k: {"op": "uninit", "kind": k}, st.sampled_from(sorted(fuzz_kinds()))),
    st.builds(
        lambda p, i, m, protocol: {
            "op": "copy",
            "pool": p,
            "index": i,
            "mode": m,
            "protocol": protocol,
        },
        st.sampled_from(["layers", "models", "optimizers"]),
        index,
        st.sampled_from(["copy", "deepcopy", "pickle"]),
        st.integers(2, 5),
    ),
    save_load_op,
    save_load_op,
    st.builds(
        lambda l, b, v: {"op": "set", "layer": l, "bias": b, "value": v},
        index,
        st.booleans(),
        array(st.integers(0, 5), st.integers(0, 5)),
    ),
)


@st.composite
def scenarios(draw):
    """A small working model first (a chain of dense layers with activations, sometimes inside a
    nested Sequential; usually compiled), then arbitrary calls."""
    ops = []

    def new_layer(op):
        ops.append(op)
        return sum(1 for o in ops if o["op"] in ("dense", "relu", "leaky", "seq")) - 1

    nested = new_layer({"op": "seq"}) if draw(st.booleans()) else None
    chain = []
    widths = draw(st.lists(st.integers(0, 4), min_size=2, max_size=4))
    for a, b in zip(widths, widths[1:]):
        chain.append(new_layer({"op": "dense", "in": a, "out": b}))
        if draw(st.booleans()):
            chain.append(
                new_layer(
                    draw(
                        st.sampled_from(
                            [{"op": "relu"}, {"op": "leaky"}, {"op": "leaky", "alpha": -0.5}]
                        )
                    )
                )
            )
    if nested is not None:
        ops.extend({"op": "seq_add", "seq": nested, "layer": i} for i in chain)
        chain = [nested]
    ops.append({"op": "model"})
    ops.extend({"op": "model_add", "model": 0, "layer": i} for i in chain)
    ops.append({"op": "optimizer", "kind": draw(st.sampled_from(["sgd", "adam"]))})
    ops.append({"op": "loss", "kind": draw(st.sampled_from(["mse", "mse", "sce"]))})
    if draw(st.booleans()):
        ops.append({"op": "reg"})
    if draw(st.integers(0, 5)):
        ops.append({"op": "compile", "model": 0, "optimizer": 0, "loss": 0})
    ops.extend(draw(st.lists(any_op, max_size=10)))
    return {"seed": draw(st.integers(0, 2**32 - 1)), "ops": ops}


# ---------------------------------------------------------------------------------------------

HEALTH = [
    check
    for check in HealthCheck
    if check.name in ("too_slow", "data_too_large", "filter_too_much", "large_base_example")
]


def check_result(result, scenario):
    assert not result["violations"], (
        "\n".join(result["violations"]) + "\nscenario: " + json.dumps(scenario)
    )


def outcome_table(outcomes):
    by_op = collections.defaultdict(list)
    for key, count in sorted(outcomes.items()):
        op, outcome = key.split(" ")
        by_op[op].append(f"{outcome} {count}")
    return "\n".join(f"  {op}: {', '.join(items)}" for op, items in sorted(by_op.items()))


def test_fuzz_python_surface(worker):
    base_seed = int(os.environ.get("VANTIK_FUZZ_SEED", random.randrange(2**32)))
    stats = collections.Counter()
    outcomes = collections.Counter()
    end = time.monotonic() + BUDGET
    failed = []

    def body(scenario):
        # Once the budget is spent, the remaining examples of the run are skipped; a failure
        # found before is still shrunk in full.
        if time.monotonic() > end and not failed:
            return
        try:
            result = worker.run(scenario)
            stats["scenarios"] += 1
            stats["calls"] += len(result["outcomes"])
            outcomes.update(result["outcomes"])
            check_result(result, scenario)
        except AssertionError:
            failed.append(scenario)
            raise

    started = time.monotonic()
    try:
        chunk = 0
        while time.monotonic() < end:
            run = seed(base_seed + chunk)(
                settings(
                    max_examples=CHUNK, deadline=None, database=None, suppress_health_check=HEALTH
                )(given(scenarios())(body))
            )
            run()
            chunk += 1
    finally:
        report = (
            f"fuzz: {stats['scenarios']} scenarios, {stats['calls']} calls in "
            f"{time.monotonic() - started:.0f} s (seed {base_seed}, module "
            f"{vantik.__file__})\n" + outcome_table(outcomes)
        )
        print("\n" + report)
        try:
            STATS.parent.mkdir(parents=True, exist_ok=True)
            STATS.write_text(report + "\n")
        except OSError:
            pass
    assert stats["scenarios"] > 0


# Instances made by __new__ whose __init__ never ran hold no engine object: every method must
# refuse them rather than run on uninitialised memory.
UNINIT_CALLS = {
    "Model.predict": [
        {"op": "uninit", "kind": "model"},
        {"op": "predict", "model": 0, "X": {"shape": [2, 3]}},
    ],
    "Model.fit": [
        {"op": "uninit", "kind": "model"},
        {"op": "fit", "model": 0, "X": {"shape": [2, 3]}, "y": {"shape": [2, 1]}, "epochs": 1},
    ],
    "Model.add": [
        {"op": "relu"},
        {"op": "uninit", "kind": "model"},
        {"op": "model_add", "model": 0, "layer": 0},
    ],
    "Model.compile": [
        {"op": "optimizer", "kind": "sgd"},
        {"op": "loss", "kind": "mse"},
        {"op": "uninit", "kind": "model"},
        {"op": "compile", "model": 0, "optimizer": 0, "loss": 0},
    ],
    "Sequential.add": [
        {"op": "uninit", "kind": "seq"},
        {"op": "relu"},
        {"op": "seq_add", "seq": 0, "layer": 1},
    ],
    "DenseLayer.get_weights": [{"op": "uninit", "kind": "dense"}, {"op": "weights", "layer": 0}],
    "uninitialised layer argument": [
        {"op": "seq"},
        {"op": "uninit", "kind": "relu"},
        {"op": "seq_add", "seq": 0, "layer": 1},
    ],
    "uninitialised optimizer argument": [
        {"op": "dense", "in": 3, "out": 1},
        {"op": "model"},
        {"op": "model_add", "model": 0, "layer": 0},
        {"op": "uninit", "kind": "adam"},
        {"op": "loss", "kind": "mse"},
        {"op": "compile", "model": 0, "optimizer": 0, "loss": 0},
    ],
}


@pytest.mark.parametrize("name", sorted(UNINIT_CALLS))
def test_methods_refuse_uninitialised_instances(worker, name):
    scenario = {"seed": 1, "ops": UNINIT_CALLS[name]}
    result = worker.run(scenario)
    check_result(result, scenario)
    assert result["outcomes"][-1].endswith(" RuntimeError")


def test_copies_of_engine_objects_work_and_uninitialised_ones_are_refused(worker):
    # The worker checks that a copied model predicts as the original does.
    for mode in ("copy", "deepcopy", "pickle"):
        scenario = {
            "seed": 2,
            "ops": [
                {"op": "dense", "in": 2, "out": 2},
                {"op": "model"},
                {"op": "model_add", "model": 0, "layer": 0},
                {"op": "copy", "pool": "models", "index": 0, "mode": mode},
                {"op": "predict", "model": 1, "X": {"shape": [3, 2]}},
                {"op": "uninit", "kind": "dense"},
                {"op": "copy", "pool": "layers", "index": 1, "mode": mode},
            ],
        }
        result = worker.run(scenario)
        check_result(result, scenario)
        assert result["outcomes"][-4:-2] == ["copy ok", "predict ok"]
        # CPython refuses to copy an instance without an engine object; PyPy's copy is unusable.
        assert result["outcomes"][-1] in ("copy RuntimeError", "copy ok")


@pytest.mark.parametrize(
    "damage",
    [
        {"kind": "none"},
        {"kind": "truncate", "at": 0.5},
        {"kind": "bytes", "values": [0, 255, 7]},
        {"kind": "field", "at": 0.0, "value": 2},
        {"kind": "array", "at": 0.5, "drop": True},
        {"kind": "wide", "count": 200_000, "holders": 3000, "model": 40},
        {"kind": "size", "at": 0.5, "size": 2**32 - 1},
        {"kind": "size", "at": 0.0, "size": 3},
        {"kind": "size", "at": 0.5, "size": 2**31, "field": "both"},
        {"kind": "size", "at": 0.9, "size": 5, "field": "stored"},
        {"kind": "compress", "at": 0.5, "method": "deflate"},
        {"kind": "compress", "at": 0.0, "method": "deflate", "every": True},
        {"kind": "compress", "at": 0.7, "method": "deflate", "header": "central"},
        {"kind": "compress", "at": 0.3, "method": "deflate", "header": "local"},
    ],
    ids=[
        "intact",
        "truncated",
        "bytes",
        "field",
        "dropped array",
        "wide",
        "size too large",
        "size too small",
        "both sizes beyond the file",
        "stored size too small",
        "one compressed",
        "every member compressed",
        "directory says compressed",
        "member header says compressed",
    ],
)
def test_saved_files_load_back_or_raise_value_error(worker, damage):
    scenario = {
        "seed": 3,
        "ops": [
            {"op": "dense", "in": 2, "out": 3},
            {"op": "model"},
            {"op": "model_add", "model": 0, "layer": 0},
            {"op": "optimizer", "kind": "adam"},
            {"op": "loss", "kind": "mse"},
            {"op": "compile", "model": 0, "optimizer": 0, "loss": 0},
            {"op": "save_load", "model": 0, "damage": damage},
        ],
    }
    result = worker.run(scenario)
    check_result(result, scenario)
    saved, loaded = result["outcomes"][-2:]
    assert saved == "save_load ok"
    if damage["kind"] == "none":
        assert loaded == "save_load ok"
    elif damage["kind"] != "bytes":  # an overwritten byte may land where nothing reads it
        assert loaded == "save_load ValueError"


# Models of the embedding and ensemble kinds, their list settings drawn small and sometimes
# wrong (a column twice or outside the input, lists of other lengths, an ensemble kind without
# its copy or of other members), saved and damaged, pickled with one value of a state replaced.
columns = st.lists(st.integers(-1, 5), min_size=0, max_size=3)
members = st.sampled_from([1, 2, 3, 2**31, 0])
kind_layer = st.one_of(
    st.tuples(st.just("ple"), columns, st.integers(1, 4), st.integers(0, 3), st.booleans()),
    st.tuples(st.just("per"), columns, st.integers(0, 3), st.integers(0, 3), st.booleans()),
    st.tuples(st.just("copy"), members),
    st.tuples(st.just("be"), st.integers(1, 4), members),
    st.tuples(st.just("scale"), members),
    st.tuples(st.just("head"), st.integers(1, 3), members),
    st.tuples(st.just("dense"), st.integers(1, 4)),
    st.just(("relu",)),
)
categorical = st.tuples(
    st.just("cat"), columns, st.lists(st.integers(0, 6), min_size=1, max_size=3), st.integers(0, 3)
)
state_value = st.one_of(
    json_value, st.builds(lambda shape: {"array": shape}, st.lists(st.integers(0, 4), max_size=2))
)
kinds_op = st.fixed_dictionaries(
    {
        "op": st.just("kinds"),
        "layers": st.builds(
            lambda head, rest: head + rest,
            st.lists(categorical, max_size=1),
            st.lists(kind_layer, min_size=1, max_size=6),
        ),
        "rows": st.integers(0, 7),
        "input": st.integers(1, 5),
        "batch": st.integers(1, 8),
        "loss": st.sampled_from(["mse", "bce", "sce"]),
        "damage": damage,
    },
    optional={"state_at": st.floats(0, 1), "state_value": state_value},
)


def test_fuzz_embedding_and_ensemble_models(worker):
    base_seed = int(os.environ.get("VANTIK_FUZZ_SEED", random.randrange(2**32)))
    end = time.monotonic() + BUDGET / 3
    failed = []
    outcomes = collections.Counter()

    def body(op, number):
        if time.monotonic() > end and not failed:
            return
        scenario = {"seed": number, "ops": [op]}
        try:
            result = worker.run(scenario)
            outcomes["kinds scenarios"] += 1
            outcomes.update(result["outcomes"])
            check_result(result, scenario)
        except AssertionError:
            failed.append(scenario)
            raise

    chunk = 0
    try:
        while time.monotonic() < end:
            seed(base_seed + chunk)(
                settings(
                    max_examples=CHUNK, deadline=None, database=None, suppress_health_check=HEALTH
                )(given(kinds_op, st.integers(0, 2**32 - 1))(body))
            )()
            chunk += 1
    finally:
        print(
            f"\nfuzz of the embedding and ensemble kinds (seed {base_seed}):\n"
            + outcome_table(outcomes)
        )
    assert outcomes["kinds scenarios"] > 0
