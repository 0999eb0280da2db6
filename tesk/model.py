"""Whole models: replace every linear layer of a model by a trellis layer.

    import tesk
    report = tesk.quantize_(model, bits=4)                  # in place
    report = tesk.quantize_(model, bits={"*.attention.*": 4, "*": 3})
    report = tesk.quantize_(model, bits=2, calibration=batches)  # output-aware rounding
    report = tesk.quantize_(model, bits=tesk.MIXES["3-mixed"])  # a named mix of bits
    print(report)                                           # one line per layer and a total

Each accepted `nn.Linear` (or transformers' `Conv1D`, the linear layer of
GPT-2 and its kin) becomes a `tesk.nn.TrellisLinear` (bias kept,
widths the kernels cannot take zero-padded inside the layer), and the
experts of a transformers mixture-of-experts layer a `tesk.nn.TrellisExperts`. Layers are
quantized one at a time and swapped into the model at once, so the float
weight of a layer is freed before the next is encoded (unless the caller
still holds it). With calibration batches, forward hooks collect each
layer's input second moment, one layer at a time, for calibrated rounding.
"""
import dataclasses
import fnmatch
import re
import sys
import time
from collections.abc import Mapping
from typing import Optional

import torch
from torch import nn
from tqdm.auto import tqdm

from .nn import (TrellisExperts, TrellisLinear, _check_bits, experts_shape, is_experts, is_linear,
                 linear_features, linear_weight, padded_widths)
from .quant import HessianAccumulator, code_id


def _mix(high, rest):
    """Bits patterns giving `high` bits to the layers whose error costs a
    transformer most (attention value and output projections, feed-forward
    down projections) and `rest` to every other layer."""
    patterns = ("*.v_proj", "*.o_proj", "*.down_proj",            # Llama, Mistral, Qwen2 and their kin
                "*.attention.self.value", "*.output.dense",        # BERT and its kin (both output denses)
                "*.attn.c_proj", "*.mlp.c_proj")                   # GPT-2 and its kin
    return {**dict.fromkeys(patterns, high), "*": rest}


# Named mixes of bits for quantize_: MIXES["3-mixed"] is 4 bits for the
# layers above (about 40 % of a Llama block's weights, half of a BERT
# block's) and 3 for the rest. The dicts are shared: copy one to change it.
MIXES = {"2-mixed": _mix(3, 2), "3-mixed": _mix(4, 3)}


@dataclasses.dataclass
class LayerReport:
    """One quantized layer: its name, shape, bits, weight error and cost."""

    fqn: str
    in_features: int
    out_features: int
    bits: int
    bits2: Optional[int]
    rel_error: float  # ||W - W_hat|| / ||W||
    seconds: float
    float_bytes: int  # of the float weight that was replaced
    packed_bytes: int
    calibrated: bool = False  # rounded for the output error on the calibration inputs
    experts: int = 0  # of a TrellisExperts: in_features is its hidden, out_features its intermediate size
    code: str = "3inst"

    @property
    def bits_label(self):
        return f"{self.bits}+{self.bits2}" if self.bits2 is not None else str(self.bits)

    def line(self):
        if self.experts:
            shape = (f"{self.experts} experts x ({2 * self.out_features}x{self.in_features} + "
                     f"{self.in_features}x{self.out_features})")
        else:
            shape = f"{self.out_features}x{self.in_features}"
        code = "" if self.code == "3inst" else f" {self.code}"
        return (f"{self.fqn}  {shape}  {self.bits_label} bits{code}  "
                f"rel_error {self.rel_error:.4f}  {self.seconds:.1f} s" + ("  calibrated" if self.calibrated else ""))


def layer_report(fqn, source, layer, seconds, calibrated=False):
    """The LayerReport of `layer` (a TrellisLinear or TrellisExperts) made from `source`."""
    if isinstance(layer, TrellisExperts):
        float_bytes = sum(p.numel() * p.element_size() for p in (source.gate_up_proj, source.down_proj))
        return LayerReport(fqn, layer.hidden_size, layer.intermediate_size, layer.bits, None,
                           layer.rel_error, seconds, float_bytes, layer.packed_bytes(), calibrated,
                           layer.num_experts, layer.code)
    return LayerReport(fqn, layer.in_features, layer.out_features, layer.bits, layer.bits2,
                       layer.rel_error, seconds, source.weight.numel() * source.weight.element_size(),
                       layer.packed_bytes(), calibrated, code=layer.code)


@dataclasses.dataclass
class QuantizeReport:
    """What `quantize_` did: the layers it replaced and the ones it left, with the reason."""

    layers: list  # of LayerReport, in the model's order
    skipped: list  # of (fqn, reason)
    seconds: float
    # Of every parameter and buffer of the whole model (embeddings, norms and
    # other float tensors too), before and after; 0 when not measured.
    model_bytes_before: int = 0
    model_bytes_after: int = 0
    shown: bool = False  # the layers' lines were printed as they were done

    def __str__(self):
        """The layers left in float and the totals, after the layers' lines
        unless they were already printed (then see full())."""
        return self.full(layers=not self.shown)

    @property
    def quantized_weights(self):
        """The float weights the trellis layers replaced (a model's
        num_parameters() no longer counts them: they are packed buffers)."""
        return sum(r.in_features * r.out_features * (3 * r.experts if r.experts else 1) for r in self.layers)

    def full(self, layers=True):
        """Every layer's line (with `layers`), the layers left in float and the totals."""
        lines = [r.line() for r in self.layers] if layers else []
        lines += [f"{fqn}  skipped: {reason}" for fqn, reason in self.skipped]
        before = sum(r.float_bytes for r in self.layers)
        after = sum(r.packed_bytes for r in self.layers)
        ratio = f" ({100 * after / before:.1f} %)" if before else ""
        lines.append(f"{len(self.layers)} layers quantized, {len(self.skipped)} skipped, "
                     f"{before / 2**20:.1f} MiB of float weights -> {after / 2**20:.2f} MiB packed"
                     f"{ratio}, {self.seconds:.1f} s")
        if self.model_bytes_before:
            lines.append(f"whole model {self.model_bytes_before / 2**20:.1f} MiB -> "
                         f"{self.model_bytes_after / 2**20:.1f} MiB "
                         f"({100 * self.model_bytes_after / self.model_bytes_before:.1f} %); "
                         f"{self.quantized_weights:,} weights quantized")
        return "\n".join(lines)


def state_bytes(model):
    """Bytes of every parameter and buffer of `model`, a tensor shared by
    several modules counted once: what its checkpoint holds."""
    seen, total = set(), 0
    for t in list(model.parameters()) + list(model.buffers()):
        if id(t) not in seen:
            seen.add(id(t))
            total += t.numel() * t.element_size()
    return total


def module_locations(model):
    """id(module) -> [(parent, attribute, fqn)] for every place a submodule is
    registered (a module shared between two parents appears twice)."""
    places = {}
    for parent_fqn, parent in model.named_modules(remove_duplicate=False):
        for name, child in parent._modules.items():
            if child is not None:
                fqn = f"{parent_fqn}.{name}" if parent_fqn else name
                places.setdefault(id(child), []).append((parent, name, fqn))
    return places


def replace_module(places, new):
    """Register `new` at every place of `places` (from module_locations)."""
    for parent, name, _ in places:
        setattr(parent, name, new)


def _bits_choice(fqn, bits, bits2):
    """(bits, bits2, None) for a layer, or (None, None, reason) to leave it as it is."""
    if not isinstance(bits, dict):
        return bits, bits2, None
    for pattern, value in bits.items():
        if fnmatch.fnmatchcase(fqn, pattern):
            if value is None:
                return None, None, f"kept in float by pattern {pattern!r}"
            if isinstance(value, tuple):
                return value[0], value[1], None
            return value, bits2, None
    return None, None, "no bits pattern matches"


def _check_bits_spec(bits, bits2):
    if bits2 is not None:
        _check_bits("bits2", bits2, (1, 2, 3, 4))
    if not isinstance(bits, dict):
        _check_bits("bits", bits, (2, 3, 4))
        return
    for pattern, value in bits.items():
        if not isinstance(pattern, str):
            raise TypeError(f"bits patterns must be strings, got {pattern!r}")
        if value is None:
            continue
        if isinstance(value, tuple):
            if len(value) != 2:
                raise ValueError(f"bits[{pattern!r}] must be bits, (bits, bits2) or None, got {value!r}")
            _check_bits(f"bits[{pattern!r}]", value[0], (2, 3, 4))
            if value[1] is not None:
                _check_bits(f"bits2 of bits[{pattern!r}]", value[1], (1, 2, 3, 4))
        else:
            _check_bits(f"bits[{pattern!r}]", value, (2, 3, 4))


def _weight_owners(model):
    """id(parameter) -> fqns of the modules that hold it directly."""
    owners = {}
    for fqn, module in model.named_modules(remove_duplicate=False):
        for param in module._parameters.values():
            if param is not None:
                owners.setdefault(id(param), []).append(fqn)
    return owners


def _float32_rules(model):
    """[(prefix, patterns)]: the modules each transformers model inside `model`
    keeps in float32 (its _keep_in_fp32_modules), which transformers' own
    quantizers leave alone too (T5's feed-forward casts its input to the
    dtype of `wo.weight`)."""
    rules = []
    for prefix, module in model.named_modules():
        patterns = [p for attr in ("_keep_in_fp32_modules", "_keep_in_fp32_modules_strict")
                    for p in (getattr(module, attr, None) or ())]
        if patterns:
            rules.append((f"{prefix}." if prefix else "", patterns))
    return rules


def _kept_in_float32(fqn, rules):
    """The pattern of `rules` that keeps layer `fqn` in float32, or None. As
    transformers matches them: a regular expression from the start up to a
    name boundary, or a suffix."""
    for prefix, patterns in rules:
        if not fqn.startswith(prefix):
            continue
        name = fqn[len(prefix):]
        for p in patterns:
            if re.match(rf"(?:{p})(?:(?<=\.)|(?=\.|$))", name) or name.endswith(p):
                return p
    return None


def _larger_packed(module, bits, bits2, code):
    """Why linear `module` stays in float at these bits, if its packed words
    (padded widths, both stages) would not be smaller than its float weight
    in its own dtype (e.g. a 1 x 512 gate); else None."""
    weight = linear_weight(module)
    n_pad, m_pad = padded_widths(*linear_features(module), code)
    packed = m_pad * n_pad * (bits + (bits2 or 0)) // 8
    dense = weight.numel() * weight.element_size()
    if packed < dense:
        return None
    dtype = str(weight.dtype).removeprefix("torch.")
    return (f"packed {packed:,} bytes (padded to {m_pad}x{n_pad}) would not be smaller than "
            f"{dense:,} bytes in {dtype}")


def plan_layers(model, bits, bits2=None, filter_fn=None, code="3inst", only_smaller=True):
    """The layers quantize_ would replace, [(places, bits, bits2)] with places
    as in module_locations (the first place names the layer: a linear or
    transformers experts), and the ones it would leave, [(fqn, reason)].
    Checks the bits first; changes nothing."""
    _check_bits_spec(bits, bits2)
    places_of = module_locations(model)
    owners = _weight_owners(model)
    float32_rules = _float32_rules(model)
    plan, skipped = [], []
    for fqn, module in model.named_modules():
        experts = is_experts(module)
        if not (experts or is_linear(module)):
            continue
        if not fqn:
            skipped.append(("(model)", "the model itself is the linear: use TrellisLinear.from_float"))
            continue
        places = places_of[id(module)]
        if any(isinstance(parent, nn.MultiheadAttention) for parent, _, _ in places):
            skipped.append((fqn, "inside nn.MultiheadAttention (its forward reads the weight directly)"))
            continue
        own_forward = type(module).forward is not nn.Linear.forward and isinstance(module, nn.Linear)
        if own_forward:
            # A router that returns its top-k (Llama 4's, PhiMoE's) is no longer a linear layer.
            skipped.append((fqn, f"{type(module).__name__} is an nn.Linear with a forward of its own"))
            continue
        weights = (module.gate_up_proj, module.down_proj) if experts else (module.weight,)
        ties = sorted({o for w in weights for o in owners[id(w)] if o not in {p[2] for p in places}})
        if ties:
            skipped.append((fqn, f"weight tied to {', '.join(ties)}"))
            continue
        kept = _kept_in_float32(fqn, float32_rules)
        if kept is not None:
            skipped.append((fqn, f"the model keeps it in float32 (_keep_in_fp32_modules {kept!r})"))
            continue
        if filter_fn is not None and not filter_fn(module, fqn):
            skipped.append((fqn, "rejected by filter_fn"))
            continue
        b, b2, reason = _bits_choice(fqn, bits, bits2)
        if reason is None and experts:
            try:
                experts_shape(module, code)
            except ValueError as e:
                reason = f"experts without a fused kernel: {e}"
            if reason is None and b2 is not None:
                reason = ("experts have no residual second stage: give them bits alone "
                          "(e.g. bits={'*.experts': 4, '*': (bits, bits2)})")
        elif reason is None and only_smaller:
            reason = _larger_packed(module, b, b2, code)
        if reason is not None:
            skipped.append((fqn, reason))
            continue
        if any(w.is_meta for w in weights):
            raise ValueError(f"layer {fqn}: its weight is on the meta device (nothing to quantize); "
                             "load the float weights first")
        plan.append((places, b, b2))
    return plan, skipped


def check_finite_weights(plan):
    """Raise the ValueError quantize_module would, before any layer of `plan`
    is encoded, if a weight to quantize is not finite."""
    for places, _, _ in plan:
        parent, name, fqn = places[0]
        module = getattr(parent, name)
        weights = (module.gate_up_proj, module.down_proj) if is_experts(module) else (module.weight,)
        if not all(torch.isfinite(w.detach()).all() for w in weights):
            raise ValueError(f"layer {fqn}: weight must be finite")


def _tiles(layer, code="3inst"):
    """16x16 tiles the encoder codes for a layer (padding included): the unit of progress."""
    if isinstance(layer, TrellisExperts):
        return layer.num_experts * 3 * layer.intermediate_size * layer.hidden_size // 256
    if is_experts(layer):
        e, h, i = layer.down_proj.shape
        return e * 3 * i * h // 256
    n_pad, m_pad = padded_widths(*linear_features(layer), code)
    return m_pad * n_pad // 256


def _run(model, batch):
    # A Mapping, not only a dict: a tokenizer's output (BatchEncoding) is one.
    if isinstance(batch, Mapping):
        return model(**batch)
    if isinstance(batch, (tuple, list)):
        return model(*batch)
    return model(batch)


def _run_calibration(model, calibration, module, hook):
    """Run the calibration batches through the model (in eval mode, without
    gradients) with `hook` a forward pre-hook (with kwargs) of `module`."""
    handle = module.register_forward_pre_hook(hook, with_kwargs=True)
    modes = {m: m.training for m in model.modules()}
    try:
        model.eval()
        with torch.no_grad():
            for batch in calibration:
                _run(model, batch)
    finally:
        handle.remove()
        for m, training in modes.items():
            m.training = training


def _input_moment(model, linear, calibration):
    """H = E[x x^T] of the inputs `linear` receives while the model runs the
    calibration batches, or None if none reaches it."""
    acc = HessianAccumulator(linear_features(linear)[0])
    _run_calibration(model, calibration, linear, lambda module, args, kwargs: acc.hook(module, args))
    return acc.hessian() if acc.count else None


def _experts_inputs(model, experts, calibration):
    """(hidden_states, top_k_index) of every token that reaches `experts`
    while the model runs the calibration batches, or None if none does."""
    seen = []

    def hook(module, args, kwargs):
        bound = dict(zip(("hidden_states", "top_k_index"), args), **kwargs)
        x = bound["hidden_states"]
        seen.append((x.detach().reshape(-1, x.shape[-1]).float().cpu(),
                     bound["top_k_index"].detach().reshape(x.numel() // x.shape[-1], -1).cpu()))
    _run_calibration(model, calibration, experts, hook)
    if not seen:
        return None
    return torch.cat([x for x, _ in seen]), torch.cat([i for _, i in seen])


def quantize_module(fqn, module, bits, bits2, seed, max_block, bar, model=None, calibration=None,
                    code="3inst"):
    """(layer, calibrated): the TrellisLinear or TrellisExperts made from the
    linear layer or experts `fqn` (see plan_layers), rounded for the output
    error when the model's calibration batches reach it; advances the tqdm
    `bar` by its tiles (experts as they go: a layer of them can take hours).
    A ValueError (a NaN weight or calibration input) names the layer."""
    try:
        if is_experts(module):
            inputs = None if calibration is None else _experts_inputs(model, module, calibration)
            layer = TrellisExperts.from_float(module, bits, seed=seed, max_block=max_block, code=code,
                                              inputs=inputs, progress=bar)
            return layer, layer.calibrated > 0
        hessian = None if calibration is None else _input_moment(model, module, calibration)
        layer = TrellisLinear.from_float(module, bits, bits2, seed=seed, max_block=max_block, code=code,
                                         progress=False, hessian=hessian)
    except ValueError as e:
        raise ValueError(f"layer {fqn}: {e}") from e
    bar.update(_tiles(layer, code))
    return layer, hessian is not None


def quantize_(model, bits, bits2=None, seed=0, filter_fn=None, progress=None, max_block=None,
              calibration=None, sequential=False, code="3inst", only_smaller=True):
    """Replace, in place, every nn.Linear (and transformers Conv1D) of `model` by a TrellisLinear.

    bits: a `tesk.TeskConfig` (its options replace the keywords below), or
      2, 3 or 4 bits per weight for every layer, or a dict of fnmatch
      patterns on the layer's fully qualified name to bits: the first pattern
      that matches decides (put "*" last as the default); a value is bits,
      (bits, bits2) or None to keep the layer in float. Layers no pattern
      matches are left in float.
    bits2: bits of a residual second stage (1 to 4), None for one stage.
    seed: seeds every layer's sign vectors (0 to 2**32 - 1).
    filter_fn(module, fqn) -> bool: only layers it accepts are quantized.
    progress: one line per layer and a bar with an ETA on stderr; None shows
      them when stderr is a terminal.
    max_block: no Hadamard block wider than this (a power of two).
    code: the trellis code of every layer, one of tesk.CODES.
    calibration: batches of model inputs (a mapping, e.g. a tokenizer's
      output, is passed as keyword arguments, a tuple or list as positional
      arguments, anything else as the one argument). Each layer is then rounded to minimise its output
      error on the inputs it receives, H = E[x x^T] (see
      tesk.quant.quantize_linear), instead of its weight error. The model
      runs over all the batches once per layer, keeping one layer's H at a
      time; the float weights stay until every layer is done. A layer the
      batches never reach is rounded for its weight error.
    sequential: with calibration, swap each layer in as soon as it is done,
      so that later layers are calibrated on the outputs of the quantized
      earlier ones (what makes the best models); the float layers are kept
      until every layer is done, and put back if one is refused (its
      calibration inputs not finite) or the run is interrupted.
    only_smaller: leave in float every linear whose packed words (its
      padded widths, both stages) would not be smaller than its float
      weight, such as a 1 x 512 gate padded to 32 rows; False quantizes
      those too.

    The experts of a transformers mixture-of-experts layer (3-D gate_up_proj
    and down_proj) become a TrellisExperts, run by the fused MoE operator:
    every expert at the layer's bits, one stage; with calibration, each
    expert is rounded for its output error on the tokens routed to it
    (the layer's inputs are kept for that, one layer at a time).

    Left in float, with the reason in the report: linears inside
    nn.MultiheadAttention (its forward reads the weight itself), subclasses
    of nn.Linear with a forward of their own (routers), linears
    whose weight is tied to another module (e.g. an output embedding), the
    modules a transformers model keeps in float32 (_keep_in_fp32_modules,
    as transformers' quantizers do) and experts the fused operator does not
    compute (biases, other gating, widths not multiples of 64), and with
    only_smaller the linears packing would not make smaller.
    Without calibration, layers are swapped in one at a time, so the float
    weight of a layer is freed before the next one is encoded (an
    interruption, Ctrl-C, then leaves the layers done so far quantized).
    Returns a QuantizeReport; every argument, and every weight to quantize
    (finite), is checked before any layer changes.
    """
    if hasattr(bits, "quantize_options"):
        options = bits.quantize_options()
        bits, bits2, seed, max_block, code = (options[k] for k in ("bits", "bits2", "seed", "max_block", "code"))
        filter_fn = _both(filter_fn, options["filter_fn"])
    if not isinstance(model, nn.Module):
        raise TypeError(f"quantize_ needs an nn.Module, got {type(model).__name__}")
    code_id(code)
    plan, skipped = plan_layers(model, bits, bits2, filter_fn, code, only_smaller)
    if calibration is not None:
        calibration = list(calibration)  # run once per layer
    deferred = calibration is not None and not sequential
    show = interactive() if progress is None else bool(progress)
    total = sum(_tiles(getattr(places[0][0], places[0][1]), code) for places, _, _ in plan)
    check_finite_weights(plan)
    start = time.perf_counter()
    bytes_before = state_bytes(model)
    layers, pending, swapped = [], [], []
    try:
        with tqdm(total=total, unit="tile", desc="quantize_", disable=not show, file=sys.stderr) as bar:
            for places, b, b2 in plan:
                parent, name, fqn = places[0]
                linear = getattr(parent, name)
                t0 = time.perf_counter()
                layer, calibrated = quantize_module(fqn, linear, b, b2, seed, max_block, bar, model, calibration,
                                                    code)
                if deferred:
                    pending.append((places, layer))
                else:
                    replace_module(places, layer)
                    if calibration is not None:
                        # A later layer's calibration inputs may still be refused.
                        swapped.append((places, linear))
                report = layer_report(fqn, linear, layer, time.perf_counter() - t0, calibrated)
                del linear  # the float weight goes with the last reference
                layers.append(report)
                if show:
                    bar.write(report.line(), file=sys.stderr)
    except BaseException:
        for places, linear in reversed(swapped):
            replace_module(places, linear)
        raise
    for places, layer in pending:
        replace_module(places, layer)
    hf = transformers_side()
    if hf is not None:
        hf.attach(model)
    return QuantizeReport(layers, skipped, time.perf_counter() - start, bytes_before, state_bytes(model),
                          shown=show)


def interactive():
    """Whether someone watches: stderr is a terminal, or the code runs in a
    Jupyter kernel (tqdm.auto draws its notebook bar there)."""
    return sys.stderr.isatty() or "ipykernel" in sys.modules


def _both(first, second):
    """A filter_fn accepting what both accept (None accepts everything)."""
    if first is None or second is None:
        return first or second
    return lambda module, fqn: first(module, fqn) and second(module, fqn)


def transformers_side():
    """The module tesk.hf when transformers is in use (a transformers model
    implies it is imported), else None: tesk never imports transformers itself."""
    if "transformers" not in sys.modules:
        return None
    from . import hf
    return hf


@torch.no_grad()
def dequantize_(model, dtype=None):
    """Replace, in place, every TrellisLinear of `model` by an nn.Linear holding
    the float weight it computes with (`TrellisLinear.dequantize`) and its
    bias, in `dtype` (default: the bias's dtype, float32 without one); returns
    the model. Trellis experts have no float module to return to: a model
    holding them is refused before anything changes."""
    experts = [fqn for fqn, m in model.named_modules() if isinstance(m, TrellisExperts)]
    if experts:
        raise ValueError(f"layer {experts[0]}: trellis experts cannot be dequantized")
    for places in module_locations(model).values():
        layer = getattr(places[0][0], places[0][1])
        if not isinstance(layer, TrellisLinear):
            continue
        bias = layer.bias
        out_dtype = getattr(torch, dtype) if isinstance(dtype, str) else dtype
        out_dtype = out_dtype or (bias.dtype if bias is not None else torch.float32)
        linear = nn.Linear(layer.in_features, layer.out_features, bias=bias is not None,
                           device=layer.packed.device, dtype=out_dtype)
        linear.weight.copy_(layer.dequantize())
        if bias is not None:
            linear.bias.copy_(bias)
        replace_module(places, linear)
    return model
