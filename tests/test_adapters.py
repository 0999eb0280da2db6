"""What users of other quantized formats reach for: float views and adapters
of trellis layers (dequantize, LoRA with peft), quantize on load, the casts
transformers allows on a float model, an import that names a torch mismatch."""
import subprocess
import sys

import pytest
import torch
import torch.nn.functional as F
from torch import nn

import tesk
from tesk.nn import TrellisLinear

transformers = pytest.importorskip("transformers")
peft = pytest.importorskip("peft", reason="peft not installed (the test extra has it)")


def tiny_llama(seed=0):
    config = transformers.LlamaConfig(vocab_size=96, hidden_size=64, intermediate_size=128,
                                      num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2)
    torch.manual_seed(seed)
    return transformers.LlamaForCausalLM(config).eval()


@pytest.mark.parametrize("in_f,out_f,bits,bits2,bias", [(64, 32, 2, None, True), (100, 40, 3, 2, False),
                                                       (256, 96, 4, None, True)])
def test_dequantize_reproduces_the_layer(in_f, out_f, bits, bits2, bias):
    torch.manual_seed(in_f)
    layer = TrellisLinear.from_float(nn.Linear(in_f, out_f, bias=bias), bits, bits2, progress=False)
    w = layer.dequantize()
    assert w.shape == (out_f, in_f) and w.dtype == torch.float32
    x = torch.randn(5, in_f)
    expected = layer(x).double()
    got = F.linear(x.double(), w.double(), None if layer.bias is None else layer.bias.double())
    # Both are fp32 sums of in_f products (one of them after the transforms).
    tol = 8 * in_f * torch.finfo(torch.float32).eps * (x.abs() @ w.abs().t().double().float()).max().item()
    assert (got - expected).abs().max().item() <= tol


def test_model_dequantize_gives_float_linears():
    model = tiny_llama()
    ids = torch.randint(0, 96, (2, 7))
    tesk.quantize_(model, 4, progress=False)
    quantized = model(ids).logits
    model.dequantize()
    assert not any(isinstance(m, TrellisLinear) for m in model.modules())
    assert isinstance(model.model.layers[0].self_attn.q_proj, nn.Linear)
    assert not getattr(model, "is_quantized", False)
    torch.testing.assert_close(model(ids).logits, quantized, atol=1e-4, rtol=1e-4)


def test_float_and_half_casts_keep_the_packed_state():
    model = tiny_llama()
    tesk.quantize_(model, 2, progress=False)
    ids = torch.randint(0, 96, (1, 5))
    before = model(ids).logits
    q = model.model.layers[0].self_attn.q_proj
    packed, scale = q.packed.clone(), q.wscale
    model.to(torch.bfloat16).float()
    assert q.packed.dtype == torch.int16 and torch.equal(q.packed, packed) and q.wscale == scale
    assert model.model.embed_tokens.weight.dtype == torch.float32
    # The embeddings and norms went through bf16 and back.
    torch.testing.assert_close(model(ids).logits, before, atol=0.05, rtol=0.05)


def test_lora_trains_the_adapters_only():
    model = tiny_llama()
    tesk.quantize_(model, 2, progress=False)
    config = peft.LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"], lora_dropout=0.0)
    model = peft.get_peft_model(model, config)
    wrapped = [m for m in model.modules() if isinstance(m, tesk.lora.TrellisLoraLinear)]
    assert len(wrapped) == 4  # q and v of two blocks
    trainable = {n for n, p in model.named_parameters() if p.requires_grad}
    assert trainable and all(".lora_A." in n or ".lora_B." in n for n in trainable), trainable
    packed = {n: b.clone() for n, b in model.named_buffers() if n.endswith("packed")}
    torch.manual_seed(1)
    ids = torch.randint(0, 96, (4, 12))
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-2)
    losses = []
    for _ in range(8):
        loss = model(input_ids=ids, labels=ids).loss
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0] - 0.05, losses
    for n, b in model.named_buffers():
        if n in packed:
            assert torch.equal(b, packed[n]), n
    with pytest.raises(NotImplementedError, match="cannot be merged into trellis-packed weights"):
        model.merge_and_unload()


def test_lora_starts_as_the_quantized_layer():
    """B starts at zero: wrapping changes no output until a step is taken."""
    model = tiny_llama()
    tesk.quantize_(model, 3, progress=False)
    ids = torch.randint(0, 96, (2, 6))
    before = model(ids).logits
    model = peft.get_peft_model(model, peft.LoraConfig(r=2, target_modules=["o_proj"]))
    torch.testing.assert_close(model(input_ids=ids).logits, before)


def test_quantize_on_load_then_save_and_reload(tmp_path):
    source = tmp_path / "float"
    tiny_llama().save_pretrained(source)
    float_model = transformers.AutoModelForCausalLM.from_pretrained(source).eval()
    config = tesk.TeskConfig(bits={"*.mlp.*": 2, "*": (4, 2)}, modules_to_not_convert=["v_proj"], seed=3)
    model = transformers.AutoModelForCausalLM.from_pretrained(source, quantization_config=config).eval()
    block = model.model.layers[1]
    assert isinstance(block.mlp.up_proj, TrellisLinear) and block.mlp.up_proj.bits == 2
    assert (block.self_attn.q_proj.bits, block.self_attn.q_proj.bits2) == (4, 2)
    assert isinstance(block.self_attn.v_proj, nn.Linear)
    ids = torch.randint(0, 96, (2, 9))
    logits = model(ids).logits
    reference = float_model(ids).logits
    assert torch.nn.functional.cosine_similarity(logits.flatten(), reference.flatten(), dim=0) > 0.95
    model.save_pretrained(tmp_path / "tesk")
    again = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "tesk").eval()
    assert torch.equal(again(ids).logits, logits)
    assert torch.equal(again.model.layers[0].mlp.down_proj.packed, model.model.layers[0].mlp.down_proj.packed)


def test_a_config_quantizes_like_its_keywords():
    config = tesk.TeskConfig(bits=3, seed=5, modules_to_not_convert=["layers.1"])
    a, b = tiny_llama(), tiny_llama()
    tesk.quantize_(a, config, progress=False)
    tesk.quantize_(b, 3, seed=5, progress=False, filter_fn=lambda m, fqn: ".layers.1." not in fqn)
    pa, pb = dict(a.named_buffers()), dict(b.named_buffers())
    assert pa.keys() == pb.keys() and all(torch.equal(pa[k], pb[k]) for k in pa)
    assert isinstance(a.model.layers[1].mlp.up_proj, nn.Linear)


def test_import_under_another_torch_names_both_versions():
    code = "import torch; torch.__version__ = '0.0.1'; import tesk"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert (f"tesk was built against torch {torch.__version__} but torch 0.0.1 is installed"
            in done.stderr), done.stderr


@pytest.mark.parametrize("progress", [False, True])
def test_report_sizes_and_lines_once(progress, capsys):
    model = tiny_llama()
    floats = sum(p.numel() * p.element_size() for p in model.parameters())  # no buffers but rotary's
    report = tesk.quantize_(model, 2, progress=progress)
    shown = capsys.readouterr().err
    first = report.layers[0].line()
    assert (first in shown) == progress
    assert (first in str(report)) != progress and first in report.full()
    assert "whole model" in str(report) and str(report).endswith("weights quantized")
    linears = 2 * (64 * 64 * 2 + 64 * 32 * 2 + 3 * 64 * 128) + 96 * 64  # q, o; k, v; gate, up, down; lm_head
    assert report.quantized_weights == linears
    assert report.model_bytes_before == floats + sum(b.numel() * b.element_size() for b in tiny_llama().buffers())
    after = sum(t.numel() * t.element_size() for t in {id(t): t for t in
                                                       list(model.parameters()) + list(model.buffers())}.values())
    assert report.model_bytes_after == after < report.model_bytes_before
