"""Tensor- and expert-parallel trellis layers over torch.distributed.

Megatron-style split of the linear layers of a model across the ranks of a
process group (the gloo backend on CPU):

- column-parallel ("colwise"): each rank owns a contiguous slice of the
  output features and computes it from the full input; nothing is
  communicated. Use it for layers whose outputs feed an elementwise step
  (query/key/value, gate and up projections).
- row-parallel ("rowwise"): each rank owns a slice of the input features,
  takes the matching slice of the activations (the output of a
  column-parallel layer, or the full input, which it slices) and the partial
  results are summed with one all_reduce.

- expert-parallel ("experts", for TrellisExperts): each rank owns a
  contiguous share of the experts, runs every token through the ones it
  holds, and the partial results are summed with one all_reduce.

So an MLP, attention or mixture-of-experts block costs one collective. The Hadamard transforms
stay exact when no transform block crosses a shard boundary: quantize with
`max_block` no wider than one shard (`quantize_(model, ..., max_block=...)`
or `TrellisLinear.from_float(..., max_block=...)`); `shard_` refuses a
layer whose blocks straddle its shards.

    import torch.distributed as dist, tesk
    dist.init_process_group("gloo")
    model = load_my_quantized_model()          # TrellisLinear layers, max_block set
    tesk.distributed.shard_(model, plan={"*.up_proj": "colwise", "*.down_proj": "rowwise"})

Packed weights are cut exactly (`tesk.slice_packed`): each rank holds only
its slice. Results equal the unsharded layer within fp32 summation-order
rounding.
"""
import atexit
import fnmatch
import os
import sys
from fractions import Fraction

import torch
import torch.distributed as dist
from torch import nn

from .nn import TrellisExperts, TrellisLinear
from .packing import slice_packed
from .quant import ROW_BAND, code_multiples

# Conventional projection names of common transformer implementations.
DEFAULT_PLAN = {
    "*q_proj": "colwise", "*k_proj": "colwise", "*v_proj": "colwise",
    "*gate_proj": "colwise", "*up_proj": "colwise", "*w1": "colwise", "*w3": "colwise",
    "*attention.self.query": "colwise", "*attention.self.key": "colwise",
    "*attention.self.value": "colwise", "*intermediate.dense": "colwise", "*fc1": "colwise",
    "*o_proj": "rowwise", "*down_proj": "rowwise", "*w2": "rowwise",
    "*attention.output.dense": "rowwise", "*output.dense": "rowwise", "*fc2": "rowwise",
    "*experts": "experts",
}


def _blocks_within(meta, start, stop, what):
    """The rows of a block description inside [start, stop), offsets made
    local; refuses a block that crosses either end."""
    rows = []
    for offset, bs, log_bs, pad in meta.tolist():
        if offset < stop and offset + bs > start:
            if offset < start or offset + bs > stop:
                raise ValueError(
                    f"{what}: Hadamard block [{offset}, {offset + bs}) crosses the shard "
                    f"[{start}, {stop}); quantize with max_block <= {stop - start}")
            rows.append([offset - start, bs, log_bs, pad])
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


def _shard_bounds(n, multiple, world, rank, what):
    if n % (multiple * world):
        raise ValueError(f"{what}: {n} features cannot be split into {world} shards of a "
                         f"multiple of {multiple}")
    step = n // world
    return rank * step, (rank + 1) * step


class ShardedTrellisLinear(nn.Module):
    """One rank's part of a TrellisLinear split column- or row-wise.

    `local` is an ordinary TrellisLinear over this rank's slice. The shard's
    layout (style, rank, world size) is part of the state, so a state dict
    of another shard is refused when loaded.
    """

    def __init__(self, layer, style, group=None, name="layer"):
        super().__init__()
        if style not in ("colwise", "rowwise"):
            raise ValueError(f"style must be 'colwise' or 'rowwise', got {style!r}")
        if not isinstance(layer, TrellisLinear):
            raise TypeError(f"{name}: only TrellisLinear layers can be sharded, got {type(layer).__name__}")
        if layer.n_pad != layer.in_features or layer.m_pad != layer.out_features:
            raise ValueError(f"{name}: padded layers ({layer.in_features} -> {layer.out_features}) "
                             "cannot be sharded")
        self.style, self.group, self.name = style, group, name
        self.world = dist.get_world_size(group)
        self.rank = dist.get_rank(group)
        self.in_features, self.out_features = layer.in_features, layer.out_features
        m, n = layer.out_features, layer.in_features
        rows, cols = (0, m), (0, n)
        if style == "colwise":
            rows = _shard_bounds(m, 32, self.world, self.rank, name)
        else:
            cols = _shard_bounds(n, code_multiples(layer.code)[1], self.world, self.rank, name)
        self.rows, self.cols = rows, cols
        local = TrellisLinear(cols[1] - cols[0], rows[1] - rows[0], layer.bits, layer.bits2,
                              bias=layer.bias is not None and style == "colwise", code=layer.code)
        local.packed = slice_packed(layer.packed, m, n, rows, cols, layer.code)
        if layer.packed2 is not None:
            local.packed2 = slice_packed(layer.packed2, m, n, rows, cols, layer.code)
        local.sv = layer.sv[cols[0]:cols[1]].clone()
        local.su = layer.su[rows[0]:rows[1]].clone()
        local.meta_n = _blocks_within(layer.meta_n, *cols, f"{name} (inputs)")
        local.meta_m = _blocks_within(layer.meta_m, *rows, f"{name} (outputs)")
        local.wscale, local.inv_resid_scale2 = layer.wscale, layer.inv_resid_scale2
        if local.bias is not None:
            with torch.no_grad():
                local.bias.copy_(layer.bias[rows[0]:rows[1]])
        self.local = local
        # A row-parallel layer adds its bias once, after the sum.
        self.bias = layer.bias if style == "rowwise" else None

    def forward(self, x):
        if self.style == "colwise":
            return self.local(x)
        if x.shape[-1] == self.in_features and self.world > 1:
            x = x[..., self.cols[0]:self.cols[1]]
        y = self.local(x)
        if self.world > 1:
            dist.all_reduce(y, group=self.group)
        return y if self.bias is None else y + self.bias.to(y.dtype)

    def get_extra_state(self):
        return {"style": self.style, "rank": self.rank, "world_size": self.world}

    def set_extra_state(self, state):
        mine = self.get_extra_state()
        if state != mine:
            raise ValueError(
                f"{self.name}: checkpoint shard is {state.get('style')} rank {state.get('rank')} of "
                f"{state.get('world_size')}, this layer is {self.style} rank {self.rank} of {self.world}")

    def extra_repr(self):
        return (f"{self.style}, rank {self.rank} of {self.world}, rows {self.rows}, cols {self.cols}")


class ShardedTrellisExperts(nn.Module):
    """One rank's share of a TrellisExperts split expert-parallel: experts
    [first, stop), E * rank // world up to E * (rank + 1) // world. Every
    rank takes all the tokens; the routed outputs of all ranks' experts are
    summed with one all_reduce (see moe_expert_parallel). The shard's layout
    is part of the state, as for ShardedTrellisLinear.
    """

    def __init__(self, experts, group=None, name="experts"):
        super().__init__()
        if not isinstance(experts, TrellisExperts):
            raise TypeError(f"{name}: only TrellisExperts can be split over experts, got "
                            f"{type(experts).__name__}")
        self.group, self.name = group, name
        self.world = dist.get_world_size(group)
        self.rank = dist.get_rank(group)
        count = experts.num_experts
        if count < self.world:
            raise ValueError(f"{name}: {count} experts cannot be split over {self.world} ranks")
        self.first, self.stop = count * self.rank // self.world, count * (self.rank + 1) // self.world
        local = TrellisExperts(self.stop - self.first, experts.hidden_size, experts.intermediate_size,
                               experts.bits, experts.activation, max_block=experts.max_block)
        for key, value in experts.named_buffers():
            per_expert = key.endswith(("_packed", "_su", "_wscale"))
            setattr(local, key, value[self.first:self.stop].clone() if per_expert else value.clone())
        local.seed, local.rel_error = experts.seed, experts.rel_error
        self.local = local

    def forward(self, hidden_states, top_k_index, top_k_weights):
        y = moe_expert_parallel(hidden_states, top_k_index, top_k_weights, self.local.operator_args(),
                                self.first, self.group)
        return y.to(hidden_states.dtype)

    def get_extra_state(self):
        return {"style": "experts", "rank": self.rank, "world_size": self.world}

    def set_extra_state(self, state):
        if state != self.get_extra_state():
            raise ValueError(
                f"{self.name}: checkpoint shard is {state.get('style')} rank {state.get('rank')} of "
                f"{state.get('world_size')}, this layer is experts rank {self.rank} of {self.world}")

    def extra_repr(self):
        return f"experts [{self.first}, {self.stop}), rank {self.rank} of {self.world}"


def shard_(model, group=None, plan=None):
    """Replace, in place, each TrellisLinear (or TrellisExperts) whose name
    matches a pattern of `plan` (fnmatch pattern -> "colwise" | "rowwise" for
    linears, "experts" for experts; default: the usual projection names) by
    this rank's ShardedTrellisLinear (ShardedTrellisExperts). Returns the
    list of (name, style) sharded."""
    plan = DEFAULT_PLAN if plan is None else plan
    # Every shard is made before any is swapped in: a layer that cannot be
    # split leaves the model as it was.
    shards, done = [], []
    for name, module in list(model.named_modules()):
        if not isinstance(module, (TrellisLinear, TrellisExperts)):
            continue
        style = next((s for pattern, s in plan.items() if fnmatch.fnmatchcase(name, pattern)), None)
        if style is None:
            continue
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        if isinstance(module, TrellisExperts):
            if style != "experts":
                raise ValueError(f"{name}: experts are split with style 'experts', got {style!r}")
            shards.append((parent, child, ShardedTrellisExperts(module, group, name)))
        else:
            shards.append((parent, child, ShardedTrellisLinear(module, style, group, name)))
        done.append((name, style))
    for parent, child, shard in shards:
        setattr(parent, child, shard)
    return done


def moe_expert_parallel(x, topk_ids, topk_weights, experts, first_expert, group=None):
    """This rank's experts of a fused MoE layer, summed over the group.

    experts: the keyword arguments of torch.ops.tesk.fused_moe for the
    experts [first_expert, first_expert + E_local) held here (per-expert
    tensors sliced along their first dimension). Every rank sees all tokens;
    ids of other ranks' experts contribute nothing here and the combined
    outputs are summed with one all_reduce.
    """
    n_local = experts["w13_packed"].shape[0]
    local_ids = topk_ids - first_expert
    local_ids = torch.where((local_ids >= 0) & (local_ids < n_local), local_ids,
                            torch.full_like(local_ids, -1))
    y = torch.ops.tesk.fused_moe(x, local_ids, topk_weights, **experts)
    if dist.get_world_size(group) > 1:
        dist.all_reduce(y, group=group)
    return y


# ------------------------------------------------- quantization over ranks
#
# tesk.quantize_ and `python -m tesk quantize` share the encoding of a
# model's layers over the ranks of a process group: every rank holds the
# whole model, encodes its share, and the results are exchanged (quantize_)
# or written to OUT/partial/ and assembled by rank 0 (the command line).
# Encoding is deterministic, so the result is the one-process result bit
# for bit.

def share_work(items, world):
    """Each rank's share of `items`, [(key, (r0, r1), cost per row,
    splittable[, fixed])] in order, `fixed` the cost (0 if left out) that
    every rank taking a part of the item pays once, such as preparing the
    whole layer: the items are laid end to end by cost and the line cut
    into `world` equal lengths, an item's fixed cost laid down again for
    each further rank that takes a part of it. An item a cut falls in is
    split at the nearest multiple of tesk.quant.ROW_BAND rows if
    splittable, else goes whole to the rank holding its middle. Returns,
    per rank, [(key, (r0, r1))] in the items' order. Deterministic (exact
    arithmetic): every rank computes the same shares."""
    items = [(key, rows, cost, splittable, *fixed, 0)[:5] for key, rows, cost, splittable, *fixed in items]
    length = sum((r1 - r0) * cost + fixed for _, (r0, r1), cost, _, fixed in items)
    shares, extra = _cut(items, world, length)
    # The fixed costs of the splits lengthen the line, which moves the cuts:
    # again until they stay (a few rounds at most; the last one counts).
    for _ in range(world):
        again, added = _cut(items, world, length + extra)
        if again == shares:
            break
        shares, extra = again, added
    return shares


def _cut(items, world, length):
    """share_work's shares for a line of `length`, and the fixed costs its
    splits add to the items' own."""
    shares = [[] for _ in range(world)]
    step = Fraction(length, world)
    pos, added = 0, 0  # along the line: where the next item starts
    for key, (r0, r1), cost, splittable, fixed in items:
        size = (r1 - r0) * cost + fixed
        if not splittable or world == 1 or not length:
            owner = min(world - 1, int((pos + Fraction(size, 2)) / step)) if length else 0
            shares[owner].append((key, (r0, r1)))
            pos += size
            continue
        rank, row, start = min(world - 1, int(pos / step)), r0, pos + fixed  # start: where `row` lies
        while True:
            end = start + (r1 - row) * cost
            cut = r1
            if rank < world - 1 and (rank + 1) * step < end:
                cut = round((row + ((rank + 1) * step - start) / cost) / ROW_BAND) * ROW_BAND
                cut = max(row, min(r1, cut))
            if cut == r1:
                shares[rank].append((key, (row, r1)))
                pos = end
                break
            if cut > row:
                shares[rank].append((key, (row, cut)))
                # The next rank prepares the item too.
                start += (cut - row) * cost + fixed
                added += fixed
                row = cut
            rank += 1
    return shares, added


def group_of(distributed):
    """The process group `distributed` (quantize_'s argument) names, or None
    to work alone: None or True means the default group when one is
    initialised (True insists on it), False none, else the group itself. A
    group of one process counts as none."""
    if distributed is False:
        return None
    if distributed is None or distributed is True:
        if not (dist.is_available() and dist.is_initialized()):
            if distributed is True:
                raise ValueError("distributed=True needs an initialised torch.distributed process group "
                                 "(torch.distributed.init_process_group)")
            return None
        group = dist.group.WORLD
    else:
        group = distributed
    return group if dist.get_world_size(group) > 1 else None


class Exchange:
    """Objects between the ranks of `group` (pickled, over its backend). A
    rank's failure is raised on every rank as a ValueError naming it, and so
    is a rank lost (its process gone); `hint` is added to both messages."""

    def __init__(self, group, hint=None):
        self.group, self.hint = group, hint
        self.rank, self.world = dist.get_rank(group), dist.get_world_size(group)

    def _failed(self, message):
        return ValueError(message + (f"; {self.hint}" if self.hint else ""))

    def gather(self, obj):
        """[every rank's obj], in rank order."""
        got = [None] * self.world
        try:
            dist.all_gather_object(got, obj, group=self.group)
        except RuntimeError as e:  # the backend's error when a peer's connection closes
            raise self._failed(f"rank {self.rank} of {self.world} lost another rank (its process ended or "
                               f"failed: {e})") from e
        return got

    def broadcast(self, obj, src):
        """Rank src's obj (of the group's ranks), on every rank."""
        box = [obj]
        try:
            dist.broadcast_object_list(box, src=dist.get_global_rank(self.group, src), group=self.group)
        except RuntimeError as e:
            raise self._failed(f"rank {self.rank} of {self.world} lost rank {src} (its process ended or "
                               f"failed: {e})") from e
        return box[0]

    def check(self, error):
        """Raise on every rank if one failed: `error` is this rank's
        exception or None (re-raised here as it was)."""
        errors = self.gather(None if error is None else f"{type(error).__name__}: {error}")
        if error is not None:
            raise error
        for r, e in enumerate(errors):
            if e is not None:
                raise self._failed(f"rank {r} of {self.world} failed: {e}")


def exit_rank(code=0):
    """End this process with exit status `code` after its exit handlers
    (atexit: multiprocessing's clean-up, logging's) with stdout and stderr
    flushed, but without the interpreter's shutdown: the way out for a rank
    whose gloo process group is destroyed.

    The group's worker threads let go of a finished collective's tensors
    on their own schedule, and letting go of a tensor Python knows takes the
    interpreter lock. Once the interpreter shuts down, a thread that asks
    for the lock is ended, and ending a thread there aborts the process
    ("terminate called without an active exception", status -6) after its
    work is done: on a busy machine the threads come that late often enough."""
    atexit._run_exitfuncs()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
