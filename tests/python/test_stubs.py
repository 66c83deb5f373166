"""The type stub stubs/vantik.pyi agrees with the compiled module and is installed with it.

The stub starts from pybind11-stubgen's output (python -m pybind11_stubgen
--numpy-array-use-type-var -o OUT vantik) and is tidied by hand: arrays are written as
numpy.typing.NDArray[numpy.float32], a parameter whose default is None accepts None, and arguments
that pybind11 names argN (they cannot be passed by keyword) are positional-only under a readable
name. `describe` reduces both the checked-in stub and a freshly generated one to the same terms
(names, bases, parameter kinds and names, defaults, types, docstrings), so any change to the
bindings that the stub does not follow shows up as a difference.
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


class _Normalise(ast.NodeTransformer):
    """numpy.ndarray[shape, numpy.dtype[T]] -> numpy.typing.NDArray[T]; vantik.X -> X."""

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if ast.unparse(node.value) == "numpy.ndarray" and isinstance(node.slice, ast.Tuple):
            dtype = node.slice.elts[-1]
            if isinstance(dtype, ast.Subscript) and ast.unparse(dtype.value) == "numpy.dtype":
                return ast.parse(f"numpy.typing.NDArray[{ast.unparse(dtype.slice)}]", mode="eval").body
        return node

    def visit_Attribute(self, node):
        self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "vantik":
            return ast.Name(id=node.attr, ctx=node.ctx)
        return node


def _annotation(node, tidy, default=None):
    if node is None or not tidy:
        return None if node is None else ast.unparse(node)
    text = ast.unparse(_Normalise().visit(node))
    if isinstance(default, ast.Constant) and default.value is None and "None" not in text:
        text += " | None"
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
                _annotation(arg.annotation, tidy, default),
                None if default is None else ast.unparse(default),
            )
        )
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append(
            (
                "*" + arg.arg,  # keyword-only
                _annotation(arg.annotation, tidy, default),
                None if default is None else ast.unparse(default),
            )
        )
    assert args.vararg is None and args.kwarg is None, ast.unparse(fn)
    decorators = tuple(ast.unparse(d) for d in fn.decorator_list)
    return (decorators, tuple(params), _annotation(fn.returns, tidy), ast.get_docstring(fn))


def describe(source, tidy=False):
    """Every public name of a stub, mapped to what a caller can rely on.

    tidy=True applies the hand-tidying described above, for the generator's output.
    """
    tree = ast.parse(source)
    out = {"": ast.get_docstring(tree)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = _signature(node, False, tidy)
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
        [sys.executable, "-m", "pybind11_stubgen", "--numpy-array-use-type-var", "--exit-code",
         "-o", str(tmp_path), "vantik"],
        cwd=tmp_path, check=True, capture_output=True, text=True,
    )
    # The module has a __path__ (its Python sources are submodules), so the generator writes it
    # as a package.
    single = tmp_path / "vantik.pyi"
    generated = (single if single.exists() else tmp_path / "vantik" / "__init__.pyi").read_text()
    assert describe(STUB.read_text()) == describe(generated, tidy=True)


def test_stub_declares_every_public_name_of_the_module():
    stub = describe(STUB.read_text())
    runtime = set()
    for name, value in vars(vantik).items():
        if name.startswith("_"):
            continue
        runtime.add(name)
        if inspect.isclass(value):
            bases = tuple(b.__name__ for b in value.__bases__ if b.__module__ == "vantik")
            assert stub[name][:2] == ("class", bases)
            runtime.update(f"{name}.{m}" for m in vars(value) if not m.startswith("_"))
    # Special methods (__init__, the pickle pair) are compared with the generated stub above.
    declared = {k for k in stub if k and not k.rpartition(".")[2].startswith("_")}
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
