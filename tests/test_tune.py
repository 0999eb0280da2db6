"""Tuning after rounding (quantize_'s tune_steps): each block's vectors (the
trellis layers' su and sv, norm weights, biases) trained for the float
block's outputs, the packed words frozen."""
import copy

import pytest
import torch
from torch import nn

import tesk
from tesk.model import _TunedLinear
from tesk.nn import TrellisLinear


@pytest.mark.parametrize("in_f,out_f,bits2", [(64, 32, None), (100, 40, None), (72, 96, 2)])
def test_float_forward_of_real_scales(in_f, out_f, bits2):
    """With su and sv real scales rather than signs (what tuning makes of
    them), the layer's kernel computes diag(su) W0 diag(sv), W0 the decoded
    words, as the float forward that tuning trains does; padded widths
    included."""
    gen = torch.Generator().manual_seed(in_f + out_f)
    linear = nn.Linear(in_f, out_f)
    layer = TrellisLinear.from_float(linear, 2, bits2)
    with torch.no_grad():
        layer.su.mul_(torch.rand(layer.m_pad, generator=gen) + 0.5)
        layer.sv.mul_(torch.rand(layer.n_pad, generator=gen) + 0.5)
    x = torch.randn(5, in_f, generator=gen)
    w0 = layer.dequantize(scaled=False).double()
    want = (x.double() * layer.sv[:in_f].double()) @ w0.T * layer.su[:out_f].double() + linear.bias.double()
    scale = want.abs().max().item()
    with torch.no_grad():
        assert torch.allclose(layer(x).double(), want, atol=1e-5 * scale, rtol=0)
        assert torch.allclose(_TunedLinear(layer)(x).double(), want, atol=1e-5 * scale, rtol=0)
    assert torch.allclose(layer.dequantize().double(),
                          layer.su[:out_f, None].double() * w0 * layer.sv[None, :in_f].double(), atol=1e-6)


def _tiny_llama():
    transformers = pytest.importorskip("transformers")
    config = transformers.LlamaConfig(vocab_size=96, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                                      num_attention_heads=4, num_key_value_heads=2, tie_word_embeddings=False,
                                      attention_bias=True)
    torch.manual_seed(21)
    model = transformers.LlamaForCausalLM(config).eval()
    with torch.no_grad():
        # Weights of a trained model's spread (the default init is near zero, where blocks are the identity).
        for p in model.model.layers.parameters():
            p.normal_(0, 0.15) if p.dim() > 1 else p.uniform_(0.5, 1.5)
    return model


def _batches():
    gen = torch.Generator().manual_seed(22)
    return [{"input_ids": torch.randint(1, 96, (2, 24), generator=gen)} for _ in range(4)]


def _block_errors(model, reference, batches):
    """Each block's relative output error against the float block, both on the float model's block inputs."""
    inputs = {}
    handles = [b.register_forward_pre_hook(lambda m, a, k, i=i: inputs.setdefault(i, []).append((a, k)),
                                           with_kwargs=True) for i, b in enumerate(reference.model.layers)]
    with torch.no_grad():
        for batch in batches:
            reference(**batch)
    for h in handles:
        h.remove()
    errors = []
    with torch.no_grad():
        for i, (ours, theirs) in enumerate(zip(model.model.layers, reference.model.layers)):
            err = norm = 0.0
            for a, k in inputs[i]:
                want, got = theirs(*a, **k), ours(*a, **k)
                want, got = (t if isinstance(t, torch.Tensor) else t[0] for t in (want, got))
                err += (got - want).square().sum().item()
                norm += want.square().sum().item()
            errors.append((err / norm) ** 0.5)
    return errors


@pytest.mark.parametrize("sequential", [False, True])
def test_tuning_reduces_block_errors_and_round_trips(tmp_path, sequential):
    """Tuned, every block reproduces the float block better on the calibration
    data than calibrated rounding alone; without sequential the packed words
    are the untuned ones. The tuned model saves and loads to the same logits."""
    reference, batches = _tiny_llama(), _batches()
    plain, tuned = copy.deepcopy(reference), copy.deepcopy(reference)
    tesk.quantize_(plain, 2, calibration=batches, sequential=sequential)
    report = tesk.quantize_(tuned, 2, calibration=batches, sequential=sequential, tune_steps=100, tune_lr=3e-3)
    assert report.tuned_blocks == 2 and "2 blocks tuned" in str(report)
    before, after = _block_errors(plain, reference, batches), _block_errors(tuned, reference, batches)
    assert all(a < 0.9 * b for a, b in zip(after, before)), (before, after)

    layers = [(n, m) for n, m in tuned.named_modules() if isinstance(m, TrellisLinear)]
    q_proj = tuned.model.layers[0].self_attn.q_proj
    assert not torch.equal(q_proj.sv.abs(), torch.ones_like(q_proj.sv))
    assert not torch.equal(q_proj.bias, reference.model.layers[0].self_attn.q_proj.bias)
    assert not torch.equal(tuned.model.layers[1].input_layernorm.weight,
                           reference.model.layers[1].input_layernorm.weight)
    # The layers outside the blocks are not tuned (lm_head), nor the model's final norm.
    assert torch.equal(tuned.lm_head.sv.abs(), torch.ones_like(tuned.lm_head.sv))
    assert torch.equal(tuned.model.norm.weight, reference.model.norm.weight)
    if not sequential:
        for name, layer in layers:
            assert torch.equal(layer.packed, plain.get_submodule(name).packed), name

    tesk.save_quantized(tuned, tmp_path)
    fresh = tesk.load_quantized(_tiny_llama(), tmp_path)
    ids = torch.randint(1, 96, (2, 16), generator=torch.Generator().manual_seed(23))
    with torch.no_grad():
        assert torch.equal(fresh.eval()(ids).logits, tuned(ids).logits)


class Stack(nn.Module):
    def __init__(self, blocks=True):
        super().__init__()
        self.blocks = nn.ModuleList(nn.Linear(64, 64) for _ in range(2)) if blocks else None
        self.head = nn.Linear(64, 64)

    def forward(self, x):
        for block in self.blocks or ():
            x = block(x)
        return self.head(x)


@pytest.mark.parametrize("kwargs,message", [
    (dict(tune_steps=-1, calibration=[torch.randn(4, 64)]), "tune_steps must be a non-negative int, got -1"),
    (dict(tune_steps=True, calibration=[torch.randn(4, 64)]), "tune_steps must be a non-negative int, got True"),
    (dict(tune_steps=10), "tune_steps needs calibration batches"),
    (dict(tune_steps=10, calibration=[torch.randn(4, 64)], blocks=False),
     "tune_steps needs a model of repeated blocks (an nn.ModuleList of them holding the layers to quantize)"),
])
def test_tuning_refused(kwargs, message):
    model = Stack(kwargs.pop("blocks", True))
    state = copy.deepcopy(model.state_dict())
    with pytest.raises(ValueError) as e:
        tesk.quantize_(model, 2, **kwargs)
    assert str(e.value) == message
    assert all(isinstance(m, nn.Linear) for m in (model.head, *(model.blocks or ())))
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())


def test_tuning_undone_on_failure(monkeypatch):
    """A run stopped after a block was tuned (sequential: its norms changed in
    place) leaves the model's float parameters as they were."""
    model, batches = _tiny_llama(), _batches()
    state = copy.deepcopy(model.state_dict())
    from_float = TrellisLinear.from_float
    done = []

    def failing(linear, *args, **kwargs):
        if len(done) == 7:  # the first layer of block 1, block 0 tuned
            raise KeyboardInterrupt
        done.append(1)
        return from_float(linear, *args, **kwargs)
    monkeypatch.setattr(TrellisLinear, "from_float", staticmethod(failing))
    with pytest.raises(KeyboardInterrupt):
        tesk.quantize_(model, 2, calibration=batches, sequential=True, tune_steps=5)
    after = model.state_dict()
    assert after.keys() == state.keys()
    assert all(torch.equal(after[k], v) for k, v in state.items())
