"""A refused call leaves the model as it was: quantize_ (every way of
calibrating) and shard_ change no layer when one of them is refused."""
import socket

import pytest
import torch
import torch.distributed as dist
from torch import nn

import tesk
import tesk.distributed
from tesk.nn import TrellisLinear


class Chain(nn.Module):
    """Three linears; `gain` scales what the last one receives."""

    def __init__(self, widths=(64, 64, 64, 64)):
        super().__init__()
        torch.manual_seed(21)
        self.a = nn.Linear(widths[0], widths[1])
        self.b = nn.Linear(widths[1], widths[2])
        self.c = nn.Linear(widths[2], widths[3])
        self.gain = 1.0

    def forward(self, x):
        return self.c(torch.relu(self.b(torch.relu(self.a(x)))) * self.gain)


def snapshot(model):
    return dict(model.named_modules()), {k: v.clone() for k, v in model.state_dict().items()}


def assert_untouched(model, before):
    modules, state = before
    now = dict(model.named_modules())
    assert now.keys() == modules.keys() and all(now[k] is modules[k] for k in modules), \
        [k for k in modules if now.get(k) is not modules[k]]
    after = model.state_dict()
    assert after.keys() == state.keys()
    for k in state:
        torch.testing.assert_close(after[k], state[k], rtol=0, atol=0, equal_nan=True, msg=k)


def nan_weight(model):
    with torch.no_grad():
        model.c.weight[5, 7] = float("nan")


def inf_inputs(model):
    model.gain = float("inf")


BATCHES = [torch.rand(8, 64) for _ in range(2)]

REFUSED = [
    ("weight", nan_weight, {}, "layer c: weight must be finite"),
    ("weight calibrated", nan_weight, dict(calibration=BATCHES), "layer c: weight must be finite"),
    ("weight sequential", nan_weight, dict(calibration=BATCHES, sequential=True), "layer c: weight must be finite"),
    ("inputs calibrated", inf_inputs, dict(calibration=BATCHES), "layer c: x must be finite"),
    ("inputs sequential", inf_inputs, dict(calibration=BATCHES, sequential=True), "layer c: x must be finite"),
]


@pytest.mark.parametrize("fault,kwargs,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_quantize_refused_model_untouched(fault, kwargs, message):
    model = Chain()
    fault(model)
    before = snapshot(model)
    with pytest.raises(ValueError) as info:
        tesk.quantize_(model, 2, progress=False, **kwargs)
    assert str(info.value) == message
    assert_untouched(model, before)


def test_quantize_interrupted_sequential_model_untouched(monkeypatch):
    """Ctrl-C while a later layer is encoded puts the earlier ones back."""
    import tesk.model
    model = Chain()
    before = snapshot(model)
    real = tesk.model.quantize_module

    def interrupted(fqn, *args, **kwargs):
        if fqn == "c":
            raise KeyboardInterrupt
        return real(fqn, *args, **kwargs)
    monkeypatch.setattr(tesk.model, "quantize_module", interrupted)
    with pytest.raises(KeyboardInterrupt):
        tesk.quantize_(model, 2, progress=False, calibration=BATCHES, sequential=True)
    assert_untouched(model, before)


@pytest.fixture
def one_rank_group():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=0, world_size=1)
    yield
    dist.destroy_process_group()


@pytest.mark.heavy  # a process group
@pytest.mark.parametrize("plan,message", [
    ({"a": "colwise", "b": "rowwise", "c": "colwise"}, "c: padded layers (64 -> 100) cannot be sharded"),
    ({"a": "colwise", "b": "sideways"}, "style must be 'colwise' or 'rowwise', got 'sideways'"),
], ids=["padded", "unknown style"])
def test_shard_refused_model_untouched(one_rank_group, plan, message):
    model = Chain(widths=(64, 64, 64, 100))
    tesk.quantize_(model, 2, progress=False)
    before = snapshot(model)
    with pytest.raises(ValueError) as info:
        tesk.distributed.shard_(model, plan=plan)
    assert str(info.value) == message
    assert_untouched(model, before)
    assert isinstance(model.a, TrellisLinear)
