"""Layers of either trellis code through the Python side: modules, quantize_,
reports, checkpoints (a second code's header is version 3; versions 1 and 2,
from the stored fixtures written before it existed, still load) and the
command line."""
import json
import pathlib

import pytest
import torch
from safetensors.torch import load_file
from torch import nn

import tesk
from tesk.checkpoint import CheckpointError
from tesk.nn import TrellisExperts, TrellisLinear

DATA = pathlib.Path(__file__).parent / "data"
transformers = pytest.importorskip("transformers")
from transformers.models.mixtral.modeling_mixtral import MixtralExperts  # noqa: E402


class Mlp(nn.Module):
    def __init__(self, width=64, hidden=32):
        super().__init__()
        self.up = nn.Linear(width, hidden)
        self.down = nn.Linear(hidden, width, bias=False)

    def forward(self, x):
        return self.down(torch.relu(self.up(x)))


class Moe(nn.Module):
    def __init__(self, hidden=64, intermediate=64):
        super().__init__()
        config = transformers.MixtralConfig(hidden_size=hidden, intermediate_size=intermediate,
                                            num_local_experts=4, num_experts_per_tok=2)
        self.experts = MixtralExperts(config)
        for p in self.experts.parameters():
            nn.init.normal_(p, std=0.1)
        self.proj = nn.Linear(hidden, hidden)

    def forward(self, x, ids, weights):
        return self.proj(self.experts(x, ids, weights))


@pytest.mark.parametrize("version,build", [(1, Mlp), (2, Moe)])
def test_stored_checkpoints_of_earlier_versions_load(version, build):
    """Written by the version 1 and 2 writers: a two-layer MLP (2 bits, and
    3+2 bits) and trellis experts (2 bits) beside a 4-bit linear."""
    directory = DATA / f"v{version}"
    assert json.loads((directory / "tesk.json").read_text())["version"] == version
    model = tesk.load_quantized(build(), directory)
    assert all(m.code == "3inst" for m in model.modules() if isinstance(m, (TrellisLinear, TrellisExperts)))
    expected = load_file(directory / "expected.safetensors")
    inputs = [expected[k] for k in ("x", "ids", "weights") if k in expected]
    with torch.no_grad():
        y = model(*inputs)
    torch.testing.assert_close(y, expected["y"], rtol=1e-5, atol=1e-6)


def tiny_llama(seed=0):
    config = transformers.LlamaConfig(vocab_size=96, hidden_size=64, intermediate_size=256,
                                      num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2)
    torch.manual_seed(seed)
    return transformers.LlamaForCausalLM(config).eval()


def test_second_code_through_quantize_save_and_both_loaders(tmp_path):
    model = tiny_llama()
    ids = torch.randint(0, 96, (2, 7))
    with torch.no_grad():
        reference = model(ids).logits
    report = tesk.quantize_(model, {"*.mlp.*": (3, 2), "*": 4}, code="bytesum", progress=False)
    q = model.model.layers[0].self_attn.q_proj
    assert q.code == "bytesum" and (q.n_pad, q.m_pad) == (256, 64) and "code=bytesum" in repr(q)
    assert all(r.code == "bytesum" and " bytesum" in r.line() for r in report.layers)
    # 64 inputs padded to 256: four times the label's bits are stored.
    assert "attn.q_proj  64x64  4 bits bytesum (16.00 per weight as padded)  " in report.layers[0].line()
    assert "mlp.down_proj  64x256  3+2 bits bytesum  " in report.layers[6].line()
    with torch.no_grad():
        logits = model(ids).logits
    assert torch.nn.functional.cosine_similarity(logits.flatten(), reference.flatten(), dim=0) > 0.98
    tesk.save_quantized(model, tmp_path / "q")
    header = json.loads((tmp_path / "q" / "tesk.json").read_text())
    assert header["version"] == 3 and all(r["code"] == "bytesum" for r in header["layers"])
    built = tesk.load_quantized(transformers.LlamaForCausalLM(model.config), tmp_path / "q").eval()
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "q").eval()
    with torch.no_grad():
        assert torch.equal(built(ids).logits, logits) and torch.equal(loaded(ids).logits, logits)


def test_a_model_of_the_first_code_keeps_its_version(tmp_path):
    model = Mlp()
    tesk.quantize_(model, 2, progress=False)
    header = tesk.save_quantized(model, tmp_path)
    assert header["version"] == 1 and all("code" not in r for r in header["layers"])


@pytest.mark.parametrize("edit,message", [
    (lambda h: h["layers"][0].update(code="bytesum") or h.update(version=2),
     "layer up: code must be one of '3inst', 'bytesum' (of a version 3 header), got 'bytesum'"),
    (lambda h: h["layers"][0].update(code="4inst") or h.update(version=3),
     "layer up: code must be one of '3inst', 'bytesum' (of a version 3 header), got '4inst'"),
    (lambda h: h["layers"][0].update(code="bytesum") or h.update(version=3),
     "layer up: padded widths 32x64 do not fit 32x64"),
])
def test_code_fields_checked(tmp_path, edit, message):
    model = Mlp()
    tesk.quantize_(model, 2, progress=False)
    header = tesk.save_quantized(model, tmp_path)
    edit(header)
    (tmp_path / "tesk.json").write_text(json.dumps(header))
    with pytest.raises(CheckpointError, match=f"^{tmp_path}: " + message.replace("(", r"\(").replace(")", r"\)")):
        tesk.load_quantized(Mlp(), tmp_path)


def test_unknown_code_refused_before_any_change():
    model = Mlp()
    with pytest.raises(ValueError, match=r"^code must be one of '3inst', 'bytesum', 'auto', got 'x'$"):
        tesk.quantize_(model, 2, code="x")
    assert isinstance(model.up, nn.Linear)
    with pytest.raises(ValueError, match=r"^code must be one of '3inst', 'bytesum', got None$"):
        TrellisLinear(64, 32, 2, code=None)


def test_experts_of_the_second_code():
    moe = Moe(hidden=256, intermediate=256)
    g = torch.Generator().manual_seed(3)
    x, ids, w = torch.randn(6, 256, generator=g), torch.randint(0, 4, (6, 2), generator=g), torch.rand(6, 2, generator=g)
    with torch.no_grad():
        reference = moe(x, ids, w)
    report = tesk.quantize_(moe, 4, code="bytesum", progress=False)
    assert isinstance(moe.experts, TrellisExperts) and moe.experts.code == "bytesum"
    assert [r.code for r in report.layers] == ["bytesum", "bytesum"]
    with torch.no_grad():
        y = moe(x, ids, w)
    assert torch.nn.functional.cosine_similarity(y.flatten(), reference.flatten(), dim=0) > 0.98
    with pytest.raises(ValueError, match="multiples of 256 for code bytesum, got 64 and 64"):
        TrellisExperts(4, 64, 64, 2, code="bytesum")


# (in_features, out_features, code asked, code made): "auto" takes bytesum
# where it pads to no more columns (256) nor rows (32 for both codes).
RESOLVED = [
    (4096, 4096, "auto", "bytesum"),
    (1536, 576, "auto", "bytesum"),
    (256, 1, "auto", "bytesum"),
    (200, 32, "auto", "bytesum"),   # both pad to 256 inputs
    (576, 576, "auto", "3inst"),    # bytesum: 768 columns
    (576, 1536, "auto", "3inst"),
    (64, 4096, "auto", "3inst"),
    (100, 32, "auto", "3inst"),     # 128 against 256
    (4096, 4096, "3inst", "3inst"),
    (64, 64, "bytesum", "bytesum"),
]


@pytest.mark.parametrize("n,m,code,want", RESOLVED)
def test_auto_resolves_by_padded_widths(n, m, code, want):
    from tesk.nn import layer_code, padded_widths
    from tesk.quant import resolve_code
    assert resolve_code(code, n, m) == want == layer_code(code, nn.Linear(n, m, device="meta"))
    if code == "auto":
        assert padded_widths(n, m, want) == min(padded_widths(n, m, c) for c in tesk.CODES)


# (bits, calibrated, code asked, code made) for a 4096 x 4096 layer: rounded
# for a hessian below 4 bits, "auto" takes 3inst; an explicit code stays.
CALIBRATED = [(2, True, "auto", "3inst"), (3, True, "auto", "3inst"), (4, True, "auto", "bytesum"),
              (2, False, "auto", "bytesum"), (2, True, "bytesum", "bytesum"), (None, True, "auto", "bytesum")]


@pytest.mark.parametrize("bits,calibrated,code,want", CALIBRATED)
def test_auto_takes_3inst_for_calibrated_layers_below_4_bits(bits, calibrated, code, want):
    from tesk.nn import layer_code
    from tesk.quant import resolve_code
    linear = nn.Linear(4096, 4096, device="meta")
    assert resolve_code(code, 4096, 4096, bits, calibrated) == want == layer_code(code, linear, bits, calibrated)


@pytest.mark.parametrize("bits,want", [(2, "3inst"), (4, "bytesum")])
def test_calibrated_layers_and_rows_are_of_the_resolved_code(bits, want):
    """from_float, quantize_linear and rows assembled from rows_from_float
    all make a layer rounded for a hessian in the code "auto" resolves to
    for it, the very layer that code makes when asked."""
    from tesk.quant import quantize_linear
    torch.manual_seed(2)
    linear = nn.Linear(256, 160)
    x = torch.randn(300, 256) * torch.linspace(0.2, 3, 256)
    h = (x.T @ x).double() / len(x)
    auto = TrellisLinear.from_float(linear, bits, hessian=h, progress=False)
    explicit = TrellisLinear.from_float(linear, bits, hessian=h, code=want, progress=False)
    assert auto.code == want
    assert all(torch.equal(a, b) for a, b in zip(auto.state_dict().values(), explicit.state_dict().values()))
    assert quantize_linear(linear.weight, bits, hessian=h).code == want
    parts = [TrellisLinear.rows_from_float(linear, bits, rows, hessian=h) for rows in ((0, 128), (128, 160))]
    assembled = TrellisLinear.from_float(linear, bits, parts=parts)
    assert assembled.code == want and torch.equal(assembled.packed, auto.packed)


@pytest.mark.parametrize("bits,down", [(2, "3inst"), (4, "bytesum")])
def test_calibrated_quantize_default_codes(bits, down):
    """tiny_llama calibrated: at 2 bits every layer in 3inst, at 4 the
    256-wide down projections in bytesum, as without calibration."""
    model = tiny_llama()
    batches = [torch.randint(0, 96, (2, 9), generator=torch.Generator().manual_seed(i)) for i in range(2)]
    report = tesk.quantize_(model, bits, progress=False, calibration=batches)
    codes = {r.fqn.split(".")[-1]: r.code for r in report.layers if r.calibrated}
    assert codes["down_proj"] == down and {c for name, c in codes.items() if name != "down_proj"} == {"3inst"}
    assert all(r.calibrated for r in report.layers if "layers" in r.fqn)


@pytest.mark.parametrize("code", ["x", None, "Auto"])
def test_auto_resolution_refuses_other_codes(code):
    from tesk.quant import resolve_code
    with pytest.raises(ValueError, match=rf"^code must be one of '3inst', 'bytesum', 'auto', got {code!r}$"):
        resolve_code(code, 4096, 4096)
    with pytest.raises(ValueError, match=rf"^code must be one of '3inst', 'bytesum', got {code!r}$"):
        TrellisLinear(4096, 4096, 2, code=code)


def test_an_empty_layer_needs_a_real_code():
    with pytest.raises(ValueError, match=r"^code must be one of '3inst', 'bytesum', got 'auto'$"):
        TrellisLinear(256, 32, 2, code="auto")
    with pytest.raises(ValueError, match=r"^code must be one of '3inst', 'bytesum', got 'auto'$"):
        TrellisExperts(4, 256, 256, 2, code="auto")


@pytest.mark.parametrize("n,m,want", [(256, 64, "bytesum"), (192, 64, "3inst")])
def test_from_float_by_default_is_the_resolved_code(n, m, want):
    """The default makes the very layer of the code it resolves to."""
    torch.manual_seed(1)
    linear = nn.Linear(n, m)
    auto = TrellisLinear.from_float(linear, 2, 2, progress=False)
    explicit = TrellisLinear.from_float(linear, 2, 2, code=want, progress=False)
    assert auto.code == want
    assert all(torch.equal(a, b) for a, b in zip(auto.state_dict().values(), explicit.state_dict().values()))
    from tesk.quant import quantize_linear
    q = quantize_linear(linear.weight, 3)
    assert q.code == want and torch.equal(q.packed, quantize_linear(linear.weight, 3, code=want).packed)


def test_quantize_default_mixes_codes_and_round_trips(tmp_path):
    """tiny_llama: hidden 64, intermediate 256. Only down_proj (256 inputs)
    pads no wider under bytesum; the header records its code alone."""
    model = tiny_llama()
    ids = torch.randint(0, 96, (2, 7))
    with torch.no_grad():
        reference = model(ids).logits
    report = tesk.quantize_(model, 4, progress=False)
    codes = {r.fqn.split(".")[-1]: r.code for r in report.layers}
    assert codes == {"q_proj": "3inst", "k_proj": "3inst", "v_proj": "3inst", "o_proj": "3inst",
                     "gate_proj": "3inst", "up_proj": "3inst", "down_proj": "bytesum", "lm_head": "3inst"}
    assert all(m.code == codes[name.split(".")[-1]] for name, m in model.named_modules()
               if isinstance(m, TrellisLinear))
    lines = [r.line() for r in report.layers]
    assert "mlp.down_proj  64x256  4 bits bytesum  " in lines[6] and "mlp.up_proj  256x64  4 bits  " in lines[5]
    assert all("padded" not in line for line in lines)
    with torch.no_grad():
        logits = model(ids).logits
    assert torch.nn.functional.cosine_similarity(logits.flatten(), reference.flatten(), dim=0) > 0.98
    tesk.save_quantized(model, tmp_path / "q")
    header = json.loads((tmp_path / "q" / "tesk.json").read_text())
    assert header["version"] == 3
    assert {r["fqn"]: r.get("code") for r in header["layers"]} == {
        r.fqn: ("bytesum" if r.code == "bytesum" else None) for r in report.layers}
    built = tesk.load_quantized(transformers.LlamaForCausalLM(model.config), tmp_path / "q").eval()
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "q").eval()
    assert built.model.layers[1].mlp.down_proj.code == "bytesum" and built.model.layers[1].mlp.up_proj.code == "3inst"
    with torch.no_grad():
        assert torch.equal(built(ids).logits, logits) and torch.equal(loaded(ids).logits, logits)


@pytest.mark.parametrize("hidden,intermediate,want", [(256, 256, "bytesum"), (256, 64, "3inst"), (64, 64, "3inst")])
def test_experts_by_default(hidden, intermediate, want):
    """Experts are never padded: bytesum only when both widths are multiples of 256."""
    moe = Moe(hidden=hidden, intermediate=intermediate)
    report = tesk.quantize_(moe, 2, progress=False)
    assert moe.experts.code == want and report.layers[0].code == want and report.skipped == []
    assert report.layers[1].code == ("bytesum" if hidden % 256 == 0 else "3inst")


def test_float_model_default_code_in_config():
    config = tesk.TeskConfig(bits=2)
    assert config.code == "auto" and config.quantize_options()["code"] == "auto"


def test_command_line_code_auto_and_resume(tmp_path, capsys):
    """--code auto (the default) codes each layer as quantize_ does; a kept
    layer of another code than the one its layer resolves to is redone."""
    from tesk.__main__ import MANIFEST, main
    from tesk.checkpoint import load_layer, save_layer
    model = transformers.BertModel(transformers.BertConfig(
        vocab_size=50, hidden_size=64, num_hidden_layers=1, num_attention_heads=2, intermediate_size=256,
        max_position_embeddings=16)).eval()
    model.save_pretrained(tmp_path / "source")
    down = model.encoder.layer[0].output.dense  # 256 inputs: bytesum
    query = model.encoder.layer[0].attention.self.query  # 64 inputs: 3inst
    out = tmp_path / "out"
    partial = out / "partial"
    partial.mkdir(parents=True)
    kept = {}
    for fqn, linear, code in (("encoder.layer.0.output.dense", down, "3inst"),
                              ("encoder.layer.0.attention.self.query", query, "3inst")):
        path = str(partial / f"{fqn}.safetensors")
        save_layer(path, fqn, TrellisLinear.from_float(linear, 3, code=code, progress=False), linear)
        kept[fqn] = path
    assert load_layer(kept["encoder.layer.0.output.dense"], down, 3, None, 0, None) is None
    assert load_layer(kept["encoder.layer.0.output.dense"], down, 3, None, 0, None, code="3inst") is not None
    assert load_layer(kept["encoder.layer.0.attention.self.query"], query, 3, None, 0, None) is not None
    (out / MANIFEST).write_text(json.dumps({"written_by": "tesk", "files": [
        f"partial/{name}.safetensors" for name in kept]}))
    main(["quantize", str(tmp_path / "source"), str(out), "--bits", "3", "--code", "auto"])
    printed = capsys.readouterr().out
    line = next(line for line in printed.splitlines() if "layer.0.output.dense" in line)
    assert " bytesum " in line and "kept from an earlier run" not in line
    line = next(line for line in printed.splitlines() if "attention.self.query" in line)
    assert " bytesum " not in line and "kept from an earlier run" in line
    header = json.loads((out / "tesk.json").read_text())
    codes = {r["fqn"]: r.get("code", "3inst") for r in header["layers"]}
    assert codes["encoder.layer.0.output.dense"] == "bytesum" and codes["encoder.layer.0.intermediate.dense"] == "3inst"
    assert {c for f, c in codes.items() if f != "encoder.layer.0.output.dense" and "pooler" not in f} == {"3inst"}
    loaded = transformers.AutoModel.from_pretrained(out)
    assert loaded.encoder.layer[0].output.dense.code == "bytesum"


def test_command_line_code(tmp_path, capsys):
    from tesk.__main__ import main
    model = transformers.BertModel(transformers.BertConfig(
        vocab_size=50, hidden_size=64, num_hidden_layers=1, num_attention_heads=2, intermediate_size=128,
        max_position_embeddings=16)).eval()
    model.save_pretrained(tmp_path / "source")
    main(["quantize", str(tmp_path / "source"), str(tmp_path / "out"), "--bits", "3", "--code", "bytesum"])
    assert " bytesum " in capsys.readouterr().out
    header = json.loads((tmp_path / "out" / "tesk.json").read_text())
    assert header["version"] == 3 and {r["code"] for r in header["layers"]} == {"bytesum"}
    loaded = transformers.AutoModel.from_pretrained(tmp_path / "out")
    assert loaded.encoder.layer[0].intermediate.dense.code == "bytesum"
