"""Checkpoints users hand the loaders: a tampered checkpoint is refused the
same way by load_quantized and by transformers' from_pretrained, before any
weight is used; the command line's kept layers are made again unless whole."""
import json
import math
import shutil

import pytest
import torch
from safetensors.torch import load_file, save_file

import tesk
from tesk.checkpoint import CheckpointError, layer_record, load_layer, read_header, save_layer
from tesk.nn import TrellisExperts, TrellisLinear
from test_untouched import assert_untouched, snapshot

pytestmark = pytest.mark.heavy  # whole transformers models

transformers = pytest.importorskip("transformers")

QUERY = "encoder.layer.0.attention.self.query"
KEY = "encoder.layer.0.attention.self.key"
DENSE = "encoder.layer.0.intermediate.dense"


def tiny_bert():
    config = transformers.BertConfig(vocab_size=50, hidden_size=64, num_hidden_layers=1, num_attention_heads=2,
                                     intermediate_size=128, max_position_embeddings=16)
    torch.manual_seed(5)
    return transformers.BertModel(config).eval()


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """A tiny BERT, its attention at 2 bits, the intermediate layer at 3+2."""
    model = tiny_bert()
    tesk.quantize_(model, {"*.intermediate.dense": (3, 2), "*.attention.self.*": 2}, progress=False)
    directory = tmp_path_factory.mktemp("bert")
    tesk.save_quantized(model, directory)
    return directory


def edit_header(directory, edit):
    """The same edit of tesk.json (load_quantized) and of config.json's
    quantization_config (from_pretrained)."""
    tesk_json = directory / "tesk.json"
    header = json.loads(tesk_json.read_text())
    edit(header)
    tesk_json.write_text(json.dumps(header))
    config_json = directory / "config.json"
    config = json.loads(config_json.read_text())
    edit(config["quantization_config"])
    config_json.write_text(json.dumps(config))


def edit_tensors(directory, edit):
    path = directory / "model.safetensors"
    tensors = load_file(path)
    edit(tensors)
    save_file(tensors, path, metadata={"format": "pt"})


def layer_of(header, fqn):
    return next(r for r in header["layers"] + header.get("experts", []) if r["fqn"] == fqn)


def set_field(fqn, **fields):
    return lambda d: edit_header(d, lambda h: layer_of(h, fqn).update(fields))


def drop_field(fqn, key):
    return lambda d: edit_header(d, lambda h: layer_of(h, fqn).pop(key))


def set_tensor(name, make):
    return lambda d: edit_tensors(d, lambda t: t.update({name: make(t[name])}))


def drop_tensor(name):
    return lambda d: edit_tensors(d, lambda t: t.pop(name))


TAMPERED = [
    ("record deleted", lambda d: edit_header(d, lambda h: h["layers"].remove(layer_of(h, QUERY))),
     f"layer {QUERY} is not in the header, but the checkpoint holds its trellis tensor {QUERY}.packed"),
    ("meta_n", set_tensor(f"{QUERY}.meta_n", lambda t: torch.tensor([[0, 64, 5, 0]], dtype=torch.int32)),
     f"tensor {QUERY}.meta_n of layer {QUERY} does not describe the transform blocks of width 64 (max_block None)"),
    ("meta_m", set_tensor(f"{DENSE}.meta_m", lambda t: torch.tensor([[0, 64, 6, 0]], dtype=torch.int32)),
     f"tensor {DENSE}.meta_m of layer {DENSE} does not describe the transform blocks of width 128 (max_block None)"),
    ("int32 packed", set_tensor(f"{QUERY}.packed", lambda t: t.int()),
     f"tensor {QUERY}.packed of layer {QUERY} is I32 in the checkpoint, the model expects torch.int16"),
    ("float16 su", set_tensor(f"{KEY}.su", lambda t: t.half()),
     f"tensor {KEY}.su of layer {KEY} is F16 in the checkpoint, the model expects torch.float32"),
    ("short packed2", set_tensor(f"{DENSE}.packed2", lambda t: t[:-1].clone()),
     f"tensor {DENSE}.packed2 of layer {DENSE} has shape (31, 32) in the checkpoint, the model expects (32, 32)"),
    ("packed missing", drop_tensor(f"{KEY}.packed"), f"tensor {KEY}.packed of layer {KEY} is missing"),
    ("scales missing", drop_tensor(f"{DENSE}._extra_state"),
     f"tensor {DENSE}._extra_state of layer {DENSE} is missing"),
    ("wscale", lambda d: edit_header(d, lambda h: layer_of(h, QUERY).update(wscale=layer_of(h, QUERY)["wscale"] * 2)),
     f"layer {QUERY}: the scales of the header (wscale, inv_resid_scale2) differ from its tensor _extra_state"),
    ("float bits", set_field(QUERY, bits=2.0), f"layer {QUERY}: bits must be 2, 3 or 4, got 2.0"),
    ("bool bits2", set_field(DENSE, bits2=True), f"layer {DENSE}: bits2 must be 1 to 4 or null, got True"),
    ("bits2 missing", drop_field(QUERY, "bits2"), f"layer {QUERY}: bits2 is missing"),
    ("max_block missing", drop_field(DENSE, "max_block"), f"layer {DENSE}: max_block is missing"),
    ("wscale missing", drop_field(KEY, "wscale"), f"layer {KEY}: wscale is missing"),
    ("text rel_error", set_field(KEY, rel_error="bad"),
     f"layer {KEY}: rel_error must be a number >= 0 or null, got 'bad'"),
    ("nan wscale", set_field(KEY, wscale=math.nan), f"layer {KEY}: wscale must be a finite number, got nan"),
    ("list max_block", set_field(KEY, max_block=[64]), f"layer {KEY}: max_block must be an integer >= 1, got [64]"),
    ("float version", lambda d: edit_header(d, lambda h: h.update(version=1.0)),
     "checkpoint format version 1.0 is not supported (this tesk reads versions 1, 2, 3)"),
    ("layers not a list", lambda d: edit_header(d, lambda h: h.update(layers={})),
     "the header's layers must be a list"),
    ("widths", set_field(DENSE, out_features=160, out_padded=160),
     f"layer {DENSE} has in_features 64, out_features 160 in the checkpoint; the model's layer has 64, 128"),
]


def refused_both_ways(checkpoint, tmp_path, edit, message, build, auto):
    """load_quantized into a model of `build` and `auto`.from_pretrained refuse
    the edited checkpoint with `message`; the built model is left as it was."""
    directory = tmp_path / "q"
    shutil.copytree(checkpoint, directory)
    edit(directory)
    model = build()
    before = snapshot(model)
    with pytest.raises(CheckpointError) as loaded:
        tesk.load_quantized(model, directory)
    assert str(loaded.value) == f"{directory}: {message}"
    assert_untouched(model, before)
    with pytest.raises(CheckpointError) as pretrained:
        auto.from_pretrained(directory)
    assert str(pretrained.value) == str(loaded.value)


@pytest.mark.parametrize("edit,message", [c[1:] for c in TAMPERED], ids=[c[0] for c in TAMPERED])
def test_tampered_checkpoint_refused_both_ways(checkpoint, tmp_path, edit, message):
    refused_both_ways(checkpoint, tmp_path, edit, message, tiny_bert, transformers.AutoModel)


def tiny_mixtral():
    config = transformers.MixtralConfig(
        vocab_size=96, hidden_size=64, intermediate_size=128, num_hidden_layers=1, num_attention_heads=4,
        num_key_value_heads=2, num_local_experts=4, num_experts_per_tok=2, max_position_embeddings=32,
        bos_token_id=0, eos_token_id=0, pad_token_id=0)
    torch.manual_seed(8)
    return transformers.MixtralForCausalLM(config).eval()


@pytest.fixture(scope="module")
def moe_checkpoint(tmp_path_factory):
    model = tiny_mixtral()
    tesk.quantize_(model, {"*.experts": 3, "*": None}, progress=False)
    directory = tmp_path_factory.mktemp("mixtral")
    tesk.save_quantized(model, directory)
    return directory


EXPERTS = "model.layers.0.mlp.experts"
EXPERTS_TAMPERED = [
    ("record deleted", lambda d: edit_header(d, lambda h: h.update(version=1, experts=[])),
     f"layer {EXPERTS} is not in the header, but the checkpoint holds its trellis tensor {EXPERTS}.w13_packed"),
    ("w2_meta_n", set_tensor(f"{EXPERTS}.w2_meta_n", lambda t: torch.tensor([[0, 128, 6, 0]], dtype=torch.int32)),
     f"tensor {EXPERTS}.w2_meta_n of layer {EXPERTS} does not describe the transform blocks of width 128 "
     "(max_block None)"),
    ("int32 w13_packed", set_tensor(f"{EXPERTS}.w13_packed", lambda t: t.int()),
     f"tensor {EXPERTS}.w13_packed of layer {EXPERTS} is I32 in the checkpoint, the model expects torch.int16"),
    ("one expert short", set_tensor(f"{EXPERTS}.w2_wscale", lambda t: t[:3].clone()),
     f"tensor {EXPERTS}.w2_wscale of layer {EXPERTS} has shape (3,) in the checkpoint, the model expects (4,)"),
    ("float bits", set_field(EXPERTS, bits=3.0), f"layer {EXPERTS}: bits must be 2, 3 or 4, got 3.0"),
    ("activation missing", drop_field(EXPERTS, "activation"), f"layer {EXPERTS}: activation is missing"),
]


@pytest.mark.parametrize("edit,message", [c[1:] for c in EXPERTS_TAMPERED], ids=[c[0] for c in EXPERTS_TAMPERED])
def test_tampered_experts_refused_both_ways(moe_checkpoint, tmp_path, edit, message):
    refused_both_ways(moe_checkpoint, tmp_path, edit, message, tiny_mixtral, transformers.AutoModelForCausalLM)


def test_untampered_checkpoints_load_both_ways(checkpoint, moe_checkpoint):
    """The tables' baseline: the checkpoints themselves load both ways, to one model."""
    ids = torch.tensor([[3, 9, 4, 1], [7, 2, 0, 5]])
    built = tesk.load_quantized(tiny_bert(), checkpoint)
    pretrained = transformers.AutoModel.from_pretrained(checkpoint).eval()
    assert isinstance(pretrained.get_submodule(QUERY), TrellisLinear)
    with torch.no_grad():
        assert torch.equal(built(ids).last_hidden_state, pretrained(ids).last_hidden_state)
    built = tesk.load_quantized(tiny_mixtral(), moe_checkpoint)
    pretrained = transformers.AutoModelForCausalLM.from_pretrained(moe_checkpoint).eval()
    assert isinstance(pretrained.get_submodule(EXPERTS), TrellisExperts)
    with torch.no_grad():
        assert torch.equal(built(ids).logits, pretrained(ids).logits)


NESTED = "[" * 100000 + "]" * 100000


@pytest.mark.parametrize("text,message", [
    (NESTED, "DIR/tesk.json: not valid JSON (nested too deeply)"),
    ("{}", "DIR: not a tesk checkpoint header (format None)"),
    ('{"format": "tesk", "version": 1, "layers": [{}]}',
     "DIR: every layer of the header needs a name (fqn), got {}"),
    ('{"format": "tesk", "version": 2, "layers": [], "experts": [{"fqn": "e", "num_experts": 2, '
     '"hidden_size": 64, "intermediate_size": 64, "bits": 2, "max_block": null, "activation": {}}]}',
     "DIR: layer e: activation must be one of ('silu', 'gelu_tanh', 'relu2'), got {}"),
    ('{"format": "tesk", "version": 2, "layers": [], "experts": [{"fqn": "e", "num_experts": 2, '
     '"hidden_size": 64, "intermediate_size": 64, "bits": 2, "activation": "silu"}]}',
     "DIR: layer e: max_block is missing"),
], ids=["nested", "empty", "nameless layer", "dict activation", "max_block missing"])
def test_unreadable_headers_named(tmp_path, text, message):
    (tmp_path / "tesk.json").write_text(text)
    with pytest.raises(CheckpointError) as info:
        read_header(tmp_path)
    assert str(info.value) == message.replace("DIR", str(tmp_path))


def test_kept_layer_must_be_whole(tmp_path):
    """A kept layer whose record and digest agree with its tensors but whose
    tensors do not make the layer (a short packed, a tensor missing, a float
    bits) is made again, not loaded."""
    model = tiny_bert()
    linear = model.get_submodule(QUERY)
    layer = TrellisLinear.from_float(linear, 2)
    path = str(tmp_path / "layer.safetensors")
    save_layer(path, QUERY, layer, linear)
    kept = load_layer(path, linear, 2, None, 0, None)
    assert kept is not None and torch.equal(kept.packed, layer.packed) and kept.wscale == layer.wscale

    def rewrite(edit_tensors, edit_record=lambda r: None):
        """The file with its tensors and record edited and a digest that agrees."""
        from tesk.checkpoint import _fingerprint, _tensors_digest
        tensors = {k: v.detach().contiguous() for k, v in layer.state_dict().items()}
        edit_tensors(tensors)
        record = dict(layer_record(QUERY, layer), source_sha256=_fingerprint(linear),
                      tensors_sha256=_tensors_digest(tensors))
        edit_record(record)
        save_file(tensors, path, metadata={"tesk": json.dumps(record)})

    for edit_tensors, edit_record in (
            (lambda t: t.update(packed=t["packed"][:-1].clone()), lambda r: None),
            (lambda t: t.pop("meta_m"), lambda r: None),
            (lambda t: t.update(packed=t["packed"].int()), lambda r: None),
            (lambda t: t.update(meta_n=torch.tensor([[0, 64, 5, 0]], dtype=torch.int32)), lambda r: None),
            (lambda t: None, lambda r: r.update(bits=2.0)),
            (lambda t: None, lambda r: r.pop("max_block"))):
        rewrite(edit_tensors, edit_record)
        assert load_layer(path, linear, 2, None, 0, None) is None
