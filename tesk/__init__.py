"""CPU kernels for trellis-quantized weights.

Import torch first: the extension links against its libraries.
"""
import torch  # noqa: F401

from . import _C_cpu  # noqa: F401
