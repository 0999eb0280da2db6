"""CPU kernels for trellis-quantized weights.

The extension runs with the torch it was built against (importing tesk
under another torch version says so). Importing the package registers the
torch.ops.tesk operators with their fake kernels and autograd formulas,
and, once transformers' quantizer registry is imported, the "tesk"
quantization method of transformers (once peft is imported, its LoRA
adapters on trellis layers).

    report = tesk.quantize_(model, bits=4)
    tesk.save_quantized(model, "out")
    tesk.load_quantized(fresh_model, "out")
"""
import importlib

import torch


def _check_torch():
    try:
        from ._build import TORCH_VERSION
    except ImportError:  # a source tree that was never built
        return
    if TORCH_VERSION != torch.__version__:
        raise ImportError(f"tesk was built against torch {TORCH_VERSION} but torch {torch.__version__} "
                          "is installed: rebuild it (pip install --no-build-isolation .) or install "
                          f"torch {TORCH_VERSION}")


_check_torch()

from . import _C_cpu  # noqa: E402,F401
from . import ops  # noqa: E402,F401
from . import nn  # noqa: E402,F401
from . import distributed  # noqa: E402,F401
from .packing import slice_packed  # noqa: F401
from ._import_hook import call_after_import
from .checkpoint import load_quantized, save_quantized
from .model import MIXES, dequantize_, quantize_
from .ops import CODES

__all__ = ["quantize_", "dequantize_", "save_quantized", "load_quantized", "slice_packed", "CODES", "MIXES"]

call_after_import("transformers.quantizers.auto", lambda _: importlib.import_module("tesk.hf"))
call_after_import("peft.tuners.lora.model", lambda _: importlib.import_module("tesk.lora"))

__version__ = "0.1.0"


def __getattr__(name):
    # TeskConfig is transformers' kind of config: only importing it imports transformers.
    if name == "TeskConfig":
        return importlib.import_module("tesk.hf").TeskConfig
    raise AttributeError(f"module 'tesk' has no attribute {name!r}")
