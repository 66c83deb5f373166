"""Writing a file so that a failed or interrupted write never damages what was there before.

Everything the package writes to a path goes through `replacing`: the bytes go to a temporary
file beside the target (".<name>.<random>.tmp", so a process killed mid-write leaves at worst a
stray file that says what it is), which is flushed and synced, then renamed over the target in one
step. On any exception (a full disk, KeyboardInterrupt, an error of the caller's code) the
temporary file is removed and the target is left as it was. A file object given by the caller is
written directly: only a path can be replaced atomically.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from typing import BinaryIO, Iterator, Optional, Union

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Attempts at a free temporary name before giving up (a clash needs 2**32 names in use).
_NAME_ATTEMPTS = 16
_NAME_BYTES = 200


def is_path(target: object) -> bool:
    """Whether `target` names a file (str, bytes or os.PathLike) rather than being a file object."""
    return isinstance(target, (str, bytes)) or hasattr(target, "__fspath__")


def _create_beside(path: str) -> tuple[str, BinaryIO]:
    """A new file next to `path`, created with the permissions open(path, "wb") would give."""
    folder, name = os.path.split(path)
    # Within the usual 255-byte limit of a name, however long the target's is.
    stem = os.fsdecode(os.fsencode(name)[:_NAME_BYTES])
    for _ in range(_NAME_ATTEMPTS):
        temporary = os.path.join(folder, f".{stem}.{secrets.token_hex(4)}.tmp")
        try:
            return temporary, open(temporary, "xb")
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path!r}")


def _keep_owner_and_mode(out: BinaryIO, previous: os.stat_result) -> None:
    fd = out.fileno()
    mine = os.fstat(fd)
    if hasattr(os, "fchown") and (mine.st_uid, mine.st_gid) != (previous.st_uid, previous.st_gid):
        # Only root may give a file away; others keep what they may (their group, say).
        with contextlib.suppress(OSError):
            os.fchown(fd, previous.st_uid, previous.st_gid)
    # After the owner: a change of owner clears the set-id bits.
    os.fchmod(fd, stat.S_IMODE(previous.st_mode))


def _sync_folder(folder: str) -> None:
    # Makes the rename itself durable; some systems and file systems cannot sync a folder.
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)
    try:
        fd = os.open(folder or os.curdir, flags)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def replacing(target: PathArgument) -> Iterator[BinaryIO]:
    """A binary file whose contents replace `target` when the block ends without an exception.

    A target that exists and is not a regular file (a device, a pipe) is opened and written
    as open(target, "wb") would, since it cannot be replaced; a symbolic link's file is replaced,
    not the link. The new file keeps an existing target's mode (and owner, where allowed)."""
    # As text (a bytes path decodes and encodes back to the same bytes).
    path = os.fsdecode(os.fspath(target))
    if os.path.islink(path):
        path = os.path.realpath(path)
    try:
        previous: Optional[os.stat_result] = os.stat(path)
    except OSError:
        previous = None  # missing, or unreadable: creating the file beside it says which
    if previous is not None and not stat.S_ISREG(previous.st_mode):
        with open(path, "wb") as stream:
            yield stream
        return
    temporary, out = _create_beside(path)
    replaced = False
    try:
        with out:
            if previous is not None:
                _keep_owner_and_mode(out, previous)
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
        replaced = True
    finally:
        if not replaced:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
    _sync_folder(os.path.dirname(path))
