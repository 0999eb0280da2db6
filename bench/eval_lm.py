"""A causal language model quantized: perplexity of SmolLM2-135M-Instruct
with tesk.quantize_ and with ggml's types, beside fp32.

The model and its tokenizer come from the Hugging Face hub by name
(HuggingFaceTB/SmolLM2-135M-Instruct, safetensors, read in float32). The
text is Python's own documentation (pydoc_data.topics, topics sorted by
name and joined): the first 45 % of its characters give the calibration
sequences (--calibration, 64 of 512 tokens by default), the rest the evaluation
tokens, cut into non-overlapping 512-token chunks. Perplexity is scored on
the second half of each chunk (each token predicted with at least 256
tokens of context, as llama.cpp's perplexity tool scores) and on every
position.

Rows: fp32; tesk at 4, 3, 2 and 2+2 bits, calibrated (one pass, block by
block; float inputs) and then tuned (--tune-steps Adam steps a block on its
vectors, the packed words frozen; the tuned model is saved, loaded again and
checked to give the very logits that were scored), calibrated alone, and
rounded for the weight error; then ggml's types,
each linear weight quantized by ggml's quantizer with an importance matrix
from the same calibration tokens (each column's mean squared input, which
its iq types require and the others take), dequantized by the type's
traits and evaluated in the same PyTorch model on the same tokens. A ggml
type whose block does not divide a layer's width cannot take that layer:
the layer gets the type llama.cpp's quantizer falls back to, and the row
says how much of the weights did. Bits per weight count what the linears
store (tesk: the packed codes with their padding and the sign vectors;
ggml: its blocks with their scales); quantize times are wall clock on the
threads given (--threads, 4 by default).

Run with `make eval`. On four threads of a busy machine a tesk row
takes about a minute to quantize uncalibrated, two calibrated
and six tuned (2+2 twice as long), and every row about 15 s to score per
40 chunks (125 in all). After the table come the calibrated rows' times
over the uncalibrated ones' and their perplexities over fp32's, with
their targets. --chunks N scores the first N chunks only,
--blocks N keeps the first N decoder blocks (a quick look), --only picks
rows by label (4-tune, 4-cal, 2+2, q4_0, passes: the calibration passes alone).
"""
import argparse
import concurrent.futures
import copy
import ctypes
import os
import sys
import tempfile
import time

import numpy as np  # noqa: E402
import torch  # noqa: E402

import tesk  # noqa: E402
from tesk.model import calibration_passes, plan_layers  # noqa: E402
from tesk.nn import TrellisLinear  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import print_table  # noqa: E402

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
N_CTX = 512
CALIBRATION_FRACTION = 0.45
CALIBRATION_SEQUENCES = 64
TUNE_STEPS = 50
BATCH = 4  # chunks per forward pass

# (bits, bits2, calibration: None, "cal" or "tune"), the 4-bit rows first (they make the summary).
TESK_CONFIGS = [(b, b2, c) for b, b2 in ((4, None), (3, None), (2, None), (2, 2)) for c in ("tune", "cal", None)]
# What calibration may cost and must give: calibrated quantize time at most
# TIME_TARGET x the uncalibrated one; perplexity (calibrated, tuned if
# measured) at most PPL_TARGETS[bits] x fp32.
TIME_TARGET = 1.5
PPL_TARGETS = {4: 1.02, 3: 1.10, 2: 1.5}
# ggml types, with the type llama.cpp's quantizer gives a layer whose width
# the type's block does not divide.
PEER_TYPES = {"q4_0": None, "iq4_nl": None, "iq4_xs": "iq4_nl", "q4_K": "q5_0", "q3_K": "iq4_nl",
              "iq3_xxs": "iq4_nl", "q2_K": "iq4_nl", "iq2_xs": "iq4_nl", "iq2_xxs": "iq4_nl"}


def load():
    """(model, tokenizer): SmolLM2 in float32 and its tokenizer."""
    from transformers import AutoModelForCausalLM, AutoTokenizer
    tokenizer = AutoTokenizer.from_pretrained(MODEL)
    model = AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.float32)
    return model.eval(), tokenizer


def reloaded_logits(model, fresh, ids):
    """The logits on ids of the quantized `model` saved and loaded into `fresh` (a float copy)."""
    with tempfile.TemporaryDirectory() as directory:
        tesk.save_quantized(model, directory)
        tesk.load_quantized(fresh, directory)
    with torch.inference_mode():
        return fresh.eval()(input_ids=ids, use_cache=False).logits


def token_chunks(tokenizer, text, n=None):
    """(chunks, N_CTX) token ids of text, the last partial chunk left out; the first n if given."""
    ids = torch.tensor(tokenizer(text, add_special_tokens=False)["input_ids"])
    chunks = ids[:len(ids) // N_CTX * N_CTX].view(-1, N_CTX)
    return chunks if n is None else chunks[:n]


def texts():
    """(calibration text, evaluation text) from Python's topic documentation."""
    from pydoc_data.topics import topics
    text = "\n\n".join(topics[name] for name in sorted(topics))
    cut = int(CALIBRATION_FRACTION * len(text))
    return text[:cut], text[cut:]


def perplexity(model, chunks):
    """(second-half, all-position) perplexity of the model on the chunks."""
    half, every, n_half, n_every = 0.0, 0.0, 0, 0
    with torch.inference_mode():
        for i in range(0, len(chunks), BATCH):
            ids = chunks[i:i + BATCH]
            logits = model(input_ids=ids, use_cache=False).logits.float()
            nll = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]),
                                                    ids[:, 1:].reshape(-1), reduction="none").view(len(ids), -1)
            # Position j predicts token j + 1: the second half starts at token N_CTX // 2.
            half += nll[:, N_CTX // 2 - 1:].double().sum().item()
            n_half += nll[:, N_CTX // 2 - 1:].numel()
            every += nll.double().sum().item()
            n_every += nll.numel()
    return float(np.exp(half / n_half)), float(np.exp(every / n_every))


def linears(model):
    """fqn -> nn.Linear for the layers tesk quantizes (the tied output embedding stays float)."""
    plan, _ = plan_layers(model, 4)
    return {places[0][2]: getattr(places[0][0], places[0][1]) for places, _, _ in plan}


def importance(model, calibration):
    """fqn -> each input column's mean squared value over the calibration tokens."""
    sums, counts, handles = {}, {}, []
    for fqn, linear in linears(model).items():
        def hook(module, args, fqn=fqn):
            x = args[0].detach().reshape(-1, args[0].shape[-1]).double()
            sums[fqn] = sums.get(fqn, 0) + (x * x).sum(0)
            counts[fqn] = counts.get(fqn, 0) + x.shape[0]
        handles.append(linear.register_forward_pre_hook(hook))
    try:
        with torch.inference_mode():
            for batch in calibration:
                model(**batch)
    finally:
        for h in handles:
            h.remove()
    return {fqn: (sums[fqn] / counts[fqn]).float().numpy() for fqn in sums}


class Peer:
    """ggml's quantizer and type traits through ggml-python."""

    def __init__(self):
        import ggml
        self.ggml = ggml

    def type_id(self, name):
        return getattr(self.ggml, f"GGML_TYPE_{name.upper()}")

    def takes(self, name, width):
        return width % self.ggml.ggml_blck_size(self.type_id(name)) == 0

    def row_bytes(self, name, width):
        return self.ggml.ggml_row_size(self.type_id(name), width)

    def round_trip(self, name, w, imatrix, workers):
        """The float32 (rows, k) matrix ggml's encoding of w decodes to."""
        ggml, t = self.ggml, self.type_id(name)
        w = np.ascontiguousarray(w, dtype=np.float32)
        rows, k = w.shape
        data = np.empty(rows * ggml.ggml_row_size(t, k), dtype=np.uint8)
        imatrix = np.ascontiguousarray(imatrix, dtype=np.float32)
        ggml.ggml_quantize_init(t)  # the lattice tables of the iq types, built once before the threads
        f32 = ctypes.POINTER(ctypes.c_float)
        step = -(-rows // workers)

        def chunk(start):
            # Rows stand alone: the quantizer (single-threaded) takes row chunks in parallel.
            return ggml.ggml_quantize_chunk(t, w.ctypes.data_as(f32), data.ctypes.data, start * k,
                                            min(step, rows - start), k, imatrix.ctypes.data_as(f32))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            written = sum(pool.map(chunk, range(0, rows, step)))
        assert written == data.size, f"{name}: ggml wrote {written} bytes, expected {data.size}"
        out = np.empty((rows, k), dtype=np.float32)
        ggml.ggml_get_type_traits(t).contents.to_float(ctypes.c_void_p(data.ctypes.data),
                                                       out.ctypes.data_as(f32), rows * k)
        return out

    def quantize(self, model, name, fallback, imatrix, workers):
        """Replace every linear weight of `model` by its ggml round trip:
        (bits, fraction of weights in the fallback type, fallback widths)."""
        bits = weights = fell_back = 0
        widths = set()
        for fqn, linear in linears(model).items():
            rows, k = linear.weight.shape
            used = name
            if not self.takes(name, k):
                used = fallback
                fell_back += linear.weight.numel()
                widths.add(k)
            if used is None or not self.takes(used, k):
                raise ValueError(f"{name}: layer {fqn} of width {k} has no type to fall back to")
            w = self.round_trip(used, linear.weight.detach().numpy(), imatrix[fqn], workers)
            with torch.no_grad():
                linear.weight.copy_(torch.from_numpy(w))
            bits += 8 * rows * self.row_bytes(used, k)
            weights += linear.weight.numel()
        return bits / weights, fell_back / weights, sorted(widths)


def targets(measured, ref):
    """Print each measured calibration's time against the uncalibrated
    row's of the same bits and its perplexity against fp32's, with the
    targets."""
    lines = []
    for bits, bits2 in dict.fromkeys((b, b2) for b, b2, _ in measured):
        label = f"{bits}+{bits2}" if bits2 else str(bits)
        plain, cal = measured.get((bits, bits2, None)), measured.get((bits, bits2, "cal"))
        if plain and cal:
            ratio = cal[0] / plain[0]
            target = "" if bits2 else f" (target {TIME_TARGET}: {'met' if ratio <= TIME_TARGET else 'missed'})"
            lines.append(f"  {label} bits: calibrated {cal[0]:.0f} s / uncalibrated {plain[0]:.0f} s = "
                         f"{ratio:.2f}{target}")
        best = [measured[bits, bits2, c] for c in ("tune", "cal") if (bits, bits2, c) in measured]
        if best and bits2 is None:
            ratio = best[0][1] / ref
            lines.append(f"  {label} bits: perplexity {ratio:.3f} x fp32 (target {PPL_TARGETS[bits]}: "
                         f"{'met' if ratio <= PPL_TARGETS[bits] else 'missed'})")
    if lines:
        print("\ncalibration, its cost and what it gives:\n" + "\n".join(lines))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--blocks", type=int, help="keep the first N decoder blocks")
    parser.add_argument("--chunks", type=int, help="evaluate on the first N chunks")
    parser.add_argument("--calibration", type=int, default=CALIBRATION_SEQUENCES,
                        help="calibration sequences of 512 tokens")
    parser.add_argument("--tune-steps", type=int, default=TUNE_STEPS, help="tuning steps a block (the -tune rows)")
    parser.add_argument("--only", help="comma-separated row labels to run (e.g. 4-tune,4-cal,q4_0)")
    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    t0 = time.perf_counter()
    fp32, tokenizer = load()
    if args.blocks is not None:
        fp32.model.layers = fp32.model.layers[:args.blocks]
        fp32.config.num_hidden_layers = args.blocks
    cal_text, eval_text = texts()
    chunks = token_chunks(tokenizer, eval_text, args.chunks)
    cal_chunks = token_chunks(tokenizer, cal_text)
    if len(cal_chunks) < args.calibration:
        raise RuntimeError(f"only {len(cal_chunks)} calibration sequences, {args.calibration} wanted")
    calibration = [{"input_ids": c, "use_cache": False} for c in cal_chunks[:args.calibration].split(BATCH)]
    layers = linears(fp32)
    n_weights = sum(m.weight.numel() for m in layers.values())
    print(f"SmolLM2-135M-Instruct: {len(fp32.model.layers)} blocks, {len(layers)} linears "
          f"({n_weights / 1e6:.1f} M weights); {chunks.numel()} evaluation tokens in {len(chunks)} chunks of "
          f"{N_CTX}; {args.calibration} x {N_CTX} calibration tokens; {args.threads} threads; "
          f"loaded in {time.perf_counter() - t0:.0f} s", flush=True)

    rows, ref = [], None

    def row(label, bits, model, seconds, note=""):
        nonlocal ref
        t = time.perf_counter()
        half, every = perplexity(model, chunks)
        ref = ref or half
        cells = (label, f"{bits:.2f}", f"{bits * n_weights / 8 / 2**20:.1f}", f"{half:.3f}", f"{half / ref:.3f}",
                 f"{every:.3f}", "" if seconds is None else f"{seconds:.0f}", note)
        rows.append(cells)
        print("  ".join(cells) + f"  (scored in {time.perf_counter() - t:.0f} s)", flush=True)
        return half

    wanted = None if args.only is None else set(args.only.split(","))
    row("fp32", 32, fp32, None)
    summary = None
    measured = {}  # (bits, bits2, calibrated) -> (quantize seconds, perplexity)
    for bits, bits2, calibrated in TESK_CONFIGS:
        label = (f"{bits}+{bits2}" if bits2 else str(bits)) + (f"-{calibrated}" if calibrated else "")
        if wanted is not None and label not in wanted:
            continue
        model = copy.deepcopy(fp32)
        report = tesk.quantize_(model, bits, bits2, progress=False,
                                calibration=calibration if calibrated else None,
                                tune_steps=args.tune_steps if calibrated == "tune" else 0)
        # The packed codes and the float32 vectors su and sv (0.09 bit a weight here).
        stored = sum(m.packed_bytes() + m.sv.nbytes + m.su.nbytes for m in model.modules()
                     if isinstance(m, TrellisLinear))
        note = f"{report.tuned_blocks} blocks tuned, {args.tune_steps} steps each" if report.tuned_blocks else ""
        half = row(f"tesk {label}", 8 * stored / n_weights, model, report.seconds, note)
        measured[bits, bits2, calibrated] = (report.seconds, half)
        if calibrated == "tune":
            with torch.inference_mode():
                scored = model(input_ids=chunks[:1], use_cache=False).logits
            same = torch.equal(reloaded_logits(model, copy.deepcopy(fp32), chunks[:1]), scored)
            print(f"  saved and loaded again: {'the same logits' if same else 'DIFFERENT logits'}", flush=True)
            if not same:
                raise RuntimeError(f"tesk {label}: the saved model does not give the scored logits")
        if (bits, bits2, calibrated) == (4, None, "tune"):
            summary = half
        del model

    if wanted is None or "passes" in wanted:
        # What calibration itself costs, apart from the calibrated rounding: every layer's H, as quantize_ collects them.
        t = time.perf_counter()
        plan, _ = plan_layers(fp32, 4)
        passes = calibration_passes(fp32, plan, calibration, sequential=False)
        for places, _, _ in plan:
            passes.seen(places[0][2], getattr(places[0][0], places[0][1]))
        print(f"collecting every layer's H on {args.calibration} x {N_CTX} tokens ({type(passes).__name__}): "
              f"{time.perf_counter() - t:.0f} s", flush=True)

    try:
        peer = Peer()
    except (ImportError, OSError) as e:
        peer = None
        print(f"ggml rows skipped: ggml-python does not import ({type(e).__name__}: {e})")
    if peer is not None:
        imatrix = importance(fp32, calibration)
        for name, fallback in PEER_TYPES.items():
            if wanted is not None and name not in wanted:
                continue
            model = copy.deepcopy(fp32)
            t = time.perf_counter()
            bits, fell_back, widths = peer.quantize(model, name, fallback, imatrix, args.threads)
            note = (f"{100 * fell_back:.0f} % {fallback} (width {', '.join(map(str, widths))} not a multiple of "
                    f"{peer.ggml.ggml_blck_size(peer.type_id(name))})" if widths else "")
            row(f"ggml {name}", bits, model, time.perf_counter() - t, note)
            del model

    print_table(f"SmolLM2-135M-Instruct perplexity on {chunks.numel()} tokens of Python's documentation "
                f"({N_CTX}-token chunks; calibrated on {args.calibration} x {N_CTX} other tokens; "
                f"{args.threads} threads)",
                ("weights", "bits/weight (linears)", "linears MiB", "ppl (2nd half)", "x fp32",
                 "ppl (all)", "quantize s", "note"), rows)
    targets(measured, ref)
    if summary is not None:
        print(f"\nsummary: SmolLM2 4-bit calibrated and tuned perplexity {summary:.3f}, {summary / ref:.3f} x fp32 "
              f"({ref:.3f}); {time.perf_counter() - t0:.0f} s in all")


if __name__ == "__main__":
    main()
