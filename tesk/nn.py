"""Modules: a drop-in `nn.Linear` whose weight is trellis-packed, and the
experts of a transformers mixture-of-experts layer, likewise.

    layer = TrellisLinear.from_float(nn.Linear(4096, 4096), bits=2)
    y = layer(x)                  # x (*, 4096) in fp32, bf16 or fp16; y in x's dtype
    experts = TrellisExperts.from_float(model.model.layers[0].mlp.experts, bits=4)

The layer computes y = x @ W_hat.T + bias with

    W_hat = (diag(su) T_m (wscale * (W1 + inv_resid_scale2 * W2)) T_n diag(sv))[:out, :in]

W1 (and W2) decoded from the packed trellis tiles, T_m, T_n block-diagonal
normalised Hadamard transforms (see `tesk.quant`). Widths the kernels cannot
take directly (out_features not a multiple of 32, in_features not a multiple
of 64) are zero-padded inside the layer: inputs are padded with zeros and the
padded outputs are cut off, so the padding never reaches the result.

State: the buffers `packed` (and `packed2`), `sv`, `su`, `meta_n`, `meta_m`,
the optional parameter `bias`, and the scalars `wscale` and
`inv_resid_scale2` as extra state (a float64 tensor of the two), so
`state_dict()` / `load_state_dict()` round-trip a layer exactly. The weights
are frozen: gradients flow to the activations (and the bias) only.

TrellisExperts holds every expert's gate-and-up and down projections packed
the same way and runs the routed tokens through torch.ops.tesk.fused_moe
(inference only).
"""

import contextlib
import sys

import torch
import torch.nn.functional as F
from torch import nn

from . import ops as _ops  # noqa: F401  (fake kernels and autograd of torch.ops.tesk)
from .ops import CODES
from .quant import (_progress_bar, blocks_meta, code_id, code_multiples, padded_widths, quantize_linear,
                    quantize_rows, resolve_code, rounded_for_output)

_fused_linear = torch.ops.tesk.fused_linear

ROW_MULTIPLE = 32  # out_features granularity of the 3inst kernels
COL_MULTIPLE = 64  # in_features granularity of the 3inst kernels
def _conv1d_class():
    # A model holding transformers' Conv1D has imported it: never import transformers here.
    return getattr(sys.modules.get("transformers.pytorch_utils"), "Conv1D", None)


def is_linear(module):
    """Whether `module` is a linear layer a TrellisLinear can replace: an
    nn.Linear, or transformers' Conv1D (GPT-2's layers: y = x @ W + b with
    W of shape (in_features, out_features))."""
    conv1d = _conv1d_class()
    return isinstance(module, nn.Linear) or (conv1d is not None and isinstance(module, conv1d))


def linear_weight(module):
    """The weight of a linear layer (see is_linear) as (out_features, in_features)."""
    return module.weight if isinstance(module, nn.Linear) else module.weight.t()


def linear_features(module):
    """(in_features, out_features) of a linear layer (see is_linear) or a TrellisLinear."""
    if isinstance(module, (nn.Linear, TrellisLinear)):
        return module.in_features, module.out_features
    return module.nx, module.nf


def layer_code(code, module, bits=None, calibrated=False):
    """The code a linear layer or transformers experts (see is_experts) is
    made in from `code` at `bits`, `calibrated` or not (see
    tesk.quant.resolve_code). Experts are never padded, so "auto" gives them
    "bytesum" only when both projections' widths are its multiples."""
    if is_experts(module):
        _, hidden, inter = module.down_proj.shape
        codes = {resolve_code(code, hidden, 2 * inter, bits, calibrated),
                 resolve_code(code, inter, hidden, bits, calibrated)}
        return codes.pop() if len(codes) == 1 else CODES[0]
    return resolve_code(code, *linear_features(module), bits, calibrated)


class _FrozenState(nn.Module):
    """A module whose buffers (the quantization state: packed words, sign
    vectors, scales, block descriptions) keep their dtypes through
    model.to(dtype), .half() and the like, which move them between devices
    only: a scale rounded to bf16 would change every product. Parameters
    (a bias) follow the cast as usual."""

    def _apply(self, fn, recurse=True):
        before = {name: b for name, b in self._buffers.items() if b is not None}
        super()._apply(fn, recurse)
        for name, old in before.items():
            new = self._buffers[name]
            if new.dtype != old.dtype:
                self._buffers[name] = old.to(new.device)
        return self


def _check_bits(name, value, allowed):
    if isinstance(value, bool) or not isinstance(value, int) or value not in allowed:
        raise ValueError(f"{name} must be one of {allowed}, got {value!r}")


def _padded(weight, m_pad, n_pad, quant_kwargs):
    """The weight zero-padded to (m_pad, n_pad), and the hessian of
    quant_kwargs (if any) to n_pad, in place."""
    out_f, in_f = weight.shape
    padded = weight.new_zeros((m_pad, n_pad))
    padded[:out_f, :in_f] = weight
    hessian = quant_kwargs.get("hessian")
    if hessian is not None and n_pad != in_f:
        # The padded inputs are always zero, and so are their moments.
        quant_kwargs["hessian"] = F.pad(hessian, (0, n_pad - in_f, 0, n_pad - in_f))
    return padded


class TrellisLinear(_FrozenState):
    """y = x @ W_hat.T + bias with W_hat trellis-packed at `bits` per weight
    (plus an optional residual stage of `bits2`); see the module docstring.

    TrellisLinear(in_features, out_features, bits, bits2=None, bias=True, *,
    max_block=None, code="3inst", device=None, dtype=None) builds an empty
    layer (zero packed words) for a checkpoint to fill; `from_float`
    quantizes a float layer. bits: 2, 3 or 4; bits2: 1 to 4 or None;
    max_block: the widest Hadamard block (a power of two), None for the
    default; code: the trellis code of tesk.CODES; dtype: the bias's dtype
    (the quantization state keeps its own dtypes).
    """

    def __init__(self, in_features, out_features, bits, bits2=None, bias=True, *, max_block=None,
                 code="3inst", device=None, dtype=None):
        super().__init__()
        for name, value in (("in_features", in_features), ("out_features", out_features)):
            if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        _check_bits("bits", bits, (2, 3, 4))
        if bits2 is not None:
            _check_bits("bits2", bits2, (1, 2, 3, 4))
        self._code = code_id(code)
        self.in_features, self.out_features = in_features, out_features
        self.bits, self.bits2, self.max_block, self.code = bits, bits2, max_block, code
        self.n_pad, self.m_pad = padded_widths(in_features, out_features, code)
        tiles = (self.m_pad // 16) * (self.n_pad // 16)
        self.register_buffer("packed", torch.zeros(tiles, 16 * bits, dtype=torch.int16, device=device))
        self.register_buffer("packed2", None if bits2 is None else
                             torch.zeros(tiles, 16 * bits2, dtype=torch.int16, device=device))
        # The sign vectors stay float32 whatever the default dtype (a model built in bf16).
        self.register_buffer("sv", torch.ones(self.n_pad, device=device, dtype=torch.float32))
        self.register_buffer("su", torch.ones(self.m_pad, device=device, dtype=torch.float32))
        self.register_buffer("meta_n", blocks_meta(self.n_pad, max_block).to(device))
        self.register_buffer("meta_m", blocks_meta(self.m_pad, max_block).to(device))
        self.wscale = 0.0
        self.inv_resid_scale2 = 0.0
        self.bias = nn.Parameter(torch.zeros(out_features, device=device, dtype=dtype)) if bias else None
        # Records of the quantization (from_float or a checkpoint header), not part of the state.
        self.seed = None
        self.rel_error = None

    @classmethod
    def from_float(cls, linear, bits, bits2=None, seed=0, *, max_block=None, code="auto", **quant_kwargs):
        """Quantize an nn.Linear, or transformers' Conv1D (weights and bias
        copied, the layer is left unchanged).

        quant_kwargs go to `tesk.quant.quantize_linear` (e.g. progress, the
        (in_features, in_features) `hessian` of calibrated rounding, or the
        `parts` rows_from_float encoded). The layer's `rel_error` is
        ||W - W_hat|| / ||W|| of the layer as it computes.
        code: one of tesk.CODES, or "auto" to pick it by the layer's widths
        (see tesk.quant.resolve_code).
        """
        if not is_linear(linear):
            raise TypeError(f"from_float needs an nn.Linear, got {type(linear).__name__}")
        weight = linear_weight(linear).detach()
        out_f, in_f = weight.shape
        code = resolve_code(code, in_f, out_f, bits, rounded_for_output(quant_kwargs.get("hessian"),
                                                                        quant_kwargs.get("parts")))
        layer = cls(in_f, out_f, bits, bits2, bias=linear.bias is not None, max_block=max_block,
                    code=code, dtype=None if linear.bias is None else linear.bias.dtype)
        padded = _padded(weight, layer.m_pad, layer.n_pad, quant_kwargs)
        if max_block is not None:
            quant_kwargs["max_block"] = max_block
        q = quantize_linear(padded, bits, seed=seed, bits2=bits2, code=code, **quant_kwargs)
        with torch.no_grad():
            layer.packed.copy_(q.packed)
            if bits2 is not None:
                layer.packed2.copy_(q.packed2)
            layer.sv.copy_(q.sv)
            layer.su.copy_(q.su)
            layer.meta_n.copy_(q.meta_n)
            layer.meta_m.copy_(q.meta_m)
            if linear.bias is not None:
                layer.bias.copy_(linear.bias.detach())
        layer.wscale, layer.inv_resid_scale2 = q.wscale, q.inv_resid_scale2
        layer.seed = seed
        if (layer.m_pad, layer.n_pad) == (out_f, in_f):
            layer.rel_error = q.rel_error
        else:
            layer.rel_error = layer._rel_error_against(weight)
        return layer

    @staticmethod
    def rows_from_float(linear, bits, rows, seed=0, *, max_block=None, code="auto", **quant_kwargs):
        """Rows r0:r1 of the layer from_float would make (padded rows
        counted, see padded_widths), one stage: a `tesk.quant.EncodedRows` for
        from_float(linear, bits, seed=seed, parts=[...]) to assemble, bit
        for bit the layer from_float makes itself. quant_kwargs go to
        `tesk.quant.quantize_rows` (e.g. `hessian`)."""
        if not is_linear(linear):
            raise TypeError(f"rows_from_float needs an nn.Linear, got {type(linear).__name__}")
        weight = linear_weight(linear).detach()
        code = resolve_code(code, weight.shape[1], weight.shape[0], bits, quant_kwargs.get("hessian") is not None)
        n_pad, m_pad = padded_widths(weight.shape[1], weight.shape[0], code)
        padded = _padded(weight, m_pad, n_pad, quant_kwargs)
        return quantize_rows(padded, bits, rows, seed=seed, max_block=max_block, code=code, **quant_kwargs)

    @torch.no_grad()
    def _rel_error_against(self, weight):
        """||weight - W_hat|| / ||weight|| with W_hat read back through the layer itself."""
        w = weight.to("cpu", torch.float32)
        w_hat = self.dequantize().double()
        norm = w.double().norm().item()
        return (w_hat - w.double()).norm().item() / norm if norm > 0 else 0.0

    def forward(self, x):
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            raise ValueError(f"TrellisLinear expects inputs of shape (*, in_features = "
                             f"{self.in_features}), got {tuple(x.shape)}")
        # The state straight from its dicts: nn.Module's attribute fallback
        # costs a few microseconds a call, as much as a small layer's work.
        state, bias = self._buffers, self._parameters.get("bias")
        if self.n_pad != self.in_features:
            x = F.pad(x, (0, self.n_pad - self.in_features))
        if bias is not None and self.m_pad != self.out_features:
            bias = F.pad(bias, (0, self.m_pad - self.out_features))
        # The operator adds the bias in fp32 (for large batches within its GEMM).
        y = _fused_linear(x, state["sv"], state["su"], state["packed"], state["meta_n"],
                          state["meta_m"], self.wscale, state["packed2"], self.inv_resid_scale2, bias,
                          self._code)
        if self.m_pad != self.out_features:
            y = y[..., :self.out_features]
        return y

    @property
    def qweight(self):
        """The packed words, under the name quantized-layer tooling (peft's
        adapter placement) looks for a quantized weight."""
        return self.packed

    @torch.no_grad()
    def dequantize(self, scaled=True):
        """The float32 weight (out_features, in_features) the layer computes with:
        F.linear(x, layer.dequantize(), layer.bias) equals layer(x) within fp32
        rounding. With scaled=False the weight without the vectors su and sv,
        W0 such that dequantize() = su[:out, None] * W0 * sv[None, :in]."""
        eye = torch.eye(self.in_features, device=self.packed.device)
        sv, su = (self.sv, self.su) if scaled else (torch.ones_like(self.sv), torch.ones_like(self.su))
        w_hat = torch.ops.tesk.fused_linear(
            F.pad(eye, (0, self.n_pad - self.in_features)), sv, su, self.packed,
            self.meta_n, self.meta_m, self.wscale, self.packed2, self.inv_resid_scale2, None, self._code)
        return w_hat[:, :self.out_features].t().contiguous()

    def get_extra_state(self):
        # A tensor rather than a dict, so that safetensors files and transformers'
        # loader carry it like any weight; float64 holds both Python floats exactly.
        return torch.tensor([self.wscale, self.inv_resid_scale2], dtype=torch.float64, device="cpu")

    def set_extra_state(self, state):
        self.wscale, self.inv_resid_scale2 = (float(v) for v in state.double().tolist())

    def packed_bytes(self):
        """Bytes of the packed weights (both stages)."""
        n = self.packed.numel() * self.packed.element_size()
        if self.packed2 is not None:
            n += self.packed2.numel() * self.packed2.element_size()
        return n

    def extra_repr(self):
        bits = f"{self.bits}+{self.bits2}" if self.bits2 is not None else f"{self.bits}"
        code = "" if self.code == CODES[0] else f"code={self.code}, "
        return (f"in_features={self.in_features}, out_features={self.out_features}, bits={bits}, "
                f"{code}bias={self.bias is not None}")


# The gated activations of the fused MoE operator, by the class transformers
# (or torch) uses for them, and the operator's code of each.
_ACTIVATION_CLASSES = {"SiLU": "silu", "SiLUActivation": "silu", "GELUTanh": "gelu_tanh",
                       "NewGELUActivation": "gelu_tanh", "ReLUSquaredActivation": "relu2"}
ACTIVATIONS = {"silu": 0, "gelu_tanh": 1, "relu2": 2}


def is_experts(module):
    """Whether `module` is the experts of a transformers mixture-of-experts
    layer: every expert's projections in the 3-D parameters gate_up_proj
    and down_proj, called as experts(hidden_states, top_k_index, top_k_weights)."""
    gate_up, down = (getattr(module, name, None) for name in ("gate_up_proj", "down_proj"))
    return (isinstance(gate_up, nn.Parameter) and isinstance(down, nn.Parameter) and gate_up.dim() == 3
            and down.dim() == 3)


def _activation_of(act_fn):
    if isinstance(act_fn, nn.GELU):
        return "gelu_tanh" if act_fn.approximate == "tanh" else None
    return _ACTIVATION_CLASSES.get(type(act_fn).__name__)


def experts_shape(module, code="3inst"):
    """(num_experts, hidden_size, intermediate_size, activation) of experts (see
    is_experts) that TrellisExperts computes the same way; raises ValueError
    saying why not otherwise."""
    gate_up, down = module.gate_up_proj, module.down_proj
    if not hasattr(module, "has_gate"):
        raise ValueError(f"{type(module).__name__} does not declare its layout (transformers' "
                         "use_experts_implementation)")
    if not module.has_gate or module.has_bias or getattr(module, "has_post_expert_norm", False):
        raise ValueError("only gated experts without biases or norms have a fused kernel")
    if module.is_transposed or not module.is_concatenated:
        raise ValueError("the gate and up projections must be stored as (experts, 2 * intermediate, hidden), "
                         "gate rows first")
    if type(module)._apply_gate.__name__ != "_default_apply_gate":
        raise ValueError(f"{type(module).__name__} gates in its own way (its _apply_gate)")
    if getattr(module, "_is_expert_parallel", False):
        raise ValueError("the experts are split over ranks (expert parallel)")
    extra = sorted(set(dict(module.named_parameters())) - {"gate_up_proj", "down_proj"})
    if extra:
        raise ValueError(f"the experts hold further parameters ({', '.join(extra)})")
    num_experts, hidden, inter = down.shape
    if tuple(gate_up.shape) != (num_experts, 2 * inter, hidden):
        raise ValueError(f"gate_up_proj {tuple(gate_up.shape)} and down_proj {tuple(down.shape)} do not "
                         "fit (experts, 2 * intermediate, hidden) and (experts, hidden, intermediate)")
    multiple = code_multiples(code)[1]
    if hidden % multiple or inter % multiple:
        raise ValueError(f"the fused MoE kernel needs hidden and intermediate sizes that are multiples of "
                         f"{multiple}{'' if code == '3inst' else ' for code ' + code}, got {hidden} and {inter}")
    act_fn = getattr(module, "act_fn", None)
    activation = None if act_fn is None else _activation_of(act_fn)
    if activation is None:
        raise ValueError(f"the activation {type(act_fn).__name__ if act_fn is not None else '(none)'} has no "
                         f"fused kernel (it has {', '.join(ACTIVATIONS)})")
    return num_experts, hidden, inter, activation


def _expert_moments(experts, e, hidden_states, top_k_index):
    """E[x x^T] (float64) of the inputs of expert e's gate-and-up and down
    projections over the tokens routed to it, or (None, None) if none is."""
    rows = hidden_states[(top_k_index == e).any(-1)].double()
    if rows.shape[0] == 0:
        return None, None
    gate, up = (rows @ experts.gate_up_proj[e].detach().double().T).chunk(2, dim=-1)
    gated = experts.act_fn(gate) * up
    return rows.T @ rows / rows.shape[0], gated.T @ gated / rows.shape[0]


class TrellisExperts(_FrozenState):
    """The experts of a mixture-of-experts layer, trellis-packed at `bits` per
    weight: experts(hidden_states (T, hidden), top_k_index (T, k),
    top_k_weights (T, k)) -> (T, hidden) in hidden_states' dtype, the sum over
    each token's routed experts e of weight * down_e(act(gate_e(x)) * up_e(x)).
    Expert ids outside [0, num_experts) contribute nothing."""

    def __init__(self, num_experts, hidden_size, intermediate_size, bits, activation="silu", *,
                 max_block=None, code="3inst", device=None):
        super().__init__()
        for name, value in (("num_experts", num_experts), ("hidden_size", hidden_size),
                            ("intermediate_size", intermediate_size)):
            if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        self._code = code_id(code)
        multiple = code_multiples(code)[1]
        if hidden_size % multiple or intermediate_size % multiple:
            raise ValueError(f"hidden_size and intermediate_size must be multiples of {multiple}"
                             f"{'' if code == '3inst' else ' for code ' + code}, "
                             f"got {hidden_size} and {intermediate_size}")
        _check_bits("bits", bits, (2, 3, 4))
        if activation not in ACTIVATIONS:
            raise ValueError(f"activation must be one of {tuple(ACTIVATIONS)}, got {activation!r}")
        self.num_experts, self.hidden_size, self.intermediate_size = num_experts, hidden_size, intermediate_size
        self.bits, self.activation, self.max_block, self.code = bits, activation, max_block, code
        e, h, i = num_experts, hidden_size, intermediate_size
        for proj, m, k in (("w13", 2 * i, h), ("w2", h, i)):
            self.register_buffer(f"{proj}_packed", torch.zeros(e, (m // 16) * (k // 16), 16 * bits,
                                                               dtype=torch.int16, device=device))
            self.register_buffer(f"{proj}_su", torch.ones(e, m, dtype=torch.float32, device=device))
            self.register_buffer(f"{proj}_sv", torch.ones(k, dtype=torch.float32, device=device))
            self.register_buffer(f"{proj}_wscale", torch.zeros(e, dtype=torch.float32, device=device))
            self.register_buffer(f"{proj}_meta_n", blocks_meta(k, max_block).to(device))
            self.register_buffer(f"{proj}_meta_m", blocks_meta(m, max_block).to(device))
        # Records of the quantization (from_float or a checkpoint header), not part of the state.
        self.seed = None
        self.rel_error = None
        self.calibrated = 0

    @classmethod
    def from_float(cls, experts, bits, seed=0, *, max_block=None, code="auto", inputs=None, progress=None):
        """Quantize transformers experts (see is_experts; experts_shape says
        which it computes); the module is left unchanged. Every expert's
        projections are quantized with the same seed, so that they share
        the input sign vectors the operator takes once. `rel_error` is
        ||W - W_hat|| / ||W|| over all the experts' weights.

        inputs: (hidden_states (N, hidden), top_k_index (N, k)) that the
          experts received on calibration data (tesk.quantize_ collects
          them). Each expert is then rounded for its output error on the
          tokens routed to it (see tesk.quant.quantize_linear's hessian),
          its down projection on their gated activations under the float
          weights; an expert that no token reaches is rounded for its
          weight error. `calibrated` counts the experts that were.
        progress: a bar over every expert's tiles, True/False, or None to
          show it only for long runs on a terminal; or a tqdm bar to advance.
        code: one of tesk.CODES, or "auto" (see layer_code).
        """
        if not is_experts(experts):
            raise TypeError(f"from_float needs transformers experts, got {type(experts).__name__}")
        code = layer_code(code, experts, bits, inputs is not None)
        num_experts, hidden, inter, activation = experts_shape(experts, code)
        layer = cls(num_experts, hidden, inter, bits, activation, max_block=max_block, code=code)
        sq_error = norm2 = 0.0
        own_bar = not hasattr(progress, "update")
        bar = _progress_bar(progress, num_experts * 3 * inter * hidden // 256, bits) if own_bar else progress
        with torch.no_grad(), contextlib.ExitStack() as stack:
            if own_bar:
                stack.enter_context(bar)
            for e in range(num_experts):
                moments = (None, None) if inputs is None else _expert_moments(experts, e, *inputs)
                layer.calibrated += moments[0] is not None
                for proj, weights, hessian in zip(("w13", "w2"), (experts.gate_up_proj, experts.down_proj),
                                                  moments):
                    w = weights[e].detach()
                    q = quantize_linear(w, bits, seed=seed, max_block=max_block, hessian=hessian,
                                        code=code, progress=False)
                    bar.update(w.numel() // 256)
                    getattr(layer, f"{proj}_packed")[e].copy_(q.packed)
                    getattr(layer, f"{proj}_su")[e].copy_(q.su)
                    getattr(layer, f"{proj}_sv").copy_(q.sv)  # the same for every expert: the same seed
                    getattr(layer, f"{proj}_wscale")[e] = q.wscale
                    sq_error += q.sq_error
                    norm2 += w.double().square().sum().item()
        layer.seed = seed
        layer.rel_error = (sq_error / norm2) ** 0.5 if norm2 > 0 else 0.0
        return layer

    def operator_args(self):
        """The keyword arguments of torch.ops.tesk.fused_moe for these experts (routing aside)."""
        return dict(
            w13_packed=self.w13_packed, w13_su=self.w13_su, w13_sv=self.w13_sv, w13_wscale=self.w13_wscale,
            w2_packed=self.w2_packed, w2_su=self.w2_su, w2_sv=self.w2_sv, w2_wscale=self.w2_wscale,
            meta_n_w13=self.w13_meta_n, meta_m_w13=self.w13_meta_m, meta_n_w2=self.w2_meta_n,
            meta_m_w2=self.w2_meta_m, hidden_size=self.hidden_size,
            intermediate_size=self.intermediate_size, activation=ACTIVATIONS[self.activation],
            code=self._code)

    def forward(self, hidden_states, top_k_index, top_k_weights):
        y = torch.ops.tesk.fused_moe(hidden_states, top_k_index, top_k_weights, **self.operator_args())
        return y.to(hidden_states.dtype)

    def packed_bytes(self):
        """Bytes of the packed weights of all experts."""
        return sum(t.numel() * t.element_size() for t in (self.w13_packed, self.w2_packed))

    def extra_repr(self):
        return (f"num_experts={self.num_experts}, hidden_size={self.hidden_size}, "
                f"intermediate_size={self.intermediate_size}, bits={self.bits}, "
                + ("" if self.code == CODES[0] else f"code={self.code}, ") + f"activation={self.activation}")
