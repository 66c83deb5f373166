"""The README and the pages of docs/ say what is true: their Python blocks run as pasted, their
links lead somewhere, and docs/ names everything the type stub and the estimators declare.

A fenced block always names its language. ```python blocks are programs, each run alone in a
fresh interpreter; a block that imports a package which is not installed is skipped. Shell
commands and printed output are fenced as ```console or ```text and are not run.
"""

from __future__ import annotations

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator, NamedTuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The pages a reader is sent to; the run journals are history, checked for their links only.
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINKED_PAGES = [
    *PAGES,
    ROOT / "CHANGELOG.md",
    ROOT / "benchmarks" / "README.md",
    *sorted((ROOT / "benchmarks" / "results").glob("*.md")),
]
FENCE = re.compile(r"^(\s*)```(.*)$")


class Block(NamedTuple):
    page: Path
    line: int
    language: str
    source: str

    def __str__(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks(page: Path) -> Iterator[Block]:
    lines = page.read_text(encoding="utf-8").split("\n")
    start = None
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if not match:
            continue
        if start is None:
            start, language = number, match.group(2).strip()
        else:
            yield Block(page, start, language, "\n".join(lines[start : number - 1]) + "\n")
            start = None
    assert start is None, f"{page.relative_to(ROOT)}:{start}: a fence is never closed"


def python_blocks() -> list[Block]:
    return [block for page in PAGES for block in blocks(page) if block.language == "python"]


def test_the_pages_exist_and_hold_python_blocks():
    names = {page.name for page in PAGES}
    assert {"README.md", "reference.md", "model-file.md", "design.md", "benchmarks.md"} <= names
    assert len(python_blocks()) >= 8


@pytest.mark.parametrize("page", LINKED_PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_every_fence_names_its_language(page: Path):
    unnamed = [str(block) for block in blocks(page) if not block.language]
    assert not unnamed, "fences without a language (python, console, text): " + ", ".join(unnamed)


def imported_modules(source: str) -> set[str]:
    modules = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            modules.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            modules.add(node.module.split(".")[0])
    return modules


@pytest.mark.parametrize("block", python_blocks(), ids=str)
def test_python_block_runs_as_pasted(block: Block, tmp_path: Path):
    # The examples' own helper modules (the bundled data's loaders) count as installed.
    missing = sorted(
        name
        for name in imported_modules(block.source)
        if importlib.util.find_spec(name) is None
        and not (ROOT / "examples" / f"{name}.py").exists()
    )
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    # A scratch folder, so that files a block writes land there; blocks that load the bundled
    # data sets find examples/ (and through it data/) as they would in a checkout.
    (tmp_path / "examples").symlink_to(ROOT / "examples", target_is_directory=True)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run(
        [sys.executable, "-c", block.source],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, f"{block} failed:\n{result.stderr}"


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page: Path) -> set[str]:
    """The anchors a Markdown renderer gives the page's headings (lower case, words joined by
    hyphens, punctuation dropped)."""
    text = re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)
    return {
        re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        for heading in re.findall(r"^#+ (.+)$", text, re.M)
    }


@pytest.mark.parametrize("page", LINKED_PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_relative_links_resolve(page: Path):
    broken = []
    for target in LINK.findall(page.read_text(encoding="utf-8")):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        resolved = (page.parent / path).resolve() if path else page
        if not resolved.exists():
            broken.append(target)
        elif anchor and resolved.is_file() and anchor not in anchors(resolved):
            broken.append(target)
    assert not broken, f"{page.relative_to(ROOT)}: links to nothing: {broken}"


def code_words(page: Path) -> set[str]:
    """The identifiers written in code spans and blocks of a page."""
    text = page.read_text(encoding="utf-8")
    spans = re.findall(r"```.*?```|``.+?``|`[^`]+`", text, re.S)
    return {word for span in spans for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", span)}


def public_names(tree: ast.Module, private_bases: set[str]) -> set[str]:
    """Classes, methods, properties, parameters and module attributes the source declares, without
    the private ones and the pickling and object-protocol methods every class has; the members of
    the private classes named (shared bases) count as their subclasses' own."""
    names = set()

    def function(node: ast.FunctionDef) -> None:
        setter = any(
            isinstance(decorator, ast.Attribute) and decorator.attr == "setter"
            for decorator in node.decorator_list
        )
        if not node.name.startswith("_"):
            names.add(node.name)
        if setter or node.name.startswith("_") and node.name != "__init__":
            return
        arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
        names.update(a.arg for a in arguments if a.arg not in ("self", "cls"))

    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            if node.name.startswith("_") and node.name not in private_bases:
                continue
            names.add(node.name)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    function(member)
                elif isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
                    names.add(member.target.id)
        elif isinstance(node, ast.FunctionDef):
            function(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return {name for name in names if not name.startswith("_") or name == "__version__"}


@pytest.mark.parametrize(
    "source, private_bases",
    [
        ("stubs/vantik.pyi", {"_FitLogsLoss"}),
        # The estimators' parameters live in their shared base and each constructor.
        ("src/vantik/sklearn.py", {"_VantikMLP"}),
    ],
)
def test_the_docs_name_every_public_name(source: str, private_bases: set[str]):
    # docs/reference.md is the place for a name; a page of its own (a family of kinds, the
    # estimators) may hold it instead.
    declared = public_names(ast.parse((ROOT / source).read_text(encoding="utf-8")), private_bases)
    assert len(declared) > 20
    written = set().union(*(code_words(page) for page in (ROOT / "docs").glob("*.md")))
    missing = sorted(declared - written)
    assert not missing, f"docs/ never names (in code) these names of {source}: {missing}"


def test_the_readme_stays_a_first_read():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    lines = text.split("\n")
    assert len(lines) <= 200 and len(text.split()) <= 2500, (len(lines), len(text.split()))
    prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S).split("\n")
    long_lines = [line[:60] for line in prose if len(line) > 120 and not line.startswith("|")]
    assert not long_lines, f"prose lines over 120 characters: {long_lines}"
