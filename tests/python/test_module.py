"""The module object, set_seed and the class surface Python sees."""

import importlib.metadata
import re
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import vantik

ABSTRACT = ["Layer", "Loss", "Regularizer", "Optimizer", "Schedule"]

# class name -> (module base or None, public members besides the constructor)
# Every optimizer's members: the base rate, and the schedule with its position and current rate.
OPTIMIZER = {"learning_rate", "current_learning_rate", "schedule", "schedule_position"}
CLASSES = {
    "Layer": (None, set()),
    "Loss": (None, set()),
    "MSELoss": ("Loss", set()),
    "SoftmaxCrossEntropyLoss": ("Loss", {"label_smoothing"}),
    "Regularizer": (None, set()),
    "BinaryCrossEntropyLoss": ("Loss", {"label_smoothing"}),
    "HuberLoss": ("Loss", {"delta"}),
    "L2Regularizer": ("Regularizer", {"l2", "biases", "per_sample"}),
    "Optimizer": (None, OPTIMIZER),
    "SGD": ("Optimizer", OPTIMIZER | {"momentum", "nesterov"}),
    "Adam": ("Optimizer", OPTIMIZER | {"beta_1", "beta_2", "epsilon"}),
    "AdamW": ("Optimizer", OPTIMIZER | {"weight_decay", "beta_1", "beta_2", "epsilon"}),
    "Schedule": (None, {"factor"}),
    "ConstantSchedule": ("Schedule", {"factor"}),
    "StepSchedule": ("Schedule", {"factor", "step_size", "gamma"}),
    "CosineSchedule": ("Schedule", {"factor", "total_steps", "warmup", "end_factor"}),
    "OneCycleSchedule": (
        "Schedule",
        {"factor", "total_steps", "peak_at", "start_factor", "end_factor"},
    ),
    "CyclicCosineSchedule": ("Schedule", {"factor", "total_steps", "cycles"}),
    "DenseLayer": (
        "Layer",
        {"get_weights", "get_bias", "set_weights", "set_bias", "input_size", "output_size"},
    ),
    "ReLULayer": ("Layer", set()),
    "LeakyReLULayer": ("Layer", {"alpha"}),
    "SigmoidLayer": ("Layer", set()),
    "TanhLayer": ("Layer", set()),
    "DropoutLayer": ("Layer", {"rate"}),
    "BatchNormLayer": (
        "Layer",
        {
            "size",
            "momentum",
            "epsilon",
            "get_scale",
            "get_shift",
            "get_running_mean",
            "get_running_var",
        },
    ),
    "SiLULayer": ("Layer", set()),
    "GELULayer": ("Layer", set()),
    "MishLayer": ("Layer", set()),
    "SELULayer": ("Layer", set()),
    "LayerNormLayer": ("Layer", {"size", "epsilon", "get_scale", "get_shift"}),
    "EnsembleCopyLayer": ("Layer", {"members"}),
    "BatchEnsembleLayer": (
        "Layer",
        {
            "input_size",
            "output_size",
            "members",
            "get_weights",
            "get_input_scales",
            "get_output_scales",
            "get_biases",
        },
    ),
    "EnsembleScaleLayer": ("Layer", {"size", "members", "get_scales"}),
    "EnsembleHeadLayer": (
        "Layer",
        {"input_size", "output_size", "members", "get_weights", "get_biases"},
    ),
    "CategoricalEmbeddingLayer": (
        "Layer",
        {"input_size", "columns", "cardinalities", "width", "get_embeddings"},
    ),
    "PiecewiseLinearEncodingLayer": (
        "Layer",
        {
            "input_size",
            "columns",
            "bin_counts",
            "width",
            "relu",
            "quantile_bin_edges",
            "get_bin_edges",
            "get_weights",
            "get_bias",
        },
    ),
    "PeriodicEmbeddingLayer": (
        "Layer",
        {
            "input_size",
            "columns",
            "n_frequencies",
            "width",
            "sigma",
            "lite",
            "get_frequencies",
            "get_weights",
            "get_bias",
        },
    ),
    "Sequential": ("Layer", {"add", "layers"}),
    "Model": (
        None,
        {
            "add",
            "compile",
            "fit",
            "predict",
            "layers",
            "save",
            "load",
            "history",
            "epochs_run",
            "to_onnx",
            "export_onnx",
            "stopped_early",
            "summary",
        },
    ),
}


def weights_after(seed_call):
    seed_call()
    return vantik.DenseLayer(3, 4).get_weights()


def test_module_docstring_and_public_names():
    assert vantik.__doc__ == "C++ Core Engine for Corvantis"
    # Python submodules (vantik.sklearn) become attributes once some test has imported them.
    public = {
        name
        for name in dir(vantik)
        if not name.startswith("_") and not isinstance(getattr(vantik, name), types.ModuleType)
    }
    assert public == set(CLASSES) | {
        "set_seed",
        "blas",
        "cpu_level",
        "set_num_threads",
        "get_num_threads",
    }


def test_version_is_the_projects():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert vantik.__version__ == re.search(r"project\(vantik VERSION ([0-9.]+)", cmake).group(1)
    try:
        installed = importlib.metadata.version("vantik")
    except importlib.metadata.PackageNotFoundError:
        return  # a build installed without package metadata (the sanitizer run)
    assert vantik.__version__ == installed


def test_product_library_is_named():
    # "eigen", or the BLAS with its version and threading, e.g. "openblas 0.3.21 (pthreads)"
    assert re.fullmatch(r"eigen|openblas \d+\.\d+\.\d+\S* \(\w+\)", vantik.blas), vantik.blas


def test_set_seed_docstring():
    doc = vantik.set_seed.__doc__
    assert doc.startswith("set_seed(seed: int) -> None\n")
    assert "Seed Corvantis's shared random number generator." in doc


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call, plain",
    [
        (lambda: vantik.set_seed(seed=7), 7),
        (lambda: vantik.set_seed(np.int64(7)), 7),
        (lambda: vantik.set_seed(np.uint32(7)), 7),
        (lambda: vantik.set_seed(Index(7)), 7),
        (lambda: vantik.set_seed(True), 1),
        (lambda: vantik.set_seed(False), 0),
        (lambda: vantik.set_seed(np.uint64(4294967295)), 4294967295),
    ],
    ids=["keyword", "int64", "uint32", "__index__", "True", "False", "uint64-max"],
)
def test_set_seed_accepts_integer_like_values(call, plain):
    expected = weights_after(lambda: vantik.set_seed(plain))
    np.testing.assert_array_equal(weights_after(call), expected)


def test_set_seed_range_ends_are_distinct_seeds():
    draws = [weights_after(lambda s=s: vantik.set_seed(s)) for s in (0, 1, 4294967295, 4294967294)]
    for i in range(len(draws)):
        for j in range(i + 1, len(draws)):
            assert not np.array_equal(draws[i], draws[j])


def test_set_seed_restarts_the_stream():
    first = weights_after(lambda: vantik.set_seed(123))
    vantik.DenseLayer(5, 5)  # advance the stream
    np.testing.assert_array_equal(weights_after(lambda: vantik.set_seed(123)), first)


@pytest.mark.parametrize(
    "value",
    [-1, 4294967296, 2**64, 1.0, np.float64(7.0), "1", None, [7]],
    ids=["-1", "2**32", "2**64", "float", "np.float64", "str", "None", "list"],
)
def test_set_seed_rejects_non_uint32(value):
    with pytest.raises(TypeError, match=r"^set_seed\(\): incompatible function arguments"):
        vantik.set_seed(value)


def test_set_seed_needs_exactly_one_argument():
    with pytest.raises(TypeError):
        vantik.set_seed()
    with pytest.raises(TypeError):
        vantik.set_seed(1, 2)
    with pytest.raises(TypeError):
        vantik.set_seed(value=1)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_identity_bases_and_members(name):
    cls = getattr(vantik, name)
    base_name, members = CLASSES[name]
    assert cls.__module__ == "vantik"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert not cls.__doc__
    module_bases = [b for b in cls.__mro__[1:] if b.__module__ == "vantik"]
    assert module_bases == ([getattr(vantik, base_name)] if base_name else [])
    public = {m for m in dir(cls) if not m.startswith("_")}
    assert public == members


@pytest.mark.parametrize("name", ABSTRACT)
def test_abstract_bases_cannot_be_constructed(name):
    cls = getattr(vantik, name)
    with pytest.raises(
        TypeError, match="^" + re.escape(f"vantik.{name}: No constructor defined!") + "$"
    ):
        cls()


@pytest.mark.parametrize(
    "name", ["ReLULayer", "Sequential", "MSELoss", "L2Regularizer", "SGD", "Model"]
)
def test_subclass_must_call_base_init(name):
    base = getattr(vantik, name)

    class Forgetful(base):
        def __init__(self):
            pass

    with pytest.raises(
        TypeError,
        match="^"
        + re.escape(f"vantik.{name}.__init__() must be called when overriding __init__")
        + "$",
    ):
        Forgetful()


def test_python_subclass_with_super_init_works_as_engine_object():
    class Doubler(vantik.LeakyReLULayer):
        def __init__(self):
            super().__init__(-1.0)

    layer = Doubler()
    assert isinstance(layer, vantik.Layer)
    model = vantik.Model()
    model.add(layer)
    out = model.predict(np.array([[-2.0, 3.0]], dtype=np.float32))
    np.testing.assert_array_equal(out, np.array([[2.0, 3.0]], dtype=np.float32))


def test_python_subclass_of_layer_cannot_be_constructed():
    class Custom(vantik.Layer):
        def __init__(self):
            super().__init__()

    with pytest.raises(TypeError, match="No constructor defined"):
        Custom()


def test_import_defers_numpy_until_a_matrix_crosses():
    script = (
        "import sys, vantik\n"
        "print('numpy' in sys.modules)\n"
        "vantik.set_seed(1); layer = vantik.DenseLayer(2, 2)\n"
        "print('numpy' in sys.modules)\n"
        "layer.get_weights()\n"
        "print('numpy' in sys.modules)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == ["False", "False", "True"]


def test_import_loads_no_python_code_and_submodules_leave_the_classes_alone():
    script = (
        "import sys, vantik\n"
        # vantik._engine is the native module's own submodule, not Python code.
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('vantik', 'numpy', 'sklearn')\n"
        "             and m != 'vantik._engine'))\n"
        "print(vantik.__path__ == [vantik.__file__.rsplit('/', 1)[0] + '/vantik'])\n"
        "try:\n"
        "    import vantik.sklearn\n"
        "except ImportError as e:\n"
        "    print(e.name)\n"
        "else:\n"
        "    print(vantik.sklearn.__name__, vantik.sklearn.VantikClassifier.__module__)\n"
        "print(sorted({getattr(vantik, n).__module__ for n in dir(vantik) if isinstance(getattr(vantik, n), type)}))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    lines = result.stdout.splitlines()
    assert lines[:2] == ["['vantik']", "True"]
    # Without scikit-learn (PyPy), the submodule is found and fails on its own import only.
    assert lines[2] in ("sklearn", "vantik.sklearn vantik.sklearn")
    assert lines[3] == "['vantik']"


def nested():
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(3, 3, seed=1))
    inner.add(vantik.LeakyReLULayer(-0.5))
    return inner


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: vantik.DenseLayer(30, 32), "DenseLayer(30, 32)"),
        (vantik.ReLULayer, "ReLULayer()"),
        (vantik.LeakyReLULayer, "LeakyReLULayer(alpha=0.01)"),
        (lambda: vantik.LeakyReLULayer(-1e-7), "LeakyReLULayer(alpha=-1e-07)"),
        (lambda: vantik.LeakyReLULayer(3), "LeakyReLULayer(alpha=3.0)"),
        (vantik.Sequential, "Sequential([])"),
        (nested, "Sequential([DenseLayer(3, 3), LeakyReLULayer(alpha=-0.5)])"),
        (vantik.MSELoss, "MSELoss()"),
        (vantik.SoftmaxCrossEntropyLoss, "SoftmaxCrossEntropyLoss()"),
        (vantik.L2Regularizer, "L2Regularizer(l2=0.0001)"),
        (vantik.SGD, "SGD(learning_rate=0.01)"),
        (lambda: vantik.Adam(1e20), "Adam(learning_rate=1e+20)"),
        (vantik.Adam, "Adam(learning_rate=0.001)"),
        (vantik.Model, "Model([])"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_reprs_show_the_settings(make, text):
    assert repr(make()) == text


def test_model_repr_and_summary():
    model = vantik.Model()
    model.add(vantik.ReLULayer())
    model.add(vantik.DenseLayer(30, 32, seed=1))
    model.add(nested() if False else vantik.ReLULayer())
    inner = vantik.Sequential()
    inner.add(vantik.DenseLayer(32, 2, seed=2))
    model.add(inner)
    model.compile(vantik.Adam(0.5), vantik.MSELoss(), vantik.L2Regularizer(0.25))
    assert repr(model) == (
        "Model([ReLULayer(), DenseLayer(30, 32), ReLULayer(), "
        "Sequential([DenseLayer(32, 2)])], optimizer=Adam(learning_rate=0.5), "
        "loss=MSELoss(), regularizer=L2Regularizer(l2=0.25))"
    )
    lines = model.summary().splitlines()
    assert [line.split() for line in lines] == [
        ["Layer", "Output", "width", "Parameters"],
        ["ReLULayer()", "?", "0"],
        ["DenseLayer(30,", "32)", "32", "992"],
        ["ReLULayer()", "32", "0"],
        ["Sequential([DenseLayer(32,", "2)])", "2", "66"],
        ["Total", "parameters:", "1,058"],
    ]


def test_a_huge_container_repr_is_cut_short():
    inner = vantik.Sequential()
    relu = vantik.ReLULayer()
    for _ in range(5000):
        inner.add(relu)
    outer = vantik.Sequential()
    outer.add(inner)
    text = repr(outer)
    assert text.startswith("Sequential([Sequential([ReLULayer(), ")
    assert text.endswith("ReLULayer(), ...])])") and text.count("ReLULayer()") == 999


def test_settings_and_layers_are_read_only_properties():
    dense, leaky, inner = vantik.DenseLayer(2, 5), vantik.LeakyReLULayer(0.25), nested()
    assert (dense.input_size, dense.output_size, leaky.alpha) == (2, 5, 0.25)
    assert vantik.L2Regularizer(0.5).l2 == 0.5
    assert len(inner.layers) == 2 and isinstance(inner.layers, tuple)
    assert inner.layers[1] is inner.layers[1] and type(inner.layers[1]) is vantik.LeakyReLULayer
    for obj, name in [
        (dense, "input_size"),
        (dense, "output_size"),
        (leaky, "alpha"),
        (inner, "layers"),
    ]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
