"""Plain helpers shared by the Python tests (fixtures live in conftest.py).

The tests run with tests/python on sys.path, so they import this module as `helpers`.
"""

import copy
import io
import pickle
import subprocess
import sys
import textwrap

import numpy as np

import vantik

F = np.float32


def unaligned(array):
    """A float32 copy of array starting one byte into a buffer, as NumPy allows (arrays unpickled
    from out-of-band buffers, views into byte strings): not aligned for float reads."""
    array = np.ascontiguousarray(array, dtype=F)
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(F).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


def compiled(*layers, optimizer=None, loss=None, regularizer=None):
    """A model holding layers in order, compiled with optimizer (default SGD(0.1)), loss (default
    MSELoss()) and regularizer."""
    model = vantik.Model()
    for layer in layers:
        model.add(layer)
    model.compile(
        vantik.SGD(0.1) if optimizer is None else optimizer,
        vantik.MSELoss() if loss is None else loss,
        regularizer,
    )
    return model


class MT19937:
    """32-bit Mersenne Twister, seeded and tempered like std::mt19937. The state is regenerated
    624 words at a time with NumPy (the recurrence splits into three slices whose inputs are all
    ready), so drawing a few hundred thousand words stays quick."""

    def __init__(self, seed):
        state = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = state[-1]
            state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.state = np.array(state, dtype=np.uint32)
        self.block = []
        self.pos = 624

    def _twist(self):
        s = self.state
        # Word i mixes words i and i + 1 (not yet replaced) with word i + 397 mod 624: still the
        # old one for i < 227, and for larger i one already replaced by an earlier slice.
        for lo, hi in ((0, 227), (227, 454), (454, 623)):
            i = np.arange(lo, hi)
            y = (s[i] & 0x80000000) | (s[i + 1] & 0x7FFFFFFF)
            s[i] = s[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1) * 0x9908B0DF)
        y = (int(s[623]) & 0x80000000) | (int(s[0]) & 0x7FFFFFFF)
        s[623] = int(s[396]) ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        y = s.copy()
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        self.block = y.tolist()
        self.pos = 0

    def __call__(self):
        if self.pos >= 624:
            self._twist()
        self.pos += 1
        return self.block[self.pos - 1]


def mt19937_words(seed, count):
    """The first count outputs of MT19937(seed), as uint64 so arithmetic on them cannot wrap."""
    gen = MT19937(seed)
    return np.array([gen() for _ in range(count)], dtype=np.uint64)


def uniform_floats(words, low, high):
    """The weight drawn from each word, rounded to float32 step by step as the engine does."""
    unit = (words >> np.uint64(8)).astype(F) * F(2.0**-24)
    span = F(high) - F(low)
    return unit * span + F(low)


def uniform_index(gen, n):
    """Unbiased draw in [0, n) for 2 <= n <= 2**32: reject the incomplete last block of words."""
    while True:
        w = gen()
        if w // n < 0xFFFFFFFF // n or 0xFFFFFFFF % n == n - 1:
            return w % n


def shuffle(seq, gen):
    """Forward in-place shuffle: position i (ascending from 1) swaps with a draw over [0, i]."""
    for i in range(1, len(seq)):
        j = uniform_index(gen, i + 1)
        seq[i], seq[j] = seq[j], seq[i]


BASES = {
    "layer": vantik.Layer,
    "loss": vantik.Loss,
    "regularizer": vantik.Regularizer,
    "optimizer": vantik.Optimizer,
    "schedule": vantik.Schedule,
}


def concrete_classes():
    """Every concrete engine class the module exports, by name, with its family: whatever derives
    from one of the four bases, read from the module itself rather than from a list kept here."""
    found = {}
    for name in dir(vantik):
        cls = getattr(vantik, name)
        if not isinstance(cls, type) or cls in BASES.values():
            continue
        for family, base in BASES.items():
            if issubclass(cls, base):
                found[name] = family
    return found


# Constructor arguments for the kinds that need some (or that are worth testing with values other
# than their defaults); every other kind is built with none.
EXAMPLE_ARGUMENTS = {
    "DenseLayer": ((3, 3), {"seed": 8}),
    "LeakyReLULayer": ((-0.75,), {}),
    "L2Regularizer": ((0.25,), {"biases": False, "per_sample": True}),
    "SGD": ((0.3,), {"momentum": 0.5, "nesterov": True}),
    "Adam": ((0.05,), {"beta_1": 0.75, "beta_2": 0.875, "epsilon": 1e-6}),
    "AdamW": ((0.05,), {"weight_decay": 0.125, "beta_1": 0.75}),
    "DropoutLayer": ((0.25,), {}),
    "BatchNormLayer": ((3,), {"momentum": 0.25, "epsilon": 1e-3}),
    "HuberLoss": ((0.5,), {}),
    "SoftmaxCrossEntropyLoss": ((), {"label_smoothing": 0.125}),
    "BinaryCrossEntropyLoss": ((), {"label_smoothing": 0.25}),
    "LayerNormLayer": ((3,), {"epsilon": 1e-3}),
    "StepSchedule": ((2,), {"gamma": 0.5}),
    "CosineSchedule": ((7,), {"warmup": 2, "end_factor": 0.125}),
    "OneCycleSchedule": ((9,), {"peak_at": 0.25, "start_factor": 0.5, "end_factor": 0.0625}),
    "CyclicCosineSchedule": ((9,), {"cycles": 2}),
    # An embedding layer takes a model's 4 inputs (see test_pickling.fixed_model).
    "CategoricalEmbeddingLayer": ((4, [1, 3], [3, 4], 2), {"seed": 8}),
    "PiecewiseLinearEncodingLayer": (
        (4, [2, 0], [[-1.0, -0.25, 0.5, 1.0], [-0.5, 0.5]], 2),
        {"relu": False, "seed": 8},
    ),
    "PeriodicEmbeddingLayer": ((4, [1, 3], 3, 2), {"sigma": 0.25, "lite": True, "seed": 8}),
    # In the contract's model (between two dense layers of 3) an ensemble of 2 members whose
    # predictions predict combines; the member-wise kinds as ensembles of one member.
    "EnsembleCopyLayer": ((2,), {}),
    "BatchEnsembleLayer": ((3, 3, 1), {"random_signs": True, "seed": 8}),
    "EnsembleScaleLayer": ((3, 1), {"seed": 8}),
    "EnsembleHeadLayer": ((3, 3, 1), {"seed": 8}),
}


def embedded_width(layer):
    """The output width of an embedding layer: passed columns, then a vector per listed one."""
    return layer.input_size - len(layer.columns) + len(layer.columns) * layer.width


def example(name):
    """A working instance of the concrete class `name`; a container holds a small stack."""
    cls = getattr(vantik, name)
    if name == "Sequential":
        inner = vantik.Sequential()
        inner.add(vantik.DenseLayer(3, 3, seed=11))
        inner.add(vantik.LeakyReLULayer(-0.5))
        return inner
    args, kwargs = EXAMPLE_ARGUMENTS.get(name, ((), {}))
    try:
        return cls(*args, **kwargs)
    except TypeError as error:
        raise AssertionError(
            f"{name} needs constructor arguments: give it an entry in "
            f"helpers.EXAMPLE_ARGUMENTS ({error})"
        ) from None


# The fuzz run's short names for the kinds its operations build by hand; any other kind of the
# module takes part under its own name (made uninitialised, copied, pickled).
FUZZ_NAMES = {
    "DenseLayer": "dense",
    "ReLULayer": "relu",
    "LeakyReLULayer": "leaky",
    "Sequential": "seq",
    "SGD": "sgd",
    "Adam": "adam",
    "MSELoss": "mse",
    "SoftmaxCrossEntropyLoss": "sce",
    "L2Regularizer": "l2",
}
FUZZ_POOLS = {
    "layer": "layers",
    "loss": "losses",
    "regularizer": "regs",
    "optimizer": "optimizers",
    "schedule": "schedules",
}


def fuzz_kinds():
    """short name -> (class, pool) for every concrete class of the module, and the model."""
    kinds = {
        FUZZ_NAMES.get(name, name): (getattr(vantik, name), FUZZ_POOLS[family])
        for name, family in concrete_classes().items()
    }
    kinds["model"] = (vantik.Model, "models")
    return kinds


def run_python(source, timeout=120):
    """Runs source in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def parameters_of(layers):
    out = []
    for layer in layers:
        if isinstance(layer, vantik.Sequential):
            out += parameters_of(layer.layers) if hasattr(layer, "layers") else []
        elif isinstance(layer, vantik.DenseLayer):
            out += [layer.get_weights(), layer.get_bias()]
        elif isinstance(layer, vantik.BatchNormLayer):
            out += [
                layer.get_scale(),
                layer.get_shift(),
                layer.get_running_mean(),
                layer.get_running_var(),
            ]
    return out


PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))
PROBE = np.linspace(-2.0, 2.0, 24, dtype=F).reshape(6, 4)


# ---------------------------------------------------------------------------------------------
# Models to round-trip. Every dense layer draws from a seed of its own, so building them does not
# depend on the shared generator.


def model_sgd_mse():
    model = vantik.Model()
    model.add(vantik.DenseLayer(4, 6, seed=1))
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(6, 2, seed=2))
    model.compile(vantik.SGD(0.05), vantik.MSELoss())
    return model


def model_adam_l2_nested():
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(4, 5, seed=3))
    inner.add(vantik.LeakyReLULayer(0.1))
    model = vantik.Model()
    model.add(inner)
    model.add(vantik.DenseLayer(5, 2, seed=4))
    model.compile(vantik.Adam(0.01), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-3))
    return model


def model_shared_layer():
    """One layer added twice, once inside a container and once at the top."""
    shared = vantik.DenseLayer(4, 4, seed=5)
    inner = vantik.Sequential()
    inner.add(shared)
    inner.add(vantik.ReLULayer())
    model = vantik.Model()
    model.add(inner)
    model.add(shared)
    model.add(vantik.DenseLayer(4, 2, seed=6))
    model.compile(vantik.Adam(0.02), vantik.MSELoss(), vantik.L2Regularizer(1e-2))
    return model


MODELS = {
    "sgd-mse": model_sgd_mse,
    "adam-l2-nested": model_adam_l2_nested,
    "shared-layer": model_shared_layer,
}


def with_codes(model, X):
    """X with whole-number category codes (0 .. 4, some beyond a table) in the columns a
    categorical first layer reads; X itself for any other model."""
    first = model.layers[0] if model.layers else None
    if not isinstance(first, vantik.CategoricalEmbeddingLayer):
        return X
    X = X.copy()
    for j, column in enumerate(first.columns):
        X[:, column] = (np.arange(len(X)) + j) % 5
    return X


def data(model):
    y = np.zeros((8, 2), F)
    y[np.arange(8), np.arange(8) % 2] = 1.0
    return with_codes(model, np.linspace(-1.0, 1.0, 32, dtype=F).reshape(8, 4)), y


def file_arrays(model):
    """Every array a save writes: all weights, biases and optimizer state, by name."""
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    with np.load(buffer, allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


def assert_same_arrays(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert a[name].dtype == b[name].dtype and a[name].tobytes() == b[name].tobytes(), name


def through_file(model, tmp_path):
    path = tmp_path / "model.npz"
    model.save(path)
    return vantik.Model.load(path)


def through_buffer(model, tmp_path):
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    return vantik.Model.load(buffer)


TRIPS = {
    f"pickle-{p}": (lambda m, _, p=p: pickle.loads(pickle.dumps(m, protocol=p))) for p in PROTOCOLS
}
TRIPS.update(
    {"deepcopy": lambda m, _: copy.deepcopy(m), "file": through_file, "buffer": through_buffer}
)
