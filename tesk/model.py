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
layer's input second moment, one layer at a time, for calibrated rounding:
block by block for a model of repeated blocks, else by a pass of the whole
model per layer. Under a torch.distributed process group the ranks share
the layers and exchange the results (see quantize_'s `distributed`).
"""
import contextlib
import dataclasses
import fnmatch
import functools
import re
import sys
import time
import types
from collections.abc import Mapping
from typing import Optional

import torch
from torch import nn
from tqdm.auto import tqdm

from .distributed import Exchange, group_of, share_work
from .nn import (TrellisExperts, TrellisLinear, _check_bits, experts_shape, is_experts, is_linear, layer_code,
                 linear_features, linear_weight, padded_widths)
from .quant import HessianAccumulator, check_code, input_gram, linear32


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
        # Widths padded to the code's multiples cost bits the label does not show.
        weights = 3 * self.experts * self.in_features * self.out_features if self.experts \
            else self.in_features * self.out_features
        stored = 8 * self.packed_bytes / weights
        padded = f" ({stored:.2f} per weight as padded)" if stored > self.bits + (self.bits2 or 0) else ""
        return (f"{self.fqn}  {shape}  {self.bits_label} bits{code}{padded}  "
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
    tuned_blocks: int = 0  # blocks whose vectors were tuned (quantize_'s tune_steps)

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
                     f"{ratio}, {self.seconds:.1f} s"
                     + (f", {self.tuned_blocks} blocks tuned" if self.tuned_blocks else ""))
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


def plan_layers(model, bits, bits2=None, filter_fn=None, code="auto", only_smaller=True):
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
                experts_shape(module, layer_code(code, module))
            except ValueError as e:
                reason = f"experts without a fused kernel: {e}"
            if reason is None and b2 is not None:
                reason = ("experts have no residual second stage: give them bits alone "
                          "(e.g. bits={'*.experts': 4, '*': (bits, bits2)})")
        elif reason is None and only_smaller:
            reason = _larger_packed(module, b, b2, layer_code(code, module))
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


def _tiles(layer, code="auto"):
    """16x16 tiles the encoder codes for a layer (padding included), a float
    one made in `code`: the unit of progress."""
    if isinstance(layer, TrellisExperts):
        return layer.num_experts * 3 * layer.intermediate_size * layer.hidden_size // 256
    if is_experts(layer):
        e, h, i = layer.down_proj.shape
        return e * 3 * i * h // 256
    if isinstance(layer, TrellisLinear):
        return layer.m_pad * layer.n_pad // 256
    n_pad, m_pad = padded_widths(*linear_features(layer), layer_code(code, layer))
    return m_pad * n_pad // 256


def _run(model, batch):
    # A Mapping, not only a dict: a tokenizer's output (BatchEncoding) is one.
    if isinstance(batch, Mapping):
        return model(**batch)
    if isinstance(batch, (tuple, list)):
        return model(*batch)
    return model(batch)


@contextlib.contextmanager
def calibrating(model):
    """The model as the calibration passes run it: in eval mode without
    gradients, its plain float linears (nn.Linear and subclasses without a
    forward of their own) computed by tesk.quant.linear32, which runs at
    about three times F.linear's float32 speed on some x86 machines; every
    pass, whole-model or block by block, runs the same products. Modes and
    forwards are restored after."""
    modes = {m: m.training for m in model.modules()}
    linears = [m for m in model.modules() if isinstance(m, nn.Linear) and type(m).forward is nn.Linear.forward
               and "forward" not in m.__dict__]
    try:
        for m in linears:
            m.forward = functools.partial(_linear32_forward, m)
        model.eval()
        with torch.no_grad():
            yield
    finally:
        for m in linears:
            m.__dict__.pop("forward", None)
        for m, training in modes.items():
            m.training = training


def _linear32_forward(module, x):
    return linear32(x, module.weight, module.bias)


def _run_calibration(model, calibration, module, hook):
    """Run the calibration batches through the model (in eval mode, without
    gradients) with `hook` a forward pre-hook (with kwargs) of `module`."""
    handle = module.register_forward_pre_hook(hook, with_kwargs=True)
    try:
        with calibrating(model):
            for batch in calibration:
                _run(model, batch)
    finally:
        handle.remove()


class _Grams:
    """input_gram of the tensors that the layers of one run take in one
    batch, computed once for layers that take the same tensor (q, k and v;
    gate and up). A tensor is known by itself (held until clear(), so that
    no other takes its id) and its version (changed in place, it is
    another)."""

    def __init__(self):
        self.known = []

    def gram(self, x, in_features):
        if not isinstance(x, torch.Tensor):
            return input_gram(x, in_features)
        for t, version, n, got in self.known:
            if t is x and version == x._version and n == in_features:
                return got
        got = input_gram(x, in_features)
        self.known.append((x, x._version, in_features, got))
        return got

    def clear(self):
        self.known = []


class _Seen:
    """What calibration makes of one layer's inputs: H = E[x x^T] for a linear,
    (hidden_states, top_k_index) of every token for transformers experts;
    None when no input reaches it. Layers of one run share `grams`."""

    def __init__(self, module, grams=None):
        self.experts = is_experts(module)
        self.parts = []
        self.acc = None if self.experts else HessianAccumulator(linear_features(module)[0])
        self.grams = grams

    def hook(self, module, args, kwargs):
        if not self.experts:
            if self.grams is None:
                self.acc.add(args[0])
            else:
                self.acc.add_gram(*self.grams.gram(args[0], self.acc.in_features))
            return
        bound = dict(zip(("hidden_states", "top_k_index"), args), **kwargs)
        x = bound["hidden_states"]
        self.parts.append((x.detach().reshape(-1, x.shape[-1]).float().cpu(),
                           bound["top_k_index"].detach().reshape(x.numel() // x.shape[-1], -1).cpu()))

    def result(self):
        if not self.experts:
            return self.acc.hessian() if self.acc.count else None
        if not self.parts:
            return None
        return torch.cat([x for x, _ in self.parts]), torch.cat([i for _, i in self.parts])


class LayerPasses:
    """Calibration by whole-model passes: the model runs over every batch for
    each layer, keeping one layer's inputs at a time."""

    def __init__(self, model, batches):
        self.model, self.batches = model, batches

    def seen(self, fqn, module):
        seen = _Seen(module)
        _run_calibration(self.model, self.batches, module, seen.hook)
        return seen.result()


class _Stop(Exception):
    """Ends a forward pass once what it ran for is collected."""


# Keyword arguments of a block that carry a generation cache: a block run
# again on the same inputs must not append to it.
_CACHE_KWARGS = ("cache", "past_key_values", "past_key_value", "layer_past")


def _hidden_in(args, kwargs):
    return args[0] if args else kwargs.get("hidden_states")


def _with_hidden(args, kwargs, hidden):
    if args:
        return (hidden,) + tuple(args[1:]), kwargs
    return args, {**kwargs, "hidden_states": hidden}


def _hidden_out(out):
    return out if isinstance(out, torch.Tensor) else out[0]


def repeated_blocks(model, plan):
    """(blocks, block_of) for the nn.ModuleList of repeated blocks (distinct
    modules of one class) holding the most layers of `plan` (plan_layers),
    with block_of mapping id(layer) to its block's index; None when no such
    list holds a layer, or a layer sits in two blocks or in and out of one."""
    best, best_count = None, 0
    for list_fqn, blocks in model.named_modules():
        if not isinstance(blocks, nn.ModuleList) or len(blocks) < 2:
            continue
        if len({type(b) for b in blocks}) != 1 or len({id(b) for b in blocks}) != len(blocks):
            continue
        prefix = f"{list_fqn}." if list_fqn else ""
        block_of, eligible = {}, True
        for places, _, _ in plan:
            inside = {fqn[len(prefix):].split(".", 1)[0] if fqn.startswith(prefix) else None
                      for _, _, fqn in places}
            if inside == {None}:
                continue
            if len(inside) != 1 or None in inside:
                eligible = False
                break
            block_of[id(getattr(places[0][0], places[0][1]))] = int(inside.pop())
        if eligible and len(block_of) > best_count:
            best, best_count = (blocks, block_of), len(block_of)
    return best


class BlockPasses:
    """Calibration one block at a time, for models of repeated blocks: one
    pass of the batches through the model, in which the first block runs and
    the others hand their input on, records every block's arguments (the
    first block's hidden states, and what each block takes besides: masks,
    position embeddings); then each block runs on its cached
    inputs with hooks on its layers, and its outputs become the next block's
    inputs. With `sequential`, a layer's inputs come from the block with its
    earlier layers quantized (one run for each group of layers that take the
    same input tensor, stopped once they have it) and the next block's from
    the quantized block; otherwise every layer of a block is collected in the
    run that gives the float block's outputs. Memory: one block's inputs and
    outputs and its layers' H. Layers outside the blocks, and models whose
    forward does more between two blocks than hand one's output to the next,
    get whole-model passes (LayerPasses), which give the same result.

    With tune_steps, once every trellis linear of a block is done (done()),
    the block is tuned (see _tune): its vector parameters (norm weights,
    biases) and its trellis layers' vectors su and sv, the packed words
    frozen, trained for the float block's outputs on its cached inputs.
    What it changes in the model's own parameters is in `changed`, (param,
    before, after): applied at once with `sequential` (the next block's
    inputs come from the tuned block), else when quantize_ swaps the layers
    in (every block's inputs come from the float model)."""

    def __init__(self, model, batches, blocks, block_of, plan, sequential, tune_steps=0, tune_lr=1e-3):
        self.model, self.batches, self.blocks, self.block_of = model, batches, blocks, block_of
        self.sequential = sequential
        self.tune_steps, self.tune_lr = tune_steps, tune_lr
        self.targets = None  # per batch: the float block's outputs on its inputs (tuning, sequential)
        self.done_layers = {}  # fqn -> (places, TrellisLinear) of the current block
        self.changed = []
        self.tuned_blocks = 0
        self.whole = LayerPasses(model, batches)
        self.layers = [[] for _ in blocks]  # (fqn, module) of each block, in plan order
        for places, _, _ in plan:
            module = getattr(places[0][0], places[0][1])
            if id(module) in block_of:
                self.layers[block_of[id(module)]].append((places[0][2], module))
        self.calls = None  # per batch, per block: (args, kwargs) with the hidden states left out
        self.hidden = None  # per batch: the inputs of block `current`
        self.outputs = None  # per batch: its outputs, once known
        self.current = 0
        self.collected = {}  # fqn -> what its inputs gave, for the current block's layers
        self.chained = True

    def seen(self, fqn, module):
        i = self.block_of.get(id(module))
        if i is not None and self.calls is None:
            self._capture()
        if i is None or not self.chained:
            return self.whole.seen(fqn, module)
        while self.current < i:
            self._next_block()
        if self.tune_steps and self.sequential and self.targets is None:
            # Before any of the block's layers is swapped in.
            self.targets = self._run_block(self.current, {}, keep_outputs=True)
        if fqn not in self.collected:
            self._collect(fqn)
        return self.collected.pop(fqn)

    def done(self, fqn, module, places, layer):
        """Layer `fqn` (the float `module` at `places`) is quantized to
        `layer`; tunes its block once every layer of it is done."""
        i = self.block_of.get(id(module))
        if not self.tune_steps or i is None or not self.chained or i != self.current:
            return
        self.done_layers[fqn] = (places, layer)
        if len(self.done_layers) == len(self.layers[i]):
            self._tune()
            self.done_layers = {}

    def _tune(self):
        """Train the current block's vectors for its float outputs (Adam,
        tune_steps steps, a cached batch each, mean squared error), its
        trellis linears computed in float from their decoded words."""
        block = self.blocks[self.current]
        targets = self.targets if self.sequential else self.outputs
        if targets is None:
            targets = self._run_block(self.current, {}, keep_outputs=True)
        tuned = [(places, [getattr(p, n) for p, n, _ in places], _TunedLinear(layer))
                 for places, layer in self.done_layers.values() if isinstance(layer, TrellisLinear)]
        if not tuned:
            return
        flags = {p: p.requires_grad for p in block.parameters()}
        try:
            for places, _, t in tuned:
                replace_module(places, t)
            own = {id(p) for _, _, t in tuned for p in t.parameters()}
            vectors = [p for p in block.parameters() if p.dim() <= 1 and p.is_floating_point()]
            before = [(p, p.detach().clone()) for p in vectors if id(p) not in own]
            for p in block.parameters():
                p.requires_grad_(False)
            for p in vectors:
                p.requires_grad_(True)
            optimizer = torch.optim.Adam(vectors, lr=self.tune_lr)
            with calibrating(self.model), torch.enable_grad():
                for step in range(self.tune_steps):
                    b = step % len(self.hidden)
                    args, kwargs = _with_hidden(*self.calls[b][self.current], self.hidden[b])
                    out = _hidden_out(block(*args, **kwargs))
                    loss = torch.nn.functional.mse_loss(out, targets[b])
                    optimizer.zero_grad(set_to_none=True)
                    loss.backward()
                    optimizer.step()
            with torch.no_grad():
                for _, _, t in tuned:
                    t.write_back()
                for p, value in before:
                    self.changed.append((p, value, p.detach().clone()))
                    if not self.sequential:
                        p.copy_(value)
        finally:
            for places, modules, _ in tuned:
                for (parent, name, _), m in zip(places, modules):
                    setattr(parent, name, m)
            for p, flag in flags.items():
                p.requires_grad_(flag)
        self.tuned_blocks += 1

    def _capture(self):
        """Record every block's arguments: block 0 runs, the others hand their
        input on unchanged, and the pass stops at the last block."""
        n = len(self.blocks)
        self.calls, self.hidden = [], []
        saved = [b.__dict__.get("forward") for b in self.blocks]
        first = {}

        def recorder(i, block):
            def forward(*args, **kwargs):
                hidden = _hidden_in(args, kwargs)
                calls.append((i, hidden, args, kwargs))
                if i == n - 1:
                    raise _Stop
                if i == 0:
                    first["out"] = out = (saved[0] or types.MethodType(type(block).forward, block))(*args, **kwargs)
                    return out
                out = first["out"]
                return hidden if isinstance(out, torch.Tensor) else (hidden,) + tuple(out[1:])
            return forward

        try:
            for i, block in enumerate(self.blocks):
                block.forward = recorder(i, block)
            with calibrating(self.model):
                for batch in self.batches:
                    calls = []
                    try:
                        _run(self.model, batch)
                    except _Stop:
                        pass
                    except Exception:
                        # Code between the blocks that fails on what they handed on: they
                        # do not chain. (A batch the model itself refuses fails again in
                        # the whole-model passes.)
                        calls = []
                    if not self._chain(calls, n, first.get("out")):
                        self.chained = False
                        return
                    self.hidden.append(calls[0][1])
                    self.calls.append([_with_hidden(*self._without_cache(args, kwargs), None)
                                       for _, _, args, kwargs in calls])
        finally:
            for block, forward in zip(self.blocks, saved):
                if forward is None:
                    del block.forward
                else:
                    block.forward = forward

    @staticmethod
    def _chain(calls, n, out):
        """Whether the n blocks ran once each, in order, each on the previous
        one's output as it was."""
        if [c[0] for c in calls] != list(range(n)) or not all(isinstance(c[1], torch.Tensor) for c in calls):
            return False
        if not isinstance(out, (torch.Tensor, tuple, list)):
            return False
        handed = [_hidden_out(out)] + [c[1] for c in calls[1:-1]]
        return all(c[1] is h for c, h in zip(calls[1:], handed))

    @staticmethod
    def _without_cache(args, kwargs):
        kwargs = {k: (None if k in _CACHE_KWARGS else v) for k, v in kwargs.items()}
        if "use_cache" in kwargs:
            kwargs["use_cache"] = False
        return args, kwargs

    def _run_block(self, i, hooks, keep_outputs):
        """Run block i on every batch's cached inputs with `hooks`, {module:
        forward pre-hook (with kwargs)}; the outputs per batch if asked for."""
        handles = [m.register_forward_pre_hook(h, with_kwargs=True) for m, h in hooks.items()]
        outputs = []
        try:
            with calibrating(self.model):
                for calls, hidden in zip(self.calls, self.hidden):
                    args, kwargs = _with_hidden(*calls[i], hidden)
                    try:
                        out = _hidden_out(self.blocks[i](*args, **kwargs))
                    except _Stop:
                        out = None
                    if keep_outputs:
                        outputs.append(out)
        finally:
            for h in handles:
                h.remove()
        return outputs if keep_outputs else None

    def _collect(self, fqn):
        """Collect the inputs of layer `fqn` of the current block, and of the
        layers after it (in plan order) that the same run can give."""
        layers = self.layers[self.current]
        start = [f for f, _ in layers].index(fqn)
        group = [(f, m) for f, m in layers[start:] if f not in self.collected]
        if self.sequential:
            group = self._same_input(group)
        grams = _Grams()
        seens = {f: _Seen(m, grams) for f, m in group}
        fired = set()

        def hook(f):
            def run(module, args, kwargs):
                seens[f].hook(module, args, kwargs)
                fired.add(f)
                if self.sequential and len(fired) == len(group):
                    raise _Stop
            return run

        def per_batch():
            # The hooks that stop a batch's run count afresh on each batch.
            fired.clear()
            grams.clear()
        hooks = {m: hook(f) for f, m in group}
        handle = self.blocks[self.current].register_forward_pre_hook(lambda *a: per_batch())
        try:
            outputs = self._run_block(self.current, hooks, keep_outputs=not self.sequential)
        finally:
            handle.remove()
            grams.clear()
        if not self.sequential:
            self.outputs = outputs
        for f, seen in seens.items():
            self.collected[f] = seen.result()

    def _same_input(self, group):
        """The first layers of `group` that receive the same input tensor (the
        same object, unchanged) on the first batch, each once: quantizing one
        of them changes none of the others' inputs. A layer not reached, or
        reached more than once, makes a group of its own."""
        seen_inputs = {}

        def probe(f):
            def run(module, args, kwargs):
                x = _hidden_in(args, kwargs)
                seen_inputs.setdefault(f, []).append((x, getattr(x, "_version", None)))
            return run
        handles = [m.register_forward_pre_hook(probe(f), with_kwargs=True) for f, m in group]
        try:
            with calibrating(self.model):
                args, kwargs = _with_hidden(*self.calls[0][self.current], self.hidden[0])
                self.blocks[self.current](*args, **kwargs)
        finally:
            for h in handles:
                h.remove()
        first = seen_inputs.get(group[0][0], [])
        if len(first) != 1 or not isinstance(first[0][0], torch.Tensor):
            return group[:1]
        x, version = first[0]
        same = 1
        for f, _ in group[1:]:
            got = seen_inputs.get(f, [])
            if len(got) != 1 or got[0][0] is not x or got[0][1] != version:
                break
            same += 1
        return group[:same]

    def _next_block(self):
        """Hand the current block's outputs on as the next block's inputs."""
        if self.outputs is None:
            self.outputs = self._run_block(self.current, {}, keep_outputs=True)
        self.hidden, self.outputs, self.targets = self.outputs, None, None
        self.current += 1


class _TunedLinear(nn.Module):
    """A TrellisLinear in float for tuning: y = ((x * sv) @ W0.T) * su + bias
    with W0 its decoded words (TrellisLinear.dequantize(scaled=False)),
    frozen; su, sv (trained as parameters) go back by write_back, the bias
    is the layer's own."""

    def __init__(self, layer):
        super().__init__()
        self.__dict__["layer"] = layer  # not a submodule: its buffers stay out of the block's
        self.register_buffer("w0", layer.dequantize(scaled=False))
        self.su = nn.Parameter(layer.su[:layer.out_features].clone())
        self.sv = nn.Parameter(layer.sv[:layer.in_features].clone())
        self.bias = layer.bias

    def forward(self, x):
        y = torch.nn.functional.linear(x * self.sv, self.w0) * self.su
        return y if self.bias is None else y + self.bias

    def write_back(self):
        self.layer.su[:self.layer.out_features] = self.su.detach()
        self.layer.sv[:self.layer.in_features] = self.sv.detach()


def calibration_passes(model, plan, batches, sequential, tune_steps=0, tune_lr=1e-3):
    """How quantize_ collects each layer's calibration inputs: block by block
    for a model of repeated blocks (BlockPasses, which tunes blocks with
    tune_steps), else a whole-model pass per layer (LayerPasses); None for
    tune_steps without repeated blocks."""
    found = repeated_blocks(model, plan)
    if found is None:
        return None if tune_steps else LayerPasses(model, batches)
    return BlockPasses(model, batches, *found, plan, sequential, tune_steps, tune_lr)


class Collected:
    """Calibration of one layer whose inputs were collected already (what
    LayerPasses.seen or BlockPasses.seen gave for it)."""

    def __init__(self, seen):
        self.value = seen

    def seen(self, fqn, module):
        return self.value


def quantize_module(fqn, module, bits, bits2, seed, max_block, bar, model=None, calibration=None,
                    code="auto"):
    """(layer, calibrated): the TrellisLinear or TrellisExperts made from the
    linear layer or experts `fqn` (see plan_layers), rounded for the output
    error when the calibration reaches it; advances the tqdm `bar` by its
    tiles (experts as they go: a layer of them can take hours). `calibration`
    is the model's batches (run once for this layer), a LayerPasses or
    BlockPasses of the whole plan, or the layer's Collected inputs. A
    ValueError (a NaN weight or calibration input) names the layer."""
    try:
        if calibration is not None and not isinstance(calibration, (LayerPasses, BlockPasses, Collected)):
            calibration = LayerPasses(model, calibration)
        seen = None if calibration is None else calibration.seen(fqn, module)
        if is_experts(module):
            layer = TrellisExperts.from_float(module, bits, seed=seed, max_block=max_block, code=code,
                                              inputs=seen, progress=bar)
            return layer, layer.calibrated > 0
        layer = TrellisLinear.from_float(module, bits, bits2, seed=seed, max_block=max_block, code=code,
                                         progress=False, hessian=seen)
    except ValueError as e:
        raise ValueError(f"layer {fqn}: {e}") from e
    bar.update(_tiles(layer, code))
    return layer, seen is not None


def quantize_rows(fqn, module, bits, rows, seed, max_block, bar, seen=None, code="auto"):
    """Rows r0:r1 of linear `fqn`'s layer (one stage), a tesk.quant.EncodedRows,
    rounded for `seen` (its H) if given; advances `bar` by their tiles. A
    ValueError names the layer."""
    try:
        part = TrellisLinear.rows_from_float(module, bits, rows, seed, max_block=max_block, code=code,
                                             hessian=seen)
    except ValueError as e:
        raise ValueError(f"layer {fqn}: {e}") from e
    bar.update(part.packed.shape[0])
    return part


# What a rank pays for a linear it encodes any rows of, besides the rows:
# checking, rotating and scaling the whole weight and the float64 reference
# of the output transform's blocks its rows lie in. About 1/50 of encoding
# every weight of the layer at 2 bits (4096 x 4096 and 11008 x 4096, one
# thread: 0.65 s and 1.8 s).
_FIXED_SHARE = 50


def work_item(plan, index, code, rows=None):
    """The share_work item of layer `index` of the plan (its rows r0:r1, all
    by default): cost in weights encoded (both stages), split by rows unless
    experts or of two stages (whose second stage's scale is the whole
    layer's), with a linear's fixed cost."""
    places, _, bits2 = plan[index]
    module = getattr(places[0][0], places[0][1])
    if is_experts(module):
        return index, (0, 1), 256 * _tiles(module, code), False
    n_pad, m_pad = padded_widths(*linear_features(module), layer_code(code, module))
    fixed = m_pad * n_pad // _FIXED_SHARE
    if bits2 is not None:
        return index, (0, 1), 2 * m_pad * n_pad, False, fixed
    return index, rows or (0, m_pad), n_pad, True, fixed


def quantize_(model, bits, bits2=None, seed=0, filter_fn=None, progress=None, max_block=None,
              calibration=None, sequential=False, code="auto", only_smaller=True, distributed=None,
              tune_steps=0, tune_lr=1e-3):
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
    code: the trellis code of every layer, one of tesk.CODES, or "auto" (the
      default) to choose per layer: "bytesum", whose products generate
      about twice as fast at batch 1, where it costs no storage (the
      layer's widths padded to its multiples, 256 inputs and 32 outputs, no
      larger than to those of "3inst", 64 and 32; experts whose widths are
      multiples of 256), else "3inst". A 4096 x 4096 layer gets "bytesum",
      a 576-wide one "3inst" (bytesum would store 768 columns). The report
      and every layer record the code chosen.
    calibration: batches of model inputs (a mapping, e.g. a tokenizer's
      output, is passed as keyword arguments, a tuple or list as positional
      arguments, anything else as the one argument). Each layer is then rounded to minimise its output
      error on the inputs it receives, H = E[x x^T] (see
      tesk.quant.quantize_linear), instead of its weight error. In a model
      of repeated blocks (an nn.ModuleList of them) the batches run through
      the model once and then one block at a time on the cached inputs
      (see BlockPasses), keeping one block's activations and H; other layers
      get a pass of the whole model each. The float weights stay until
      every layer is done. A layer the batches never reach is rounded for
      its weight error.
    sequential: with calibration, swap each layer in as soon as it is done,
      so that later layers are calibrated on the outputs of the quantized
      earlier ones (what makes the best models); the float layers are kept
      until every layer is done, and put back if one is refused (its
      calibration inputs not finite) or the run is interrupted.
    only_smaller: leave in float every linear whose packed words (its
      padded widths, both stages) would not be smaller than its float
      weight, such as a 1 x 512 gate padded to 32 rows; False quantizes
      those too.
    tune_steps: with calibration, in a model of repeated blocks, tune each
      block once its layers are rounded: Adam steps (tune_lr the learning
      rate), one calibration batch each in turn, on the block's vectors
      (its trellis layers' su and sv, which become real scales, its norms'
      weights and its biases; the packed words stay as rounded) for the
      float block's outputs on the block's calibration inputs. 0 (the
      default) does not tune; the README measures 50 steps a block. Runs
      in one process (distributed=False under a process group).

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
    distributed: under an initialised torch.distributed process group (None,
      the default) the ranks share the encoding: every rank runs this call
      on the same model and arguments, encodes its share of the layers (a
      layer larger than a share by rows, see tesk.distributed.share_work)
      and the packed results are exchanged, so that every rank ends with
      the whole quantized model, bit for bit the one-process result. With
      calibration each rank runs the calibration passes of every layer
      (it holds the whole model and the batches); with sequential, the
      ranks exchange the layers that take the same input (or a layer's
      rows) before the model runs on to the next ones. False works alone;
      a ProcessGroup shares over that group. A rank's failure is raised on
      every rank (a ValueError naming the rank).

    Returns a QuantizeReport; every argument, and every weight to quantize
    (finite), is checked before any layer changes.
    """
    if isinstance(tune_steps, bool) or not isinstance(tune_steps, int) or tune_steps < 0:
        raise ValueError(f"tune_steps must be a non-negative int, got {tune_steps!r}")
    if tune_steps and calibration is None:
        raise ValueError("tune_steps needs calibration batches")
    if hasattr(bits, "quantize_options"):
        options = bits.quantize_options()
        bits, bits2, seed, max_block, code = (options[k] for k in ("bits", "bits2", "seed", "max_block", "code"))
        filter_fn = _both(filter_fn, options["filter_fn"])
    if not isinstance(model, nn.Module):
        raise TypeError(f"quantize_ needs an nn.Module, got {type(model).__name__}")
    check_code(code)
    group = group_of(distributed)
    if tune_steps and group is not None:
        raise ValueError("tune_steps runs in one process: call quantize_ with distributed=False")
    plan, skipped = plan_layers(model, bits, bits2, filter_fn, code, only_smaller)
    if calibration is not None:
        calibration = calibration_passes(model, plan, list(calibration), sequential, tune_steps, tune_lr)
        if calibration is None:
            raise ValueError("tune_steps needs a model of repeated blocks (an nn.ModuleList of them "
                             "holding the layers to quantize)")
    deferred = calibration is not None and not sequential
    show = interactive() if progress is None else bool(progress)
    total = sum(_tiles(getattr(places[0][0], places[0][1]), code) for places, _, _ in plan)
    check_finite_weights(plan)
    start = time.perf_counter()
    bytes_before = state_bytes(model)
    layers, pending, swapped = [], [], []
    if group is not None:
        exchange = Exchange(group)
        show = show and exchange.rank == 0
        total = 0  # the bar counts this rank's own tiles
    try:
        with tqdm(total=total, unit="tile", desc="quantize_", disable=not show, file=sys.stderr) as bar:
            if group is not None:
                _quantize_shared(exchange, model, plan, seed, max_block, bar, calibration, sequential, code,
                                 show, layers, pending, swapped)
            else:
                _quantize_alone(model, plan, seed, max_block, bar, calibration, deferred, code, show, layers,
                                pending, swapped)
    except BaseException:
        for places, linear in reversed(swapped):
            replace_module(places, linear)
        if isinstance(calibration, BlockPasses):
            with torch.no_grad():
                for param, before, _ in reversed(calibration.changed):
                    param.copy_(before)
        raise
    for places, layer in pending:
        replace_module(places, layer)
    tuned = 0
    if isinstance(calibration, BlockPasses):
        tuned = calibration.tuned_blocks
        if deferred:
            with torch.no_grad():
                for param, _, after in calibration.changed:
                    param.copy_(after)
    hf = transformers_side()
    if hf is not None:
        hf.attach(model)
    return QuantizeReport(layers, skipped, time.perf_counter() - start, bytes_before, state_bytes(model),
                          shown=show, tuned_blocks=tuned)


def _install(places, linear, layer, deferred, pending, calibration, swapped):
    """Swap the quantized `layer` in for `linear` at `places`, or add it to
    `pending` when deferred; under calibration remember the float layer, as
    a later layer's calibration inputs may still be refused."""
    if deferred:
        pending.append((places, layer))
        return
    replace_module(places, layer)
    if calibration is not None:
        swapped.append((places, linear))


def _quantize_alone(model, plan, seed, max_block, bar, calibration, deferred, code, show, layers, pending,
                    swapped):
    """quantize_'s loop in one process: each layer in turn, swapped in at
    once unless deferred (then added to `pending`)."""
    for places, b, b2 in plan:
        parent, name, fqn = places[0]
        linear = getattr(parent, name)
        t0 = time.perf_counter()
        layer, calibrated = quantize_module(fqn, linear, b, b2, seed, max_block, bar, model, calibration, code)
        _install(places, linear, layer, deferred, pending, calibration, swapped)
        report = layer_report(fqn, linear, layer, time.perf_counter() - t0, calibrated)
        if isinstance(calibration, BlockPasses):
            calibration.done(fqn, linear, places, layer)
        del linear  # the float weight goes with the last reference
        layers.append(report)
        if show:
            bar.write(report.line(), file=sys.stderr)


def layer_inputs(calibration, fqn, module):
    """calibration.seen(fqn, module), a ValueError naming the layer."""
    try:
        return calibration.seen(fqn, module)
    except ValueError as e:
        raise ValueError(f"layer {fqn}: {e}") from e


def _rounds(plan, calibration, sequential):
    """The plan's indices in rounds of layers encoded between two exchanges,
    each with its calibration inputs (a list, None without calibration) or
    None when they are to be collected as each layer comes: every layer in
    one round but with sequential calibration, where a round is the layers
    one run collects (those that take the same input; one layer with
    whole-model passes)."""
    if calibration is None or not sequential:
        yield list(range(len(plan))), None
        return
    i = 0
    while i < len(plan):
        seens = []
        for j in range(i, len(plan)):
            parent, name, fqn = plan[j][0][0]
            if j > i and fqn not in getattr(calibration, "collected", {}):
                break
            seens.append(layer_inputs(calibration, fqn, getattr(parent, name)))
        yield list(range(i, i + len(seens))), seens
        i += len(seens)


def _quantize_shared(exchange, model, plan, seed, max_block, bar, calibration, sequential, code, show, layers,
                     pending, swapped):
    """quantize_'s loop over the ranks of `exchange`: each round's layers are
    shared (share_work), each rank encodes its pieces, then every layer of
    the round goes to every rank (from its one owner, or its rows from all
    and assembled), in plan order, with its report."""
    deferred = calibration is not None and not sequential
    for indices, seens in _rounds(plan, calibration, sequential):
        shares = share_work([work_item(plan, i, code) for i in indices], exchange.world)
        owners = {}
        for r, share in enumerate(shares):
            for i, rows in share:
                owners.setdefault(i, []).append((r, rows))
        mine, error = {}, None
        bar.total += sum(_piece_tiles(plan, i, rows, code) for i, rows in shares[exchange.rank])
        bar.refresh()
        try:
            for k, i in enumerate(indices):
                places, b, b2 = plan[i]
                parent, name, fqn = places[0]
                module = getattr(parent, name)
                if seens is not None:
                    seen = seens[k]
                elif calibration is not None:
                    seen = layer_inputs(calibration, fqn, module)
                else:
                    seen = None
                for r, rows in owners[i]:
                    if r != exchange.rank:
                        continue
                    t0 = time.perf_counter()
                    if len(owners[i]) == 1:
                        layer, calibrated = quantize_module(fqn, module, b, b2, seed, max_block, bar, model,
                                                            None if calibration is None else Collected(seen),
                                                            code)
                        mine[i] = (layer, time.perf_counter() - t0, calibrated)
                    else:
                        part = quantize_rows(fqn, module, b, rows, seed, max_block, bar, seen, code)
                        mine[i] = (part, time.perf_counter() - t0, seen is not None)
                del seen
        except Exception as e:  # noqa: BLE001 (every rank must hear of it)
            error = e
        exchange.check(error)
        for i in indices:
            places, b, _ = plan[i]
            parent, name, fqn = places[0]
            module = getattr(parent, name)
            if len(owners[i]) == 1:
                layer, seconds, calibrated = exchange.broadcast(mine.get(i), owners[i][0][0])
            else:
                got = [p for p in exchange.gather(mine.get(i)) if p is not None]
                layer = TrellisLinear.from_float(module, b, seed=seed, max_block=max_block, code=code,
                                                 parts=[p for p, _, _ in got])
                seconds, calibrated = sum(t for _, t, _ in got), got[0][2]
            mine.pop(i, None)
            _install(places, module, layer, deferred, pending, calibration, swapped)
            report = layer_report(fqn, module, layer, seconds, calibrated)
            del module
            layers.append(report)
            if show:
                bar.write(report.line(), file=sys.stderr)


def _piece_tiles(plan, index, rows, code):
    """Tiles of a share_work piece of the plan (as quantize_module's bar counts them)."""
    places = plan[index][0]
    module = getattr(places[0][0], places[0][1])
    if work_item(plan, index, code)[3]:
        return (rows[1] - rows[0]) * padded_widths(*linear_features(module), layer_code(code, module))[0] // 256
    return _tiles(module, code)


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
