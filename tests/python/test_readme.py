"""The README's quick tour runs as pasted, from the repository, and prints what it says it prints."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def tour_source() -> str:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## A quick tour") :]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "the quick tour has no Python block"
    return match.group(1)


def test_quick_tour_runs_as_pasted_and_prints_its_comments():
    source = tour_source()
    result = subprocess.run(
        [sys.executable, "-c", source + 'print("accuracy", accuracy)\n'],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    printed = dict(re.findall(r"^Epoch (\d+) \| Loss: (\S+)$", result.stdout, re.M))
    promised = re.findall(r"^# Epoch (\d+) \| Loss: (\S+)$", source, re.M)
    assert len(promised) >= 3
    for epoch, loss in promised:
        # Instruction-set levels differ in the last bits; the digits shown are the baseline's.
        assert float(printed[epoch]) == pytest.approx(float(loss), rel=1e-2), epoch
    accuracy = float(result.stdout.splitlines()[-1].split()[1])
    shown = re.search(r"accuracy = .*# ([0-9.]+)", source)
    assert shown and round(accuracy, 3) == float(shown.group(1))
