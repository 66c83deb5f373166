"""The engine build chosen at import.

The module holds one engine build per instruction-set level (vantik-cpu/ beside it) and loads the
best one the processor runs; VANTIK_CPU_LEVEL forces a lower one. Each case that imports under
another setting runs in a fresh interpreter, since a process imports the module once.
"""

import json
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vantik

LEVELS = ["baseline", "x86-64-v3", "x86-64-v4"]
MODULE_DIR = Path(vantik.__file__).resolve().parent
BUILD_DIR = MODULE_DIR / "vantik-cpu"

# Instruction sets each level adds, as the kernel names them in /proc/cpuinfo (it lists AVX and
# AVX-512 only where it saves their registers). pni is SSE3; abm includes LZCNT.
LEVEL_FLAGS = {
    "baseline": set(),
    "x86-64-v3": {
        "pni",
        "ssse3",
        "sse4_1",
        "sse4_2",
        "popcnt",
        "cx16",
        "lahf_lm",
        "avx",
        "avx2",
        "fma",
        "bmi1",
        "bmi2",
        "f16c",
        "abm",
        "movbe",
    },
    "x86-64-v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def processor_levels():
    """The levels this processor runs, read from the kernel rather than from the module."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return ["baseline"]
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        pytest.skip("no /proc/cpuinfo to check the processor against")
    flags = set(
        next(line for line in text.splitlines() if line.startswith("flags")).split(":")[1].split()
    )
    levels, needed = [], set()
    for level in LEVELS:
        needed |= LEVEL_FLAGS[level]
        if needed <= flags:
            levels.append(level)
    return levels


def built_levels():
    return [level for level in LEVELS if list(BUILD_DIR.glob(level + ".*"))]


def native_build():
    return vantik.cpu_level == "native"


def run_python(code, level=None):
    """Runs code in a fresh interpreter that imports this module, VANTIK_CPU_LEVEL set to level
    (None: unset). Returns the completed process."""
    env = {k: v for k, v in os.environ.items() if k != "VANTIK_CPU_LEVEL"}
    if level is not None:
        env["VANTIK_CPU_LEVEL"] = level
    env["PYTHONPATH"] = os.pathsep.join(
        [str(MODULE_DIR)] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300
    )


# Trains a small classifier and reports the level, the engine builds mapped into the process and
# the trained model's outputs.
TRAIN = """
import json, warnings
warnings.simplefilter("error")
import numpy as np
import vantik

vantik.set_seed(11)
rng = np.random.default_rng(3)
X = rng.normal(size=(300, 24)).astype(np.float32)
y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=300)]
model = vantik.Model()
for layer in (vantik.DenseLayer(24, 64), vantik.ReLULayer(), vantik.DenseLayer(64, 64),
              vantik.LeakyReLULayer(), vantik.DenseLayer(64, 3)):
    model.add(layer)
model.compile(vantik.Adam(0.01), vantik.SoftmaxCrossEntropyLoss(), vantik.L2Regularizer(1e-4))
model.fit(X, y, epochs=4, batch_size=32, verbose=False)
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split()[-1] for line in maps if "/vantik-cpu/" in line})
print(json.dumps({"level": vantik.cpu_level, "mapped": mapped,
                  "outputs": model.predict(X).tolist(), "bytes": model.predict(X).tobytes().hex()}))
"""


def train_at(level):
    result = run_python(TRAIN, level)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_level_is_one_the_processor_runs():
    if native_build():
        pytest.skip("a build for one processor")
    runs = processor_levels()
    assert vantik.cpu_level in runs
    forced = os.environ.get("VANTIK_CPU_LEVEL")
    expected = forced if forced in runs else max(set(runs) & set(built_levels()), key=LEVELS.index)
    assert vantik.cpu_level == expected


def test_default_is_the_best_level_built_that_the_processor_runs():
    if native_build():
        pytest.skip("a build for one processor")
    best = max(set(processor_levels()) & set(built_levels()), key=LEVELS.index)
    result = train_at(None)
    assert result["level"] == best
    assert [Path(p).name.split(".")[0] for p in result["mapped"]] == [best]


@pytest.fixture(scope="module")
def trained_by_level():
    """Two runs at every level built that the processor runs."""
    if native_build():
        pytest.skip("a build for one processor")
    levels = [level for level in built_levels() if level in processor_levels()]
    return {level: (train_at(level), train_at(level)) for level in levels}


@pytest.mark.parametrize("level", LEVELS)
def test_forced_level_loads_that_build_alone_and_repeats_exactly(level, trained_by_level):
    if level not in trained_by_level:
        pytest.skip(f"{level} is not built or this processor does not run it")
    first, second = trained_by_level[level]
    assert first["level"] == second["level"] == level
    # The only engine build in the process is the one asked for.
    assert [Path(p).name.split(".")[0] for p in first["mapped"]] == [level]
    assert first["bytes"] == second["bytes"]


def test_levels_agree_up_to_rounding(trained_by_level):
    """Fused multiply-adds round differently, so levels need not agree to the bit; a wrongly
    compiled build would disagree by far more."""
    assert "baseline" in trained_by_level
    reference = np.array(trained_by_level["baseline"][0]["outputs"])
    assert np.abs(reference).max() > 1.0  # trained: the logits moved away from zero
    for level, (run, _) in trained_by_level.items():
        np.testing.assert_allclose(
            np.array(run["outputs"]), reference, rtol=1e-3, atol=1e-3, err_msg=level
        )


# Imports under a bad setting, then with a good one in the same process.
BAD_THEN_GOOD = """
import os, sys
try:
    import vantik
except ImportError as error:
    print("ImportError:", error)
else:
    sys.exit("imported under VANTIK_CPU_LEVEL=%r at %s" % (os.environ["VANTIK_CPU_LEVEL"], vantik.cpu_level))
os.environ["VANTIK_CPU_LEVEL"] = "baseline"
import vantik
vantik.set_seed(1)
print("then:", vantik.cpu_level, vantik.DenseLayer(2, 2).get_weights().shape)
"""


@pytest.mark.parametrize("value", ["avx512", "x86-64-v2", "X86-64-V3", " baseline", "native", "v4"])
def test_unknown_level_refuses_import_and_a_later_import_succeeds(value):
    if native_build():
        pytest.skip("a build for one processor loads it whatever the setting")
    result = run_python(BAD_THEN_GOOD, value)
    assert result.returncode == 0, result.stderr + result.stdout
    first, then = result.stdout.splitlines()
    assert first == (
        f"ImportError: VANTIK_CPU_LEVEL={value} is not a level; use baseline, "
        "x86-64-v3 or x86-64-v4, or leave it unset for the best level this "
        "processor runs"
    )
    assert then == "then: baseline (2, 2)"


def test_empty_level_means_unset():
    result = run_python("import vantik; print(vantik.cpu_level)", "")
    assert result.returncode == 0, result.stderr
    assert (
        result.stdout.strip() == run_python("import vantik; print(vantik.cpu_level)").stdout.strip()
    )


@pytest.mark.parametrize("level", LEVELS[1:])
def test_level_the_processor_lacks_falls_back_with_a_warning(level):
    runs = processor_levels()
    if native_build() or level in runs:
        pytest.skip(f"this processor runs {level}")
    code = (
        "import warnings\nwith warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n    import vantik\n"
        "print(vantik.cpu_level)\nprint([str(w.message) for w in caught])"
    )
    result = run_python(code, level)
    assert result.returncode == 0, result.stderr
    chosen, messages = result.stdout.splitlines()
    best = [built for built in built_levels() if built in runs][-1]
    assert chosen == best
    assert f"VANTIK_CPU_LEVEL={level}: this processor lacks {level}; running {best}" in messages


def test_libraries_export_only_the_module_init():
    """Every engine build keeps its symbols to itself: none of the inline functions compiled for
    one instruction set can be bound to a call from another build or from another library."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    libraries = [Path(vantik.__file__)] + sorted(BUILD_DIR.iterdir())
    assert len(libraries) >= 2
    for library in libraries:
        listing = subprocess.run(
            [nm, "-D", "--defined-only", str(library)], check=True, capture_output=True, text=True
        ).stdout
        assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_vantik"], (
            library.name
        )


@pytest.mark.parametrize("raw", [b"\xff", b"base\xe9line", b"x86-64-v3\xc3"])
def test_a_value_that_is_not_utf8_refuses_import_like_any_other(raw):
    """The variable's bytes are quoted in the message, never decoded into a UnicodeDecodeError."""
    if native_build():
        pytest.skip("a build for one processor loads it whatever the setting")
    result = run_python(BAD_THEN_GOOD, os.fsdecode(raw))
    assert result.returncode == 0, result.stderr + result.stdout
    first, then = result.stdout.splitlines()
    quoted = raw.decode("utf-8", "backslashreplace")
    assert (
        first == f"ImportError: VANTIK_CPU_LEVEL={quoted} is not a level; use baseline, "
        "x86-64-v3 or x86-64-v4, or leave it unset for the best level this processor runs"
    )
    assert then == "then: baseline (2, 2)"
