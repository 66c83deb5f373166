"""The type stub stubs/vantik.pyi agrees with the compiled module and is installed with it.

The stub starts from pybind11-stubgen's output (python -m pybind11_stubgen
--numpy-array-use-type-var -o OUT vantik) and is tidied by hand: arrays are written as
numpy.typing.NDArray[numpy.float32], and array arguments (which the module converts from any
array-like) as numpy.typing.ArrayLike; a parameter whose default is None accepts None; arguments
that pybind11 names argN (they cannot be passed by keyword) are positional-only under a readable
name; the bare typing.Sequence and typing.Callable of fit's validation_data and callback (and
the bin edges' typing.Sequence of PiecewiseLinearEncodingLayer) are spelt out (REFINED), the
callback's logs as the stub's own TypedDict FitLogs. Where the module
has no docstring, the stub gives a one-line one of its own (what IDEs show); where the module has
one, the stub has the same. `describe` reduces both the checked-in stub and a freshly generated
one to the same terms (names, bases, parameter kinds and names, defaults, types, docstrings), so
any change to the bindings that the stub does not follow shows up as a difference.
"""

import ast
import importlib.util
import inspect
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vantik

STUB = Path(__file__).resolve().parents[2] / "stubs" / "vantik.pyi"

ARRAY = "numpy.typing.NDArray[numpy.float32]"
ARRAY_LIKE = "numpy.typing.ArrayLike"
# What the generator writes bare, and what the stub writes in its place.
REFINED = {
    "typing.Sequence | None": f"typing.Sequence[{ARRAY_LIKE} | None] | None",
    "typing.Callable | None": "typing.Callable[[int, FitLogs], object] | None",
    "typing.Sequence": f"typing.Sequence[{ARRAY_LIKE}]",
}


class _Normalise(ast.NodeTransformer):
    """numpy.ndarray[shape, numpy.dtype[T]] -> numpy.typing.NDArray[T]; vantik.X -> X."""

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if ast.unparse(node.value) == "numpy.ndarray" and isinstance(node.slice, ast.Tuple):
            dtype = node.slice.elts[-1]
            if isinstance(dtype, ast.Subscript) and ast.unparse(dtype.value) == "numpy.dtype":
                return ast.parse(
                    f"numpy.typing.NDArray[{ast.unparse(dtype.slice)}]", mode="eval"
                ).body
        return node

    def visit_Attribute(self, node):
        self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "vantik":
            return ast.Name(id=node.attr, ctx=node.ctx)
        return node


def _annotation(node, tidy, default=None, parameter=False):
    if node is None or not tidy:
        return None if node is None else ast.unparse(node)
    text = ast.unparse(_Normalise().visit(node))
    if isinstance(default, ast.Constant) and default.value is None and "None" not in text:
        text += " | None"
    if parameter:
        text = REFINED.get(text, text.replace(ARRAY, ARRAY_LIKE))
    return text


def _signature(fn, method, tidy):
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if method and i == 0:
            assert arg.arg == "self"
            continue
        by_position_only = i < len(args.posonlyargs) or (tidy and re.fullmatch(r"arg\d+", arg.arg))
        params.append(
            (
                None if by_position_only else arg.arg,
                _annotation(arg.annotation, tidy, default, parameter=True),
                None if default is None else ast.unparse(default),
            )
        )
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append(
            (
                "*" + arg.arg,  # keyword-only
                _annotation(arg.annotation, tidy, default, parameter=True),
                None if default is None else ast.unparse(default),
            )
        )
    assert args.vararg is None and args.kwarg is None, ast.unparse(fn)
    decorators = tuple(ast.unparse(d) for d in fn.decorator_list)
    return (decorators, tuple(params), _annotation(fn.returns, tidy), ast.get_docstring(fn))


def _is_typed_dict(node, described):
    return any(
        ast.unparse(b) == "typing.TypedDict"
        or described.get(ast.unparse(b), ("",))[0] == "typeddict"
        for b in node.bases
    )


def typed_dict_keys(described, name):
    """The required and the optional keys of a TypedDict of the stub, its bases' included."""
    kind, bases, _, fields = described[name]
    assert kind == "typeddict", name
    required, optional = set(), set()
    for base in bases:
        if base != "typing.TypedDict":
            base_required, base_optional = typed_dict_keys(described, base)
            required |= base_required
            optional |= base_optional
    for key, _, total in fields:
        (required if total else optional).add(key)
    return required, optional


def as_generated(stub, generated):
    """The stub's description without what it adds to the module: its own types, and its own
    one-line docstrings where the module has none."""
    out = {}
    for name, entry in stub.items():
        if isinstance(entry, tuple) and entry[0] == "typeddict":
            continue
        other = generated.get(name)
        if isinstance(entry, tuple) and isinstance(other, tuple) and len(entry) == len(other):
            doc, other_doc = entry[-1], other[-1]
            if other_doc is None and isinstance(doc, str) and "\n" not in doc:
                entry = entry[:-1] + (None,)
        out[name] = entry
    return out


def describe(source, tidy=False):
    """Every public name of a stub, mapped to what a caller can rely on.

    tidy=True applies the hand-tidying described above, for the generator's output.
    """
    tree = ast.parse(source)
    out = {"": ast.get_docstring(tree)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = _signature(node, False, tidy)
        elif isinstance(node, ast.ClassDef) and _is_typed_dict(node, out):
            # A type of the stub's own (the callback's logs): its keys, and which are required.
            total = not any(k.arg == "total" and not k.value.value for k in node.keywords)
            fields = tuple(
                (ast.unparse(item.target), ast.unparse(item.annotation), total)
                for item in node.body
                if isinstance(item, ast.AnnAssign)
            )
            bases = tuple(ast.unparse(b) for b in node.bases)
            out[node.name] = ("typeddict", bases, ast.get_docstring(node), fields)
        elif isinstance(node, ast.ClassDef):
            bases = tuple(_annotation(b, tidy) for b in node.bases)
            out[node.name] = ("class", bases, ast.get_docstring(node))
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    static = any(ast.unparse(d) == "staticmethod" for d in item.decorator_list)
                    out[f"{node.name}.{item.name}"] = _signature(item, not static, tidy)
                else:
                    # Only a docstring, `pass` or `...` may sit beside the methods.
                    assert isinstance(item, (ast.Pass, ast.Expr)), ast.unparse(item)
        elif isinstance(node, ast.Assign) and ast.unparse(node.value).startswith("typing.TypeVar("):
            continue  # array shape variables: not part of what a caller sees
        elif isinstance(node, ast.AnnAssign) and ast.unparse(node.target) != "__all__":
            # A module attribute: its type. Its value (the processor's level, say) is not the stub's.
            out[ast.unparse(node.target)] = ("attribute", ast.unparse(node.annotation))
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            target = node.targets[0] if isinstance(node, ast.Assign) else node.target
            out[ast.unparse(target)] = ast.unparse(node.value)
        else:
            assert isinstance(node, (ast.Import, ast.ImportFrom, ast.Expr)), ast.unparse(node)
    return out


@pytest.mark.skipif(
    platform.python_implementation() == "PyPy",
    reason="pybind11-stubgen does not see pybind11 constructors under PyPy",
)
def test_stub_matches_freshly_generated_stub(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pybind11_stubgen",
            "--numpy-array-use-type-var",
            "--exit-code",
            "-o",
            str(tmp_path),
            "vantik",
        ],
        cwd=tmp_path,
        check=True,
        capture_output=True,
        text=True,
    )
    # The module has a __path__ (its Python submodules), so the generator treats it as a package.
    generated = describe((tmp_path / "vantik" / "__init__.pyi").read_text(), tidy=True)
    assert as_generated(describe(STUB.read_text()), generated) == generated


def _public(name):
    return not name.startswith("_")


def test_stub_gives_every_public_class_and_method_a_one_line_docstring():
    missing = []
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef)) or not _public(node.name):
            continue
        members = [node] + [
            item
            for item in getattr(node, "body", [])
            if isinstance(item, ast.FunctionDef)
            and _public(item.name)
            and not any(ast.unparse(d).endswith(".setter") for d in item.decorator_list)
        ]
        for member in members:
            doc = ast.get_docstring(member)
            if not doc or "\n" in doc:
                missing.append(member.name if member is node else f"{node.name}.{member.name}")
    assert missing == []


def test_fit_logs_declares_the_keys_fit_passes_its_callback():
    """The stub's FitLogs: its required keys in every epoch's logs, the others only with
    validation data, each a float."""
    required, optional = typed_dict_keys(describe(STUB.read_text()), "FitLogs")
    assert "loss" in required
    X = [[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]]
    y = [[1.0], [0.0], [0.5]]
    for validation, expected in [(None, required), ((X, y), required | optional)]:
        model = vantik.Model()
        model.add(vantik.DenseLayer(2, 1, seed=0))
        model.compile(vantik.SGD(), vantik.MSELoss())
        seen = []
        model.fit(
            X,
            y,
            2,
            verbose=False,
            validation_data=validation,
            callback=lambda epoch, logs: seen.append(logs),
        )
        assert len(seen) == 2
        for logs in seen:
            assert set(logs) == expected
            assert all(type(value) is float for value in logs.values())


def test_stub_declares_every_public_name_of_the_module():
    stub = describe(STUB.read_text())
    runtime = set()
    for name, value in vars(vantik).items():
        # Python submodules (vantik.sklearn), once imported, have stubs of their own.
        if name.startswith("_") or inspect.ismodule(value):
            continue
        runtime.add(name)
        if inspect.isclass(value):
            bases = tuple(b.__name__ for b in value.__bases__ if b.__module__ == "vantik")
            assert stub[name][:2] == ("class", bases)
            runtime.update(f"{name}.{m}" for m in vars(value) if not m.startswith("_"))
    # Special methods (__init__, the pickle pair) are compared with the generated stub above.
    # Types of the stub's own (the callback's logs) are for type checkers only.
    declared = {
        k
        for k, v in stub.items()
        if k
        and not k.rpartition(".")[2].startswith("_")
        and not (isinstance(v, tuple) and v[0] == "typeddict")
    }
    assert declared == runtime
    attributes = {k: v[1] for k, v in stub.items() if isinstance(v, tuple) and v[0] == "attribute"}
    assert {"__version__", "blas", "cpu_level"} <= set(attributes)
    for name, annotation in attributes.items():
        assert type(getattr(vantik, name)).__name__ == annotation, name
    assert sorted(ast.literal_eval(stub["__all__"])) == sorted(n for n in runtime if "." not in n)


def test_installed_stubs_are_the_checked_in_stub():
    module_dir = Path(importlib.util.find_spec("vantik").origin).parent
    expected = STUB.read_bytes()
    assert (module_dir / "vantik.pyi").read_bytes() == expected
    assert (module_dir / "vantik-stubs" / "__init__.pyi").read_bytes() == expected


def test_engine_stub_declares_what_vantik_engine_holds():
    """stubs/_engine.pyi (read by the type check of the package's Python sources) declares each
    function and class of vantik._engine, and nothing it lacks; its TypedDicts and aliases are
    the stub's own names for the values those functions pass."""
    from vantik import _engine

    tree = ast.parse((STUB.parent / "_engine.pyi").read_text())
    declared = {
        node.name
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
        or (
            isinstance(node, ast.ClassDef)
            and not any(ast.unparse(b).endswith("TypedDict") for b in node.bases)
        )
    }
    assert declared == {name for name in vars(_engine) if not name.startswith("_")}
