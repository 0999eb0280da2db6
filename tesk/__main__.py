"""Command line: quantize a local transformers model directory, describe the result, talk to it.

    python -m tesk quantize SOURCE OUT --bits 4 [--bits2 2] [--keep PATTERN=BITS ...]
    python -m tesk info OUT
    python -m tesk generate OUT "prompt" [--max-new-tokens N] [--threads T] [--chat]
    python -m tesk serve OUT [--host 127.0.0.1] [--port 8000] [--threads T] [--cache-tokens 8192]

`quantize` loads SOURCE (config.json and its weights) with transformers,
quantizes its linear layers one at a time and writes OUT: the quantized
checkpoint (config.json, model.safetensors, tesk.json) and SOURCE's other
files (tokenizer, sentence-transformers modules), so OUT loads wherever
SOURCE did once tesk is imported. Each finished layer is kept in
OUT/partial/ as it is done: running the same command again after an
interruption keeps those layers and quantizes the rest.
"""
import argparse
import json
import os
import shutil
import sys
import time

# Files that hold weights: OUT gets its own, quantized.
_WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".pth", ".h5", ".msgpack", ".onnx", ".ckpt", ".gguf")
_WEIGHT_INDEXES = ("model.safetensors.index.json", "pytorch_model.bin.index.json")
PARTIAL_DIR = "partial"


def _bits_value(text):
    """'4' -> 4, '3+2' -> (3, 2), 'float' -> None."""
    if text == "float":
        return None
    first, plus, second = text.partition("+")
    try:
        return (int(first), int(second)) if plus else int(first)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bits must be like 4, 3+2 or float, got {text!r}") from None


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
    return pattern, _bits_value(bits)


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


def _copy_other_files(source, out):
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
            os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
            shutil.copy2(os.path.join(root, name), os.path.join(out, rel))


def _bits_plan(args):
    """The bits argument of quantize_: the --keep patterns in their order (the
    first of a repeated pattern counts), then the default for the rest."""
    default = args.bits if args.bits2 is None else (args.bits, args.bits2)
    if not args.keep:
        return args.bits
    bits = {}
    for pattern, value in args.keep:
        bits.setdefault(pattern, value)
    bits.setdefault("*", default)
    return bits


def cmd_quantize(args):
    import torch  # noqa: F401
    from tqdm import tqdm

    import tesk
    from tesk.checkpoint import load_layer, save_layer
    from tesk.model import _tiles, layer_report, plan_layers, quantize_module, replace_module

    if os.path.realpath(args.out) == os.path.realpath(args.source):
        raise ValueError("OUT must be another directory than SOURCE (it would overwrite the float model)")
    bits = _bits_plan(args)
    model = _load_float_model(args.source)
    plan, skipped = plan_layers(model, bits, args.bits2)
    partial = os.path.join(args.out, PARTIAL_DIR)
    os.makedirs(partial, exist_ok=True)
    show = sys.stderr.isatty()
    start = time.perf_counter()
    reports = []
    total = sum(_tiles(getattr(p[0][0], p[0][1])) for p, _, _ in plan)
    with tqdm(total=total, unit="tile", desc="quantize", disable=not show, file=sys.stderr) as bar:
        for i, (places, b, b2) in enumerate(plan, 1):
            parent, name, fqn = places[0]
            linear = getattr(parent, name)
            path = os.path.join(partial, f"{fqn}.safetensors")
            layer = load_layer(path, linear, b, b2, args.seed, args.max_block)
            resumed = layer is not None
            t0 = time.perf_counter()
            if not resumed:
                layer, _ = quantize_module(fqn, linear, b, b2, args.seed, args.max_block, bar)
                save_layer(path, fqn, layer, linear)
            else:
                bar.update(_tiles(layer))
            replace_module(places, layer)
            r = layer_report(fqn, linear, layer, time.perf_counter() - t0)
            del linear
            reports.append(r)
            line = f"[{i}/{len(plan)}] {r.line()}" + ("  (kept from an earlier run)" if resumed else "")
            tqdm.write(line, file=sys.stdout)
    for fqn, reason in skipped:
        print(f"{fqn}  skipped: {reason}")
    tesk.save_quantized(model, args.out)
    _copy_other_files(args.source, args.out)
    shutil.rmtree(partial)
    before = sum(r.float_bytes for r in reports)
    after = sum(r.packed_bytes for r in reports)
    print(f"{len(reports)} layers quantized, {len(skipped)} skipped: {before / 2**20:.1f} MiB of float "
          f"weights -> {after / 2**20:.2f} MiB packed; {time.perf_counter() - start:.1f} s; wrote {args.out}")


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
    ratio = f" ({100 * packed_total / fp32_total:.1f} % of fp32)" if fp32_total else ""
    print(f"{len(rows) - 1} trellis layers: {packed_total / 2**20:.2f} MiB packed{ratio}; "
          f"{weights}; format {header['format']} version {header['version']} ({HEADER_FILE})")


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


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tesk", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    q = sub.add_parser("quantize", help="quantize a local transformers model directory")
    q.add_argument("source", help="model directory (config.json and weights)")
    q.add_argument("out", help="output directory")
    q.add_argument("--bits", type=int, required=True, choices=(2, 3, 4), help="bits per weight")
    q.add_argument("--bits2", type=int, choices=(1, 2, 3, 4), help="bits of a residual second stage")
    q.add_argument("--keep", type=_keep, action="append", metavar="PATTERN=BITS",
                   help="layers whose name matches PATTERN (fnmatch) get BITS instead: 4, 3+2 or "
                        "float; the first matching --keep wins")
    q.add_argument("--seed", type=_seed, default=0, help="seed of the sign vectors (0 to 2**32 - 1)")
    q.add_argument("--max-block", type=int, help="widest Hadamard block (a power of two)")
    q.set_defaults(run=cmd_quantize)
    i = sub.add_parser("info", help="layers, bits, sizes and errors of a quantized directory")
    i.add_argument("dir")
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
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except ValueError as e:  # bad bits, a checkpoint that does not fit: the message says it
        sys.exit(f"python -m tesk: error: {e}")


if __name__ == "__main__":
    main()
