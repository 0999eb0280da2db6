"""The command line with a user's own files around: it refuses before loading
anything what it cannot do, writes and removes only its own files in OUT,
never touches SOURCE, and reports errors as messages, not tracebacks."""
import json
import os

import pytest
import torch

from tesk.__main__ import MANIFEST, main
from test_checkpoint import tiny_bert

pytestmark = pytest.mark.heavy  # whole transformers models


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    directory = tmp_path_factory.mktemp("source")
    tiny_bert().save_pretrained(directory)
    return directory


def tree(path):
    """{relative path: bytes} of every file under `path`."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def paths(path):
    """Every file, directory and link under `path` (an empty directory too)."""
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def manifest(out):
    return json.loads((out / MANIFEST).read_text())["files"]


def refused(argv, capsys):
    """The message of a refused command (argparse's or the command's own)."""
    with pytest.raises(SystemExit) as stopped:
        main(argv)
    err = capsys.readouterr().err
    if stopped.value.code == 2:  # argparse: usage, then the message
        return err.splitlines()[-1]
    assert "Traceback" not in err
    return stopped.value.code


def user_partial(tmp, source):
    (tmp / "out" / "partial").mkdir(parents=True)
    (tmp / "out" / "partial" / "thesis.tex").write_text("my thesis")
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2"]


def user_config(tmp, source):
    (tmp / "out").mkdir()
    (tmp / "out" / "config.json").write_text("{\"mine\": true}")
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2"]


def source_in_out(tmp, source):
    model = tmp / "out" / "partial" / "model"
    model.mkdir(parents=True)
    for name, data in tree(source).items():
        (model / name).write_bytes(data)
    return ["quantize", str(model), str(tmp / "out"), "--bits", "2", "--force"]


def out_in_source(tmp, source):
    copy = tmp / "copy"
    copy.mkdir()
    for name, data in tree(source).items():
        (copy / name).write_bytes(data)
    (copy / "sub").mkdir()
    (copy / "sub" / "notes.txt").write_text("the source's")
    return ["quantize", str(copy), str(copy / "sub"), "--bits", "2", "--force"]


def out_is_file(tmp, source):
    (tmp / "out").write_text("not a directory")
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2"]


def linked_partial(tmp, source):
    (tmp / "elsewhere").mkdir()
    (tmp / "elsewhere" / "keep.txt").write_text("keep")
    (tmp / "out").mkdir()
    os.symlink(tmp / "elsewhere", tmp / "out" / "partial")
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2", "--force"]


def no_source(tmp, source):
    return ["quantize", str(tmp / "missing"), str(tmp / "out"), "--bits", "2"]


def no_config(tmp, source):
    (tmp / "empty").mkdir()
    return ["quantize", str(tmp / "empty"), str(tmp / "out"), "--bits", "2"]


def nan_weight(tmp, source):
    model = tiny_bert()
    with torch.no_grad():
        model.encoder.layer[0].attention.self.key.weight[0, 0] = float("nan")
    model.save_pretrained(tmp / "nan")
    return ["quantize", str(tmp / "nan"), str(tmp / "out"), "--bits", "2"]


def keep_bits(tmp, source):
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2", "--keep", "*.query=7"]


def keep_stage(tmp, source):
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2", "--keep", "*.query=3+5"]


def max_block(tmp, source):
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2", "--max-block", "100"]


def mix_and_bits(tmp, source):
    return ["quantize", str(source), str(tmp / "out"), "--bits", "2", "--mix", "3-mixed"]


def unknown_mix(tmp, source):
    return ["quantize", str(source), str(tmp / "out"), "--mix", "5-mixed"]


KEY = "encoder.layer.0.attention.self.key"
REFUSED = [
    ("user's file in partial", user_partial,
     "python -m tesk: error: OUT OUTDIR holds files tesk did not write (partial/thesis.tex): choose another "
     "OUT, or give --force to write into it (tesk then replaces files of the names it writes, and removes "
     "none of them)"),
    ("user's config.json", user_config,
     "python -m tesk: error: OUT OUTDIR holds files tesk did not write (config.json): choose another "
     "OUT, or give --force to write into it (tesk then replaces files of the names it writes, and removes "
     "none of them)"),
    ("SOURCE inside OUT", source_in_out,
     "python -m tesk: error: SOURCE TMP/out/partial/model is inside OUT OUTDIR: tesk replaces and removes "
     "files in OUT"),
    ("OUT inside SOURCE with its files", out_in_source,
     "python -m tesk: error: OUT TMP/copy/sub is inside SOURCE and holds files tesk did not write "
     "(notes.txt): they are SOURCE's"),
    ("OUT a file", out_is_file, "python -m tesk: error: OUT OUTDIR exists and is not a directory"),
    ("partial a link", linked_partial,
     "python -m tesk: error: OUT OUTDIR: partial is a link: tesk keeps its layers there"),
    ("no SOURCE", no_source,
     "python -m tesk: error: SOURCE TMP/missing is not a directory (a local transformers model directory)"),
    ("no config.json", no_config,
     "python -m tesk: error: SOURCE TMP/empty has no config.json (not a transformers model directory)"),
    ("NaN weight", nan_weight, f"python -m tesk: error: layer {KEY}: weight must be finite"),
    ("--keep bits", keep_bits,
     "python -m tesk quantize: error: argument --keep: '*.query=7': bits must be 2, 3 or 4, with a "
     "second stage of 1 to 4 (e.g. 3+2), or float; got '7'"),
    ("--keep second stage", keep_stage,
     "python -m tesk quantize: error: argument --keep: '*.query=3+5': bits must be 2, 3 or 4, with a "
     "second stage of 1 to 4 (e.g. 3+2), or float; got '3+5'"),
    ("--mix with --bits", mix_and_bits,
     "python -m tesk quantize: error: argument --mix: not allowed with argument --bits"),
    ("unknown --mix", unknown_mix,
     "python -m tesk quantize: error: argument --mix: invalid choice: '5-mixed' (choose from '2-mixed', '3-mixed')"),
    ("--max-block", max_block,
     "python -m tesk quantize: error: argument --max-block: --max-block must be a power of two (e.g. 128), "
     "got '100'"),
]


@pytest.mark.parametrize("setup,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_before_anything_is_written(source, tmp_path, capsys, setup, message):
    argv = setup(tmp_path, source)
    before, source_before = (tree(tmp_path), paths(tmp_path)), tree(source)
    got = refused(argv, capsys)
    assert got == message.replace("OUTDIR", str(tmp_path / "out")).replace("TMP", str(tmp_path))
    assert (tree(tmp_path), paths(tmp_path)) == before and tree(source) == source_before


def test_force_replaces_only_what_it_writes(source, tmp_path, capsys):
    """--force: the user's config.json is replaced, the user's other files stay,
    in OUT and in its partial/ directory, and the manifest lists tesk's files."""
    out = tmp_path / "out"
    (out / "partial").mkdir(parents=True)
    (out / "partial" / "thesis.tex").write_text("my thesis")
    (out / "config.json").write_text("{\"mine\": true}")
    (out / "notes.txt").write_text("mine")
    main(["quantize", str(source), str(out), "--bits", "2", "--force"])
    files = tree(out)
    assert files["partial/thesis.tex"] == b"my thesis" and files["notes.txt"] == b"mine"
    assert json.loads(files["config.json"])["quantization_config"]["quant_method"] == "tesk"
    assert sorted(manifest(out)) == sorted(set(files) - {"partial/thesis.tex", "notes.txt", MANIFEST})
    assert {"config.json", "model.safetensors", "tesk.json"} <= set(manifest(out))


def test_rerun_into_its_own_out(source, tmp_path, capsys):
    """OUT that tesk wrote is tesk's: a second run needs no --force, and the
    files of the first run that the second does not write (an interrupted
    run's kept layers, SOURCE's files that are gone) are removed."""
    src = tmp_path / "source"
    src.mkdir()
    for name, data in tree(source).items():
        (src / name).write_bytes(data)
    (src / "vocab.txt").write_text("a\nb\n")
    out = tmp_path / "out"
    main(["quantize", str(src), str(out), "--bits", "2"])
    assert (out / "vocab.txt").read_text() == "a\nb\n" and not (out / "partial").exists()
    (src / "vocab.txt").unlink()
    (out / "partial").mkdir()
    stale = out / "partial" / "encoder.layer.0.attention.self.query.safetensors"
    stale.write_bytes(b"a layer of an older run")
    (out / MANIFEST).write_text(json.dumps({"written_by": "tesk", "files": manifest(out) + [
        "partial/encoder.layer.0.attention.self.query.safetensors"]}))
    main(["quantize", str(src), str(out), "--bits", "3"])
    assert not (out / "vocab.txt").exists() and not (out / "partial").exists()
    assert sorted(manifest(out)) == sorted(set(tree(out)) - {MANIFEST})
    assert json.loads((out / "tesk.json").read_text())["layers"][0]["bits"] == 3


def test_mix_under_keep_patterns(source, tmp_path, capsys):
    """--mix gives the value, attention output and down projections one bit
    more; a --keep pattern still comes first, and --bits2 reaches every layer."""
    out = tmp_path / "out"
    main(["quantize", str(source), str(out), "--mix", "2-mixed", "--keep", "*.query=4", "--bits2", "1"])
    layer = "encoder.layer.0."
    bits = {r["fqn"]: (r["bits"], r["bits2"]) for r in json.loads((out / "tesk.json").read_text())["layers"]}
    assert bits == {layer + "attention.self.query": (4, 1), layer + "attention.self.key": (2, 1),
                    layer + "attention.self.value": (3, 1), layer + "attention.output.dense": (3, 1),
                    layer + "intermediate.dense": (2, 1), layer + "output.dense": (3, 1), "pooler.dense": (2, 1)}
    assert "7 layers quantized, 0 skipped" in capsys.readouterr().out


INFO = [
    ("text rel_error", lambda h: h["layers"][0].update(rel_error="bad"),
     "layer {fqn}: rel_error must be a number >= 0 or null, got 'bad'"),
    ("empty header", lambda h: (h.clear(), h.update({})), "not a tesk checkpoint header (format None)"),
    ("missing key", lambda h: h["layers"][0].pop("out_padded"), "layer {fqn}: out_padded is missing"),
    ("float bits", lambda h: h["layers"][0].update(bits=2.0), "layer {fqn}: bits must be 2, 3 or 4, got 2.0"),
]


@pytest.fixture(scope="module")
def quantized(source, tmp_path_factory):
    out = tmp_path_factory.mktemp("quantized") / "out"
    main(["quantize", str(source), str(out), "--bits", "2"])
    return out


@pytest.mark.parametrize("edit,message", [c[1:] for c in INFO], ids=[c[0] for c in INFO])
def test_info_of_a_bad_header_is_a_message(quantized, tmp_path, capsys, edit, message):
    header = json.loads((quantized / "tesk.json").read_text())
    fqn = header["layers"][0]["fqn"]
    edit(header)
    (tmp_path / "tesk.json").write_text(json.dumps(header))
    assert refused(["info", str(tmp_path)], capsys) == \
        f"python -m tesk: error: {tmp_path}: {message.format(fqn=fqn)}"


def test_info_of_nested_json_is_a_message(tmp_path, capsys):
    (tmp_path / "tesk.json").write_text("[" * 100000 + "]" * 100000)
    assert refused(["info", str(tmp_path)], capsys) == \
        f"python -m tesk: error: {tmp_path / 'tesk.json'}: not valid JSON (nested too deeply)"


def word_tokenizer(directory, words):
    """A word-level tokenizer of `words` (ids from 1) saved beside a model."""
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast
    tok = Tokenizer(models.WordLevel({"[UNK]": 0, **{w: i + 1 for i, w in enumerate(words)}}, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    PreTrainedTokenizerFast(tokenizer_object=tok, unk_token="[UNK]").save_pretrained(directory)


def test_calibration_file_rounds_for_the_output_and_resumes_only_its_own(tmp_path, capsys):
    import transformers
    source = tmp_path / "source"
    tiny_bert().save_pretrained(source)
    words = [f"w{i}" for i in range(40)]
    word_tokenizer(source, words)
    gen = torch.Generator().manual_seed(0)
    text = " ".join(words[i] for i in torch.randint(0, 40, (200,), generator=gen).tolist())
    (tmp_path / "calib.txt").write_text(text)
    common = ["quantize", str(source), "--bits", "2", "--threads", "2", "--calibration-length", "16"]
    main(common[:2] + [str(tmp_path / "plain")] + common[2:])
    main(common[:2] + [str(tmp_path / "calibrated")] + common[2:] + ["--calibration", str(tmp_path / "calib.txt")])
    capsys.readouterr()
    ids = torch.randint(1, 41, (8, 16), generator=gen)
    with torch.no_grad():
        want = transformers.BertModel.from_pretrained(source)(ids).last_hidden_state
        errors = {name: (transformers.AutoModel.from_pretrained(tmp_path / name)(ids).last_hidden_state - want)
                  .square().mean().item() for name in ("plain", "calibrated")}
    assert errors["calibrated"] < errors["plain"], errors


def test_tune_steps_tune_each_block_as_quantize_does(tmp_path, capsys):
    """--tune-steps and --tune-lr reach quantize_ with the calibration: OUT
    gives the outputs of the model quantize_ tunes in place, which another
    learning rate would not give."""
    import argparse

    import transformers

    import tesk
    from tesk.__main__ import _calibration_batches
    source = tmp_path / "source"
    config = transformers.BertConfig(vocab_size=50, hidden_size=64, num_hidden_layers=2, num_attention_heads=2,
                                     intermediate_size=128, max_position_embeddings=16)
    torch.manual_seed(6)
    transformers.BertModel(config).save_pretrained(source)
    words = [f"w{i}" for i in range(40)]
    word_tokenizer(source, words)
    gen = torch.Generator().manual_seed(1)
    (tmp_path / "calib.txt").write_text(" ".join(words[i] for i in torch.randint(0, 40, (100,), generator=gen)))
    main(["quantize", str(source), str(tmp_path / "out"), "--bits", "2", "--calibration", str(tmp_path / "calib.txt"),
          "--calibration-length", "16", "--tune-steps", "4", "--tune-lr", "0.01"])
    assert "2 blocks tuned (4 steps each)" in capsys.readouterr().out
    batches, _ = _calibration_batches(argparse.Namespace(calibration=str(tmp_path / "calib.txt"), source=str(source),
                                                         calibration_length=16, calibration_samples=64))
    ids = torch.randint(1, 41, (4, 16), generator=gen)
    with torch.no_grad():
        got = transformers.AutoModel.from_pretrained(tmp_path / "out").eval()(ids).last_hidden_state
        for lr, same in ((0.01, True), (1e-3, False)):
            model = transformers.BertModel.from_pretrained(source).eval()
            tesk.quantize_(model, 2, calibration=batches, sequential=True, tune_steps=4, tune_lr=lr, progress=False)
            assert torch.equal(model(ids).last_hidden_state, got) == same, lr


def test_kept_layers_are_those_of_the_same_calibration(tmp_path):
    from torch import nn

    from tesk.checkpoint import load_layer, save_layer
    from tesk.nn import TrellisLinear
    linear = nn.Linear(64, 32)
    layer = TrellisLinear.from_float(linear, 2, progress=False)
    path = str(tmp_path / "layer.safetensors")
    save_layer(path, "layer", layer, linear, "a" * 64)
    for digest, kept in (("a" * 64, True), ("b" * 64, False), (None, False)):
        assert (load_layer(path, linear, 2, None, 0, None, digest) is not None) == kept, digest


@pytest.mark.parametrize("extra,message", [
    (["--threads", "0"], "argument --threads: must be a positive integer, got '0'"),
    (["--calibration-length", "x"], "argument --calibration-length: must be a positive integer, got 'x'"),
    (["--tune-steps", "0"], "argument --tune-steps: must be a positive integer, got '0'"),
    (["--tune-lr", "-0.5"], "argument --tune-lr: must be a positive number, got '-0.5'"),
    (["--tune-lr", "nan"], "argument --tune-lr: must be a positive number, got 'nan'"),
])
def test_bad_new_arguments_refused_before_loading(tmp_path, capsys, source, extra, message):
    assert refused(["quantize", str(source), str(tmp_path / "out"), "--bits", "2"] + extra, capsys) == \
        f"python -m tesk quantize: error: {message}"
    assert not (tmp_path / "out").exists()


def test_missing_calibration_file_refused_before_loading(tmp_path, capsys, source):
    code = refused(["quantize", str(source), str(tmp_path / "out"), "--bits", "2", "--calibration",
                    str(tmp_path / "nothing.txt")], capsys)
    assert code == f"python -m tesk: error: --calibration {tmp_path / 'nothing.txt'} is not a file"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("extra,message", [
    (["--tune-steps", "5"], "--tune-steps needs --calibration"),
    (["--tune-lr", "0.01"], "--tune-lr needs --tune-steps"),
])
def test_tuning_without_what_it_needs_refused_before_loading(tmp_path, capsys, source, extra, message):
    code = refused(["quantize", str(source), str(tmp_path / "out"), "--bits", "2"] + extra, capsys)
    assert code == f"python -m tesk: error: {message}"
    assert not (tmp_path / "out").exists()


def test_version(capsys):
    import tesk
    with pytest.raises(SystemExit):
        main(["--version"])
    assert capsys.readouterr().out.strip() == f"tesk {tesk.__version__}"


def test_info_gives_the_whole_model_before_and_after(quantized, capsys):
    import re

    from safetensors.torch import load_file
    capsys.readouterr()
    main(["info", str(quantized)])
    line = next(x for x in capsys.readouterr().out.splitlines() if x.startswith("whole model"))
    found = re.fullmatch(r"whole model ([\d.]+) MiB with its trellis layers in fp32 -> ([\d.]+) MiB \(([\d.]+) %\)", line)
    assert found, line
    before = sum(p.numel() * 4 for p in tiny_bert().parameters()) / 2**20
    after = sum(t.numel() * t.element_size() for t in load_file(quantized / "model.safetensors").values()) / 2**20
    # The file also holds the buffers, its JSON header and the layers' scalars (some KiB).
    assert float(found[1]) == pytest.approx(before, abs=0.02)
    assert float(found[2]) == pytest.approx(after, abs=0.02)
