"""Saving over a good file never destroys it: Model.save and Model.export_onnx to a path write a
temporary file beside the target and rename it over the target only once it is complete. A full
disk, Ctrl-C during a large save and a process killed mid-save each leave the old file loadable
(at worst a stray, clearly named temporary file after a kill). Whatever could hang or leave a
mount behind runs in a subprocess with a timeout or a fixture that cleans up."""

import contextlib
import hashlib
import io
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantik
from vantik import _atomic

WRITERS = ["save", "export_onnx"]
SUFFIX = {"save": "npz", "export_onnx": "onnx"}


def temporaries(folder, name):
    """The temporary files a write to folder/name leaves while it runs."""
    pattern = re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{8}\.tmp")
    return [entry for entry in os.listdir(folder) if pattern.fullmatch(entry)]


def small_model(seed=1):
    model = vantik.Model()
    model.add(vantik.DenseLayer(4, 3, seed=seed))
    return model


def written(model, writer):
    """The bytes `writer` produces for `model` (what a path written by it must hold)."""
    buffer = io.BytesIO()
    getattr(model, writer)(buffer)
    return buffer.getvalue()


def assert_holds(path, model, writer):
    """The file at path is what `writer` wrote for `model`: a model file that loads to the same
    weights, or the same ONNX bytes."""
    if writer == "export_onnx":
        assert path.read_bytes() == written(model, writer)
    else:
        assert weights(vantik.Model.load(path)) == weights(model)


def weights(model):
    """The weights and bias of a model of one dense layer, as bytes."""
    layer = model.layers[0]
    return layer.get_weights().tobytes() + layer.get_bias().tobytes()


# ---------------------------------------------------------------------------------------------
# What a path written in one step keeps of the plain open(path, "wb") it replaces

@pytest.mark.parametrize("writer", WRITERS)
def test_a_new_file_gets_the_mode_open_gives_and_a_replaced_one_keeps_its_own(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    old_mask = os.umask(0o027)
    try:
        getattr(small_model(), writer)(path)
        assert stat.S_IMODE(path.stat().st_mode) == 0o640  # 0o666 less the umask, as open gives
        path.chmod(0o604)
        getattr(small_model(2), writer)(path)
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o604
    assert_holds(path, small_model(2), writer)
    assert sorted(os.listdir(tmp_path)) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_link_keeps_pointing_at_the_file_it_names(writer, tmp_path):
    target = tmp_path / "real" / f"model.{SUFFIX[writer]}"
    target.parent.mkdir()
    getattr(small_model(), writer)(target)
    link = tmp_path / "link"
    link.symlink_to(target)
    getattr(small_model(2), writer)(str(link).encode())  # a bytes path, too
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert_holds(target, small_model(2), writer)
    assert sorted(os.listdir(target.parent)) == [target.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_of_250_bytes_is_written_as_open_would(writer, tmp_path):
    path = tmp_path / ("m" * 245 + "." + SUFFIX[writer])[-250:]
    getattr(small_model(), writer)(path)
    assert_holds(path, small_model(), writer)
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_pipe_is_written_not_replaced(writer, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    getattr(small_model(), writer)(pipe)
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.stat(pipe).st_mode) and os.listdir(tmp_path) == ["pipe"]
    if writer == "export_onnx":
        assert received == [written(small_model(), writer)]
    else:  # written without seeking, as to any stream
        assert weights(vantik.Model.load(io.BytesIO(received[0]))) == weights(small_model())


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError, ValueError])
def test_a_write_that_fails_leaves_the_old_file_and_no_temporary(failure, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"good")
    with pytest.raises(failure):
        with _atomic.replacing(path) as out:
            out.write(b"half")
            raise failure("stopped mid-write")
    assert path.read_bytes() == b"good"
    assert os.listdir(tmp_path) == ["data.bin"]
    with _atomic.replacing(path) as out:
        out.write(b"new")
    assert path.read_bytes() == b"new" and os.listdir(tmp_path) == ["data.bin"]


def test_a_folder_that_is_missing_is_an_os_error_and_writes_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        small_model().save(tmp_path / "missing" / "model.npz")
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------------
# A full disk: a small tmpfs mounted for the test

@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs mounted on a folder of tmp_path (root only)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    folder = tmp_path / "disk"
    folder.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs",
                                  str(folder)], capture_output=True, text=True, timeout=30)
    except FileNotFoundError:
        pytest.skip("no mount command")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


def fill(folder):
    """Fills the disk holding folder with one file."""
    chunk = b"\xff" * 4096
    with open(folder / "filler", "wb", buffering=0) as out:
        with contextlib.suppress(OSError):
            while True:
                out.write(chunk)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_disk_raises_os_error_and_keeps_the_old_file(writer, small_disk):
    path = small_disk / f"model.{SUFFIX[writer]}"
    good = vantik.Model()
    good.add(vantik.DenseLayer(64, 64, seed=1))  # 16 KB of weights
    getattr(good, writer)(path)
    bigger = vantik.Model()
    bigger.add(vantik.DenseLayer(128, 128, seed=2))
    fill(small_disk)
    with pytest.raises(OSError) as raised:
        getattr(bigger, writer)(path)
    assert "No space left on device" in str(raised.value)
    assert_holds(path, good, writer)
    assert sorted(os.listdir(small_disk)) == ["filler", path.name]
    # With room again the same call replaces it.
    (small_disk / "filler").unlink()
    getattr(bigger, writer)(path)
    assert_holds(path, bigger, writer)
    assert os.listdir(small_disk) == [path.name]


# ---------------------------------------------------------------------------------------------
# Ctrl-C and SIGKILL delivered while a child process saves a large model over a good file

SAVING_CHILD = r"""
import hashlib, io, signal, sys, vantik
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C, even if started ignored
path, writer = sys.argv[1], sys.argv[2]

def model(inputs, outputs, seed):
    m = vantik.Model()
    m.add(vantik.DenseLayer(inputs, outputs, seed=seed))
    return m

def digest(m):
    # What identifies the file's contents: the weights for a model file, the bytes for ONNX.
    if writer == "export_onnx":
        return hashlib.sha256(m.to_onnx()).hexdigest()
    layer = m.layers[0]
    return hashlib.sha256(layer.get_weights().tobytes() + layer.get_bias().tobytes()).hexdigest()

small, big = model(4, 3, 1), model(2048, 4096, 2)  # 32 MB of weights
print(digest(small), digest(big))
getattr(small, writer)(path)
print("written", flush=True)
try:
    while True:  # until interrupted: each save that completes leaves a whole file too
        getattr(big, writer)(path)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def file_digest(path, writer):
    if writer == "export_onnx":
        return hashlib.sha256(path.read_bytes()).hexdigest()
    return hashlib.sha256(weights(vantik.Model.load(path))).hexdigest()


def interrupt_mid_save(path, writer, signal_number, timeout=120):
    """Starts a child saving over path in a loop, delivers the signal while a temporary file of
    at least 1 MB is being written, and returns the child's output, exit status and the two
    digests the file may hold."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVING_CHILD), str(path), writer],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        digests = child.stdout.readline().split()
        assert child.stdout.readline() == "written\n", child.communicate(timeout=timeout)
        deadline = time.monotonic() + timeout
        sent = False
        while not sent and time.monotonic() < deadline and child.poll() is None:
            for name in temporaries(path.parent, path.name):
                with contextlib.suppress(FileNotFoundError):
                    if os.stat(path.parent / name).st_size >= 1 << 20:
                        child.send_signal(signal_number)
                        sent = True
                        break
        assert sent, "no temporary file of 1 MB appeared"
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    return out, err, child.returncode, digests


@pytest.mark.parametrize("writer", WRITERS)
def test_ctrl_c_during_a_large_save_keeps_a_whole_file_and_no_temporary(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    out, err, code, digests = interrupt_mid_save(path, writer, signal.SIGINT)
    assert code == 0 and out == "KeyboardInterrupt\n", err
    assert file_digest(path, writer) in digests  # the old file, or a save that had completed
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize("writer", WRITERS)
def test_sigkill_during_a_large_save_keeps_a_whole_file(writer, tmp_path):
    path = tmp_path / f"model.{SUFFIX[writer]}"
    _, err, code, digests = interrupt_mid_save(path, writer, signal.SIGKILL)
    assert code == -signal.SIGKILL, err
    assert file_digest(path, writer) in digests
    stray = temporaries(tmp_path, path.name)
    assert sorted(os.listdir(tmp_path)) == sorted([path.name] + stray) and len(stray) <= 1
