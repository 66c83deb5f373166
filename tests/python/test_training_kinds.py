"""The kinds that shape training: label smoothing of the classification losses against an
independent definition (NumPy in float64, and PyTorch's CrossEntropyLoss(label_smoothing=...)
where torch is installed), and the learning-rate schedules: their formulas, the rate each step
takes, callbacks, and saving with the optimizer and the model."""

import copy
import json
import pickle

import numpy as np
import pytest

import vantik
from helpers import compiled, F

try:
    import torch
except ImportError:  # PyPy and lean installs: the NumPy definition still runs
    torch = None


# ---------------------------------------------------------------------------------------------
# Label smoothing


def smoothed_loss_and_gradient(kind, logits, y, epsilon, weights):
    """The weighted loss and its gradient by the logits, in float64, from the definitions: the
    softmax loss's target rows become (1-ε)·y + ε/K; the binary loss's targets y·(1-ε) + ε/2."""
    z, y, w = (np.asarray(a, np.float64) for a in (logits, y, weights))
    if kind == "softmax":
        t = (1 - epsilon) * y + epsilon / y.shape[1]
        shifted = z - z.max(axis=1, keepdims=True)
        log_p = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        rows = -(t * log_p).sum(axis=1)
        gradient = np.exp(log_p) - t
    else:
        t = y * (1 - epsilon) + epsilon / 2
        rows = (np.maximum(z, 0) - t * z + np.log1p(np.exp(-np.abs(z)))).sum(axis=1)
        gradient = 1 / (1 + np.exp(-z)) - t
    return (rows * w).sum() / w.sum(), gradient * w[:, None] / w.sum()


def torch_loss_and_gradient(kind, logits, y, epsilon, weights):
    z = torch.tensor(logits, dtype=torch.float64, requires_grad=True)
    target, w = torch.tensor(y, dtype=torch.float64), torch.tensor(weights, dtype=torch.float64)
    if kind == "softmax":
        rows = torch.nn.functional.cross_entropy(
            z, target, reduction="none", label_smoothing=epsilon
        )
    else:  # torch's binary loss has no smoothing of its own: the targets are smoothed as defined
        rows = torch.nn.functional.binary_cross_entropy_with_logits(
            z, target * (1 - epsilon) + epsilon / 2, reduction="none"
        ).sum(dim=1)
    loss = (rows * w).sum() / w.sum()
    loss.backward()
    return loss.item(), z.grad.numpy()


LOSSES = {"softmax": vantik.SoftmaxCrossEntropyLoss, "bce": vantik.BinaryCrossEntropyLoss}
REFERENCES = {"numpy": smoothed_loss_and_gradient, "torch": torch_loss_and_gradient}


@pytest.mark.parametrize("reference", list(REFERENCES))
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("epsilon", [0.0, 0.1, 0.45])
@pytest.mark.parametrize("kind", list(LOSSES))
def test_label_smoothing_matches_its_definition(kind, epsilon, weighted, reference):
    """One full batch through one dense layer with SGD(1): the epoch's loss is the loss at the
    first weights, and the weights move by -X^T·gradient, the bias by the gradient's column sums."""
    if reference == "torch" and torch is None:
        pytest.skip("torch is not installed")
    rng = np.random.default_rng(7)
    n, d, k = 24, 5, 4
    X = rng.normal(size=(n, d)).astype(F)
    if kind == "softmax":
        y = np.eye(k, dtype=F)[rng.integers(0, k, n)]
        y[:3] = rng.dirichlet(np.ones(k), 3).astype(F)  # soft target rows too
    else:
        y = rng.integers(0, 2, (n, k)).astype(F)
        y[:3] = rng.uniform(size=(3, k)).astype(F)
    weights = rng.uniform(0.2, 3.0, n).astype(F) if weighted else np.ones(n, F)
    weights[5] = 0.0 if weighted else 1.0
    layer = vantik.DenseLayer(d, k, seed=3)
    W, b = layer.get_weights().astype(np.float64), layer.get_bias().astype(np.float64)
    loss = LOSSES[kind](label_smoothing=epsilon)
    model = compiled(layer, optimizer=vantik.SGD(1.0), loss=loss)
    model.fit(
        X, y, 1, batch_size=n, verbose=False, seed=1, sample_weight=weights if weighted else None
    )
    logits = X.astype(np.float64) @ W + b
    expected_loss, gradient = REFERENCES[reference](kind, logits, y, epsilon, weights)
    assert model.history["loss"][0] == pytest.approx(expected_loss, rel=2e-6)
    np.testing.assert_allclose(
        W - layer.get_weights(), X.T.astype(np.float64) @ gradient, rtol=1e-5, atol=2e-6
    )
    np.testing.assert_allclose(
        b - layer.get_bias(), gradient.sum(axis=0, keepdims=True), rtol=1e-5, atol=2e-6
    )


@pytest.mark.parametrize("kind", list(LOSSES))
def test_label_smoothing_is_a_keyword_setting_checked_and_kept(kind):
    cls = LOSSES[kind]
    assert repr(cls()) == f"{cls.__name__}()"
    assert repr(cls(label_smoothing=0.25)) == f"{cls.__name__}(label_smoothing=0.25)"
    assert cls().label_smoothing == 0.0 and cls(label_smoothing=0.25).label_smoothing == 0.25
    for bad in (-0.1, 1.0, 1.5, float("nan")):
        with pytest.raises(ValueError, match="label_smoothing must be at least 0 and below 1"):
            cls(label_smoothing=bad)
    with pytest.raises(TypeError):
        cls(0.1)  # keyword-only


def test_no_smoothing_trains_to_the_bit_as_before():
    """label_smoothing=0.0 takes the unsmoothed arithmetic: the same bits as the plain loss, and a
    small smoothing changes them."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(64, 6)).astype(F)
    y = np.eye(3, dtype=F)[rng.integers(0, 3, 64)]

    def weights(loss):
        layer = vantik.DenseLayer(6, 3, seed=2)
        compiled(layer, optimizer=vantik.Adam(0.01), loss=loss).fit(
            X, y, 3, batch_size=16, verbose=False, seed=4
        )
        return layer.get_weights().tobytes()

    plain = weights(vantik.SoftmaxCrossEntropyLoss())
    assert weights(vantik.SoftmaxCrossEntropyLoss(label_smoothing=0.0)) == plain
    assert weights(vantik.SoftmaxCrossEntropyLoss(label_smoothing=0.01)) != plain


def test_model_files_written_before_a_setting_existed_load_with_its_default(tmp_path):
    """A file whose loss entry has no "label_smoothing" (written before the setting) means 0."""
    layer = vantik.DenseLayer(3, 2, seed=1)
    model = compiled(layer, loss=vantik.SoftmaxCrossEntropyLoss())
    path = tmp_path / "model.npz"
    model.save(path)
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    description = json.loads(str(arrays["description"]))
    assert description["loss"] == {"type": "SoftmaxCrossEntropyLoss", "label_smoothing": 0.0}
    del description["loss"]["label_smoothing"]
    arrays["description"] = np.array(json.dumps(description))
    np.savez(path, **arrays)
    loaded = vantik.Model.load(path)
    assert repr(loaded) == repr(model)
    # A setting without a default is still required.
    del description["layers"][0]["input_size"]
    arrays["description"] = np.array(json.dumps(description))
    np.savez(path, **arrays)
    with pytest.raises(ValueError, match='no "input_size"'):
        vantik.Model.load(path)


# ---------------------------------------------------------------------------------------------
# Learning-rate schedules


def cosine_reference(p, total, warmup=0, end=0.0):
    if p < warmup:
        return p / warmup
    progress = 1.0 if total == warmup else min(1.0, (p - warmup) / (total - warmup))
    return end + (1 - end) * 0.5 * (1 + np.cos(np.pi * progress))


# OneCycleSchedule's defaults, as the float32 settings it keeps.
ONE_CYCLE_PEAK_AT, ONE_CYCLE_START, ONE_CYCLE_END = F(0.3), F(0.04), F(4e-6)


def one_cycle_reference(
    p, total, peak_at=ONE_CYCLE_PEAK_AT, start=ONE_CYCLE_START, end=ONE_CYCLE_END
):
    peak = float(peak_at) * (total - 1)
    if p <= peak:
        return 1.0 if peak == 0 else float(start) + (1 - float(start)) * p / peak
    span = total - 1 - peak
    progress = 1.0 if span <= 0 else min(1.0, (p - peak) / span)
    return float(end) + (1 - float(end)) * 0.5 * (1 + np.cos(np.pi * progress))


def coslog_reference(p, total, cycles=4):
    t = min(1.0, p / total)
    return 0.5 * (1 - np.cos(2 * np.pi * np.log2(1 + (2**cycles - 1) * t)))


# schedule -> its factor at position p, written from the definitions in docs/kinds-training.md
SCHEDULES = {
    "constant": (vantik.ConstantSchedule(), lambda p: 1.0),
    "step": (vantik.StepSchedule(3, gamma=0.5), lambda p: 0.5 ** (p // 3)),
    "step-default": (vantik.StepSchedule(4), lambda p: float(F(0.1)) ** (p // 4)),
    "cosine": (vantik.CosineSchedule(20), lambda p: cosine_reference(p, 20)),
    "cosine-warmup": (
        vantik.CosineSchedule(20, warmup=5, end_factor=0.125),
        lambda p: cosine_reference(p, 20, 5, 0.125),
    ),
    "cosine-all-warmup": (vantik.CosineSchedule(6, warmup=6), lambda p: cosine_reference(p, 6, 6)),
    "one-cycle": (vantik.OneCycleSchedule(21), lambda p: one_cycle_reference(p, 21)),
    "one-cycle-set": (
        vantik.OneCycleSchedule(10, peak_at=0.5, start_factor=0.25, end_factor=0.0),
        lambda p: one_cycle_reference(p, 10, F(0.5), F(0.25), F(0.0)),
    ),
    "one-cycle-peak-first": (
        vantik.OneCycleSchedule(8, peak_at=0.0),
        lambda p: one_cycle_reference(p, 8, F(0.0)),
    ),
    "one-cycle-one-step": (vantik.OneCycleSchedule(1), lambda p: one_cycle_reference(p, 1)),
    "coslog4": (vantik.CyclicCosineSchedule(60), lambda p: coslog_reference(p, 60)),
    "coslog2": (vantik.CyclicCosineSchedule(30, cycles=2), lambda p: coslog_reference(p, 30, 2)),
}


@pytest.mark.parametrize("name", list(SCHEDULES))
def test_each_schedule_follows_its_formula(name):
    schedule, reference = SCHEDULES[name]
    positions = range(0, 80)  # past every schedule's end, where the last value holds
    np.testing.assert_allclose(
        [schedule.factor(p) for p in positions],
        [reference(p) for p in positions],
        rtol=1e-12,
        atol=1e-12,
    )


def test_coslog_has_its_cycles_where_realmlp_puts_them():
    schedule = vantik.CyclicCosineSchedule(15 * 1000)
    for end in (1, 3, 7, 15):  # the cycles end at t = 1/15, 3/15, 7/15, 1
        assert schedule.factor(end * 1000) == pytest.approx(0.0, abs=1e-12)
    assert schedule.factor(round((np.sqrt(2) - 1) * 1000)) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: vantik.StepSchedule(0), "step_size must be at least 1"),
        (lambda: vantik.StepSchedule(2, gamma=-0.5), "gamma must be a finite number >= 0"),
        (lambda: vantik.StepSchedule(2, gamma=float("nan")), "gamma"),
        (lambda: vantik.CosineSchedule(0), "total_steps must be at least 1"),
        (lambda: vantik.CosineSchedule(5, warmup=6), "warmup must be between 0 and total_steps"),
        (lambda: vantik.CosineSchedule(5, warmup=-1), "warmup"),
        (lambda: vantik.CosineSchedule(5, end_factor=float("inf")), "end_factor"),
        (lambda: vantik.OneCycleSchedule(5, peak_at=1.5), "peak_at must be between 0 and 1"),
        (lambda: vantik.OneCycleSchedule(5, start_factor=-1.0), "start_factor"),
        (lambda: vantik.CyclicCosineSchedule(5, cycles=0), "cycles must be between 1 and 30"),
        (lambda: vantik.CyclicCosineSchedule(-3), "total_steps"),
        (lambda: vantik.ConstantSchedule().factor(-1), "position must be at least 0"),
    ],
)
def test_schedule_settings_out_of_range_raise_value_error(make, error):
    with pytest.raises(ValueError, match=error):
        make()


def regression_data(n=48, d=5, k=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)).astype(F), rng.normal(size=(n, k)).astype(F)


OPTIMIZERS = {
    "sgd": lambda lr, schedule=None: vantik.SGD(lr, momentum=0.5, schedule=schedule),
    "adam": lambda lr, schedule=None: vantik.Adam(lr, schedule=schedule),
    "adamw": lambda lr, schedule=None: vantik.AdamW(lr, weight_decay=0.5, schedule=schedule),
}


@pytest.mark.parametrize("optimizer", list(OPTIMIZERS))
def test_each_step_takes_the_scheduled_rate(optimizer):
    """One batch per epoch: a schedule gives the same bits as setting float32(rate · factor)
    by hand before every step, and callbacks see the position and the next step's rate."""
    X, y = regression_data()
    schedule = vantik.CosineSchedule(6, warmup=2, end_factor=0.25)
    base = F(0.05)

    def rate(position):
        return float(F(float(base) * schedule.factor(position)))

    def trained(make_optimizer, callback):
        layer = vantik.DenseLayer(5, 3, seed=4)
        model = compiled(layer, optimizer=make_optimizer, loss=vantik.MSELoss())
        model.fit(X, y, 6, batch_size=len(X), verbose=False, shuffle=False, callback=callback)
        return layer.get_weights().tobytes() + layer.get_bias().tobytes()

    scheduled = OPTIMIZERS[optimizer](float(base), schedule)
    seen = []
    scheduled_bits = trained(
        scheduled,
        lambda epoch, logs: seen.append(
            (scheduled.schedule_position, scheduled.current_learning_rate)
        ),
    )
    assert seen == [(p, rate(p)) for p in range(1, 7)]
    assert scheduled.learning_rate == base  # the base rate is left as it was

    by_hand = OPTIMIZERS[optimizer](rate(0))

    def set_rate(epoch, logs):
        by_hand.learning_rate = rate(epoch + 1)
        assert by_hand.schedule_position == 0 and by_hand.current_learning_rate == rate(epoch + 1)

    assert trained(by_hand, set_rate) == scheduled_bits


def test_the_position_counts_batches_and_restarts_at_compile():
    X, y = regression_data()
    optimizer = vantik.SGD(0.01, schedule=vantik.StepSchedule(5, gamma=0.5))
    model = compiled(vantik.DenseLayer(5, 3, seed=1), optimizer=optimizer)
    model.fit(X, y, 2, batch_size=10, verbose=False, seed=1)  # 5 batches an epoch
    assert optimizer.schedule_position == 10
    assert optimizer.current_learning_rate == F(0.01 * 0.25)
    model.compile(optimizer, vantik.MSELoss())
    assert optimizer.schedule_position == 0 and optimizer.current_learning_rate == F(0.01)
    # Without a schedule nothing is counted.
    plain = vantik.SGD(0.01)
    compiled(vantik.DenseLayer(5, 3, seed=1), optimizer=plain).fit(X, y, 1, verbose=False)
    assert plain.schedule_position == 0 and plain.schedule is None


def test_a_callback_sets_the_base_rate_the_schedule_multiplies():
    """Assigning learning_rate replaces the base rate: the schedule goes on, at the new scale."""
    X, y = regression_data()
    schedule = vantik.OneCycleSchedule(24)
    optimizer = vantik.Adam(0.1, schedule=schedule)
    model = compiled(vantik.DenseLayer(5, 3, seed=2), optimizer=optimizer)
    seen = []

    def halve_after_the_second_epoch(epoch, logs):
        if epoch == 1:
            optimizer.learning_rate = optimizer.learning_rate / 2
        seen.append((optimizer.learning_rate, optimizer.current_learning_rate))

    model.fit(X, y, 4, batch_size=8, verbose=False, seed=3, callback=halve_after_the_second_epoch)
    bases = [F(0.1), F(0.05), F(0.05), F(0.05)]
    assert seen == [(b, F(float(b) * schedule.factor(6 * (e + 1)))) for e, b in enumerate(bases)]


def test_a_schedule_goes_with_the_optimizer_and_its_position_with_the_model(tmp_path):
    schedule = vantik.CosineSchedule(100, warmup=10, end_factor=0.5)
    optimizer = vantik.AdamW(0.01, weight_decay=0.25, schedule=schedule)
    assert repr(optimizer) == (
        "AdamW(learning_rate=0.01, weight_decay=0.25, "
        "schedule=CosineSchedule(100, warmup=10, end_factor=0.5))"
    )
    assert repr(vantik.SGD(schedule=vantik.ConstantSchedule())) == (
        "SGD(learning_rate=0.01, schedule=ConstantSchedule())"
    )
    for twin in (
        copy.copy(optimizer),
        copy.deepcopy(optimizer),
        pickle.loads(pickle.dumps(optimizer)),
    ):
        assert repr(twin) == repr(optimizer) and twin.schedule is not None
        assert twin.schedule_position == 0  # the position is the model's state
    X, y = regression_data()
    model = compiled(vantik.DenseLayer(5, 3, seed=1), optimizer=optimizer)
    model.fit(X, y, 1, batch_size=16, verbose=False, seed=1)
    path = tmp_path / "model.npz"
    model.save(path)
    loaded = vantik.Model.load(path)
    with np.load(path, allow_pickle=False) as archive:
        description = json.loads(str(archive["description"]))
    assert description["optimizer"]["schedule"] == {
        "type": "CosineSchedule",
        "total_steps": 100,
        "warmup": 10,
        "end_factor": 0.5,
    }
    assert description["optimizer_state"] == {"step_count": 3, "schedule_position": 3}
    assert repr(loaded) == repr(model)


@pytest.mark.parametrize("how", ["file", "pickle", "deepcopy"])
@pytest.mark.parametrize("optimizer", list(OPTIMIZERS))
def test_a_scheduled_fit_continues_exactly_after_save_and_load(optimizer, how, tmp_path):
    """2×N epochs in one fit give the bits of N epochs, a trip out of the process, and N more."""
    X, y = regression_data(n=40)

    def model_with_schedule():
        schedule = vantik.CyclicCosineSchedule(4 * 5 * 2, cycles=3)  # 5 batches an epoch
        return compiled(
            vantik.DenseLayer(5, 8, seed=6),
            vantik.TanhLayer(),
            vantik.DenseLayer(8, 3, seed=7),
            optimizer=OPTIMIZERS[optimizer](0.02, schedule),
            loss=vantik.MSELoss(),
        )

    def fit(model, epochs):
        model.fit(X, y, epochs, batch_size=8, verbose=False, shuffle=False)

    whole = model_with_schedule()
    fit(whole, 4)
    halves = model_with_schedule()
    fit(halves, 2)
    if how == "file":
        halves.save(tmp_path / "half.npz")
        halves = vantik.Model.load(tmp_path / "half.npz")
    else:
        halves = pickle.loads(pickle.dumps(halves)) if how == "pickle" else copy.deepcopy(halves)
    assert halves.layers[0].get_weights().tobytes() != whole.layers[0].get_weights().tobytes()
    fit(halves, 2)
    probe = np.linspace(-2, 2, 50, dtype=F).reshape(10, 5)
    assert halves.predict(probe).tobytes() == whole.predict(probe).tobytes()
    for a, b in zip(halves.layers[::2], whole.layers[::2]):
        assert a.get_weights().tobytes() == b.get_weights().tobytes()


# ---------------------------------------------------------------------------------------------
# Activations and layer normalisation

SELU_ALPHA, SELU_SCALE = 1.6732632423543772848170429916717, 1.0507009873554804934193349852946


def numpy_layer(name, x, scale=None, shift=None, epsilon=None):
    """The layers' definitions in float64."""
    from math import erf

    if name == "silu":
        return x / (1 + np.exp(-x))
    if name == "gelu":
        return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))
    if name == "mish":
        return x * np.tanh(np.logaddexp(0, x))
    if name == "selu":
        return SELU_SCALE * np.where(x > 0, x, SELU_ALPHA * np.expm1(np.minimum(x, 0)))
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    return (x - mean) / np.sqrt(var + epsilon) * scale + shift


def torch_layer(name, x, scale=None, shift=None, epsilon=None):
    f = torch.nn.functional
    if name == "layer_norm":
        return f.layer_norm(x, (x.shape[1],), scale, shift, eps=epsilon)
    return {"silu": f.silu, "gelu": f.gelu, "mish": f.mish, "selu": f.selu}[name](x)


ACTIVATIONS = {
    "silu": vantik.SiLULayer,
    "gelu": vantik.GELULayer,
    "mish": vantik.MishLayer,
    "selu": vantik.SELULayer,
}


@pytest.mark.parametrize("reference", ["numpy", "torch"])
@pytest.mark.parametrize("name", list(ACTIVATIONS) + ["layer_norm"])
def test_new_layers_match_their_reference_with_gradients(name, reference):
    """Dense → the layer → dense, one full batch at a rate of 1, squared error: predict matches
    the reference's forward pass, and the first dense layer's step (which the layer's backward
    pass reaches) the reference's gradient. The layer norm's own scale and shift too."""
    if reference == "torch" and torch is None:
        pytest.skip("torch is not installed")
    rng = np.random.default_rng(11)
    X = (rng.normal(size=(32, 4)) * 2).astype(F)
    y = rng.normal(size=(32, 2)).astype(F)
    first, last = vantik.DenseLayer(4, 6, seed=1), vantik.DenseLayer(6, 2, seed=2)
    layer = vantik.LayerNormLayer(6, epsilon=0.01) if name == "layer_norm" else ACTIVATIONS[name]()
    optimizer = vantik.SGD(0.05)
    model = compiled(first, layer, last, optimizer=optimizer, loss=vantik.MSELoss())
    settings = {}
    if name == "layer_norm":
        # A few small steps first, so that the scale and shift are no longer 1 and 0.
        model.fit(X, y, 3, batch_size=8, verbose=False, seed=2)
        settings = {
            "epsilon": 0.01,
            "scale": layer.get_scale().reshape(-1),
            "shift": layer.get_shift().reshape(-1),
        }
    params = [first.get_weights(), first.get_bias(), last.get_weights(), last.get_bias()]
    if name == "layer_norm":
        params += [layer.get_scale(), layer.get_shift()]
        assert not np.allclose(params[4], 1.0) and not np.allclose(params[5], 0.0)
    predicted = model.predict(X)

    if reference == "numpy":

        def forward(W1, b1, W2, b2):
            return numpy_layer(name, X.astype(np.float64) @ W1 + b1, **settings) @ W2 + b2

        expected = forward(*[p.astype(np.float64) for p in params[:4]])
        # The gradient of the mean squared error by the first layer's weights, by central
        # differences (the definitions are smooth where these inputs fall).
        W1 = params[0].astype(np.float64)
        rest = [p.astype(np.float64) for p in params[1:4]]
        gradient = np.zeros_like(W1)
        for index in np.ndindex(W1.shape):
            step = np.zeros_like(W1)
            step[index] = 1e-6
            up = ((forward(W1 + step, *rest) - y) ** 2).sum(axis=1).mean()
            down = ((forward(W1 - step, *rest) - y) ** 2).sum(axis=1).mean()
            gradient[index] = (up - down) / 2e-6
        gradients = {0: gradient}
    else:
        tensors = [torch.tensor(p.astype(np.float64), requires_grad=True) for p in params]
        if name == "layer_norm":
            settings = dict(
                epsilon=0.01, scale=tensors[4].reshape(-1), shift=tensors[5].reshape(-1)
            )
        hidden = torch.tensor(X, dtype=torch.float64) @ tensors[0] + tensors[1]
        out = torch_layer(name, hidden, **settings) @ tensors[2] + tensors[3]
        ((out - torch.tensor(y, dtype=torch.float64)) ** 2).sum(dim=1).mean().backward()
        expected = out.detach().numpy()
        gradients = {k: tensors[k].grad.numpy() for k in range(len(tensors))}

    np.testing.assert_allclose(predicted, expected, rtol=1e-5, atol=1e-5)
    optimizer.learning_rate = 1.0
    model.fit(X, y, 1, batch_size=len(X), verbose=False, shuffle=False)
    moved = [first.get_weights(), first.get_bias(), last.get_weights(), last.get_bias()]
    if name == "layer_norm":
        moved += [layer.get_scale(), layer.get_shift()]
    for k, gradient in gradients.items():
        np.testing.assert_allclose(
            params[k] - moved[k], gradient, rtol=1e-4, atol=1e-5, err_msg=f"parameter {k}"
        )


def test_new_layers_settings_checks_and_reprs():
    assert [repr(cls()) for cls in ACTIVATIONS.values()] == [
        "SiLULayer()",
        "GELULayer()",
        "MishLayer()",
        "SELULayer()",
    ]
    layer = vantik.LayerNormLayer(4)
    assert repr(layer) == "LayerNormLayer(4)" and layer.size == 4 and layer.epsilon == F(1e-5)
    assert repr(vantik.LayerNormLayer(4, epsilon=0.5)) == "LayerNormLayer(4, epsilon=0.5)"
    np.testing.assert_array_equal(layer.get_scale(), np.ones((1, 4), F))
    np.testing.assert_array_equal(layer.get_shift(), np.zeros((1, 4), F))
    for bad in (0.0, -1.0, float("inf"), float("nan")):
        with pytest.raises(
            ValueError, match="LayerNormLayer epsilon must be a finite number above 0"
        ):
            vantik.LayerNormLayer(4, epsilon=bad)
    with pytest.raises(ValueError, match="LayerNormLayer size must not be negative"):
        vantik.LayerNormLayer(-1)
    model = compiled(vantik.LayerNormLayer(4))
    with pytest.raises(ValueError):
        model.predict(np.zeros((2, 3), F))  # needs its width


def plain_stack():
    shared = vantik.GELULayer()
    norm = vantik.LayerNormLayer(8, epsilon=1e-3)
    return [
        vantik.DenseLayer(6, 8, seed=1),
        vantik.SiLULayer(),
        norm,
        shared,
        vantik.DenseLayer(8, 8, seed=2),
        vantik.MishLayer(),
        shared,
        norm,
        vantik.SELULayer(),
        vantik.LayerNormLayer(8),
        vantik.DenseLayer(8, 3, seed=3),
    ]


def ensemble_stack():
    """The layers inside an ensemble too, where ONNX holds [members, batch, width] values."""
    return [
        vantik.DenseLayer(6, 8, seed=1),
        vantik.LayerNormLayer(8),
        vantik.EnsembleCopyLayer(3),
        vantik.BatchEnsembleLayer(8, 8, 3, seed=2),
        vantik.LayerNormLayer(8),
        vantik.GELULayer(),
        vantik.SiLULayer(),
        vantik.MishLayer(),
        vantik.SELULayer(),
        vantik.EnsembleHeadLayer(8, 3, 3, seed=3),
    ]


@pytest.mark.parametrize("stack", [plain_stack, ensemble_stack], ids=["plain", "ensemble"])
def test_new_layers_export_to_onnx_equal_to_predict(stack):
    onnx = pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    rng = np.random.default_rng(4)
    X = (rng.normal(size=(200, 6)) * 3).astype(F)
    model = compiled(*stack(), optimizer=vantik.Adam(0.01))
    model.fit(
        X, rng.normal(size=(200, 3)).astype(F), 2, verbose=False, seed=1
    )  # moves scale, shift
    data = model.to_onnx()
    onnx.checker.check_model(onnx.load_from_string(data))
    got = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, {"X": X})[0]
    np.testing.assert_allclose(got, model.predict(X), rtol=1e-5, atol=1e-5)


def test_seeded_fits_of_the_new_kinds_give_the_same_bits_at_1_to_15_threads():
    """Every kind of this page in one fit (the layers train rows apart, so batches of 256 rows
    train in shards): the same weights and predictions at every thread count."""
    rng = np.random.default_rng(8)
    X = rng.normal(size=(1100, 24)).astype(F)
    y = np.eye(5, dtype=F)[rng.integers(0, 5, 1100)]
    before = vantik.get_num_threads()
    results = []
    try:
        for count in (1, 2, 3, 4, 8, 15):
            vantik.set_num_threads(count)
            layers = [
                vantik.DenseLayer(24, 128, seed=1),
                vantik.SiLULayer(),
                vantik.LayerNormLayer(128),
                vantik.DenseLayer(128, 128, seed=2),
                vantik.GELULayer(),
                vantik.DenseLayer(128, 64, seed=3),
                vantik.MishLayer(),
                vantik.DenseLayer(64, 64, seed=4),
                vantik.SELULayer(),
                vantik.DenseLayer(64, 5, seed=5),
            ]
            optimizer = vantik.AdamW(2e-3, schedule=vantik.CyclicCosineSchedule(2 * 5))
            model = compiled(
                *layers,
                optimizer=optimizer,
                loss=vantik.SoftmaxCrossEntropyLoss(label_smoothing=0.1),
            )
            model.fit(X, y, 2, batch_size=256, verbose=False, seed=5)
            results.append(
                [
                    layers[0].get_weights(),
                    layers[2].get_scale(),
                    layers[2].get_shift(),
                    layers[9].get_weights(),
                    model.predict(X),
                ]
            )
    finally:
        vantik.set_num_threads(before)
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert a.tobytes() == b.tobytes()
