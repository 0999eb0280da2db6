"""CPU kernels for trellis-quantized weights.

Import torch first: the extension links against its libraries. Importing the
package registers the torch.ops.tesk operators with their fake kernels and
autograd formulas, and (once transformers' quantizer registry is imported)
the "tesk" quantization method of transformers.

    report = tesk.quantize_(model, bits=4)
    tesk.save_quantized(model, "out")
    tesk.load_quantized(fresh_model, "out")
"""
import importlib

import torch  # noqa: F401

from . import _C_cpu  # noqa: F401
from . import ops  # noqa: F401
from . import nn  # noqa: F401
from . import distributed  # noqa: F401
from .packing import slice_packed  # noqa: F401
from ._import_hook import call_after_import
from .checkpoint import load_quantized, save_quantized
from .model import quantize_
from .ops import CODES

__all__ = ["quantize_", "save_quantized", "load_quantized", "slice_packed", "CODES"]

call_after_import("transformers.quantizers.auto", lambda _: importlib.import_module("tesk.hf"))

__version__ = "0.1.0"
