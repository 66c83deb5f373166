"""Plain helpers shared by the Python tests (fixtures live in conftest.py).

The tests run with tests/python on sys.path, so they import this module as `helpers`.
"""

import numpy as np
import pytest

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
    model.compile(vantik.SGD(0.1) if optimizer is None else optimizer,
                  vantik.MSELoss() if loss is None else loss, regularizer)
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

