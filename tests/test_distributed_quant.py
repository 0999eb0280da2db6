"""Quantization spread over processes: the shares of the work, a layer
encoded by rows and assembled, and quantize_ and the command line over gloo
on 127.0.0.1 against the one-process result, bit for bit."""
import os
import re
import subprocess
import sys

import pytest
import torch
from safetensors.torch import load_file

import dist_quant_worker
from ranks import free_port, run_ranks
from tesk.distributed import share_work
from tesk.quant import ROW_BAND, EncodedRows, quantize_linear, quantize_rows


def covered(shares):
    """{key: sorted rows} over every rank's share."""
    rows = {}
    for share in shares:
        for key, r in share:
            rows.setdefault(key, []).append(r)
    return {k: sorted(v) for k, v in rows.items()}


@pytest.mark.parametrize("world", [1, 2, 3, 5, 15])
@pytest.mark.parametrize("items", [
    # A 7B-shaped model: 32 blocks of 4 square layers and 3 of 4096 x 11008, cost in weights per row.
    [(7 * b + i, (0, 4096), 4096, True) for b in range(32) for i in range(4)]
    + [(7 * b + 4 + i, (0, 11008), 4096, True) for b in range(32) for i in range(2)]
    + [(7 * b + 6, (0, 4096), 11008, True) for b in range(32)],
    # One big layer among small ones, a layer that cannot be split, and rows left by an earlier run.
    [(0, (0, 64), 64, True), (1, (0, 2048), 512, True), (2, (0, 1), 300000, False), (3, (640, 1000), 256, True),
     (4, (0, 96), 128, True)],
])
def test_shares_cover_every_row_once_and_balance(items, world):
    shares = share_work(items, world)
    assert share_work(items, world) == shares
    rows = covered(shares)
    for key, (r0, r1), cost, splittable in items:
        pieces = rows[key]
        assert pieces[0][0] == r0 and pieces[-1][1] == r1 and all(a[1] == b[0] for a, b in zip(pieces, pieces[1:]))
        assert splittable or len(pieces) == 1
        assert all(p[0] % ROW_BAND == 0 for p in pieces[1:]), pieces
    cost = {key: c for key, _, c, _ in items}
    loads = [sum((r1 - r0) * cost[k] for k, (r0, r1) in share) for share in shares]
    total = sum(loads)
    # A share's two ends each within half a band of rows, or half an unsplittable item, of its cuts.
    slack = ROW_BAND * max(c for _, _, c, s in items if s) + sum(c for _, _, c, s in items if not s)
    assert all(abs(load - total / world) <= slack for load in loads), (loads, total / world)
    if len(items) > 100:
        assert max(loads) / min(loads) < 1.01


@pytest.mark.parametrize("code,shape,cuts", [("3inst", (416, 192), [128, 384]), ("bytesum", (288, 512), [256]),
                                             ("3inst", (96, 64), [])])
@pytest.mark.parametrize("calibrated", [False, True])
def test_rows_assemble_into_the_whole_layer(code, shape, cuts, calibrated):
    """Rows encoded apart (a share each) and assembled give the layer
    quantize_linear encodes whole, bit for bit: the packed words, the scale
    and the measured error."""
    gen = torch.Generator().manual_seed(shape[0])
    w = torch.randn(shape, generator=gen) * torch.logspace(-1, 1, shape[1])
    x = torch.randn(512, shape[1], generator=gen) @ torch.randn(shape[1], shape[1], generator=gen)
    h = (x.T.double() @ x.double()) / 512 if calibrated else None
    bounds = [0] + cuts + [shape[0]]
    parts = [quantize_rows(w, 3, (a, b), seed=9, hessian=h, code=code) for a, b in zip(bounds, bounds[1:])]
    got = quantize_linear(w, 3, seed=9, code=code, parts=parts)
    want = quantize_linear(w, 3, seed=9, hessian=h, code=code)
    assert torch.equal(got.packed, want.packed)
    assert (got.wscale, got.rel_error, got.sq_error) == (want.wscale, want.rel_error, want.sq_error)
    assert (got.out_error, got.rel_out_error) == (want.out_error, want.rel_out_error)
    assert (want.out_error is not None) == calibrated
    assert torch.equal(got.su, want.su) and torch.equal(got.sv, want.sv)


@pytest.mark.parametrize("world", [2, 4, 5])
def test_fixed_costs_are_paid_by_every_rank_taking_part(world):
    """A layer's fixed cost (its preparation) counts once for every rank
    that encodes some of its rows: the ranks' loads, fixed costs included,
    balance within a band of rows, however many layers a rank touches
    (ranks of 4 and 5 touch two layers or one)."""
    rows, cost, fixed = 4096, 4096, 4096 * 4096 // 4
    items = [(k, (0, rows), cost, True, fixed) for k in range(3)]
    shares = share_work(items, world)
    assert share_work(items, world) == shares
    loads = [sum((r1 - r0) * cost + fixed for _, (r0, r1) in share) for share in shares]
    assert max(loads) - min(loads) <= ROW_BAND * cost, loads
    # Without fixed costs the shares are those of items of the plain form.
    assert share_work([(*item[:4], 0) for item in items], world) == share_work([item[:4] for item in items], world)


def test_rows_and_parts_refused():
    w = torch.randn(256, 64)
    part = quantize_rows(w, 2, (0, 128))
    rows_message = "rows must be (r0, r1) with 0 <= r0 < r1 <= out_features = 256, both multiples of 128"
    for rows in [(0, 64), (64, 256), (128, 128), (0, 384), [0, 128]]:
        with pytest.raises(ValueError, match=re.escape(rows_message)):
            quantize_rows(w, 2, rows)
    cover = "parts must cover rows 0 to 256 in order, each of its rows' shapes at 2 bits; got rows"
    for parts in [[part], [part, part], [quantize_rows(w, 2, (128, 256)), part]]:
        with pytest.raises(ValueError, match=re.escape(cover)):
            quantize_linear(w, 2, parts=parts)
    with pytest.raises(ValueError, match=re.escape(cover.replace("2 bits", "3 bits") + " [(0, 128), (128, 256)]")):
        quantize_linear(w, 3, parts=[part, quantize_rows(w, 2, (128, 256))])
    with pytest.raises(ValueError, match=re.escape("parts must be a non-empty list of EncodedRows")):
        quantize_linear(w, 2, parts=[])
    with pytest.raises(ValueError, match=re.escape("parts are of one stage: bits2 must be None")):
        quantize_linear(w, 2, bits2=2, parts=[part])
    assert isinstance(part, EncodedRows) and part.rows == (0, 128)


def spawn(world, case, out):
    """quantize_ of `case` on `world` spawned ranks: each rank's result."""
    run_ranks(dist_quant_worker.run, (world, free_port(), case, str(out)), world)
    return [torch.load(out / f"rank{r}.pt", weights_only=False) for r in range(world)]


@pytest.mark.heavy
@pytest.mark.parametrize("case,world", [("layers", 2), ("layers", 3), ("blocks", 2), ("sequential", 2)])
def test_quantize_under_a_group_matches_one_process(case, world, tmp_path):
    """Every rank ends with the whole model quantized as one process
    quantizes it (every tensor, every report line), a layer split by rows
    among them; calibrated block by block, each layer's inputs as alone."""
    torch.set_num_threads(1)
    model, report = dist_quant_worker.quantized(case)
    want, lines = model.state_dict(), dist_quant_worker.reports(report)
    results = spawn(world, case, tmp_path)
    for rank, got in enumerate(results):
        assert "error" not in got, got
        assert got["state"].keys() == want.keys()
        assert all(torch.equal(got["state"][k], want[k]) for k in want), rank
        assert got["reports"] == lines
    splits = [s for got in results for s in got["split"]]
    if case != "blocks":  # (whose cut falls at the start of a layer)
        big = (1024, 64) if case == "layers" else (384, 64)
        assert len({rows for shape, rows in splits if shape == big}) >= 2, splits
    if case != "layers":
        assert all(r["calibrated"] for r in lines)


@pytest.mark.heavy
def test_failed_rank_is_raised_on_every_rank(tmp_path):
    """A calibration input rank 1 refuses stops both ranks with its message."""
    results = spawn(2, "failure", tmp_path)
    mine = "layer inp: x must be finite"
    assert results[1] == {"error": mine}
    assert results[0] == {"error": f"rank 1 of 2 failed: ValueError: {mine}"}


# ---------------------------------------------------------------- command line

def bert_source(directory, calibration_text=None):
    """A tiny BERT of two blocks, intermediate layers of 512 rows."""
    import transformers

    from test_command_line import word_tokenizer
    config = transformers.BertConfig(vocab_size=50, hidden_size=64, num_hidden_layers=2, num_attention_heads=2,
                                     intermediate_size=512, max_position_embeddings=32)
    torch.manual_seed(5)
    transformers.BertModel(config).eval().save_pretrained(directory)
    words = [f"w{i}" for i in range(40)]
    word_tokenizer(directory, words)
    gen = torch.Generator().manual_seed(0)
    return " ".join(words[i] for i in torch.randint(0, 40, (120,), generator=gen).tolist())


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    directory = tmp_path_factory.mktemp("bert")
    text = bert_source(directory)
    (directory.parent / "calib.txt").write_text(text)
    return directory


# Rank 1 of a failing run: its first layer (or rows) written, its process ends
# ("dies"), or its first write fails ("fails").
FAILING = """
import os, sys
import tesk.checkpoint as c
def failing(save):
    def run(*args, **kwargs):
        if sys.argv[1] == "fails":
            raise OSError("No space left on device")
        save(*args, **kwargs)
        os._exit(3)
    return run
c.save_part, c.save_layer = failing(c.save_part), failing(c.save_layer)
from tesk.__main__ import main
main(sys.argv[2:])
"""


def ranks(argv, world, failing=None):
    """[(returncode, stdout, stderr)] of `python -m tesk ARGV` on `world`
    ranks (torch.distributed's variables set, as torchrun sets them); rank 1
    runs FAILING with `failing` if given."""
    port, procs = free_port(), []
    try:
        for r in range(world):
            env = dict(os.environ, RANK=str(r), LOCAL_RANK=str(r), WORLD_SIZE=str(world),
                       MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), HF_HUB_OFFLINE="1")
            cmd = [sys.executable, "-c", FAILING, failing] if failing and r == 1 else [sys.executable, "-m", "tesk"]
            procs.append(subprocess.Popen(cmd + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True))
        outs = [p.communicate(timeout=240) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
    return [(p.returncode, *out) for p, out in zip(procs, outs)]


def layer_lines(stdout):
    """The [i/N] lines in order of i (a layer another rank made is told when
    it is assembled), their times left out."""
    lines = [re.sub(r"  [\d.]+ s", "", line) for line in stdout.splitlines() if line.startswith("[")]
    return sorted(lines, key=lambda line: int(line[1:line.index("/")]))


def same_checkpoint(a, b):
    got, want = load_file(a / "model.safetensors"), load_file(b / "model.safetensors")
    assert got.keys() == want.keys() and all(torch.equal(got[k], want[k]) for k in want)
    assert (a / "tesk.json").read_text() == (b / "tesk.json").read_text()


@pytest.fixture(scope="module")
def one_process(source, tmp_path_factory):
    """The command line in one process: OUT and its stdout, plain and calibrated."""
    from tesk.__main__ import main
    outs = {}
    for name, extra in (("plain", []), ("calibrated", ["--calibration", str(source.parent / "calib.txt"),
                                                       "--calibration-length", "16"])):
        out = tmp_path_factory.mktemp(name) / "out"
        result = subprocess.run([sys.executable, "-m", "tesk"] + quantize_args(source, out) + extra,
                                capture_output=True, text=True, check=True)
        outs[name] = out, result.stdout
    assert main  # the same entry point as the ranks'
    return outs


def quantize_args(source, out):
    """Block 0 and the pooler, its attention output of two stages: two ranks
    split the intermediate layer (the middle of the work) by rows."""
    return ["quantize", str(source), str(out), "--bits", "2", "--keep", "encoder.layer.1.*=float",
            "--keep", "*.attention.output.dense=3+2", "--threads", "1"]


@pytest.mark.heavy
def test_torchrun_checkpoint_is_one_process_checkpoint(source, one_process, tmp_path):
    """torchrun with two ranks: rank 0 prints the layers' lines as one
    process does and writes the same checkpoint; rank 1 prints nothing."""
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--nnodes", "1", "--nproc-per-node", "2",
                          "--master-addr", "127.0.0.1", "--master-port", str(free_port()), "-m", "tesk"]
                         + quantize_args(source, out), capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    want_out, want_stdout = one_process["plain"]
    same_checkpoint(out, want_out)
    assert layer_lines(run.stdout) == layer_lines(want_stdout)
    # Tiles of both stages: 3 x 16 + 2 x 16 (3+2 bits) + 2 x 128, and the pooler's 16.
    assert re.match(r"estimated time: under a minute on 1 thread per rank, 2 ranks \(352 tiles at \d+ tiles/s "
                    r"per thread\)$", run.stdout.splitlines()[0]), run.stdout
    assert not (out / "partial").exists()


@pytest.mark.heavy
def test_calibrated_ranks_write_the_one_process_checkpoint(source, one_process, tmp_path):
    out = tmp_path / "out"
    results = ranks(quantize_args(source, out) + ["--calibration", str(source.parent / "calib.txt"),
                                                  "--calibration-length", "16"], 2)
    assert [r[0] for r in results] == [0, 0], results
    want_out, want_stdout = one_process["calibrated"]
    same_checkpoint(out, want_out)
    assert layer_lines(results[0][1]) == layer_lines(want_stdout)
    assert results[1][1] == ""


@pytest.mark.heavy
@pytest.mark.parametrize("failing,resume_world", [("dies", 3), ("fails", 1)])
def test_failed_rank_then_resume(source, one_process, tmp_path, failing, resume_world):
    """Rank 1 stops (its process ends after its first file, or its first
    write fails): both ranks exit with a message, the files written stay,
    and the same command on any number of ranks finishes the checkpoint of
    one process, keeping what was done."""
    out = tmp_path / "out"
    argv = quantize_args(source, out)
    (code0, _, err0), (code1, _, err1) = ranks(argv, 2, failing)
    hint = f"; the finished layers are kept in {out / 'partial'}: run the same command again (with any number of " \
           "ranks) to resume"
    if failing == "dies":
        assert code1 == 3
        assert err0.splitlines()[-1].startswith("python -m tesk: error: rank 0 of 2 lost another rank (its "
                                                "process ended or failed: ")
    else:
        assert (code1, err1.splitlines()[-1]) == (1, "python -m tesk: error: No space left on device")
        assert err0.splitlines()[-1] == \
            "python -m tesk: error: rank 1 of 2 failed: OSError: No space left on device" + hint
    assert code0 == 1 and err0.splitlines()[-1].endswith(hint)
    kept = os.listdir(out / "partial")
    assert any(".rows-" in name for name in kept), kept
    rows = sorted(tuple(map(int, re.search(r"\.rows-(\d+)-(\d+)\.", name).groups())) for name in kept
                  if ".rows-" in name)
    # Layers written whole, and the split one if both its parts were written.
    whole = [name for name in kept if ".rows-" not in name] + ([rows] if rows == [(0, 384), (384, 512)] else [])
    results = ranks(argv, resume_world)
    assert [r[0] for r in results] == [0] * resume_world, results
    want_out, want_stdout = one_process["plain"]
    same_checkpoint(out, want_out)
    lines = layer_lines(results[0][1])
    assert sum(line.endswith("(kept from an earlier run)") for line in lines) == len(whole), (lines, whole)
    assert [line.removesuffix("  (kept from an earlier run)") for line in lines] == layer_lines(want_stdout)
    assert not (out / "partial").exists()
