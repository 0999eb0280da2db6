"""ggml's CPU kernels (the ggml-python package) on the same layers as the
library's, for the comparison tables.

Each weight matrix is quantized with ggml's own quantizer (an importance
matrix of ones for the types that require one) and placed where llama.cpp
would place it by default: in the first of the CPU backend's extra buffer
types (AMX, then the repacking one) whose kernels take a MUL_MAT of that
type with f32 activations, else in the plain CPU buffer. AMX is used only
if a probe in a child process survives it. A graph of MUL_MAT
nodes (or whole decoder blocks) is computed by the CPU backend with the
thread count asked for; with one thread it runs in the calling thread, so
time.thread_time measures it as it does the library's kernels.
"""
import concurrent.futures
import ctypes
import os
import subprocess
import sys

import numpy as np

try:
    import ggml
    IMPORT_ERROR = None
except (ImportError, OSError) as e:  # not installed, or its libraries do not load
    ggml = None
    IMPORT_ERROR = f"{type(e).__name__}: {e}"

# Peer types, from the most bits per weight to the fewest within each family.
TYPES = ("f16", "bf16", "q4_0", "q4_K", "iq4_xs", "q3_K", "iq3_xxs", "q2_K", "iq2_xs", "iq2_xxs")
# The peer types each of the library's rates is compared with.
PAIRS = {2: ("iq2_xxs", "q2_K"), 3: ("iq3_xxs", "q3_K"), 4: ("iq4_xs", "q4_K")}


if ggml is not None:
    @ggml.ggml_log_callback
    def _log(level, text, _):
        # The repacking buffer type logs every tensor it converts (at debug level).
        if level in (ggml.GGML_LOG_LEVEL_WARN, ggml.GGML_LOG_LEVEL_ERROR):
            sys.stderr.write(text.decode(errors="replace"))

    ggml.ggml_log_set(_log, None)


def unavailable():
    """None when ggml loads, else one line saying why the peer rows are missing."""
    if ggml is None:
        return f"ggml peer rows skipped: ggml-python does not import ({IMPORT_ERROR})"
    return None


_backend = None
_threads = None


def backend():
    """The CPU backend shared by every peer graph of the run."""
    global _backend
    if _backend is None:
        _backend = Backend()
        if _threads:
            _backend.set_threads(_threads)
    return _backend


def set_threads(n):
    """The thread count of every later graph computation."""
    global _threads
    _threads = n
    if _backend is not None:
        _backend.set_threads(n)


def tiled(name, rows, k, seed=0, band=256):
    """ggml's encoding of a (rows, k) matrix whose rows repeat those of one
    Gaussian band of variance 1/k (activations keep their size through a
    stack): each row is encoded on its own, and speed does not depend on
    the values, so large stacks need not wait for the quantizer."""
    band_rows = np.random.default_rng(seed).standard_normal((band, k), dtype=np.float32) * np.float32(k ** -0.5)
    data = quantize(name, band_rows)
    assert rows % band == 0, (rows, band)
    return np.tile(data, rows // band)


def version():
    from importlib.metadata import version as dist_version
    return dist_version("ggml-python")


def type_id(name):
    return getattr(ggml, f"GGML_TYPE_{name.upper()}")


def bits_per_weight(name):
    t = type_id(name)
    return 8 * ggml.ggml_type_size(t) / ggml.ggml_blck_size(t)


def quantize(name, w, workers=None):
    """ggml's encoding of the float32 (rows, k) matrix w as bytes, rows
    quantized in parallel chunks (ggml's quantizer is single-threaded and
    each row stands alone)."""
    t = type_id(name)
    w = np.ascontiguousarray(w, dtype=np.float32)
    rows, k = w.shape
    row_bytes = ggml.ggml_row_size(t, k)
    out = np.empty(rows * row_bytes, dtype=np.uint8)
    imatrix = np.ones(k, dtype=np.float32) if ggml.ggml_quantize_requires_imatrix(t) else None
    ggml.ggml_quantize_init(t)  # the lattice tables of the iq types, built once before the threads start
    f32 = ctypes.POINTER(ctypes.c_float)
    src = w.ctypes.data_as(f32)
    im = imatrix.ctypes.data_as(f32) if imatrix is not None else None
    workers = workers or min(8, len(os.sched_getaffinity(0)))
    step = -(-rows // workers)

    def chunk(start):
        n = min(step, rows - start)
        # start counts elements; ggml writes row start / k of dst.
        return ggml.ggml_quantize_chunk(t, src, out.ctypes.data, start * k, n, k, im)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        written = sum(pool.map(chunk, range(0, rows, step)))
    assert written == out.size, f"{name}: ggml wrote {written} bytes, expected {out.size}"
    return out


def dequantize(name, data, rows, k):
    """The float32 (rows, k) matrix the bytes encode, by the type traits' to_float."""
    traits = ggml.ggml_get_type_traits(type_id(name)).contents
    out = np.empty((rows, k), dtype=np.float32)
    traits.to_float(ctypes.c_void_p(data.ctypes.data), out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                    rows * k)
    return out


class Backend:
    """The CPU backend, its device and the buffer types weights may live in."""

    def __init__(self, try_amx=None):
        """try_amx: place weights in the AMX buffer type if the CPU backend
        offers it (None: if a child process finds that it works)."""
        self.backend = ggml.ggml_backend_cpu_init()
        self.device = ggml.ggml_backend_get_device(self.backend)
        reg = ggml.ggml_backend_dev_backend_reg(self.device)
        get = ggml.ggml_backend_reg_get_proc_address(reg, b"ggml_backend_dev_get_extra_bufts")
        self.extra, self.left_out = [], []
        if get:
            fn = ctypes.CFUNCTYPE(ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p)(get)
            bufts = fn(self.device)
            i = 0
            while bufts[i]:
                if ggml.ggml_backend_buft_name(bufts[i]) == b"AMX" and not (
                        amx_works() if try_amx is None else try_amx):
                    self.left_out.append("AMX")
                else:
                    self.extra.append(bufts[i])
                i += 1
        self.plain = ggml.ggml_backend_get_default_buffer_type(self.backend)

    def set_threads(self, n):
        ggml.ggml_backend_cpu_set_n_threads(self.backend, n)

    def compute(self, graph):
        status = ggml.ggml_backend_graph_compute(self.backend, graph)
        assert status == ggml.GGML_STATUS_SUCCESS, f"ggml graph compute failed: status {status}"


def amx_works():
    """Whether a batched MUL_MAT with its weight in the AMX buffer type
    completes, tried in a child process: it can crash the process (it does
    with ggml-python 0.0.45 on a virtual machine with AMX)."""
    probe = subprocess.run([sys.executable, __file__, "amx-probe"], capture_output=True, text=True)
    return probe.returncode == 0 and probe.stdout.strip() == "ok"


def _amx_probe():
    backend = Backend(try_amx=True)
    k = m = 256
    w = np.random.default_rng(0).standard_normal((m, k)).astype(np.float32)
    layer = linear_set(backend, [Weight(backend, "q4_0", quantize("q4_0", w), m, k)], 32)
    layer(np.ones((32, k), dtype=np.float32))
    print("ok" if layer.weights[0].buffer_name == "AMX" else "not placed")


def _context(tensors, graph_nodes=0):
    """A context holding only tensor records (no data): the buffers hold the data."""
    size = tensors * ggml.ggml_tensor_overhead()
    if graph_nodes:
        size += ggml.ggml_graph_overhead_custom(graph_nodes, False)
    params = ggml.ggml_init_params(mem_size=size, mem_buffer=None, no_alloc=True)
    return ggml.ggml_init(params)


class Weight:
    """One weight matrix (out x in) of a ggml type in the buffer type
    llama.cpp would choose for it."""

    def __init__(self, backend, name, data, n_out, n_in):
        self.name, self.n_out, self.n_in = name, n_out, n_in
        for buft in backend.extra:
            if self._place(buft) and self._supported(backend):
                break
            self._release()
        else:
            self._place(backend.plain)
        self.buffer_name = ggml.ggml_backend_buft_name(self.buft).decode()
        assert data.size == ggml.ggml_nbytes(self.tensor), (name, data.size, ggml.ggml_nbytes(self.tensor))
        # Repacking buffer types convert the layout here, as they do when a model loads.
        ggml.ggml_backend_tensor_set(self.tensor, data.ctypes.data, 0, data.size)

    def _place(self, buft):
        self.ctx = _context(1)
        self.tensor = ggml.ggml_new_tensor_2d(self.ctx, type_id(self.name), self.n_in, self.n_out)
        self.buffer = ggml.ggml_backend_alloc_ctx_tensors_from_buft(self.ctx, buft)
        self.buft = buft
        return bool(self.buffer)

    def _release(self):
        if self.buffer:
            ggml.ggml_backend_buffer_free(self.buffer)
        ggml.ggml_free(self.ctx)
        self.buffer = self.ctx = None

    def _supported(self, backend):
        """Whether the device runs MUL_MAT of this weight and f32 activations,
        as llama.cpp asks before it places a weight in an extra buffer type."""
        ctx = _context(2)
        x = ggml.ggml_new_tensor_2d(ctx, ggml.GGML_TYPE_F32, self.n_in, 1)
        ok = ggml.ggml_backend_dev_supports_op(backend.device, ggml.ggml_mul_mat(ctx, self.tensor, x))
        ggml.ggml_free(ctx)
        return bool(ok)

    def __del__(self):
        if ggml is not None and self.ctx is not None:
            self._release()


class Graph:
    """A graph of ggml operations on given weights and one f32 input of
    (batch, n_in) rows: build(ctx, x) returns the output tensors. Intermediate
    results live in a buffer of their own, allocated once."""

    MAX_NODES = 4096

    def __init__(self, backend, weights, n_in, batch, build):
        self.backend, self.weights = backend, weights  # the graph reads the weights' buffers
        self.input_ctx = _context(1)
        self.x = ggml.ggml_new_tensor_2d(self.input_ctx, ggml.GGML_TYPE_F32, n_in, batch)
        ggml.ggml_set_input(self.x)
        self.input_buffer = ggml.ggml_backend_alloc_ctx_tensors_from_buft(self.input_ctx, backend.plain)
        self.nbytes = n_in * batch * 4
        self.ctx = _context(self.MAX_NODES, self.MAX_NODES)
        self.graph = ggml.ggml_new_graph_custom(self.ctx, self.MAX_NODES, False)
        self.outputs = build(self.ctx, self.x)
        for out in self.outputs:
            ggml.ggml_set_output(out)
            ggml.ggml_build_forward_expand(self.graph, out)
        self.galloc = ggml.ggml_gallocr_new(backend.plain)
        assert ggml.ggml_gallocr_alloc_graph(self.galloc, self.graph), "ggml could not allocate the graph"

    def set_input(self, x):
        """x: float32 array or tensor of (batch, n_in), C-contiguous."""
        ptr = x.data_ptr() if hasattr(x, "data_ptr") else x.ctypes.data
        ggml.ggml_backend_tensor_set(self.x, ptr, 0, self.nbytes)

    def __call__(self, x=None):
        if x is not None:
            self.set_input(x)
        self.backend.compute(self.graph)

    def output(self, i=0):
        """Output i as a float32 (batch, n_out) array."""
        out = self.outputs[i]
        n1, n0 = out.contents.ne[1], out.contents.ne[0]
        y = np.empty((n1, n0), dtype=np.float32)
        ggml.ggml_backend_tensor_get(out, y.ctypes.data, 0, y.nbytes)
        return y

    def __del__(self):
        if ggml is not None:
            ggml.ggml_gallocr_free(self.galloc)
            ggml.ggml_backend_buffer_free(self.input_buffer)
            ggml.ggml_free(self.ctx)
            ggml.ggml_free(self.input_ctx)


def linear_set(backend, weights, batch):
    """Graph: every weight (all of one input width) times the same input, as
    a layer's products read each weight once."""
    n_in = weights[0].n_in
    return Graph(backend, weights, n_in, batch, lambda ctx, x: [ggml.ggml_mul_mat(ctx, w.tensor, x) for w in weights])


if __name__ == "__main__" and sys.argv[1:] == ["amx-probe"]:
    _amx_probe()
