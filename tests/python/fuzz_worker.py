"""Runs fuzz scenarios against vantik in a process of its own.

Reads one JSON scenario per line on stdin and answers one JSON line per scenario on the stream that
was stdout when the process started; the module's progress lines go to /dev/null. A scenario that
kills this process (a crash, an abort, a sanitizer report) is reported by the parent, which is
test_fuzz.py. To replay a scenario by hand:

    echo '<scenario json>' | python tests/python/fuzz_worker.py

A scenario is {"seed": int, "ops": [op, ...]}. The ops build layers, models, optimizers, losses and
regularizers into pools and call the whole Python surface on them with valid and invalid arguments.
Pool indices are taken modulo the pool's size, so every generated index refers to something. The
worker mirrors the structure it built (layer sizes, containers, what each model holds) and checks:

- every call either succeeds or raises ValueError, TypeError, RuntimeError, MemoryError or
  OverflowError, and where the mirror determines the outcome, that it is that outcome;
- a call that raised, and every predict or weight read, leaves every weight and every model's
  prediction bit for bit as it was, and leaves its input arrays untouched;
- a successful fit changes no layer outside the model it trains;
- after a failed call every compiled model can still fit and predict;
- a copy (copy.copy, copy.deepcopy, a pickle round trip) of a working object behaves as the object
  does, and a model saved and loaded again predicts the same bits, while a damaged file loads or
  raises ValueError;
- at the end, every model's prediction agrees with a NumPy forward pass over its layers' weights.
"""

import copy
import gc
import io
import json
import math
import os
import pickle
import sys
import traceback
import zipfile

# The parent names the directory of the module it tests, so both import the same build.
if os.environ.get("VANTIK_FUZZ_MODULE_DIR"):
    sys.path.insert(0, os.environ["VANTIK_FUZZ_MODULE_DIR"])

import numpy as np  # noqa: E402

import vantik  # noqa: E402
from helpers import fuzz_kinds  # noqa: E402

ALLOWED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError)
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
PROBE_WIDTH = 3  # input width used for a model without dense layers
# Element counts at or above this cannot be allocated on any 64-bit machine (beyond the address
# space), so such a request must fail with MemoryError whatever the overcommit policy.
IMPOSSIBLE = 2**45
SAFE_BYTES = 1 << 20  # arrays the worker builds itself stay below this

# Every class of the module (as helpers.fuzz_kinds reads it from the module), by short name.
CLASSES = {name: cls for name, (cls, _) in fuzz_kinds().items()}
POOL_OF = {name: pool for name, (_, pool) in fuzz_kinds().items()}


class Mismatch(Exception):
    """The mirror says a forward pass through these layers cannot run at this width."""


# ---------------------------------------------------------------------------------------------
# Scalars: JSON values, or {"np": type name, "v": value} for NumPy scalars.


def scalar(desc):
    if isinstance(desc, dict):
        return getattr(np, desc["np"])(desc["v"])
    return desc


def int_kind(value):
    """'ok' for an integer in the int32 range, 'bad' for a value an int32 argument refuses,
    None when unsure."""
    if isinstance(value, (bool, int, np.integer)):
        return "ok" if INT32_MIN <= int(value) <= INT32_MAX else "bad"
    if value is None or isinstance(value, (str, float)):  # np.float64 is a float
        return "bad"
    return None


def float_kind(value):
    if isinstance(value, (bool, int, float, np.integer, np.floating)):
        return "ok"
    if value is None or isinstance(value, str):
        return "bad"
    return None


def rate_kind(value):
    """A learning rate: a float that is negative or not finite in float32 is refused."""
    kind = float_kind(value)
    if kind != "ok":
        return kind
    with np.errstate(over="ignore"):
        rate = np.float32(value)
    return "ok" if np.isfinite(rate) and rate >= 0 else "bad value"


def bool_kind(value):
    if value is None or isinstance(value, (bool, int, float, np.integer, np.floating, np.bool_)):
        return "ok"
    if isinstance(value, str):
        return "bad"
    return None


def seed_kind(value):
    if isinstance(value, (bool, int, np.integer)):
        return "ok" if 0 <= int(value) < 2**32 else "bad"
    if value is None or isinstance(value, (str, float)):
        return "bad"
    return None


def combine(*kinds):
    if "bad" in kinds:
        return "bad"
    if None in kinds:
        return None
    return "ok"


# ---------------------------------------------------------------------------------------------
# Mirror of the structure: layer nodes and model records.


class Node:
    def __init__(self, kind, obj, size_in=None, size_out=None, alpha=None):
        self.kind = kind  # dense, relu, leaky, seq, uninit
        self.obj = obj  # None once the Python reference is dropped
        self.size_in, self.size_out, self.alpha = size_in, size_out, alpha
        self.children = []

    def contains(self, other):
        return self is other or any(child.contains(other) for child in self.children)

    def dense_nodes(self):
        if self.kind == "dense":
            yield self
        for child in self.children:
            yield from child.dense_nodes()


class ModelRec:
    def __init__(self, obj, uninit=False):
        self.obj = obj
        self.uninit = uninit
        self.root = Node("seq", None)  # the model's own container
        self.optimizer = None
        self.loss = None

    @property
    def compiled(self):
        return self.optimizer is not None and self.loss is not None


class Rec:
    def __init__(self, kind, obj, uninit=False):
        self.kind, self.obj, self.uninit = kind, obj, uninit


def walk(node, width):
    if node.kind == "dense":
        if node.size_in != width:
            raise Mismatch
        return node.size_out
    for child in node.children:
        width = walk(child, width)
    return width


def first_dense(node):
    return next(node.dense_nodes(), None)


def input_width(model):
    dense = first_dense(model.root)
    return dense.size_in if dense is not None else PROBE_WIDTH


def output_width(model, width=None):
    """The output width for an input of `width` columns (the model's own input width by
    default); raises Mismatch."""
    return walk(model.root, input_width(model) if width is None else width)


def widths_after_each_layer(node, width, out):
    if node.kind == "dense":
        out.append(node.size_out)
        return node.size_out
    for child in node.children:
        width = widths_after_each_layer(child, width, out)
    if node.kind in ("relu", "leaky"):
        out.append(width)
    return width


# ---------------------------------------------------------------------------------------------
# Arrays.

SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, 3.4e38, -3.4e38, 1.0, -2.5])
BIG = np.array([1e30, -1e30, 3.4e38, -3.4e38, 1e39, -1e300, 65504.0, 7.0])


def resolve_dim(dim, model, rows=None):
    if dim == "in":
        return input_width(model) if model is not None and not model.uninit else PROBE_WIDTH
    if dim == "out":
        try:
            return output_width(model) if model is not None and not model.uninit else 1
        except Mismatch:
            return 1
    if dim == "n":
        return rows if rows is not None else 2
    return dim


def make_array(desc, model, rng, rows=None):
    """Builds the argument described by desc; returns (value, matrix shape, kind) where kind is
    'ok' when the binding must accept it, 'bad' when it must refuse it with TypeError, None when
    unsure, and the matrix shape is the one it would have if accepted (None for other than 1 or 2
    dimensions)."""
    kind = desc.get("kind", "array")
    if kind == "none":
        return None, None, "bad"
    if kind == "scalar":
        return 1.5, None, "bad"
    if kind == "str":
        return "not an array", None, "bad"
    if kind == "ragged":
        return [[1.0, 2.0], [3.0]], None, "bad"

    shape = [resolve_dim(d, model, rows) for d in desc["shape"]]
    dtype = desc.get("dtype", "float32")
    size = math.prod(shape)
    huge = any(d > 4096 for d in shape)
    if huge and size:
        shape[0] = 0  # a huge dimension is only ever paired with an empty one
        size = 0
    if size * 16 > SAFE_BYTES:
        shape[0] = 0
        size = 0
    fill = desc.get("fill", "normal")
    if fill == "special":
        base = rng.choice(SPECIAL, size=size)
    elif fill == "big":
        base = rng.choice(BIG, size=size)
    elif fill == "zeros":
        base = np.zeros(size)
    elif fill == "ints":
        base = rng.integers(-3, 4, size=size).astype(np.float64)
    else:
        base = rng.standard_normal(size) * 2.0
    base = base.reshape(shape)

    verdict = "ok"
    with np.errstate(all="ignore"):
        if dtype == "object":
            arr = np.empty(shape, dtype=object)
            arr.reshape(-1)[:] = [float(v) for v in base.reshape(-1)]
        elif dtype == "object_bad":  # None would become NaN; a dict converts to nothing
            arr = np.empty(shape, dtype=object)
            arr.reshape(-1)[:] = [{} if i % 2 == 0 else None for i in range(size)]
            if size:
                verdict = "bad"
        elif dtype == "str_num":
            arr = np.nan_to_num(base).astype(np.float32).astype(str)
            verdict = None
        elif dtype == "complex64":
            arr = (base + 1j).astype(np.complex64)
            verdict = None
        elif dtype in ("int32", "int64", "uint8"):
            arr = np.nan_to_num(base, posinf=0, neginf=0).clip(-1e6, 1e6).astype(dtype)
        else:
            arr = base.astype(dtype)

    arr = np.asarray(arr)  # NumPy returns scalars for some 0-d results
    view = None if huge else desc.get("view")
    if desc.get("order") == "F":
        arr = np.asfortranarray(arr)
    if view == "strided" and arr.ndim >= 1:
        wide = np.repeat(arr, 2, axis=0)
        arr = wide[::2][::-1] if arr.ndim == 1 else wide[::2, ::-1]
    elif view == "transposed" and arr.ndim == 2:
        arr = np.ascontiguousarray(arr.T).T
    elif view == "readonly":
        arr.flags.writeable = False
    elif view == "broadcast" and arr.ndim == 2 and arr.shape[0] > 0:
        arr = np.broadcast_to(arr[:1], arr.shape)
    elif view == "unaligned" and arr.dtype.itemsize > 1 and arr.dtype != object:
        # The same values one byte into a buffer, as out-of-band pickle buffers may arrive.
        raw = np.zeros(arr.nbytes + 1, dtype=np.uint8)
        moved = raw[1:].view(arr.dtype).reshape(arr.shape)
        moved[...] = arr
        arr = moved

    if kind == "list" and not huge:
        value = arr.tolist()
        shape = list(np.asarray(value, dtype=object).shape)  # [] has lost the shape (0, 3)
    else:
        value = arr
        shape = list(arr.shape)  # asfortranarray makes a 0-d array 1-d
    if len(shape) not in (1, 2):
        verdict = "bad"
    elif verdict == "ok" and arr.flags.c_contiguous and min(arr.strides, default=0) < 0:
        # NumPy calls an array contiguous when only a length-1 axis runs backwards; pybind11's
        # Eigen conversion then neither uses it nor copies it, and refuses it with TypeError.
        verdict = None
    if len(shape) not in (1, 2):
        return value, None, verdict
    matrix = tuple(shape) if len(shape) == 2 else (shape[0], 1)
    return value, matrix, verdict


def input_copy(value):
    if isinstance(value, np.ndarray):
        return value.copy()
    return None


# ---------------------------------------------------------------------------------------------


class Scenario:
    def __init__(self, scenario):
        self.seed = int(scenario.get("seed", 0))
        self.ops = scenario["ops"]
        self.rng = np.random.default_rng(self.seed)
        self.pools = {
            "layers": [],
            "models": [],
            "optimizers": [],
            "losses": [],
            "regs": [],
            "schedules": [],
        }
        self.all_models = []
        self.all_dense = []
        self.violations = []
        self.outcomes = []
        self.uninit_ids = set()  # instances whose __init__ never ran
        self.keep = []
        vantik.set_seed(self.seed & 0xFFFFFFFF)

    # -- helpers --------------------------------------------------------------------------------

    def outcome(self, name):
        self.outcomes.append(f"{self.ops[self.current]['op']} {name}")

    def violation(self, index, message):
        self.violations.append(f"op {index} {json.dumps(self.ops[index])}: {message}")

    def pick(self, pool, index):
        items = self.pools[pool]
        if not items or index is None:
            return None
        return items[int(index) % len(items)]

    def live_models(self):
        return [m for m in self.all_models if m.obj is not None and not m.uninit]

    def probe_input(self, model):
        width = input_width(model)
        rows = 3 if width * 3 * 4 <= SAFE_BYTES else 0
        return np.linspace(-1.5, 2.5, rows * width, dtype=np.float32).reshape(rows, width)

    def probe(self, model):
        """The model's prediction on a fixed valid input, or None when its layers do not chain."""
        try:
            out_width = output_width(model)
        except Mismatch:
            return None
        X = self.probe_input(model)
        out = model.obj.predict(X)
        if out.shape != (X.shape[0], out_width) or out.dtype != np.float32:
            raise AssertionError(
                f"probe prediction has shape {out.shape}, dtype {out.dtype}; "
                f"expected {(X.shape[0], out_width)}, float32"
            )
        return out.tobytes()

    def snapshot(self, index):
        weights = {}
        for node in self.all_dense:
            if node.obj is not None:
                weights[id(node)] = (
                    node.obj.get_weights().tobytes(),
                    node.obj.get_bias().tobytes(),
                )
        probes = {}
        for model in self.live_models():
            try:
                probes[id(model)] = self.probe(model)
            except Exception as error:  # a valid prediction must succeed
                self.violation(index, f"prediction on a valid input failed: {error!r}")
                probes[id(model)] = "failed"
        return weights, probes

    def compare(self, index, before, after, what, skip_weights=()):
        # Objects dropped by the call are no longer reachable and are not compared.
        for key, value in before[0].items():
            if key not in skip_weights and key in after[0] and after[0][key] != value:
                self.violation(index, f"{what} changed the weights of a dense layer")
        for key, value in before[1].items():
            if key in after[1] and after[1][key] != value:
                self.violation(index, f"{what} changed a model's prediction")

    def follow_up(self, index):
        """After a failed call, every compiled model whose layers chain still fits and predicts."""
        for model in self.live_models():
            if not model.compiled:
                continue
            try:
                out_width = output_width(model)
            except Mismatch:
                continue
            if model.loss == "sce" and out_width < 2:  # a softmax needs two outputs
                continue
            X = self.probe_input(model)
            y = np.zeros((X.shape[0], out_width), dtype=np.float32)
            try:
                model.obj.fit(X, y, 2, batch_size=2, verbose=False)
                out = model.obj.predict(X)
            except Exception as error:
                self.violation(index, f"a valid fit and predict after the failure raised {error!r}")
                continue
            if out.shape != (X.shape[0], out_width):
                self.violation(index, f"prediction after the failure has shape {out.shape}")

    # -- the ops --------------------------------------------------------------------------------

    def run(self):
        for index, op in enumerate(self.ops):
            self.current = index
            try:
                self.run_op(index, op)
            except Exception:  # a fault of this worker, reported like a finding
                self.violation(index, "worker error:\n" + traceback.format_exc())
        try:
            self.final_check()
        except Exception:
            self.violations.append("end of scenario:\n" + traceback.format_exc())
        return {"violations": self.violations, "outcomes": self.outcomes}

    def call(self, index, expected, fn, *args, **kwargs):
        """Runs fn, checks the outcome against expected ('ok', an exception name or None) and
        returns (succeeded, result)."""
        try:
            result = fn(*args, **kwargs)
        except ALLOWED as error:
            name = type(error).__name__
            if isinstance(error, MemoryError):
                name = "MemoryError"  # NumPy raises a subclass
            self.outcome(name)
            if expected is not None and expected != name:
                self.violation(index, f"raised {name}: {error}; expected {expected}")
            return False, None
        except BaseException as error:
            self.outcome(type(error).__name__)
            self.violation(index, f"raised {type(error).__name__}: {error}")
            return False, None
        self.outcome("ok")
        if expected is not None and expected != "ok":
            self.violation(index, f"succeeded; expected {expected}")
        return True, result

    def run_op(self, index, op):
        name = op["op"]
        handler = getattr(self, "op_" + name)
        before = self.snapshot(index)
        outcome = handler(index, op)
        if outcome == "skip":
            self.outcome("skipped")
            return
        succeeded, changes = outcome
        after = self.snapshot(index)
        if not succeeded:
            self.compare(index, before, after, "a failed call")
            self.follow_up(index)
        elif changes == "structure":
            self.compare(index, (before[0], {}), (after[0], {}), "a structural change")
        elif isinstance(changes, set):  # a fit: only the trained model's layers may change
            self.compare(
                index,
                (before[0], {}),
                (after[0], {}),
                "a fit on another model",
                skip_weights=changes,
            )
        else:
            self.compare(index, before, after, f"a successful {name}")

    def op_seed(self, index, op):
        value = scalar(op["value"])
        expected = {"ok": "ok", "bad": "TypeError"}.get(seed_kind(value))
        succeeded, _ = self.call(index, expected, vantik.set_seed, value)
        return succeeded, None

    def op_dense(self, index, op):
        size_in, size_out = scalar(op["in"]), scalar(op["out"])
        kind = combine(int_kind(size_in), int_kind(size_out))
        expected = None
        if kind == "bad":
            expected = "TypeError"
        elif kind == "ok":
            a, b = int(size_in), int(size_out)
            if a < 0 or b < 0:
                expected = "ValueError"
            elif a * b >= IMPOSSIBLE:
                expected = "MemoryError"
            elif a * b * 4 > SAFE_BYTES or b * 4 > SAFE_BYTES:
                return "skip"  # would allocate and fill real memory
            else:
                expected = "ok"
        elif abs(float(size_in)) > 100 or abs(float(size_out)) > 100:
            return "skip"
        succeeded, layer = self.call(index, expected, vantik.DenseLayer, size_in, size_out)
        if succeeded:
            a, b = int(size_in), int(size_out)
            if layer.get_weights().shape != (a, b) or layer.get_bias().shape != (1, b):
                self.violation(index, "dense layer has wrong shapes")
            node = Node("dense", layer, a, b)
            self.pools["layers"].append(node)
            self.all_dense.append(node)
        return succeeded, None

    def op_relu(self, index, op):
        succeeded, layer = self.call(index, "ok", vantik.ReLULayer)
        self.pools["layers"].append(Node("relu", layer))
        return succeeded, None

    def op_leaky(self, index, op):
        if "alpha" in op:
            alpha = scalar(op["alpha"])
            expected = {"ok": "ok", "bad": "TypeError"}.get(float_kind(alpha))
            succeeded, layer = self.call(index, expected, vantik.LeakyReLULayer, alpha)
        else:
            alpha = 0.01
            succeeded, layer = self.call(index, "ok", vantik.LeakyReLULayer)
        if succeeded:
            self.pools["layers"].append(Node("leaky", layer, alpha=np.float32(alpha)))
        return succeeded, None

    def op_seq(self, index, op):
        succeeded, seq = self.call(index, "ok", vantik.Sequential)
        self.pools["layers"].append(Node("seq", seq))
        return succeeded, None

    def op_model(self, index, op):
        succeeded, model = self.call(index, "ok", vantik.Model)
        record = ModelRec(model)
        self.pools["models"].append(record)
        self.all_models.append(record)
        return succeeded, None

    def op_optimizer(self, index, op):
        cls = vantik.SGD if op["kind"] == "sgd" else vantik.Adam
        if "lr" in op:
            lr = scalar(op["lr"])
            expected = {"ok": "ok", "bad": "TypeError", "bad value": "ValueError"}.get(
                rate_kind(lr)
            )
            succeeded, opt = self.call(index, expected, cls, lr)
        else:
            succeeded, opt = self.call(index, "ok", cls)
        if succeeded:
            self.pools["optimizers"].append(Rec(op["kind"], opt))
        return succeeded, None

    def op_loss(self, index, op):
        cls = vantik.MSELoss if op["kind"] == "mse" else vantik.SoftmaxCrossEntropyLoss
        succeeded, loss = self.call(index, "ok", cls)
        self.pools["losses"].append(Rec(op["kind"], loss))
        return succeeded, None

    def op_reg(self, index, op):
        if "l2" in op:
            l2 = scalar(op["l2"])
            expected = {"ok": "ok", "bad": "TypeError"}.get(float_kind(l2))
            succeeded, reg = self.call(index, expected, vantik.L2Regularizer, l2)
        else:
            succeeded, reg = self.call(index, "ok", vantik.L2Regularizer)
        if succeeded:
            self.pools["regs"].append(Rec("l2", reg))
        return succeeded, None

    def op_uninit(self, index, op):
        """An instance made by __new__ whose __init__ never ran."""
        kind = op["kind"]
        self.adopt_uninitialised(POOL_OF[kind], kind, CLASSES[kind].__new__(CLASSES[kind]))
        self.outcome("ok")
        return True, None

    def adopt_uninitialised(self, pool, kind, obj):
        if pool == "layers":
            self.pools[pool].append(Node("uninit", obj))
        elif pool == "models":
            record = ModelRec(obj, uninit=True)
            self.pools[pool].append(record)
            self.all_models.append(record)
        else:
            self.pools[pool].append(Rec(kind, obj, uninit=True))
        self.uninit_ids.add(id(obj))
        self.keep.append(obj)  # kept alive, so its id is never reused by another object

    def op_copy(self, index, op):
        """copy.copy, copy.deepcopy or a pickle round trip. A copy of a working object is a
        working object that behaves the same; an instance whose __init__ never ran is refused."""
        item = self.pick(op["pool"], op["index"])
        if item is None or item.obj is None:
            return "skip"
        mode = op.get("mode", "copy")
        duplicate_of = {
            "copy": copy.copy,
            "deepcopy": copy.deepcopy,
            "pickle": lambda o: pickle.loads(pickle.dumps(o, op.get("protocol", 2))),
        }
        uninit = id(item.obj) in self.uninit_ids
        succeeded, duplicate = self.call(
            index, "RuntimeError" if uninit else "ok", duplicate_of[mode], item.obj
        )
        if not succeeded:
            return False, None
        if uninit:  # PyPy may copy an instance without an engine object; it stays unusable
            self.adopt_uninitialised(op["pool"], getattr(item, "kind", "model"), duplicate)
            return True, None
        shallow = mode == "copy"
        if op["pool"] == "layers":
            self.pools["layers"].append(
                self.clone_node(item, {}, top=duplicate, share_children=shallow)
            )
        elif op["pool"] == "models":
            record = ModelRec(duplicate)
            memo = {}
            record.root.children = (
                list(item.root.children)
                if shallow
                else [self.clone_node(c, memo) for c in item.root.children]
            )
            record.optimizer = (
                item.optimizer
                if shallow or item.optimizer is None
                else Rec(item.optimizer.kind, None)
            )
            record.loss = item.loss
            self.pools["models"].append(record)
            self.all_models.append(record)
            try:
                same = self.probe(record) == self.probe(item)
            except ALLOWED as error:
                same = f"raised {error!r}"
            if same is not True:
                self.violation(index, f"the copy of a model predicts differently ({same})")
        else:
            self.pools[op["pool"]].append(Rec(item.kind, duplicate))
        return True, None

    def clone_node(self, node, memo, top=None, share_children=False):
        """The mirror of a copied layer tree: `top` is the copy's own object; nodes inside it are
        shared (a shallow copy of a container) or cloned without a reachable object, keeping a
        node that occurs twice one node."""
        if id(node) in memo:
            return memo[id(node)]
        clone = Node(node.kind, top, node.size_in, node.size_out, node.alpha)
        memo[id(node)] = clone
        clone.children = (
            list(node.children)
            if share_children
            else [self.clone_node(c, memo) for c in node.children]
        )
        if clone.kind == "dense":
            self.all_dense.append(clone)
            if top is not None:
                if (top.get_weights().tobytes(), top.get_bias().tobytes()) != (
                    node.obj.get_weights().tobytes(),
                    node.obj.get_bias().tobytes(),
                ):
                    self.violations.append("a copied dense layer has other weights")
        return clone

    def op_save_load(self, index, op):
        """Model.save to memory, a mutation of the bytes, Model.load. An intact file loads to a
        model that predicts the same bits; a damaged one loads or raises ValueError, never
        anything else."""
        model = self.pick("models", op["model"])
        if model is None or model.obj is None:
            return "skip"
        buffer = io.BytesIO()
        succeeded, _ = self.call(
            index, "RuntimeError" if model.uninit else "ok", model.obj.save, buffer
        )
        if not succeeded:
            return False, None
        damage = op.get("damage", {"kind": "none"})
        data = mutate(buffer.getvalue(), damage, self.rng)
        intact = data == buffer.getvalue()
        # A member compressed, or said to be by either header, is always refused.
        expected = "ok" if intact else "ValueError" if damage["kind"] == "compress" else None
        succeeded, loaded = self.call(index, expected, vantik.Model.load, io.BytesIO(data))
        if not succeeded:
            if self.outcomes[-1] != "save_load ValueError":
                self.violation(index, f"loading a damaged file gave {self.outcomes[-1]}")
            return False, None
        if intact:
            try:
                probe = self.probe(model)
                X = self.probe_input(model)
                if probe is not None and loaded.predict(X).tobytes() != probe:
                    self.violation(index, "the loaded model predicts differently")
            except ALLOWED as error:
                self.violation(index, f"the loaded model cannot predict: {error!r}")
            return True, None
        for width in range(5):  # whatever loaded must predict or refuse cleanly
            try:
                loaded.predict(np.linspace(-1, 1, 2 * width, dtype=np.float32).reshape(2, width))
            except ALLOWED:
                pass
        return True, None

    def op_kinds(self, index, op):
        """A model of the embedding and ensemble kinds (a chain the op describes, each layer's
        input size taken from the one before), fitted briefly, then: a saved file, damaged, loads
        to the same bits or raises ValueError; a pickled state with one value replaced restores or
        raises ValueError or TypeError; whatever comes back predicts or refuses cleanly."""
        rows = int(op.get("rows", 6))
        width = int(op.get("input", 4))
        codes = max((max(plan[2]) for plan in op["layers"] if plan[0] == "cat"), default=1)
        X = self.rng.normal(size=(rows, width)).astype(np.float32)
        for plan in op["layers"]:
            if plan[0] == "cat":
                for column in plan[1]:
                    if 0 <= column < width:
                        X[:, column] = self.rng.integers(0, codes + 3, rows)
        model = vantik.Model()
        for plan in op["layers"]:
            kind = plan[0]
            succeeded, layer = self.call(index, None, kind_layer, plan, width)
            if not succeeded:
                continue
            model.add(layer)
            if kind in ("be", "head", "dense"):
                width = plan[1]
            elif kind in ("cat", "ple", "per"):
                width = width - len(plan[1]) + len(plan[1]) * plan[3]
        losses = {
            "mse": vantik.MSELoss,
            "bce": vantik.BinaryCrossEntropyLoss,
            "sce": vantik.SoftmaxCrossEntropyLoss,
        }
        model.compile(vantik.Adam(1e-2), losses[op.get("loss", "mse")]())
        y = np.zeros((rows, max(width, 1)), dtype=np.float32)
        if op.get("loss") == "sce":
            y[:, 0] = 1.0
        succeeded, _ = self.call(
            index, None, model.fit, X, y, 2, batch_size=int(op.get("batch", 3)), verbose=False
        )
        succeeded, before = self.call(index, None, model.predict, X)
        if not succeeded:
            return False, None

        def predicts_or_refuses(restored, what):
            # A damaged file or state may hold another model: any shape, but a clean outcome.
            try:
                restored.predict(X)
            except ALLOWED:
                pass
            except BaseException as error:
                self.violation(index, f"{what} predicts with {error!r}")

        # The model file.
        buffer = io.BytesIO()
        succeeded, _ = self.call(index, "ok", model.save, buffer)
        if succeeded:
            damage = op.get("damage", {"kind": "none"})
            data = mutate(buffer.getvalue(), damage, self.rng)
            intact = data == buffer.getvalue()
            succeeded, loaded = self.call(
                index, "ok" if intact else None, vantik.Model.load, io.BytesIO(data)
            )
            if not succeeded and self.outcomes[-1] != "kinds ValueError":
                self.violation(index, f"loading a damaged file gave {self.outcomes[-1]}")
            if succeeded and intact and loaded.predict(X).tobytes() != before.tobytes():
                self.violation(index, "the loaded model predicts differently")
            if succeeded and not intact:
                predicts_or_refuses(loaded, "a damaged file's model")
        # A pickle of the model, and of each layer, with one value of its state replaced.
        for target in [model] + list(model.layers):
            reduced = target.__reduce_ex__(2)
            state = reduced[2] if len(reduced) > 2 else None
            if state is None:
                continue
            places = list(state_places(state))
            if not places or "state_at" not in op:
                continue
            path = places[int(op["state_at"] * len(places)) % len(places)]
            changed = replace_at(state, path, op.get("state_value"))
            cls = type(target)
            fresh = cls.__new__(cls)
            succeeded, _ = self.call(index, None, fresh.__setstate__, changed)
            if not succeeded and self.outcomes[-1] not in ("kinds ValueError", "kinds TypeError"):
                self.violation(index, f"a changed pickle state gave {self.outcomes[-1]}")
            if succeeded and target is model:
                predicts_or_refuses(fresh, "a changed pickle state's model")
        copied = copy.deepcopy(model)
        if copied.predict(X).tobytes() != model.predict(X).tobytes():
            self.violation(index, "a deep copy predicts differently")
        predicts_or_refuses(model, "the model after its copies")
        return True, None

    def op_drop(self, index, op):
        """Drops the Python reference; whatever the engine holds must stay alive."""
        items = self.pools[op["pool"]]
        if not items:
            return "skip"
        item = items.pop(int(op["index"]) % len(items))
        item.obj = None
        gc.collect()
        self.outcome("ok")
        return True, None

    def argument_error(self, value, base):
        """The error pybind11 raises while loading an engine-object argument, or None."""
        if value is None:
            return None
        if not isinstance(value, base):
            return "TypeError"
        if id(value) in self.uninit_ids:
            return "RuntimeError"  # an instance without a holder cannot be shared
        return None

    def layer_argument(self, op):
        """The layer argument of an add: a pool entry's layer, None or a non-layer object."""
        ref = op["layer"]
        if ref is None:
            return None, None
        if ref == "model":
            return vantik.Model(), None
        if ref == "loss":
            return vantik.MSELoss(), None
        node = self.pick("layers", ref)
        if node is None or node.obj is None:
            return "skip", None
        return node.obj, node

    def expected_add(self, target, layer, node):
        if layer is None:
            return "TypeError"  # refused before the receiver is looked at
        if id(target) in self.uninit_ids:
            return "RuntimeError"
        error = self.argument_error(layer, vantik.Layer)
        if error is not None:
            return error
        return "ok"

    def op_seq_add(self, index, op):
        container = self.pick("layers", op["seq"])
        if container is None or not isinstance(container.obj, vantik.Sequential):
            return "skip"
        layer, node = self.layer_argument(op)
        if isinstance(layer, str):
            return "skip"
        expected = self.expected_add(container.obj, layer, node)
        if expected == "ok" and node.contains(container):
            expected = "ValueError"
        succeeded, _ = self.call(index, expected, container.obj.add, layer)
        if succeeded:
            container.children.append(node)
        return succeeded, "structure"

    def op_model_add(self, index, op):
        model = self.pick("models", op["model"])
        if model is None or model.obj is None:
            return "skip"
        layer, node = self.layer_argument(op)
        if isinstance(layer, str):
            return "skip"
        expected = self.expected_add(model.obj, layer, node)
        succeeded, _ = self.call(index, expected, model.obj.add, layer)
        if succeeded:
            model.root.children.append(node)
        return succeeded, "structure"

    def op_compile(self, index, op):
        model = self.pick("models", op["model"])
        if model is None or model.obj is None:
            return "skip"
        opt = self.pick("optimizers", op.get("optimizer"))
        loss = self.pick("losses", op.get("loss"))
        reg = self.pick("regs", op.get("reg"))
        args = [opt.obj if opt else None, loss.obj if loss else None]
        if "reg" in op:
            args.append(reg.obj if reg else None)
        if op.get("swap"):
            args[0], args[1] = args[1], args[0]
        expected = None
        if model.uninit:
            expected = "RuntimeError"
        for value, base in zip(args, (vantik.Optimizer, vantik.Loss, vantik.Regularizer)):
            expected = expected or self.argument_error(value, base)
        if expected is None:
            expected = "ValueError" if args[0] is None or args[1] is None else "ok"
        succeeded, _ = self.call(index, expected, model.obj.compile, *args)
        if succeeded:
            model.optimizer, model.loss = opt, loss.kind
        return succeeded, "structure"

    def op_predict(self, index, op):
        model = self.pick("models", op["model"])
        if model is None or model.obj is None:
            return "skip"
        X, shape, kind = make_array(op["X"], model, self.rng)
        saved = input_copy(X)
        expected = {"bad": "TypeError"}.get(kind)
        out_width = None
        if model.uninit:
            expected = "RuntimeError"
        elif shape is not None and kind != "bad":
            rows, cols = shape
            try:
                out_width = output_width(model, cols) if max(rows, cols) <= INT32_MAX else None
            except Mismatch:
                out_width = None
            if max(rows, cols) > INT32_MAX or out_width is None:
                expected = "ValueError"
            else:
                widths = []
                widths_after_each_layer(model.root, cols, widths)
                cost = rows * max(widths, default=0)
                if cost >= IMPOSSIBLE:
                    expected = "MemoryError"
                elif cost * 4 > SAFE_BYTES or rows > 4096:
                    return "skip"  # real memory, or many empty row blocks: slow, not wrong
                else:
                    expected = "ok"
            if kind is None:
                expected, out_width = None, None  # the conversion may refuse it
        succeeded, out = self.call(index, expected, model.obj.predict, X)
        self.check_input(index, X, saved)
        if succeeded:
            if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.ndim != 2:
                self.violation(index, f"predict returned {type(out)} {getattr(out, 'dtype', '')}")
            elif not (out.flags.c_contiguous and out.flags.writeable):
                self.violation(index, "predict returned a read-only or non-contiguous array")
            else:
                if out_width is not None and out.shape != (shape[0], out_width):
                    self.violation(
                        index,
                        f"predict returned shape {out.shape}, expected {(shape[0], out_width)}",
                    )
                out[...] = 7.0  # must not reach any engine state
        return succeeded, None

    def op_weights(self, index, op):
        node = self.pick("layers", op["layer"])
        if node is None or node.obj is None:
            return "skip"
        if node.kind == "uninit":
            if not isinstance(node.obj, vantik.DenseLayer):
                return "skip"
            succeeded, _ = self.call(index, "RuntimeError", node.obj.get_weights)
            return succeeded, None
        if node.kind != "dense":
            return "skip"
        succeeded, weights = self.call(index, "ok", node.obj.get_weights)
        if succeeded:
            weights[...] = 5.0
        succeeded, bias = self.call(index, "ok", node.obj.get_bias)
        if succeeded:
            bias[...] = 5.0
        return succeeded, None

    def op_set(self, index, op):
        """set_weights or set_bias with an array of any shape and type: the layer's own shape
        (a 1-D row too, for the bias) goes through, any other is refused and changes nothing."""
        node = self.pick("layers", op["layer"])
        if node is None or node.obj is None or not isinstance(node.obj, vantik.DenseLayer):
            return "skip"
        if node.kind == "uninit":
            succeeded, _ = self.call(index, "RuntimeError", node.obj.set_weights, [[1.0]])
            return succeeded, None
        value, _, _ = make_array(op["value"], None, self.rng)
        wanted = [1, node.size_out] if op["bias"] else [node.size_in, node.size_out]
        accepted = [wanted, [node.size_out]] if op["bias"] else [wanted]
        expected = None  # lists, text and objects convert or not as NumPy decides
        if isinstance(value, np.ndarray) and value.dtype.kind in "fiub":
            expected = "ok" if list(value.shape) in accepted else "ValueError"
        elif value is None:
            expected = "TypeError"
        setter = node.obj.set_bias if op["bias"] else node.obj.set_weights
        succeeded, _ = self.call(index, expected, setter, value)
        return succeeded, {id(node)} if succeeded else None

    def op_fit(self, index, op):
        model = self.pick("models", op["model"])
        if model is None or model.obj is None:
            return "skip"
        X, x_shape, x_kind = make_array(op["X"], model, self.rng)
        y, y_shape, y_kind = make_array(
            op["y"], model, self.rng, rows=x_shape[0] if x_shape else None
        )
        saved_X, saved_y = input_copy(X), input_copy(y)
        kwargs = {}
        for key in ("batch_size", "tol", "n_iter_no_change", "verbose"):
            if key in op:
                kwargs[key] = scalar(op[key])
        epochs = scalar(op["epochs"])
        kinds = [x_kind, y_kind, int_kind(epochs)]
        if "batch_size" in kwargs:
            kinds.append(int_kind(kwargs["batch_size"]))
        if "n_iter_no_change" in kwargs:
            kinds.append(int_kind(kwargs["n_iter_no_change"]))
        if "tol" in kwargs:
            kinds.append(float_kind(kwargs["tol"]))
        if "verbose" in kwargs:
            kinds.append(bool_kind(kwargs["verbose"]))
        kind = combine(*kinds)
        if kind == "ok" and int(epochs) > 30:
            # Many epochs are only generated with a tolerance that stops training early.
            tol = float(kwargs.get("tol", 1e-4))
            patience = int(kwargs.get("n_iter_no_change", 10))
            if not (math.isnan(tol) or tol == math.inf) or patience > 5:
                return "skip"
        expected = {"bad": "TypeError"}.get(kind)
        trained = set()
        if model.uninit:
            expected = "RuntimeError"
        elif kind == "ok":
            expected = self.expected_fit(
                model, x_shape, y_shape, int(epochs), int(kwargs.get("batch_size", 32))
            )
            if expected == "skip":
                return "skip"
            trained = {id(node) for node in model.root.dense_nodes()}
        elif (
            x_shape
            and y_shape
            and 4096 < x_shape[0] <= INT32_MAX
            and model.compiled
            and x_shape[0] == y_shape[0]
        ):
            return "skip"  # might pass every check and then need memory for every row
        succeeded, _ = self.call(index, expected, model.obj.fit, X, y, epochs, **kwargs)
        self.check_input(index, X, saved_X)
        self.check_input(index, y, saved_y)
        if succeeded and not trained:
            trained = {id(node) for node in model.root.dense_nodes()}
        return succeeded, trained

    def expected_fit(self, model, x_shape, y_shape, epochs, batch_size):
        if not model.compiled:
            return "RuntimeError"
        rows, cols = x_shape
        if rows != y_shape[0] or batch_size < 1 or max(rows, cols, y_shape[1]) > INT32_MAX:
            return "ValueError"
        try:
            out_width = output_width(model, cols)
        except Mismatch:
            return "ValueError"
        if y_shape[1] != out_width:
            return "ValueError"
        if model.loss == "sce" and out_width < 2 and rows > 0:  # a softmax needs two outputs
            return "ValueError"
        widths = []
        widths_after_each_layer(model.root, cols, widths)
        # Even without epochs, fit sets up an index of every row.
        if rows > 4096 or rows * (max(widths, default=0) + cols + y_shape[1] + 1) * 4 > SAFE_BYTES:
            return "skip"
        return "ok"

    def check_input(self, index, value, saved):
        if saved is None:
            return
        if saved.dtype == object:
            same = saved.shape == value.shape and all(
                a is b or a == b or (a != a and b != b)
                for a, b in zip(saved.reshape(-1), value.reshape(-1))
            )
        else:
            same = saved.shape == value.shape and saved.tobytes() == value.tobytes()
        if not same:
            self.violation(index, "the call changed its input array")

    # -- end of scenario ------------------------------------------------------------------------

    def final_check(self):
        """Each model's prediction equals a NumPy forward pass over its layers' current weights,
        when every weight is reachable from Python and every value stays moderate."""
        for model in self.live_models():
            try:
                output_width(model)
            except Mismatch:
                continue
            dense = list(model.root.dense_nodes())
            if any(node.obj is None for node in dense):
                continue
            X = self.probe_input(model)
            try:
                expected = forward(model.root, X.astype(np.float64))
            except FloatingPointError:
                continue
            if not np.all(np.isfinite(expected)) or np.abs(expected).max(initial=0) > 1e4:
                continue
            actual = model.obj.predict(X)
            scale = max(1.0, float(np.abs(expected).max(initial=0)))
            if not np.allclose(actual, expected, rtol=1e-3, atol=1e-4 * scale):
                self.violations.append(
                    f"end of scenario: prediction {actual.tolist()} differs from the NumPy "
                    f"forward pass {expected.tolist()}"
                )


def wide_description(description, count, holders, model):
    """One container holding the first layer `count` times, `holders` containers each holding
    it, and a model holding the first `model` of those: a small file describing a huge tree."""
    layers = description["layers"][:1] or [{"type": "ReLULayer"}]
    layers.append({"type": "Sequential", "children": [0] * count})
    layers += [{"type": "Sequential", "children": [1]} for _ in range(holders)]
    return dict(
        description,
        layers=layers,
        model=list(range(2, 2 + min(model, holders))),
        optimizer=None,
        loss=None,
        regularizer=None,
        optimizer_state=None,
    )


ZIP_METHODS = {
    "deflate": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}
# Where a zip directory entry (central) and a member's own header (local) keep the compression
# method and the stored and inflated sizes.
SIZE_FIELDS = {
    "central": {"method": 10, "stored": 20, "inflated": 24},
    "local": {"method": 8, "stored": 18, "inflated": 22},
}


def plain_zip(data, methods=None):
    """The file's members rewritten without zip64 fields (so each size is its entry's own field),
    those named in `methods` compressed with the method given."""
    source = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            method = (methods or {}).get(info.filename, zipfile.ZIP_STORED)
            target.writestr(
                zipfile.ZipInfo(info.filename, info.date_time),
                source.read(info),
                compress_type=method,
            )
    return out.getvalue()


def entry_offsets(data, header):
    """Where each member's zip directory entry ("central") or own header ("local") starts, in
    the order of the members."""
    infos = zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()
    if header == "local":
        return [info.header_offset for info in infos]
    end = data.rfind(b"PK\x05\x06")
    offsets = [int.from_bytes(data[end + 16 : end + 20], "little")]
    for _ in infos[1:]:
        entry = offsets[-1]
        lengths = [int.from_bytes(data[entry + k : entry + k + 2], "little") for k in (28, 30, 32)]
        offsets.append(entry + 46 + sum(lengths))
    return offsets


def lie_about_size(data, at, size, field="inflated", header="central"):
    """The file with one member's stored or inflated size (or both), in its zip directory entry
    or its own header, replaced by `size`."""
    data = bytearray(plain_zip(data))
    entries = entry_offsets(data, header)
    entry = entries[int(at * len(entries)) % len(entries)]
    for name in ["stored", "inflated"] if field == "both" else [field]:
        start = entry + SIZE_FIELDS[header][name]
        data[start : start + 4] = (size % 2**32).to_bytes(4, "little")
    return bytes(data)


def compress_members(data, at, method, every, header):
    """The file with one member (or every one) compressed, truthfully ("both" headers say so), or
    stored while one header says it is compressed."""
    names = zipfile.ZipFile(io.BytesIO(data)).namelist()
    chosen = names if every else [names[int(at * len(names)) % len(names)]]
    if header == "both":
        return plain_zip(data, {name: ZIP_METHODS[method] for name in chosen})
    data = bytearray(plain_zip(data))
    entries = entry_offsets(data, header)
    for k, name in enumerate(names):
        if name in chosen:
            start = entries[k] + SIZE_FIELDS[header]["method"]
            data[start : start + 2] = ZIP_METHODS[method].to_bytes(2, "little")
    return bytes(data)


def mutate(data, damage, rng):
    """A damaged copy of a saved file: cut short, bytes overwritten, its description or one of
    its arrays rewritten (a changed field, a dropped or reshaped array), a wide shared container,
    a zip directory or member header lying about a member's sizes, or members compressed (or
    said to be)."""
    kind = damage["kind"]
    at = damage.get("at", 0.5)
    if kind == "size":
        return lie_about_size(
            data,
            at,
            damage.get("size", 0),
            damage.get("field", "inflated"),
            damage.get("header", "central"),
        )
    if kind == "compress":
        return compress_members(
            data, at, damage["method"], damage.get("every", False), damage.get("header", "both")
        )
    if kind == "wide":
        with np.load(io.BytesIO(data), allow_pickle=False) as archive:
            arrays = {name: archive[name] for name in archive.files}
        description = wide_description(
            json.loads(str(arrays["description"])),
            damage["count"],
            damage["holders"],
            damage["model"],
        )
        arrays["description"] = np.array(json.dumps(description))
        out = io.BytesIO()
        np.savez(out, **arrays)
        return out.getvalue()
    if kind == "truncate":
        return data[: int(len(data) * at)]
    if kind == "bytes":
        out = bytearray(data)
        for value in damage.get("values", [0]):
            out[int(rng.integers(0, len(out)))] = value
        return bytes(out)
    if kind in ("field", "array"):
        with np.load(io.BytesIO(data), allow_pickle=False) as archive:
            arrays = {name: archive[name] for name in archive.files}
        if kind == "field":
            description = json.loads(str(arrays["description"]))
            places = list(json_places(description))
            container, key = places[int(at * len(places)) % len(places)]
            container[key] = damage.get("value")
            arrays["description"] = np.array(json.dumps(description))
        else:
            names = sorted(arrays)
            name = names[int(at * len(names)) % len(names)]
            if damage.get("drop"):
                del arrays[name]
            else:
                arrays[name] = np.zeros(
                    damage.get("shape", [1]), dtype=damage.get("dtype", "float32")
                )
        out = io.BytesIO()
        np.savez(out, **arrays)
        return out.getvalue()
    return data


def kind_layer(plan, width):
    """The layer an op of kinds describes, taking `width` inputs."""
    kind = plan[0]
    if kind == "cat":
        return vantik.CategoricalEmbeddingLayer(width, plan[1], plan[2], plan[3])
    if kind == "ple":
        edges = [np.linspace(-1.0, 1.0, plan[2] + 1) for _ in plan[1]]
        return vantik.PiecewiseLinearEncodingLayer(width, plan[1], edges, plan[3], relu=plan[4])
    if kind == "per":
        return vantik.PeriodicEmbeddingLayer(width, plan[1], plan[2], plan[3], lite=plan[4])
    if kind == "copy":
        return vantik.EnsembleCopyLayer(plan[1])
    if kind == "be":
        return vantik.BatchEnsembleLayer(width, plan[1], plan[2])
    if kind == "scale":
        return vantik.EnsembleScaleLayer(width, plan[1])
    if kind == "head":
        return vantik.EnsembleHeadLayer(width, plan[1], plan[2])
    if kind == "dense":
        return vantik.DenseLayer(width, plan[1])
    return vantik.ReLULayer()


def state_places(value, path=()):
    """The paths of every entry of a pickle state (tuples, lists, dicts), depth first."""
    items = (
        value.items()
        if isinstance(value, dict)
        else enumerate(value)
        if isinstance(value, (list, tuple))
        else ()
    )
    for key, item in items:
        yield path + (key,)
        yield from state_places(item, path + (key,))


def replace_at(value, path, new):
    """A copy of `value` with the entry at `path` replaced by `new` (an array for the marker
    {"array": shape})."""
    if not path:
        if isinstance(new, dict) and "array" in new:
            return np.zeros(new["array"], dtype=np.float32)
        return new
    key, rest = path[0], path[1:]
    if isinstance(value, dict):
        out = dict(value)
        out[key] = replace_at(value[key], rest, new)
        return out
    out = list(value)
    out[key] = replace_at(value[key], rest, new)
    return tuple(out) if isinstance(value, tuple) else out


def json_places(value):
    """Every (container, key) of a parsed JSON value, depth first."""
    items = (
        value.items()
        if isinstance(value, dict)
        else enumerate(value)
        if isinstance(value, list)
        else ()
    )
    for key, item in items:
        yield value, key
        yield from json_places(item)


def forward(node, x):
    with np.errstate(all="raise"):
        if node.kind == "dense":
            W = node.obj.get_weights().astype(np.float64)
            b = node.obj.get_bias().astype(np.float64)
            if not (np.all(np.isfinite(W)) and np.all(np.isfinite(b))):
                raise FloatingPointError
            if np.abs(W).max(initial=0) > 1e4 or np.abs(b).max(initial=0) > 1e4:
                raise FloatingPointError
            return x @ W + b
        if node.kind == "relu":
            return np.where(x < 0, 0.0, x)
        if node.kind == "leaky":
            return np.where(x > 0, x, x * float(node.alpha))
        for child in node.children:
            x = forward(child, x)
        return x


def main():
    answers = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the progress lines of fit
    sys.stdout = open(os.devnull, "w")
    answers.write(json.dumps({"ready": vantik.__file__}) + "\n")
    for line in sys.stdin:
        if not line.strip():
            continue
        result = Scenario(json.loads(line)).run()
        answers.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
