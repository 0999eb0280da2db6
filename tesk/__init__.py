"""CPU kernels for trellis-quantized weights.

Import torch first: the extension links against its libraries. Importing the
package registers the torch.ops.tesk operators with their fake kernels and
autograd formulas.
"""
import torch  # noqa: F401

from . import _C_cpu  # noqa: F401
from . import ops  # noqa: F401
from . import nn  # noqa: F401
from . import distributed  # noqa: F401
from .packing import slice_packed  # noqa: F401

__version__ = "0.1.0"
