"""Per-call seeds: DenseLayer(..., seed=s) and fit(..., seed=s) draw from a generator of their own,
seeded like set_seed(s), and leave the shared generator where it was."""

import threading

import numpy as np
import pytest

import vantik

F = np.float32


def next_shared_draw():
    """What the shared generator gives next, as the weights of a small unseeded layer."""
    return vantik.DenseLayer(2, 3).get_weights().tobytes()


def shared_draw_after_seed(seed):
    vantik.set_seed(seed)
    return next_shared_draw()


def model(seed_base):
    m = vantik.Model()
    m.add(vantik.DenseLayer(4, 8, seed=seed_base))
    m.add(vantik.ReLULayer())
    m.add(vantik.DenseLayer(8, 3, seed=seed_base + 1))
    m.compile(vantik.Adam(0.01), vantik.MSELoss(), vantik.L2Regularizer(1e-3))
    return m


rng = np.random.default_rng(0)
X = rng.normal(size=(50, 4)).astype(F)
Y = rng.normal(size=(50, 3)).astype(F)


def train(m, seed, epochs=5):
    m.fit(X, Y, epochs, batch_size=8, tol=-1.0, verbose=False, seed=seed)
    return m.predict(X).tobytes()


# Each case: (what it does with a seeded call, what the same call does after set_seed instead)
SEEDED_CALLS = {
    "DenseLayer": (
        lambda s: vantik.DenseLayer(8, 4, seed=s).get_weights().tobytes(),
        lambda s: (vantik.set_seed(s), vantik.DenseLayer(8, 4).get_weights().tobytes())[1],
    ),
    "fit": (
        lambda s: train(model(100), s),
        lambda s: (lambda m: (vantik.set_seed(s), train(m, None))[1])(model(100)),
    ),
}


@pytest.mark.parametrize("name", list(SEEDED_CALLS))
def test_a_seeded_call_equals_set_seed_then_the_call(name):
    seeded, after_set_seed = SEEDED_CALLS[name]
    for seed in (0, 3, 2**32 - 1):
        assert seeded(seed) == after_set_seed(seed)
    assert seeded(3) != seeded(4)


@pytest.mark.parametrize("name", list(SEEDED_CALLS))
def test_a_seeded_call_leaves_the_shared_generator_alone(name):
    seeded, _ = SEEDED_CALLS[name]
    expected = shared_draw_after_seed(21)
    vantik.set_seed(21)
    first = seeded(5)
    assert next_shared_draw() == expected
    # ... and does not depend on where the shared generator is.
    vantik.set_seed(99)
    next_shared_draw()
    assert seeded(5) == first


def test_without_a_seed_the_shared_generator_is_used_as_before():
    vantik.set_seed(8)
    a = model(10)
    unseeded = train(a, None)
    vantik.set_seed(8)
    b = model(10)
    assert train(b, None) == unseeded
    vantik.set_seed(9)
    assert train(model(10), None) != unseeded


@pytest.mark.parametrize(
    "value",
    [-1, 2**32, 2**64, 1.5, "3", np.float64(2.0)],
    ids=["-1", "2**32", "2**64", "float", "str", "np.float64"],
)
def test_seeds_out_of_range_or_of_another_type_are_refused_like_set_seed(value):
    with pytest.raises(TypeError):
        vantik.set_seed(value)
    with pytest.raises(TypeError):
        vantik.DenseLayer(2, 2, seed=value)
    m = model(1)
    before = m.predict(X).tobytes()
    with pytest.raises(TypeError):
        m.fit(X, Y, 1, verbose=False, seed=value)
    assert m.predict(X).tobytes() == before


@pytest.mark.parametrize(
    "value", [True, np.int64(6), np.uint32(2**32 - 1)], ids=["True", "np.int64", "np.uint32 max"]
)
def test_integer_like_seeds_are_accepted_like_set_seed(value):
    vantik.set_seed(value)
    expected = vantik.DenseLayer(3, 2).get_weights()
    np.testing.assert_array_equal(vantik.DenseLayer(3, 2, seed=value).get_weights(), expected)


def test_seeds_are_keyword_only():
    with pytest.raises(TypeError):
        vantik.DenseLayer(2, 2, 7)
    with pytest.raises(TypeError):
        model(1).fit(X, Y, 1, 8, 1e-4, 10, False, 7)


def test_seeded_training_in_parallel_threads_equals_training_one_after_another():
    seeds = [11, 12, 13, 14]

    def job(seed, out):
        m = model(seed * 10)
        out[seed] = train(m, seed, epochs=20)

    one_after_another = {}
    for seed in seeds:
        job(seed, one_after_another)

    in_parallel = {}
    stop = threading.Event()

    def draw_from_the_shared_generator():
        while not stop.is_set():
            vantik.DenseLayer(16, 16)

    threads = [threading.Thread(target=job, args=(s, in_parallel)) for s in seeds]
    noise = threading.Thread(target=draw_from_the_shared_generator)
    noise.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    noise.join()
    assert in_parallel == one_after_another
    assert len(set(one_after_another.values())) == len(seeds)
