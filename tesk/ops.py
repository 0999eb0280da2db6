"""Fake kernels and autograd formulas of the torch.ops.tesk operators.

The operators themselves (schemas and CPU implementations) are registered by
the extension module; this module adds what torch.compile, torch.export and
autograd need. The packed weights are frozen: the fused linear layer has a
backward with respect to its activations only, and the other operators
refuse to be differentiated rather than return a wrong gradient.

    y = torch.ops.tesk.fused_linear(x, sv, su, packed, meta_n, meta_m, wscale)
    y = torch.ops.tesk.fused_linear(x, sv, su, packed, meta_n, meta_m, wscale,
                                    packed2=packed2, inv_resid_scale2=inv_rs2)

Every operator takes `code` (default 0): the index in CODES of the trellis
code the packed weights are in.
"""
import torch

from . import _C_cpu  # noqa: F401  (loads the library's schemas and CPU kernels)

ops = torch.ops.tesk

CODES = ("3inst", "bytesum")


def _one_device(**tensors):
    """A call whose tensors sit on several devices, one of them meta, reaches
    the fake kernel, not the CPU one: refuse it as the CPU kernel would have,
    naming (as the CPU kernels do) the first tensor without CPU memory."""
    if len({t.device for t in tensors.values() if t is not None}) > 1:
        for name, t in tensors.items():
            if t is not None and t.device.type != "cpu":
                raise RuntimeError(f"{name} must be a CPU tensor")


@torch.library.register_fake("tesk::decompress")
def _(packed, m, k, allow_r1=False, code=0):
    return packed.new_empty((m, k), dtype=torch.float16)


@torch.library.register_fake("tesk::decode_matvec")
def _(x, packed, m, k, wscale=1.0, code=0):
    _one_device(x=x, trellis_packed=packed)
    return x.new_empty((m,), dtype=torch.float32)


@torch.library.register_fake("tesk::decode_matmul")
def _(x, packed, m, k, wscale=1.0, code=0):
    _one_device(x=x, trellis_packed=packed)
    return x.new_empty((x.shape[0], m), dtype=torch.float32)


@torch.library.register_fake("tesk::decode_matvec.out")
def _(x, packed, m, k, wscale=1.0, accum=False, code=0, *, out):
    _one_device(x=x, trellis_packed=packed, out=out)
    return None


@torch.library.register_fake("tesk::decode_matmul.out")
def _(x, packed, m, k, wscale=1.0, accum=False, code=0, *, out):
    _one_device(x=x, trellis_packed=packed, out=out)
    return None


@torch.library.register_fake("tesk::blockdiag_fht")
def _(x, meta):
    _one_device(x=x, meta=meta)
    return torch.empty_like(x, memory_format=torch.contiguous_format)


@torch.library.register_fake("tesk::fused_linear")
def _(x, sv, su, packed, meta_n, meta_m, wscale, packed2=None, inv_resid_scale2=0.0, bias=None,
      code=0):
    _one_device(x=x, sv=sv, su=su, trellis_packed=packed, blocks_n_meta=meta_n,
                blocks_m_meta=meta_m, trellis_packed2=packed2, bias=bias)
    return x.new_empty((*x.shape[:-1], su.numel()))


@torch.library.register_fake("tesk::fused_moe")
def _(x, topk_ids, topk_weights, w13_packed, w13_su, w13_sv, w13_wscale, w2_packed, w2_su, w2_sv,
      w2_wscale, meta_n_w13, meta_m_w13, meta_n_w2, meta_m_w2, hidden_size, intermediate_size,
      activation=0, code=0):
    _one_device(x=x, topk_ids=topk_ids, topk_weights=topk_weights, w13_trellis_packed=w13_packed,
                w13_SU=w13_su, w13_SV=w13_sv, w13_Wscale=w13_wscale, w2_trellis_packed=w2_packed,
                w2_SU=w2_su, w2_SV=w2_sv, w2_Wscale=w2_wscale, blocks_n_w13_meta=meta_n_w13,
                blocks_m_w13_meta=meta_m_w13, blocks_n_w2_meta=meta_n_w2,
                blocks_m_w2_meta=meta_m_w2)
    return x.new_empty((x.shape[0], hidden_size))


def decoded_weight(packed, packed2, inv_resid_scale2, m, n, code=0):
    """The float32 (m, n) matrix W1 + inv_resid_scale2 * W2 the fused layer multiplies by."""
    w = ops.decompress(packed, m, n, code=code).float()
    if packed2 is not None:
        w = w + ops.decompress(packed2, m, n, True, code=code).float() * inv_resid_scale2
    return w


def _fused_linear_setup(ctx, inputs, output):
    x, sv, su, packed, meta_n, meta_m, wscale, packed2, inv_rs2, bias, code = inputs
    ctx.save_for_backward(sv, su, packed, meta_n, meta_m, packed2)
    ctx.wscale, ctx.inv_rs2, ctx.x_dtype, ctx.code = wscale, inv_rs2, x.dtype, code
    ctx.bias_dtype = None if bias is None else bias.dtype


def _fused_linear_backward(ctx, dy):
    # y = su * T_m(wscale * W @ T_n(sv * x)) row by row, so
    # dx = sv * T_n(wscale * W^T @ T_m(su * dy)), every transform orthogonal and symmetric.
    sv, su, packed, meta_n, meta_m, packed2 = ctx.saved_tensors
    n, m = sv.numel(), su.numel()
    rows = dy.reshape(-1, m).float() * su.float().reshape(m)
    g = ops.blockdiag_fht(rows.contiguous(), meta_m)
    w = decoded_weight(packed, packed2, ctx.inv_rs2, m, n, ctx.code)
    h = (g @ w) * torch.tensor(ctx.wscale, dtype=torch.float32)
    dx = ops.blockdiag_fht(h.contiguous(), meta_n) * sv.float().reshape(n)
    dbias = None
    if ctx.bias_dtype is not None and ctx.needs_input_grad[9]:
        dbias = dy.reshape(-1, m).float().sum(0).to(ctx.bias_dtype)
    return (dx.reshape(*dy.shape[:-1], n).to(ctx.x_dtype),) + (None,) * 8 + (dbias, None)


torch.library.register_autograd("tesk::fused_linear", _fused_linear_backward,
                                setup_context=_fused_linear_setup)


def _blockdiag_fht_backward(ctx, grad):
    # The block transform is orthogonal and symmetric: its adjoint is itself.
    return ops.blockdiag_fht(grad.contiguous(), ctx.meta), None


def _blockdiag_fht_setup(ctx, inputs, output):
    ctx.meta = inputs[1]


torch.library.register_autograd("tesk::blockdiag_fht", _blockdiag_fht_backward,
                                setup_context=_blockdiag_fht_setup)


def _refuse_backward(name, reason):
    def backward(ctx, *grads):
        raise RuntimeError(f"tesk.{name} has no backward; {reason}")
    return backward


for _name, _reason in (
        ("fused_moe", "the packed expert weights are frozen and the routing is not "
                      "differentiable here: run the MoE layer under torch.no_grad()"),
        ("decompress", "the packed weights are integer codes"),
        ("decode_matvec", "use torch.ops.tesk.fused_linear (or tesk.nn.TrellisLinear) for a differentiable layer"),
        ("decode_matmul", "use torch.ops.tesk.fused_linear (or tesk.nn.TrellisLinear) for a differentiable layer")):
    torch.library.register_autograd(f"tesk::{_name}", _refuse_backward(_name, _reason))
