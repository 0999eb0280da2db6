import glob
import os

import torch
from setuptools import setup
from torch.utils.cpp_extension import BuildExtension, CppExtension, include_paths

# The installed torch headers need C++20 (its own flag); the module code keeps
# to C++17. Baseline x86-64 for the whole module: SIMD kernels carry per-function target
# attributes and run only when the CPU test passes. Contraction is off so
# that no compiler-made fused multiply-add changes a result the tiers must
# reproduce bit for bit.
CXX_FLAGS = ["-O3", "-fopenmp", "-ffp-contract=off", "-Wall", "-Wextra"]
# No debug information in the ordinary build (Python's own flags ask for
# it): on torch's headers it costs a third of the build time and most of the
# module's size. The sanitizer build keeps it for its reports.
if not os.environ.get("TESK_SANITIZE"):
    CXX_FLAGS += ["-g0"]
# torch's headers as system headers: their warnings are not ours to fix.
for path in include_paths():
    CXX_FLAGS += ["-isystem", path]

LINK_FLAGS = ["-fopenmp"]
# `make test-asan` builds a second copy with the sanitizers; any finding aborts.
if os.environ.get("TESK_SANITIZE"):
    sanitize = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]
    # Line tables only (-g1): enough for the reports, a fraction of the build time.
    CXX_FLAGS += sanitize + ["-O1", "-g1"]
    LINK_FLAGS += sanitize

# The extension runs only with the torch it was compiled against: record
# that version beside it, so that importing tesk under another torch says so.
with open(os.path.join("tesk", "_build.py"), "w") as f:
    f.write(f'# Written by setup.py.\nTORCH_VERSION = "{torch.__version__}"\n')

# Name, version and dependencies: pyproject.toml.
setup(
    ext_modules=[
        CppExtension(
            "tesk._C_cpu",
            sorted(glob.glob("csrc/cpu/*.cpp")),
            extra_compile_args=CXX_FLAGS,
            extra_link_args=LINK_FLAGS,
        ),
        CppExtension(
            "tesk._C_quant",
            sorted(glob.glob("csrc/quant/*.cpp")),
            extra_compile_args=CXX_FLAGS,
            extra_link_args=LINK_FLAGS,
        ),
    ],
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
)
