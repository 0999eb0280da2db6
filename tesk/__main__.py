"""Command line: quantize a local transformers model directory, describe the result, talk to it.

    python -m tesk quantize SOURCE OUT (--bits 4 | --mix 3-mixed) [--bits2 2] [--keep PATTERN=BITS ...]
                            [--calibration FILE [--tune-steps N]] [--threads T]
    python -m tesk info OUT
    python -m tesk generate OUT "prompt" [--max-new-tokens N] [--threads T] [--chat]
    python -m tesk serve OUT [--host 127.0.0.1] [--port 8000] [--threads T] [--cache-tokens 8192]

`quantize` loads SOURCE (config.json and its weights) with transformers,
quantizes its linear layers one at a time and writes OUT: the quantized
checkpoint (config.json, model.safetensors, tesk.json) and SOURCE's other
files (tokenizer, sentence-transformers modules), so OUT loads wherever
SOURCE did once tesk is imported. Each finished layer is kept in
OUT/partial/ as it is done: running the same command again after an
interruption keeps those layers and quantizes the rest. With --calibration,
a text file is cut into sequences of SOURCE's tokens, and each layer is
rounded for its output error on the inputs it receives from them (the
layers before it already quantized); --tune-steps then tunes each block's
vectors once its layers are rounded (quantize_'s tune_steps), in one
process and keeping no partial layers. It prints an estimate of its time
first (the tiles to encode at the rate a short timed encode gives).

Under torchrun (RANK, WORLD_SIZE and MASTER_ADDR set) the command joins a
gloo process group and the ranks share the layers (a layer a share ends in
by rows): each writes what it finished to OUT/partial/, and rank 0
assembles and writes OUT, the checkpoint one process writes. A failed or
stopped run resumes with the same command and any number of ranks.

OUT is tesk's own: it lists the files it wrote in OUT/.tesk-files.json,
replaces and removes only those, and refuses an OUT that holds other files
(a user's, or SOURCE itself) unless given --force, which lets it replace a
file of the same name but still removes none. SOURCE is only read.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from tesk.model import MIXES
from tesk.ops import CODES

# Files that hold weights: OUT gets its own, quantized.
_WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".pth", ".h5", ".msgpack", ".onnx", ".ckpt", ".gguf")
_WEIGHT_INDEXES = ("model.safetensors.index.json", "pytorch_model.bin.index.json")
PARTIAL_DIR = "partial"
MANIFEST = ".tesk-files.json"  # the files of OUT that tesk wrote
STAGING_PREFIX = ".tesk-staging-"


def _bits_value(text):
    """'4' -> 4, '3+2' -> (3, 2), 'float' -> None."""
    if text == "float":
        return None
    first, plus, second = text.partition("+")
    try:
        bits, bits2 = int(first), int(second) if plus else None
    except ValueError:
        bits, bits2 = None, None
    if bits not in (2, 3, 4) or (plus and bits2 not in (1, 2, 3, 4)):
        raise argparse.ArgumentTypeError(
            f"bits must be 2, 3 or 4, with a second stage of 1 to 4 (e.g. 3+2), or float; got {text!r}")
    return (bits, bits2) if plus else bits


def _max_block(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1 or value & (value - 1):
        raise argparse.ArgumentTypeError(f"--max-block must be a power of two (e.g. 128), got {text!r}")
    return value


def _seed(text):
    from tesk.quant import check_seed
    try:
        seed = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"seed must be an integer, got {text!r}") from None
    try:
        check_seed(seed)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return seed


def _keep(text):
    pattern, eq, bits = text.rpartition("=")
    if not eq or not pattern:
        raise argparse.ArgumentTypeError(f"--keep takes PATTERN=BITS (e.g. '*.query=4'), got {text!r}")
    try:
        return pattern, _bits_value(bits)
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def _calibration_batches(args):
    """The --calibration text as SOURCE's tokenizer cuts it: up to
    --calibration-samples sequences of --calibration-length tokens, one
    batch each, and the SHA-256 of what they hold."""
    import hashlib

    import torch
    import transformers
    with open(args.calibration, encoding="utf-8") as f:
        text = f.read()
    tokenizer = transformers.AutoTokenizer.from_pretrained(args.source)
    ids = tokenizer(text, return_tensors="pt", add_special_tokens=False)["input_ids"][0]
    length = args.calibration_length
    count = min(args.calibration_samples, ids.numel() // length)
    if count == 0:
        raise ValueError(f"--calibration {args.calibration}: {ids.numel()} tokens, fewer than one sequence of "
                         f"{length} (--calibration-length)")
    batches = [{"input_ids": ids[i * length:(i + 1) * length].unsqueeze(0),
                "attention_mask": torch.ones(1, length, dtype=torch.long)} for i in range(count)]
    digest = hashlib.sha256(ids[:count * length].numpy().tobytes()).hexdigest()
    return batches, digest


def _load_float_model(source):
    import transformers
    config = transformers.AutoConfig.from_pretrained(source)
    # The class the checkpoint was saved from keeps its head; AutoModel would drop it.
    names = getattr(config, "architectures", None) or []
    cls = getattr(transformers, names[0], None) if names else None
    return (cls or transformers.AutoModel).from_pretrained(source, dtype="auto")


def _module_dirs(source):
    """The directories of a sentence-transformers model's modules (modules.json):
    their weights (a Dense layer's) belong to OUT as they are."""
    try:
        with open(os.path.join(source, "modules.json"), encoding="utf-8") as f:
            modules = json.load(f)
        return {os.path.normpath(m["path"]) for m in modules if isinstance(m, dict) and m.get("path")}
    except (OSError, ValueError, TypeError, KeyError):
        return set()


def _copy_other_files(source, out, into):
    """SOURCE's other files into the directory `into`, as OUT will hold them."""
    modules = _module_dirs(source)
    out_real = os.path.realpath(out)
    for root, dirs, files in os.walk(source):
        # OUT inside SOURCE is not copied into itself.
        dirs[:] = [d for d in dirs if not d.startswith(".") and os.path.realpath(os.path.join(root, d)) != out_real]
        rel_root = os.path.relpath(root, source)
        own_weights = rel_root == "." or not any(
            rel_root == d or rel_root.startswith(d + os.sep) for d in modules)
        for name in files:
            weights = name.endswith(_WEIGHT_SUFFIXES) or name in _WEIGHT_INDEXES
            if (weights and own_weights) or name.startswith("."):
                continue
            rel = os.path.relpath(os.path.join(root, name), source)
            if rel in ("config.json", "tesk.json"):
                continue
            os.makedirs(os.path.dirname(os.path.join(into, rel)), exist_ok=True)
            shutil.copy2(os.path.join(root, name), os.path.join(into, rel))


class Interrupted(Exception):
    """Ctrl-C during a command: the message says what was kept."""


def _inside(path, directory):
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def _rel(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


class Output:
    """OUT and the files tesk wrote there (its manifest): tesk replaces and
    removes only those, and writes into another OUT only with --force."""

    def __init__(self, out):
        self.root = out
        self.path = os.path.join(out, MANIFEST)
        try:
            with open(self.path, encoding="utf-8") as f:
                files = json.load(f)["files"]
            self.files = {f for f in files if isinstance(f, str)}
        except (OSError, ValueError, KeyError, TypeError):
            self.files = set()  # no manifest (or a damaged one): nothing in OUT is known to be tesk's

    def owns(self, rel):
        return rel in self.files or (rel.endswith(".tmp") and rel[:-4] in self.files) or \
            any(rel.startswith(d + "/") for d in self.files if d.startswith(STAGING_PREFIX))

    def foreign(self):
        """OUT's files (and links) that tesk did not write, sorted."""
        found = []
        for root, dirs, files in os.walk(self.root):
            links = [d for d in dirs if os.path.islink(os.path.join(root, d))]
            dirs[:] = [d for d in dirs if d not in links]
            for name in files + links:
                rel = _rel(os.path.join(root, name), self.root)
                if rel not in (MANIFEST, MANIFEST + ".tmp") and not self.owns(rel):
                    found.append(rel)
        return sorted(found)

    def claim(self, rel):
        """Record `rel` as tesk's before it is written."""
        if rel not in self.files:
            self.files.add(rel)
            self.save()

    def save(self):
        os.makedirs(self.root, exist_ok=True)
        with open(self.path + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"written_by": "tesk", "files": sorted(self.files)}, f, indent=1)
            f.write("\n")
        os.replace(self.path + ".tmp", self.path)

    def remove(self, rel):
        """Remove a file of tesk's (and its directory if that leaves it empty)."""
        path = os.path.join(self.root, rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
        parent = os.path.dirname(path)
        if os.path.realpath(parent) != os.path.realpath(self.root) and os.path.isdir(parent) and \
                not os.listdir(parent):
            os.rmdir(parent)
        self.files.discard(rel)

    def install(self, staging):
        """Move every file of `staging` (a directory in OUT) to its place in
        OUT (a file already there is replaced, never written through), then
        remove tesk's other files: what an earlier run wrote and this one did
        not (the kept layers of partial/ among them)."""
        moves = []
        for root, _, files in os.walk(staging):
            for name in files:
                rel = _rel(os.path.join(root, name), staging)
                moves.append((os.path.join(root, name), rel))
        for _, rel in moves:
            parent = self.root
            for part in rel.split("/")[:-1]:
                parent = os.path.join(parent, part)
                if os.path.islink(parent) or (os.path.exists(parent) and not os.path.isdir(parent)):
                    raise ValueError(f"OUT {self.root}: {_rel(parent, self.root)} is not a directory of "
                                     "tesk's (a link or a file): nothing was written")
            if os.path.isdir(os.path.join(self.root, rel)) and not os.path.islink(os.path.join(self.root, rel)):
                raise ValueError(f"OUT {self.root}: {rel} is a directory: nothing was written")
        written = {rel for _, rel in moves}
        self.files |= written
        self.save()
        for path, rel in moves:
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            os.replace(path, os.path.join(self.root, rel))
        for rel in sorted(self.files - written - {_rel(staging, self.root)}):
            self.remove(rel)
        self.save()


def _check_paths(args):
    """SOURCE a model directory, OUT a directory of tesk's (or --force),
    neither inside the other in a way that would touch SOURCE's files.
    Returns OUT's Output."""
    source, out = args.source, args.out
    if not os.path.isdir(source):
        raise ValueError(f"SOURCE {source} is not a directory (a local transformers model directory)")
    if not os.path.isfile(os.path.join(source, "config.json")):
        raise ValueError(f"SOURCE {source} has no config.json (not a transformers model directory)")
    source_real, out_real = os.path.realpath(source), os.path.realpath(out)
    if source_real == out_real:
        raise ValueError("OUT must be another directory than SOURCE (it would overwrite the float model)")
    if _inside(source_real, out_real):
        raise ValueError(f"SOURCE {source} is inside OUT {out}: tesk replaces and removes files in OUT")
    if os.path.lexists(out) and not os.path.isdir(out):
        raise ValueError(f"OUT {out} exists and is not a directory")
    output = Output(out)
    if os.path.islink(os.path.join(out, PARTIAL_DIR)):
        raise ValueError(f"OUT {out}: {PARTIAL_DIR} is a link: tesk keeps its layers there")
    if not os.path.isdir(out):
        return output
    foreign = output.foreign()
    listed = ", ".join(foreign[:3]) + (f" and {len(foreign) - 3} more" if len(foreign) > 3 else "")
    if foreign and _inside(out_real, source_real):
        raise ValueError(f"OUT {out} is inside SOURCE and holds files tesk did not write ({listed}): "
                         "they are SOURCE's")
    if foreign and not args.force:
        raise ValueError(f"OUT {out} holds files tesk did not write ({listed}): choose another OUT, or "
                         "give --force to write into it (tesk then replaces files of the names it writes, "
                         "and removes none of them)")
    return output


def _bits_plan(args):
    """The bits argument of quantize_: the --keep patterns in their order (the
    first of a repeated pattern counts), then the --mix patterns or the
    default for the rest."""
    if not args.keep:
        return MIXES[args.mix] if args.mix else args.bits
    bits = {}
    for pattern, value in args.keep:
        bits.setdefault(pattern, value)
    if args.mix:
        for pattern, value in MIXES[args.mix].items():
            bits.setdefault(pattern, value)
    else:
        bits.setdefault("*", args.bits if args.bits2 is None else (args.bits, args.bits2))
    return bits


def _process_group():
    """The gloo process group of a run under torchrun (RANK, WORLD_SIZE and
    MASTER_ADDR set, more than one process), initialised here, or None."""
    if not all(k in os.environ for k in ("RANK", "WORLD_SIZE", "MASTER_ADDR")) or \
            int(os.environ["WORLD_SIZE"]) < 2:
        return None
    import datetime

    import torch.distributed as dist
    if not dist.is_initialized():
        # A rank may wait for another's share of the layers: hours on a big model.
        dist.init_process_group("gloo", timeout=datetime.timedelta(days=7))
    return dist.group.WORLD


def _duration(seconds):
    if seconds < 60:
        return "under a minute"
    if seconds < 5400:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def _estimate(plan, partial, code, world):
    """The line of the time the encoding will take: the tiles of the layers
    not kept from an earlier run, over the ranks, at the rate a short timed
    encode gives (at the bits most of them take)."""
    import torch

    from tesk.model import _tiles
    from tesk.quant import encode_rate
    tiles = {}
    for places, b, b2 in plan:
        fqn = places[0][2]
        if not os.path.isfile(os.path.join(partial, f"{fqn}.safetensors")):
            tiles[b] = tiles.get(b, 0) + _tiles(getattr(places[0][0], places[0][1]), code) * (1 + (b2 is not None))
    if not tiles:
        return None
    rate = encode_rate(max(tiles, key=tiles.get), code)
    threads = torch.get_num_threads()
    spread = f" per rank, {world} ranks" if world > 1 else ""
    return (f"estimated time: {_duration(sum(tiles.values()) / world / rate)} on {threads} "
            f"thread{'s' if threads > 1 else ''}{spread} "
            f"({sum(tiles.values()):,} tiles at {rate / threads:.0f} tiles/s per thread)")


class _Round:
    """The layers of the plan encoded between two meetings of the ranks:
    what earlier runs kept in OUT/partial/ (whole layers, or rows), and
    each rank's share of the rest (tesk.distributed.share_work)."""

    def __init__(self, args, plan, indices, partial, calibration_sha256, world):
        from tesk.checkpoint import load_layer, load_parts
        from tesk.distributed import share_work
        from tesk.model import work_item
        self.kept, self.parts, items = {}, {}, []
        for i in indices:
            places, b, b2 = plan[i]
            parent, name, fqn = places[0]
            linear = getattr(parent, name)
            layer = load_layer(os.path.join(partial, f"{fqn}.safetensors"), linear, b, b2, args.seed,
                               args.max_block, calibration_sha256, args.code)
            if layer is not None:
                self.kept[i] = layer
                continue
            item = work_item(plan, i, args.code)
            if not item[3]:
                items.append(item)
                continue
            parts = load_parts(partial, fqn, linear, b, args.seed, args.max_block, args.code, calibration_sha256)
            self.parts[i] = parts
            stop = 0
            for r0, r1 in [q.rows for q in parts] + [(item[1][1], None)]:
                if r0 > stop:
                    items.append(work_item(plan, i, args.code, (stop, r0)))
                stop = r1
        self.shares = share_work(items, world)
        self.pieces = {}  # plan index -> its pieces, for every rank
        for share in self.shares:
            for i, rows in share:
                self.pieces.setdefault(i, []).append(rows)

    def whole(self, i, plan, code):
        """Whether layer i is encoded in one piece, as a whole layer."""
        from tesk.model import work_item
        return len(self.pieces.get(i, ())) == 1 and not self.parts.get(i) and \
            (not work_item(plan, i, code)[3] or self.pieces[i][0] == work_item(plan, i, code)[1])

    def files(self, plan, rank, code):
        """(plan index, rows, path in partial/ relative to it) of every piece of `rank`."""
        from tesk.checkpoint import part_name
        for i, rows in self.shares[rank]:
            fqn = plan[i][0][0][2]
            yield i, rows, f"{fqn}.safetensors" if self.whole(i, plan, code) else part_name(fqn, rows)


def cmd_quantize(args):
    group = _process_group()
    args.ranked = group is not None
    try:
        _quantize(args, group)
    finally:
        if group is not None:
            import torch.distributed as dist
            dist.destroy_process_group()


def _load_whole(args, plan, i, partial, calibration_sha256):
    """Layer i of the plan as another rank wrote it to partial/."""
    from tesk.checkpoint import load_layer
    places, b, b2 = plan[i]
    path = os.path.join(partial, f"{places[0][2]}.safetensors")
    layer = load_layer(path, getattr(places[0][0], places[0][1]), b, b2, args.seed, args.max_block,
                       calibration_sha256, args.code)
    if layer is None:
        raise ValueError(f"{path}: missing or damaged after its rank finished it; run the same command again")
    return layer


def _write(args, output, model, skipped):
    """The quantized model and SOURCE's other files into OUT."""
    import tesk
    for fqn, reason in skipped:
        print(f"{fqn}  skipped: {reason}")
    staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=args.out)
    output.claim(_rel(staging, args.out))
    try:
        tesk.save_quantized(model, staging)
        _copy_other_files(args.source, args.out, staging)
        output.install(staging)
    finally:
        output.remove(_rel(staging, args.out))
        output.save()


def _quantize(args, group):
    from tesk.distributed import Exchange
    exchange = None
    if group is not None:
        exchange = Exchange(group, hint=f"the finished layers are kept in {os.path.join(args.out, PARTIAL_DIR)}: "
                                        "run the same command again (with any number of ranks) to resume")
    rank, world = (exchange.rank, exchange.world) if exchange else (0, 1)
    bits = _bits_plan(args)
    if args.calibration is not None and not os.path.isfile(args.calibration):
        raise ValueError(f"--calibration {args.calibration} is not a file")
    if args.tune_lr is not None and not args.tune_steps:
        raise ValueError("--tune-lr needs --tune-steps")
    if args.tune_steps and args.calibration is None:
        raise ValueError("--tune-steps needs --calibration")
    if args.tune_steps and group is not None:
        raise ValueError("--tune-steps runs in one process: run the command without torchrun")
    # Rank 0 alone reads and writes OUT's manifest; the others wait for its verdict.
    output, refused = None, None
    if rank == 0:
        try:
            output = _check_paths(args)
        except ValueError as e:
            refused = e
    if exchange is not None:
        exchange.check(refused)
    elif refused is not None:
        raise refused

    import torch
    from tqdm.auto import tqdm

    import tesk
    from tesk.checkpoint import load_parts, save_layer, save_part
    from tesk.model import (Collected, LayerPasses, _piece_tiles, _tiles, check_finite_weights, layer_inputs,
                            layer_report, plan_layers, quantize_module, quantize_rows, replace_module)

    if args.threads is not None:
        torch.set_num_threads(args.threads)
    calibration, calibration_sha256 = _calibration_batches(args) if args.calibration else (None, None)
    model = _load_float_model(args.source).eval()
    plan, skipped = plan_layers(model, bits, args.bits2, code=args.code)
    check_finite_weights(plan)
    partial = os.path.join(args.out, PARTIAL_DIR)
    if rank == 0:
        # Staging directories of an earlier run that was killed are tesk's own.
        for rel in sorted(output.files):
            if rel.startswith(STAGING_PREFIX):
                output.remove(rel)
        output.save()
        estimate = _estimate(plan, partial, args.code, world)
        if estimate:
            print(estimate, flush=True)
    show = sys.stderr.isatty() and rank == 0
    if args.tune_steps:
        _quantize_tuned(args, output, model, bits, calibration, show)
        return
    start = time.perf_counter()
    floats = {i: getattr(places[0][0], places[0][1]) for i, (places, _, _) in enumerate(plan)}
    reports = {}
    # Without calibration the layers are independent: one round of them all.
    # With it, each layer is calibrated on the outputs of the earlier ones,
    # quantized: a round per layer, its rows spread over the ranks.
    rounds = [[i] for i in range(len(plan))] if calibration is not None else [list(range(len(plan)))]
    try:
        with tqdm(total=0, unit="tile", desc="quantize", disable=not show, file=sys.stderr) as bar:
            def finish(i, layer, seconds, note=""):
                places = plan[i][0]
                replace_module(places, layer)
                reports[i] = layer_report(places[0][2], floats.pop(i), layer, seconds)
                if rank == 0:
                    tqdm.write(f"[{i + 1}/{len(plan)}] {reports[i].line()}{note}", file=sys.stdout)

            for indices in rounds:
                todo = _Round(args, plan, indices, partial, calibration_sha256, world)
                if rank == 0:
                    for r in range(world):
                        for _, _, rel in todo.files(plan, r, args.code):
                            output.claim(_rel(os.path.join(partial, rel), args.out))
                if exchange is not None:
                    exchange.check(None)  # every file is claimed before any is written
                bar.total += sum(_piece_tiles(plan, i, rows, args.code) for i, rows in todo.shares[rank])
                bar.total += sum(_tiles(floats[i], args.code) for i in todo.kept)
                for i, layer in todo.kept.items():
                    bar.update(_tiles(floats[i], args.code))
                    finish(i, layer, 0.0, "  (kept from an earlier run)")
                seen, seconds, error = None, {}, None
                try:
                    for i, rows, rel in todo.files(plan, rank, args.code):
                        places, b, b2 = plan[i]
                        fqn, linear = places[0][2], floats[i]
                        path = os.path.join(partial, rel)
                        os.makedirs(partial, exist_ok=True)
                        if calibration is not None and seen is None:
                            seen = Collected(layer_inputs(LayerPasses(model, calibration), fqn, linear))
                        t0 = time.perf_counter()
                        with torch.no_grad():
                            if todo.whole(i, plan, args.code):
                                layer, _ = quantize_module(fqn, linear, b, b2, args.seed, args.max_block, bar,
                                                           model, seen, code=args.code)
                                save_layer(path, fqn, layer, linear, calibration_sha256)
                                finish(i, layer, time.perf_counter() - t0)
                            else:
                                part = quantize_rows(fqn, linear, b, rows, args.seed, args.max_block, bar,
                                                     None if seen is None else seen.value, args.code)
                                save_part(path, fqn, part, linear, b, args.seed, args.max_block, args.code,
                                          calibration_sha256)
                                seconds[i] = seconds.get(i, 0.0) + time.perf_counter() - t0
                except Exception as e:  # noqa: BLE001 (every rank must hear of it)
                    error = e
                if exchange is None:
                    if error is not None:
                        raise error
                else:
                    exchange.check(error)
                    spent = exchange.gather(seconds | {i: r.seconds for i, r in reports.items() if i in indices})
                    seconds = {i: sum(t.get(i, 0.0) for t in spent) for i in indices}
                if rank != 0 and calibration is None:
                    continue  # rank 0 assembles the model
                for i in indices:
                    if i in reports:
                        continue
                    places, b, _ = plan[i]
                    if todo.whole(i, plan, args.code):
                        layer = _load_whole(args, plan, i, partial, calibration_sha256)
                    else:
                        parts = load_parts(partial, places[0][2], floats[i], b, args.seed, args.max_block,
                                           args.code, calibration_sha256)
                        layer = tesk.nn.TrellisLinear.from_float(floats[i], b, seed=args.seed,
                                                                 max_block=args.max_block, code=args.code,
                                                                 parts=parts)
                    earlier = i not in todo.pieces  # every row kept from an earlier run
                    finish(i, layer, seconds.get(i, 0.0), "  (kept from an earlier run)" if earlier else "")
        error = None
        if rank == 0:
            try:
                _write(args, output, model, skipped)
            except Exception as e:  # noqa: BLE001 (the other ranks wait for the checkpoint)
                error = e
        if exchange is not None:
            exchange.check(error)
        elif error is not None:
            raise error
        if rank != 0:
            return
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted after {len(reports)} of {len(plan)} layers; run the same command "
                          "again to resume") from None
    reports = [reports[i] for i in sorted(reports)]
    before = sum(r.float_bytes for r in reports)
    after = sum(r.packed_bytes for r in reports)
    print(f"{len(reports)} layers quantized, {len(skipped)} skipped: {before / 2**20:.1f} MiB of float "
          f"weights -> {after / 2**20:.2f} MiB packed; {time.perf_counter() - start:.1f} s; wrote {args.out}")


def _quantize_tuned(args, output, model, bits, calibration, show):
    """--tune-steps: quantize_ calibrated block by block on the quantized
    earlier layers (sequential), each block tuned once its layers are
    rounded, then OUT written. Tuning changes a block's layers and norms
    after they are rounded, so no layer is kept in OUT/partial/: an
    interrupted run starts again."""
    import tesk
    try:
        report = tesk.quantize_(model, bits, args.bits2, seed=args.seed, max_block=args.max_block, code=args.code,
                                calibration=calibration, sequential=True, tune_steps=args.tune_steps,
                                tune_lr=1e-3 if args.tune_lr is None else args.tune_lr, progress=show,
                                distributed=False)
    except KeyboardInterrupt:
        raise Interrupted("interrupted; a tuned run keeps no layers: the same command starts again") from None
    for i, r in enumerate(report.layers):
        print(f"[{i + 1}/{len(report.layers)}] {r.line()}")
    _write(args, output, model, report.skipped)
    before = sum(r.float_bytes for r in report.layers)
    after = sum(r.packed_bytes for r in report.layers)
    print(f"{len(report.layers)} layers quantized, {len(report.skipped)} skipped, {report.tuned_blocks} blocks "
          f"tuned ({args.tune_steps} steps each): {before / 2**20:.1f} MiB of float weights -> "
          f"{after / 2**20:.2f} MiB packed; {report.seconds:.1f} s; wrote {args.out}")


def cmd_info(args):
    from tesk.checkpoint import HEADER_FILE, WEIGHTS_FILE, read_header

    header = read_header(args.dir)
    rows = [("layer", "out x in", "bits", "packed KiB", "fp32 KiB", "rel_error")]
    packed_total = fp32_total = 0
    for r in header["layers"]:
        tiles = r["out_padded"] * r["in_padded"] // 256
        packed = tiles * 32 * (r["bits"] + (r["bits2"] or 0))
        fp32 = 4 * r["out_features"] * r["in_features"]
        packed_total += packed
        fp32_total += fp32
        bits = f"{r['bits']}+{r['bits2']}" if r["bits2"] else str(r["bits"])
        err = "-" if r.get("rel_error") is None else f"{r['rel_error']:.4f}"
        rows.append((r["fqn"], f"{r['out_features']}x{r['in_features']}", bits,
                     f"{packed / 1024:.1f}", f"{fp32 / 1024:.1f}", err))
    for r in header.get("experts", []):
        e, h, i = r["num_experts"], r["hidden_size"], r["intermediate_size"]
        packed = e * 3 * i * h // 256 * 32 * r["bits"]
        fp32 = 4 * e * 3 * i * h
        packed_total += packed
        fp32_total += fp32
        err = "-" if r.get("rel_error") is None else f"{r['rel_error']:.4f}"
        rows.append((r["fqn"], f"{e} experts x ({2 * i}x{h} + {h}x{i})", str(r["bits"]),
                     f"{packed / 1024:.1f}", f"{fp32 / 1024:.1f}", err))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
    # save_pretrained may have sharded the weights; a directory may also have none.
    files = sorted(n for n in os.listdir(args.dir) if n.endswith(".safetensors"))
    size = sum(os.path.getsize(os.path.join(args.dir, n)) for n in files)
    weights = f"{WEIGHTS_FILE} {size / 2**20:.2f} MiB" if files == [WEIGHTS_FILE] else \
        f"{len(files)} safetensors files, {size / 2**20:.2f} MiB"
    trellis = _trellis_state_bytes(args.dir, files, {r["fqn"] for r in header["layers"] + header.get("experts", [])})
    if trellis is not None:
        before = size - trellis + fp32_total
        print(f"whole model {before / 2**20:.2f} MiB with its trellis layers in fp32 -> {size / 2**20:.2f} MiB "
              f"({100 * size / before:.1f} %)")
    ratio = f" ({100 * packed_total / fp32_total:.1f} % of fp32)" if fp32_total else ""
    print(f"{len(rows) - 1} trellis layers: {packed_total / 2**20:.2f} MiB packed{ratio}; "
          f"{weights}; format {header['format']} version {header['version']} ({HEADER_FILE})")


def _trellis_state_bytes(directory, files, layers):
    """Bytes the trellis layers' state (everything but their biases) takes in
    the safetensors files, read from their headers; None if one is unreadable."""
    from safetensors import SafetensorError, safe_open
    sizes = {"I16": 2, "F16": 2, "BF16": 2, "F32": 4, "I32": 4, "F64": 8, "I64": 8, "U8": 1, "I8": 1, "BOOL": 1}
    total = 0
    try:
        for name in files:
            with safe_open(os.path.join(directory, name), framework="pt") as f:
                for key in f.keys():
                    module, _, leaf = key.rpartition(".")
                    if module in layers and leaf != "bias":
                        part = f.get_slice(key)
                        count = 1
                        for n in part.get_shape():
                            count *= n
                        total += count * sizes.get(part.get_dtype(), 4)
    except (SafetensorError, OSError):  # a damaged file: the sizes above stand without this line
        return None
    return total


def cmd_generate(args):
    from tesk.serve import generate
    generate(args.dir, args.prompt, args.max_new_tokens, args.threads, args.chat)


def cmd_serve(args):
    from tesk.serve import serve
    try:
        serve(args.dir, args.host, args.port, args.threads, args.cache_tokens)
    except KeyboardInterrupt:  # Ctrl+C: the server has shut down, as asked
        pass
    except ImportError as e:  # the serve extra is not installed
        sys.exit(f"python -m tesk: error: {e}")


def main(argv=None):
    from tesk import __version__
    parser = argparse.ArgumentParser(prog="python -m tesk", description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version=f"tesk {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    q = sub.add_parser("quantize", help="quantize a local transformers model directory",
                       description="Quantize the linear layers (and mixture-of-experts experts) of SOURCE into "
                                   "OUT. Each finished layer is kept in OUT/partial/: after an interruption, "
                                   "the same command resumes where it stopped.")
    q.add_argument("source", help="model directory (config.json and weights)")
    q.add_argument("out", help="output directory (tesk's own; created if missing)")
    chosen = q.add_mutually_exclusive_group(required=True)
    chosen.add_argument("--bits", type=int, choices=(2, 3, 4), help="bits per weight")
    chosen.add_argument("--mix", choices=list(MIXES),
                        help="a named mix of bits: attention value and output projections and feed-forward down "
                             "projections one bit above the rest (tesk.MIXES)")
    q.add_argument("--bits2", type=int, choices=(1, 2, 3, 4), help="bits of a residual second stage")
    q.add_argument("--keep", type=_keep, action="append", metavar="PATTERN=BITS",
                   help="layers whose name matches PATTERN (fnmatch) get BITS instead: 4, 3+2 or "
                        "float; the first matching --keep wins")
    q.add_argument("--seed", type=_seed, default=0, help="seed of the sign vectors (0 to 2**32 - 1)")
    q.add_argument("--max-block", type=_max_block, help="widest Hadamard block (a power of two)")
    q.add_argument("--code", choices=("auto", *CODES), default="auto",
                   help="trellis code; auto (the default) takes bytesum for each layer it pads no wider than 3inst, "
                        "unless calibrated at 2 or 3 bits")
    q.add_argument("--calibration", metavar="FILE",
                   help="a text file: its tokens (SOURCE's tokenizer) calibrate the rounding of each layer "
                        "for its output error")
    q.add_argument("--calibration-samples", type=_positive, default=64, metavar="N",
                   help="sequences of the calibration text to use (default 64)")
    q.add_argument("--calibration-length", type=_positive, default=512, metavar="L",
                   help="tokens per calibration sequence (default 512)")
    q.add_argument("--tune-steps", type=_positive, metavar="N",
                   help="with --calibration, tune each block once its layers are rounded: N Adam steps on its "
                        "vectors (norms, biases, the layers' scales) for the float block's outputs")
    q.add_argument("--tune-lr", type=_positive_float, metavar="LR", help="learning rate of --tune-steps (1e-3)")
    q.add_argument("--threads", type=_positive, metavar="T", help="threads for the encoder and the model "
                   "(default: torch's, one per core)")
    q.add_argument("--force", action="store_true",
                   help="write into an OUT that holds files tesk did not write (it removes none of them)")
    q.set_defaults(run=cmd_quantize)
    i = sub.add_parser("info", help="layers, bits, sizes and errors of a quantized directory")
    i.add_argument("dir", help="a directory tesk wrote (tesk.json, or config.json with tesk's quantization_config)")
    i.set_defaults(run=cmd_info)
    g = sub.add_parser("generate", help="print a quantized model's greedy answer as it comes, then its speed")
    g.add_argument("dir", help="quantized directory of a causal language model")
    g.add_argument("prompt")
    g.add_argument("--max-new-tokens", type=_positive, default=64)
    g.add_argument("--threads", type=_positive, help="torch threads (default: torch's)")
    g.add_argument("--chat", action="store_true", help="the prompt as a user's message in the model's chat template")
    g.set_defaults(run=cmd_generate)
    s = sub.add_parser("serve", help="an OpenAI-compatible server of a quantized model (transformers serve)")
    s.add_argument("dir", help="quantized directory of a causal language model; requests name it as given")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=8000)
    s.add_argument("--threads", type=_positive, help="torch threads of the model's process (default: torch's)")
    s.add_argument("--cache-tokens", type=_positive, default=8192,
                   help="KV cache of the requests in progress, prompts and answers, in tokens")
    s.set_defaults(run=cmd_serve)
    parser.set_defaults(ranked=False)  # cmd_quantize sets it under a process group
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except (ValueError, OSError) as e:  # bad paths, a checkpoint that does not fit: the message says it
        _stop(args, f"python -m tesk: error: {e}", 1)
    except Interrupted as e:
        _stop(args, f"python -m tesk: {e}", 130)
    except KeyboardInterrupt:
        _stop(args, "python -m tesk: interrupted", 130)
    if args.ranked:
        _stop(args, None, 0)


def _stop(args, message, code):
    """Exit with status `code`, `message` (if any) on stderr as sys.exit
    gives it; a rank of a process group without the interpreter's shutdown
    (tesk.distributed.exit_rank)."""
    if args.ranked:
        if message is not None:
            print(message, file=sys.stderr)
        from tesk.distributed import exit_rank
        exit_rank(code)
    if code == 1:
        sys.exit(message)  # callers of main() find the message in SystemExit
    print(message, file=sys.stderr)
    sys.exit(code)


if __name__ == "__main__":
    main()
