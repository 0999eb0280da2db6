"""Checkpoints of quantized models: safetensors plus a versioned JSON header.

    tesk.save_quantized(model, "out")            # out/model.safetensors, out/tesk.json
    model = build_the_model()                    # as usual, or on the meta device
    tesk.load_quantized(model, "out")            # trellis layers built from the header

model.safetensors holds every tensor of the model (the trellis layers'
buffers and the model's other weights; a tensor registered under several
names, e.g. tied weights, is stored once). tesk.json holds what is not a
tensor: the format name and version and, per trellis layer, its name,
widths (and padded widths), bits, seed, transform block limit, the scales
(a float's JSON text round-trips it exactly) and the recorded weight error;
per set of trellis experts (version 2), its name, sizes, bits, activation,
seed, block limit and error (their scales are tensors).
A transformers model also gets its config.json, with a quantization_config
that `from_pretrained` reads (see tesk.hf).

Loading runs no code from the checkpoint (no pickle) and quantizes nothing:
it checks the header, every tensor name, shape and dtype against the model
first, and only then changes the model.
"""
import contextlib
import hashlib
import json
import math
import os

import torch
from safetensors import SafetensorError, safe_open
from safetensors.torch import save_file
from torch import nn

from .model import module_locations, replace_module, transformers_side
from .nn import (ACTIVATIONS, TrellisExperts, TrellisLinear, experts_shape, is_experts, layer_code,
                 is_linear, linear_features, padded_widths)
from .ops import CODES
from .quant import EncodedRows, blocks_meta, code_multiples

FORMAT = "tesk"
# Version 2 adds the list "experts", version 3 each record's "code" (a record
# without one, as every record of versions 1 and 2, is of code "3inst"). A
# checkpoint is written in the oldest version that holds it.
VERSION = 3
VERSIONS = (1, 2, 3)
HEADER_FILE = "tesk.json"
WEIGHTS_FILE = "model.safetensors"


class CheckpointError(ValueError):
    """A checkpoint that does not fit the model or this version of tesk."""


# ------------------------------------------------------------------ header

def layer_record(fqn, layer):
    """The header entry of one trellis layer (TrellisLinear or TrellisExperts)."""
    if isinstance(layer, TrellisExperts):
        record = {
            "fqn": fqn, "num_experts": layer.num_experts, "hidden_size": layer.hidden_size,
            "intermediate_size": layer.intermediate_size, "bits": layer.bits,
            "activation": layer.activation, "seed": layer.seed, "max_block": layer.max_block,
            "rel_error": layer.rel_error,
        }
    else:
        record = {
            "fqn": fqn, "in_features": layer.in_features, "out_features": layer.out_features,
            "in_padded": layer.n_pad, "out_padded": layer.m_pad, "bits": layer.bits,
            "bits2": layer.bits2, "seed": layer.seed, "max_block": layer.max_block,
            "wscale": float(layer.wscale), "inv_resid_scale2": float(layer.inv_resid_scale2),
            "rel_error": layer.rel_error,
        }
    if layer.code != CODES[0]:
        record["code"] = layer.code
    return record


def header_of(model):
    """The header of a model's checkpoint: format, version, its trellis layers and experts."""
    layers = [layer_record(fqn, m) for fqn, m in model.named_modules() if isinstance(m, TrellisLinear)]
    experts = [layer_record(fqn, m) for fqn, m in model.named_modules() if isinstance(m, TrellisExperts)]
    version = 3 if any("code" in r for r in layers + experts) else 2 if experts else 1
    header = {"format": FORMAT, "version": version, "layers": layers}
    if experts:
        header["experts"] = experts
    return header


# The fields every record must hold (null allowed where the check says so);
# seed and rel_error are records of the quantization and may be absent.
_LINEAR_FIELDS = ("in_features", "out_features", "in_padded", "out_padded", "bits", "bits2",
                  "max_block", "wscale", "inv_resid_scale2")
_EXPERTS_FIELDS = ("num_experts", "hidden_size", "intermediate_size", "bits", "activation", "max_block")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _int_field(source, fqn, record, key, minimum=1, optional=False):
    value = record.get(key)
    if optional and value is None:
        return
    if not _is_int(value) or value < minimum:
        raise CheckpointError(f"{source}: layer {fqn}: {key} must be an integer >= {minimum}, got {value!r}")


def _check_present(record, fields, source):
    missing = [key for key in fields if key not in record]
    if missing:
        raise CheckpointError(f"{source}: layer {record['fqn']}: {missing[0]} is missing")


def check_header(header, source):
    """Raise CheckpointError unless `header` is a tesk header this version reads."""
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        got = header.get("format") if isinstance(header, dict) else type(header).__name__
        raise CheckpointError(f"{source}: not a tesk checkpoint header (format {got!r})")
    version = header.get("version")
    if not _is_int(version) or version not in VERSIONS:
        raise CheckpointError(f"{source}: checkpoint format version {version!r} is not "
                              f"supported (this tesk reads versions {', '.join(map(str, VERSIONS))})")
    layers = header.get("layers")
    if not isinstance(layers, list):
        raise CheckpointError(f"{source}: the header's layers must be a list")
    experts = header.get("experts", [])
    if not isinstance(experts, list) or (experts and version < 2):
        raise CheckpointError(f"{source}: the header's experts must be a list (of a version 2 header)")
    seen = set()
    for record in layers + experts:
        fqn = record.get("fqn") if isinstance(record, dict) else None
        if not isinstance(fqn, str):
            raise CheckpointError(f"{source}: every layer of the header needs a name (fqn), got {record!r}")
        if fqn in seen:
            raise CheckpointError(f"{source}: layer {fqn} is listed twice")
        seen.add(fqn)
    for record in layers + experts:
        code = record.get("code", CODES[0])
        if "code" in record and version < 3 or code not in CODES:
            raise CheckpointError(f"{source}: layer {record['fqn']}: code must be one of "
                                  f"{', '.join(map(repr, CODES))} (of a version 3 header), got {code!r}")
    for record in experts:
        _check_experts_record(record, source)
    for record in layers:
        fqn = record["fqn"]
        _check_present(record, _LINEAR_FIELDS, source)
        for key in ("in_features", "out_features", "in_padded", "out_padded"):
            _int_field(source, fqn, record, key)
        _check_shared_fields(record, source)
        padded = padded_widths(record["in_features"], record["out_features"], record.get("code", CODES[0]))
        if (record["in_padded"], record["out_padded"]) != padded:
            raise CheckpointError(
                f"{source}: layer {fqn}: padded widths {record['out_padded']}x{record['in_padded']} do not "
                f"fit {record['out_features']}x{record['in_features']}")
        bits2 = record["bits2"]
        if bits2 is not None and not (_is_int(bits2) and 1 <= bits2 <= 4):
            raise CheckpointError(f"{source}: layer {fqn}: bits2 must be 1 to 4 or null, got {bits2!r}")
        for key in ("wscale", "inv_resid_scale2"):
            if not _is_finite_number(record[key]):
                raise CheckpointError(f"{source}: layer {fqn}: {key} must be a finite number, "
                                      f"got {record[key]!r}")


def _is_finite_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _check_shared_fields(record, source):
    """The fields of linear and experts records alike: seed, max_block, bits, rel_error."""
    fqn = record["fqn"]
    _int_field(source, fqn, record, "seed", minimum=0, optional=True)
    _int_field(source, fqn, record, "max_block", optional=True)
    max_block = record["max_block"]
    if max_block is not None and max_block & (max_block - 1):
        raise CheckpointError(f"{source}: layer {fqn}: max_block must be a power of two, got {max_block}")
    if not _is_int(record["bits"]) or record["bits"] not in (2, 3, 4):
        raise CheckpointError(f"{source}: layer {fqn}: bits must be 2, 3 or 4, got {record['bits']!r}")
    rel_error = record.get("rel_error")
    if rel_error is not None and not (_is_finite_number(rel_error) and rel_error >= 0):
        raise CheckpointError(f"{source}: layer {fqn}: rel_error must be a number >= 0 or null, "
                              f"got {rel_error!r}")


def _check_experts_record(record, source):
    fqn = record["fqn"]
    _check_present(record, _EXPERTS_FIELDS, source)
    for key in ("num_experts", "hidden_size", "intermediate_size"):
        _int_field(source, fqn, record, key)
    _check_shared_fields(record, source)
    multiple = code_multiples(record.get("code", CODES[0]))[1]
    if record["hidden_size"] % multiple or record["intermediate_size"] % multiple:
        raise CheckpointError(f"{source}: layer {fqn}: hidden_size and intermediate_size must be multiples "
                              f"of {multiple}, got {record['hidden_size']} and {record['intermediate_size']}")
    activation = record["activation"]
    if not isinstance(activation, str) or activation not in ACTIVATIONS:
        raise CheckpointError(f"{source}: layer {fqn}: activation must be one of {tuple(ACTIVATIONS)}, "
                              f"got {activation!r}")


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except ValueError as e:  # also a file that is not UTF-8
        raise CheckpointError(f"{path}: not valid JSON ({e})") from None
    except RecursionError:
        raise CheckpointError(f"{path}: not valid JSON (nested too deeply)") from None
    except OSError as e:
        raise CheckpointError(f"{path}: cannot be read ({e.strerror or e})") from None


def read_header(directory):
    """The checked header of a checkpoint directory: tesk.json, or else the
    quantization_config of its config.json (a directory transformers'
    save_pretrained wrote)."""
    if not os.path.isdir(directory):
        raise CheckpointError(f"{directory}: no such directory")
    path = os.path.join(directory, HEADER_FILE)
    if os.path.isfile(path):
        header = _read_json(path)
    else:
        config = os.path.join(directory, "config.json")
        header = None
        if os.path.isfile(config):
            settings = _read_json(config)
            header = settings.get("quantization_config") if isinstance(settings, dict) else None
        if not isinstance(header, dict) or header.get("quant_method") != "tesk":
            raise CheckpointError(f"{directory}: no {HEADER_FILE} (not a tesk checkpoint)")
    check_header(header, directory)
    return header


# ------------------------------------------------------------------ tensors

def _module_of(key):
    return key.rpartition(".")[0] or "(root)"


def state_tensors(model):
    """name -> tensor of everything `save_quantized` stores: the state dict, a
    tensor held under several names stored once, under its first name."""
    tensors, seen = {}, set()
    for name, value in model.state_dict(keep_vars=True).items():
        if not isinstance(value, torch.Tensor):
            raise TypeError(f"{name} is not a tensor ({type(value).__name__}): a tesk checkpoint stores "
                            "tensors only")
        if id(value) in seen:
            continue
        seen.add(id(value))
        if value.is_meta:
            raise ValueError(f"{name} is on the meta device: there is nothing to save")
        tensors[name] = value.detach()
    # Distinct tensors that view one storage (rare) are stored as copies.
    storages = set()
    for name, value in tensors.items():
        key = (value.untyped_storage().data_ptr(), value.device)
        if value.numel() and key in storages:
            tensors[name] = value.clone()
        storages.add(key)
        tensors[name] = tensors[name].to("cpu").contiguous()
    return tensors


def _write_json(path, obj):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def save_quantized(model, directory):
    """Write `model` (its trellis layers and every other weight) to `directory`:
    model.safetensors and the header tesk.json, plus config.json for a
    transformers model. Returns the header."""
    if not isinstance(model, nn.Module):
        raise TypeError(f"save_quantized needs an nn.Module, got {type(model).__name__}")
    header = header_of(model)
    tensors = state_tensors(model)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, WEIGHTS_FILE)
    save_file(tensors, path + ".tmp", metadata={"format": "pt"})
    os.replace(path + ".tmp", path)
    _write_json(os.path.join(directory, HEADER_FILE), header)
    hf = transformers_side()
    if hf is not None:
        hf.write_config(model, directory, header)
    return header


# ------------------------------------------------------------------ one layer

def _sha256(tensors, names=None):
    """SHA-256 of the bytes of `tensors`, each after its name when names are given."""
    digest = hashlib.sha256()
    for i, t in enumerate(tensors):
        if names is not None:
            digest.update(names[i].encode())
        digest.update(t.detach().cpu().contiguous().view(torch.uint8).numpy())
    return digest.hexdigest()


def _fingerprint(source):
    """SHA-256 of the float weights (and bias) of a linear layer or of experts."""
    if is_experts(source):
        return _sha256((source.gate_up_proj, source.down_proj))
    return _sha256((source.weight,) if source.bias is None else (source.weight, source.bias))


def _tensors_digest(tensors):
    names = sorted(tensors)
    return _sha256([tensors[n] for n in names], names)


def save_layer(path, fqn, layer, source, calibration_sha256=None):
    """One finished layer in a file of its own (the command line's partial
    results); `source` is the float linear (or experts) it was made from,
    `calibration_sha256` names the calibration data it was rounded for."""
    tensors = {k: v.detach().contiguous() for k, v in layer.state_dict().items()}
    record = dict(layer_record(fqn, layer), source_sha256=_fingerprint(source),
                  tensors_sha256=_tensors_digest(tensors), calibration_sha256=calibration_sha256)
    save_file(tensors, path + ".tmp", metadata={"tesk": json.dumps(record)})
    os.replace(path + ".tmp", path)


def load_layer(path, source, bits, bits2, seed, max_block, calibration_sha256=None, code="auto"):
    """The layer save_layer kept at `path` if it was made from this very
    linear (or experts, bias included) with these settings and the file is
    intact and whole (every tensor of the layer, of its shape and dtype),
    else None. `code` may be "auto": the layer must be of the code it picks
    (calibrated, given a calibration_sha256)."""
    if not os.path.isfile(path):
        return None
    code = layer_code(code, source, bits, calibration_sha256 is not None)
    try:
        with safe_open(path, framework="pt") as f:
            record = json.loads(f.metadata()["tesk"])
            tensors = {k: f.get_tensor(k) for k in f.keys()}
            wanted = dict(bits=bits, seed=seed, max_block=max_block, source_sha256=_fingerprint(source),
                          tensors_sha256=_tensors_digest(tensors), calibration_sha256=calibration_sha256)
            if not isinstance(record, dict) or record.get("code", CODES[0]) != code:
                return None
            if is_experts(source):
                num_experts, hidden, inter, activation = experts_shape(source, code)
                wanted.update(num_experts=num_experts, hidden_size=hidden, intermediate_size=inter,
                              activation=activation)
            else:
                in_features, out_features = linear_features(source)
                wanted.update(in_features=in_features, out_features=out_features, bits2=bits2)
            if not isinstance(record, dict) or any(record.get(k) != v for k, v in wanted.items()):
                return None
            # A file written by another version, or whose record and tensors
            # were both made up, must still describe a whole layer.
            kind = "experts" if is_experts(source) else "layers"
            check_header({"format": FORMAT, "version": VERSION, "layers": [], kind: [record]}, path)
            layer = experts_from_record(record) if is_experts(source) else layer_from_record(record, source.bias)
            if set(tensors) != set(layer.state_dict()):
                return None
            fqn = record["fqn"]
            built = [([(None, None, fqn)], record, layer)]
            stored = _Stored([f], lambda key: f"{fqn}.{key}")
            _check_groups(_layer_groups(built), stored, path)
            _check_trellis_state(built, stored, path)
    except (SafetensorError, OSError, ValueError, KeyError, TypeError):
        return None  # a file cut short, damaged or not whole: the layer is made again
    layer.load_state_dict(tensors)
    return layer


def part_name(fqn, rows):
    """The file name of rows r0:r1 of layer `fqn` (save_part)."""
    return f"{fqn}.rows-{rows[0]}-{rows[1]}.safetensors"


# The tensors of an EncodedRows in its file (the error terms of a hessian only with one).
_ROWS_TENSORS = ("packed", "sq_errors", "norms2", "out_errors", "out_norms2")


def save_part(path, fqn, part, source, bits, seed, max_block, code, calibration_sha256=None):
    """Rows of a layer (a tesk.quant.EncodedRows) in a file of their own: the
    share of a layer one rank of a spread command line encodes."""
    code = layer_code(code, source, bits, part.out_errors is not None)
    tensors = {k: getattr(part, k).contiguous() for k in _ROWS_TENSORS if getattr(part, k) is not None}
    record = dict(fqn=fqn, rows=list(part.rows), bits=bits, seed=seed, max_block=max_block, code=code,
                  wscale=part.wscale, shift=part.shift,
                  source_sha256=_fingerprint(source), tensors_sha256=_tensors_digest(tensors),
                  calibration_sha256=calibration_sha256)
    save_file(tensors, path + ".tmp", metadata={"tesk_rows": json.dumps(record)})
    os.replace(path + ".tmp", path)


def load_parts(directory, fqn, source, bits, seed, max_block, code, calibration_sha256=None):
    """The EncodedRows save_part kept in `directory` for linear `fqn` made from
    this very `source` with these settings, intact and of their rows'
    shapes, none overlapping another, in order of rows (where rows
    overlap, the part that starts first stays)."""
    prefix, suffix = f"{fqn}.rows-", ".safetensors"
    try:
        names = [n for n in os.listdir(directory) if n.startswith(prefix) and n.endswith(suffix)]
    except OSError:
        return []
    code = layer_code(code, source, bits, calibration_sha256 is not None)
    n_pad, m_pad = padded_widths(*linear_features(source), code)
    wanted = dict(fqn=fqn, bits=bits, seed=seed, max_block=max_block, code=code,
                  source_sha256=_fingerprint(source), calibration_sha256=calibration_sha256)
    found = []
    for name in names:
        try:
            with safe_open(os.path.join(directory, name), framework="pt") as f:
                record = json.loads(f.metadata()["tesk_rows"])
                tensors = {k: f.get_tensor(k) for k in f.keys()}
            r0, r1 = record["rows"]
            shapes = {"packed": ((r1 - r0) // 16 * (n_pad // 16), 16 * bits, torch.int16)}
            # The output error terms are there when the rows were rounded for a hessian.
            for k in _ROWS_TENSORS[1:3 if "out_errors" not in tensors else 5]:
                shapes[k] = (r1 - r0, torch.float64)
            if any(record.get(k) != v for k, v in wanted.items()) or not 0 <= r0 < r1 <= m_pad or \
                    record.get("tensors_sha256") != _tensors_digest(tensors) or set(tensors) != set(shapes) or \
                    any((*tensors[k].shape, tensors[k].dtype) != shape for k, shape in shapes.items()) or \
                    not isinstance(record.get("wscale"), float) or not isinstance(record.get("shift"), int):
                continue
        except (SafetensorError, OSError, ValueError, KeyError, TypeError):
            continue  # a file cut short or damaged: its rows are made again
        found.append(EncodedRows((r0, r1), tensors["packed"], record["wscale"], record["shift"],
                                 *(tensors.get(k) for k in _ROWS_TENSORS[1:])))
    kept = []
    for part in sorted(found, key=lambda q: (q.rows[0], -q.rows[1])):
        if not kept or part.rows[0] >= kept[-1].rows[1]:
            kept.append(part)
    return kept


# ------------------------------------------------------------------ loading

def layer_from_record(record, bias, device=None):
    """An empty TrellisLinear described by a header record (scalars set), with
    a bias of `bias`'s dtype if `bias` is not None."""
    layer = TrellisLinear(record["in_features"], record["out_features"], record["bits"],
                          record["bits2"], bias=bias is not None, max_block=record["max_block"],
                          code=record.get("code", CODES[0]), device=device,
                          dtype=None if bias is None else bias.dtype)
    layer.wscale, layer.inv_resid_scale2 = float(record["wscale"]), float(record["inv_resid_scale2"])
    layer.seed, layer.rel_error = record.get("seed"), record.get("rel_error")
    return layer


def experts_from_record(record, device=None):
    """Empty TrellisExperts described by a header record."""
    layer = TrellisExperts(record["num_experts"], record["hidden_size"], record["intermediate_size"],
                           record["bits"], record["activation"], max_block=record["max_block"],
                           code=record.get("code", CODES[0]), device=device)
    layer.seed, layer.rel_error = record.get("seed"), record.get("rel_error")
    return layer


def _build_experts(model, record, source, device):
    fqn = record["fqn"]
    try:
        module = model.get_submodule(fqn)
    except AttributeError:
        raise CheckpointError(f"{source}: layer {fqn} is not in the model") from None
    if isinstance(module, TrellisExperts):
        sizes = (module.num_experts, module.hidden_size, module.intermediate_size)
    elif is_experts(module):
        sizes = tuple(module.down_proj.shape)
    else:
        raise CheckpointError(f"{source}: layer {fqn} is a {type(module).__name__} in the model, "
                              "not mixture-of-experts experts")
    if sizes != (record["num_experts"], record["hidden_size"], record["intermediate_size"]):
        raise CheckpointError(
            f"{source}: layer {fqn} has {record['num_experts']} experts of hidden_size "
            f"{record['hidden_size']}, intermediate_size {record['intermediate_size']} in the checkpoint; "
            f"the model's have {sizes[0]}, {sizes[1]}, {sizes[2]}")
    return experts_from_record(record, device)


def build_layers(model, header, source, device=None):
    """[(places, record, layer)]: a fresh TrellisLinear (or TrellisExperts) for
    every layer of the header, checked against the model's module of that
    name (not yet swapped in)."""
    places_of = module_locations(model)
    built = []
    for record in header.get("experts", []):
        layer = _build_experts(model, record, source, device)
        built.append((places_of[id(model.get_submodule(record["fqn"]))], record, layer))
    for record in header["layers"]:
        fqn = record["fqn"]
        try:
            module = model.get_submodule(fqn)
        except AttributeError:
            raise CheckpointError(f"{source}: layer {fqn} is not in the model") from None
        if not (is_linear(module) or isinstance(module, TrellisLinear)):
            raise CheckpointError(f"{source}: layer {fqn} is a {type(module).__name__} in the model, "
                                  "not an nn.Linear")
        features = linear_features(module)
        if features != (record["in_features"], record["out_features"]):
            raise CheckpointError(
                f"{source}: layer {fqn} has in_features {record['in_features']}, out_features "
                f"{record['out_features']} in the checkpoint; the model's layer has {features[0]}, "
                f"{features[1]}")
        layer = layer_from_record(record, module.bias, device)
        built.append((places_of[id(module)], record, layer))
    return built


class _Stored:
    """The tensors of open safetensors files by name, in the model's naming
    (`rename` maps a stored name to it)."""

    def __init__(self, files, rename=None):
        self._where = {}
        for f in files:
            for key in f.keys():
                self._where[key if rename is None else rename(key)] = (f, key)

    def names(self):
        return self._where.keys()

    def __contains__(self, name):
        return name in self._where

    def shape_and_dtype(self, name):
        f, key = self._where[name]
        part = f.get_slice(key)
        return tuple(part.get_shape()), part.get_dtype()

    def tensor(self, name):
        f, key = self._where[name]
        return f.get_tensor(key)


def _layer_groups(built):
    """The state of the built trellis layers as groups of names that hold one
    tensor: [(names, tensor, exact)], exact for all but a bias (a float
    weight, cast to the model's dtype as load_state_dict does)."""
    groups = {}
    for places, _, layer in built:
        state = layer.state_dict(keep_vars=True)
        for _, _, fqn in places:
            for key, value in state.items():
                groups.setdefault(id(value), ([], value, key != "bias"))[0].append(f"{fqn}.{key}")
    return list(groups.values())


def _model_groups(model, built):
    """The model's other tensors, grouped as in _layer_groups; exact for
    integer tensors."""
    swapped = tuple(fqn + "." for places, _, _ in built for _, _, fqn in places)
    groups = {}
    for name, value in model.state_dict(keep_vars=True).items():
        if isinstance(value, torch.Tensor) and not name.startswith(swapped):
            groups.setdefault(id(value), ([], value, not value.is_floating_point()))[0].append(name)
    return list(groups.values())


def _check_listed(model, built, stored, source):
    """Every layer of the model that the checkpoint holds trellis-packed is in
    the header (else it would stay a float layer with no weights to load)."""
    listed = {fqn for places, _, _ in built for _, _, fqn in places}
    modules = dict(model.named_modules())
    for name in sorted(stored.names()):
        fqn, _, key = name.rpartition(".")
        if key in ("packed", "w13_packed") and fqn not in listed and fqn in modules:
            raise CheckpointError(f"{source}: layer {fqn} is not in the header, but the checkpoint holds "
                                  f"its trellis tensor {name}")


def _check_groups(groups, stored, source):
    """Every group present, each stored name of the right shape and dtype."""
    for names, expected, exact in groups:
        present = [n for n in names if n in stored]
        if not present:
            raise CheckpointError(f"{source}: tensor {names[0]} of layer {_module_of(names[0])} is missing")
        for name in present:
            shape, dtype = stored.shape_and_dtype(name)
            if shape != tuple(expected.shape):
                raise CheckpointError(
                    f"{source}: tensor {name} of layer {_module_of(name)} has shape {shape} in the "
                    f"checkpoint, the model expects {tuple(expected.shape)}")
            loaded = _SAFETENSORS_DTYPES.get(dtype)
            if loaded is None or (loaded != expected.dtype if exact else not loaded.is_floating_point):
                raise CheckpointError(
                    f"{source}: tensor {name} of layer {_module_of(name)} is {dtype} in the checkpoint, "
                    f"the model expects {expected.dtype}")


def _check_trellis_state(built, stored, source):
    """The header agreeing with the tensors: block descriptions and scales."""
    for places, record, layer in built:
        def tensor(key):
            return stored.tensor(next(n for n in (f"{fqn}.{key}" for _, _, fqn in places) if n in stored))
        if isinstance(layer, TrellisExperts):
            h, i = record["hidden_size"], record["intermediate_size"]
            widths = (("w13_meta_n", h), ("w13_meta_m", 2 * i), ("w2_meta_n", i), ("w2_meta_m", h))
        else:
            widths = (("meta_n", record["in_padded"]), ("meta_m", record["out_padded"]))
        for key, width in widths:
            with torch.device("cpu"):  # from_pretrained builds the model under the meta device
                want = blocks_meta(width, record["max_block"])
            if not torch.equal(tensor(key), want):
                raise CheckpointError(f"{source}: tensor {record['fqn']}.{key} of layer {record['fqn']} does not "
                                      f"describe the transform blocks of width {width} (max_block "
                                      f"{record['max_block']})")
        if isinstance(layer, TrellisExperts):
            continue
        if not torch.equal(tensor("_extra_state"), layer.get_extra_state()):
            raise CheckpointError(f"{source}: layer {record['fqn']}: the scales of the header (wscale, "
                                  "inv_resid_scale2) differ from its tensor _extra_state")


def _check_tensors(model, built, groups, stored, source):
    """Every tensor of the model present, shapes and dtypes right, nothing
    extra, and the header agreeing with the tensors."""
    _check_listed(model, built, stored, source)
    _check_groups(groups, stored, source)
    known = {n for names, _, _ in groups for n in names}
    extra = sorted(set(stored.names()) - known)
    if extra:
        raise CheckpointError(f"{source}: tensor {extra[0]} is not in the model (layer {_module_of(extra[0])})")
    _check_trellis_state(built, stored, source)
    swapped = tuple(fqn + "." for places, _, _ in built for _, _, fqn in places)
    for name, value in list(model.named_parameters()) + list(model.named_buffers()):
        if value.is_meta and name not in known and not name.startswith(swapped):
            raise CheckpointError(
                f"{source}: {name} is on the meta device and checkpoints do not hold it (a non-persistent "
                "buffer): build the model on a real device, or load a transformers model with "
                "from_pretrained")


def check_layer_tensors(model, built, paths, source, rename=None):
    """What from_pretrained loads for the trellis layers `built` (from
    build_layers), checked as load_quantized checks it: every layer the
    safetensors files at `paths` hold trellis-packed is listed, each of its
    tensors is present with its shape and dtype, and the header agrees with
    them. `rename` maps a stored name to the model's."""
    with contextlib.ExitStack() as stack:
        files = []
        for path in paths:
            if not str(path).endswith(".safetensors"):
                raise CheckpointError(f"{source}: {os.path.basename(path)} is not a safetensors file (a tesk "
                                      "checkpoint is one)")
            files.append(stack.enter_context(_open_safetensors(path)))
        stored = _Stored(files, rename)
        _check_listed(model, built, stored, source)
        _check_groups(_layer_groups(built), stored, source)
        _check_trellis_state(built, stored, source)


def _open_safetensors(path):
    try:
        return safe_open(path, framework="pt")
    except SafetensorError as e:
        raise CheckpointError(f"{path}: not a readable safetensors file ({e})") from None


_SAFETENSORS_DTYPES = {"F64": torch.float64, "F32": torch.float32, "F16": torch.float16,
                       "BF16": torch.bfloat16, "I64": torch.int64, "I32": torch.int32,
                       "I16": torch.int16, "I8": torch.int8, "U8": torch.uint8, "BOOL": torch.bool}


def _retie(model, groups):
    """Make every name of a group hold the same tensor object again (assign=True
    gives each name its own)."""
    for names, _, _ in groups:
        if len(names) < 2:
            continue
        first_module, first_attr = model.get_submodule(_owner(names[0])), names[0].rpartition(".")[2]
        value = getattr(first_module, first_attr)
        for name in names[1:]:
            module, attr = model.get_submodule(_owner(name)), name.rpartition(".")[2]
            if attr in module._parameters:
                module._parameters[attr] = value
            else:
                module._buffers[attr] = value


def _owner(name):
    return name.rpartition(".")[0]


def load_quantized(model, directory):
    """Load a checkpoint of save_quantized into `model`, built the usual way
    (with its float linears, possibly on the meta device): the linears the
    header lists become TrellisLinear layers and every tensor is loaded.
    Everything is checked before the model changes; a CheckpointError names
    the layer at fault. Returns the model."""
    if not isinstance(model, nn.Module):
        raise TypeError(f"load_quantized needs an nn.Module, got {type(model).__name__}")
    source = os.fspath(directory)
    header = read_header(source)
    path = os.path.join(source, WEIGHTS_FILE)
    if not os.path.isfile(path):
        raise CheckpointError(f"{source}: no {WEIGHTS_FILE}")
    built = build_layers(model, header, source, device="meta")
    groups = _model_groups(model, built) + _layer_groups(built)
    with _open_safetensors(path) as f:
        stored = _Stored([f])
        _check_tensors(model, built, groups, stored, source)
        state = {}
        for names, expected, _ in groups:
            tensor = stored.tensor(next(n for n in names if n in stored))
            if tensor.is_floating_point() and tensor.dtype != expected.dtype:
                tensor = tensor.to(expected.dtype)
            for name in names:
                state[name] = tensor
    # Nothing above changed the model; from here on every check has passed.
    for places, _, layer in built:
        replace_module(places, layer)
    model.load_state_dict(state, strict=True, assign=True)
    _retie(model, groups)
    hf = transformers_side()
    if hf is not None:
        hf.attach(model)
    return model
