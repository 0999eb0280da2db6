"""transformers integration: `from_pretrained` loads tesk checkpoints, or
quantizes float weights as it loads them (`TeskConfig`).

A directory written by `tesk.save_quantized` for a transformers model has a
config.json whose `quantization_config` is the checkpoint header with
`"quant_method": "tesk"`. This module registers that config class and its
`HfQuantizer` with transformers, so that

    import tesk
    model = AutoModel.from_pretrained(directory)

builds the trellis layers on the meta device before the weights load, and
transformers then loads every tensor itself. Sentence-transformers models
load the same way (their inner model is a transformers model).

transformers stays optional: `import tesk` imports this module only once
transformers' quantizer registry is imported (which `from_pretrained` does).
The other way round, `quantize_` and `load_quantized` attach the quantizer to
transformers models, so that their own `save_pretrained` (and a
sentence-transformers `save`) write a loadable quantized directory too.
"""
import copy

from transformers.conversion_mapping import get_model_conversion_mapping
from transformers.core_model_loading import WeightConverter, WeightRenaming, rename_source_key
from transformers.quantizers.auto import register_quantization_config, register_quantizer
from transformers.quantizers.base import HfQuantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from .checkpoint import (FORMAT, VERSION, CheckpointError, build_layers, check_header,
                         check_layer_tensors, header_of)
from .model import dequantize_, quantize_, replace_module
from .nn import TrellisExperts, TrellisLinear

QUANT_METHOD = "tesk"


@register_quantization_config(QUANT_METHOD)
class TeskConfig(QuantizationConfigMixin):
    """How to quantize a model with tesk, or how a tesk checkpoint is quantized.

    As the `quantization_config` of `from_pretrained` on float weights, the
    model is quantized as it loads, with the options of `tesk.quantize_`:

        config = tesk.TeskConfig(bits={"*.mlp.*": 2, "*": 4}, modules_to_not_convert=["lm_head"])
        model = AutoModelForCausalLM.from_pretrained(source, quantization_config=config)
        model.save_pretrained(out)                 # loads back pre-quantized

    bits, bits2, seed, max_block, code: as in quantize_ (bits may be a dict of
      name patterns); modules_to_not_convert: module names kept in float, a
      name matching the module or any module it is inside, as in
      transformers' other quantizers.

    In a checkpoint's config.json it also carries the header (format,
    version, and the `layers` and `experts` records), which makes the
    checkpoint pre-quantized: from_pretrained builds those layers and
    loads them.
    """

    def __init__(self, bits=4, bits2=None, seed=0, max_block=None, code="auto", modules_to_not_convert=None,
                 format=FORMAT, version=VERSION, layers=None, experts=None, **kwargs):
        self.quant_method = QUANT_METHOD
        self.bits, self.bits2, self.seed, self.max_block, self.code = bits, bits2, seed, max_block, code
        self.modules_to_not_convert = None if modules_to_not_convert is None else list(modules_to_not_convert)
        self.format = format
        self.version = version
        # Kept as they are, lists or not: the header check reports what is wrong.
        self.layers = [] if layers is None else layers
        self.experts = [] if experts is None else experts

    def header(self):
        header = {"format": self.format, "version": self.version, "layers": self.layers}
        if self.experts:
            header["experts"] = self.experts
        return header

    def quantize_options(self):
        """The keyword arguments of tesk.quantize_ this config stands for."""
        keep = tuple(self.modules_to_not_convert or ())

        def convert(module, fqn):
            parts = fqn.split(".")
            return not any(".".join(parts[i:j]) in keep for i in range(len(parts))
                           for j in range(i + 1, len(parts) + 1))

        bits = self.bits
        if isinstance(bits, dict):  # read back from JSON, (bits, bits2) pairs are lists
            bits = {k: tuple(v) if isinstance(v, list) else v for k, v in bits.items()}
        return dict(bits=bits, bits2=self.bits2, seed=self.seed, max_block=self.max_block, code=self.code,
                    filter_fn=convert if keep else None)

    def to_dict(self):
        out = super().to_dict()
        if isinstance(out.get("bits"), dict):
            # JSON has no tuples; quantize_ reads (bits, bits2) back from lists.
            out["bits"] = {k: list(v) if isinstance(v, tuple) else v for k, v in out["bits"].items()}
        return out


@register_quantizer(QUANT_METHOD)
class TeskHfQuantizer(HfQuantizer):
    """Loads pre-quantized tesk checkpoints (tesk.quantize_ makes them)."""

    requires_calibration = False  # float weights are quantized once they are loaded

    def _process_model_before_weight_loading(self, model, checkpoint_files=None, **kwargs):
        # Checked as load_quantized checks, with the same messages, before a
        # weight is loaded: transformers would leave a layer the header lacks
        # randomly initialised and cast or skip tensors that do not fit.
        if not self.pre_quantized:
            return model
        source = str(model.name_or_path)
        config = self.quantization_config
        check_header(config.header(), source)
        config.layers = _names_for(model, config.layers)
        config.experts = _names_for(model, config.experts)
        built = build_layers(model, config.header(), source)
        # On the meta device: transformers fills the buffers from the checkpoint.
        for places, _, layer in built:
            replace_module(places, layer)
            # A model's weight initialisation for missing tensors may reach into a
            # parent's linear layers by name (GPT-2 rescales `c_proj.weight`);
            # a trellis layer has no weight, and everything of a pre-quantized
            # checkpoint is loaded, so those parents are left alone.
            for parent, _, _ in places:
                parent._is_hf_initialized = True
        if checkpoint_files is not None:  # None: a state dict handed to from_pretrained
            check_layer_tensors(model, built, checkpoint_files, source, self._model_key(model))
        return model

    def _model_key(self, model):
        """The model's name of a checkpoint's tensor, as transformers renames
        it when it loads (the base model's prefix added or stripped, the
        model's own key mappings applied)."""
        mapping = get_model_conversion_mapping(model, None, self)
        renamings = [m for m in mapping if isinstance(m, WeightRenaming)]
        converters = [m for m in mapping if isinstance(m, WeightConverter)]
        prefix, state = model.base_model_prefix, model.state_dict()

        def rename(key):
            renamed, _ = rename_source_key(key, renamings, converters, prefix, state)
            if renamed not in state and key in state:
                renamed, _ = rename_source_key(key, [], [], prefix, state)
            return renamed
        return rename

    def _process_model_after_weight_loading(self, model, **kwargs):
        if not self.pre_quantized:
            quantize_(model, self.quantization_config)
            return model
        # transformers only logs the tensors a checkpoint lacks and leaves them
        # uninitialised; the tensors it loaded carry its _is_hf_initialized mark.
        for fqn, module in model.named_modules():
            if not isinstance(module, (TrellisLinear, TrellisExperts)):
                continue
            for name, t in list(module.named_buffers(recurse=False)) + list(module.named_parameters(recurse=False)):
                if not getattr(t, "_is_hf_initialized", False):
                    raise CheckpointError(f"{model.name_or_path}: tensor {fqn}.{name} of layer {fqn} is missing")
        allow_casts(model)
        return model

    def get_state_dict_and_metadata(self, model):
        # save_pretrained writes config.json after this call: bring its header up to date.
        header = header_of(model)
        self.quantization_config.version = header["version"]
        self.quantization_config.layers = header["layers"]
        self.quantization_config.experts = header.get("experts", [])
        return None, {}

    def _dequantize(self, model, dtype=None):
        return dequantize_(model, dtype)

    def is_serializable(self):
        return True

    @property
    def is_trainable(self):
        # The packed weights are frozen buffers; adapters on top train (tesk.lora).
        return True


def _names_for(model, records):
    """The header's records named as in `model`, which may be another class
    than the one that saved them, as transformers maps float weights: the base
    model's prefix is stripped (a causal LM's checkpoint loaded as its base
    model) or added (a base model's loaded with a head); the layers of a head
    the base model lacks are left out, as transformers leaves their weights."""
    prefix = getattr(model, "base_model_prefix", "")
    names = {name for name, _ in model.named_modules()}
    is_base = bool(prefix) and prefix not in names
    renamed = []
    for record in records:
        fqn = record["fqn"]
        if fqn not in names and prefix:
            if is_base and fqn.startswith(prefix + "."):
                fqn = fqn[len(prefix) + 1:]
            elif is_base:
                continue  # a head of the saved model
            elif f"{prefix}.{fqn}" in names:
                fqn = f"{prefix}.{fqn}"
        renamed.append(dict(record, fqn=fqn))
    return renamed


def _pretrained_model_class():
    # Not at import: this module is imported while transformers' modeling_utils
    # is still importing the quantizer registry.
    from transformers.modeling_utils import PreTrainedModel
    return PreTrainedModel


def _models_to_attach(model):
    """The outermost transformers models inside `model` that hold trellis layers:
    a model inside another (LlamaModel in LlamaForCausalLM) shares its config,
    whose header must name the layers from the outer one, which is what saves."""
    PreTrainedModel = _pretrained_model_class()
    outer = []
    for fqn, module in model.named_modules():
        if not isinstance(module, PreTrainedModel) or \
                any(not o or fqn.startswith(f"{o}.") for o in outer):
            continue
        outer.append(fqn)
        if any(isinstance(m, (TrellisLinear, TrellisExperts)) for m in module.modules()):
            yield module


def attach(model):
    """Mark every transformers model inside `model` that holds trellis layers as
    quantized by tesk, as from_pretrained would."""
    for module in _models_to_attach(model):
        config = TeskConfig(**header_of(module))
        module.config.quantization_config = config
        module.hf_quantizer = TeskHfQuantizer(config, pre_quantized=True)
        module.is_quantized = True
        module.quantization_method = QUANT_METHOD
        allow_casts(module)


def allow_casts(model):
    """transformers refuses .float() and .half() on quantized models, whose
    weights a cast would ruin; a trellis layer's buffers keep their dtypes
    through any cast (only biases and float modules follow it), so a tesk
    model casts as a float one does."""
    for name in ("float", "half"):
        setattr(model, name, getattr(super(_pretrained_model_class(), model), name))


def write_config(model, directory, header):
    """config.json (and generation_config.json) of a transformers model, with
    the header as its quantization_config."""
    if not isinstance(model, _pretrained_model_class()):
        return
    config = copy.deepcopy(model.config)
    config.quantization_config = TeskConfig(**header)
    config.architectures = [type(model).__name__]
    # As save_pretrained does: without it, from_pretrained takes the dtype of the
    # file's first float tensor, which may be a trellis layer's float64 scalars.
    config.dtype = str(model.dtype).split(".")[1]
    config.save_pretrained(directory)
    if model.can_generate() and getattr(model, "generation_config", None) is not None:
        model.generation_config.save_pretrained(directory)
