"""LoRA adapters on trellis layers with peft (the QLoRA workflow).

After `import tesk`, peft's `get_peft_model` wraps a `TrellisLinear` it is
asked to target as it wraps an `nn.Linear`:

    model = peft.get_peft_model(quantized_model, LoraConfig(target_modules=["q_proj", "v_proj"]))

The adapter computes y = layer(x) + scaling * B(A(dropout(x))) in float; the
packed weights are buffers and stay frozen, so gradients reach the adapters
(and whatever else the user leaves trainable) only. An adapter cannot be
merged into packed weights: merge the adapter into a dequantized model
instead. peft stays optional: `import tesk` loads this module only once
peft's LoRA model is imported.
"""
import functools

import torch
from peft.tuners.lora.layer import LoraLayer
from peft.tuners.lora.model import LoraModel
from peft.tuners.tuners_utils import BaseTunerLayer

from .nn import TrellisLinear


class TrellisLoraLinear(torch.nn.Module, LoraLayer):
    """A LoRA adapter around a TrellisLinear (peft builds it)."""

    def __init__(self, base_layer, adapter_name, config, r=0, lora_alpha=1, **kwargs):
        for option in ("use_dora", "velora_config"):
            if getattr(config, option, None):
                raise ValueError(f"LoRA on trellis layers does not support {option}")
        super().__init__()
        LoraLayer.__init__(self, base_layer)
        self.fan_in_fan_out = False
        self._active_adapter = adapter_name
        self.update_layer(adapter_name, r, lora_alpha=lora_alpha, config=config, **kwargs)

    def _get_in_out_features(self, module):
        return module.in_features, module.out_features

    def forward(self, x, *args, **kwargs):
        result = self.base_layer(x, *args, **kwargs)
        if self.disable_adapters:
            return result
        for name in self.active_adapters:
            if name not in self.lora_A:
                continue
            lora_a, lora_b = self.lora_A[name], self.lora_B[name]
            out = lora_b(lora_a(self.lora_dropout[name](self._cast_input_dtype(x, lora_a.weight.dtype))))
            result = result + (out * self.scaling[name]).to(result.dtype)
        return result

    def merge(self, safe_merge=False, adapter_names=None):
        raise NotImplementedError("a LoRA adapter cannot be merged into trellis-packed weights: "
                                  "merge it into the dequantized model (model.dequantize()) instead")

    def unmerge(self):
        raise NotImplementedError("trellis LoRA adapters are never merged")

    def __repr__(self):
        return "lora." + super().__repr__()


def dispatch_trellis(target, adapter_name, config, **kwargs):
    """peft's dispatcher contract: the LoRA module for `target`, or None."""
    base = target.get_base_layer() if isinstance(target, BaseTunerLayer) else target
    if isinstance(base, TrellisLinear):
        return TrellisLoraLinear(target, adapter_name, config=config, **kwargs)
    return None


def install():
    """Let peft's LoRA model try the trellis dispatcher before its own ones."""
    create = LoraModel._create_new_module
    if getattr(create, "_tesk", False):
        return

    @functools.wraps(create)
    def create_new_module(lora_config, adapter_name, target, **kwargs):
        module = dispatch_trellis(target, adapter_name, lora_config, **kwargs)
        return module if module is not None else create(lora_config, adapter_name, target, **kwargs)

    create_new_module._tesk = True
    LoraModel._create_new_module = staticmethod(create_new_module)


install()
