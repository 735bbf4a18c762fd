"""MLA decoding over a paged KV cache on Hopper GPUs (compute capability 9.0).

Importing the package loads the operator library, which registers
`torch.ops._kavro_mla_9e4c0d2.get_mla_metadata` and
`torch.ops._kavro_mla_9e4c0d2.mha_fwd_kvcache_mla` (CUDA tensors only),
`mha_fwd_kvcache_mla_fp8` (FP8 key cache) and their out variants
`get_mla_metadata_out`, `mha_fwd_kvcache_mla_out` and
`mha_fwd_kvcache_mla_fp8_out` (results written into caller-owned tensors),
and registers what tracing needs (fake implementations and functional
forms), so that
`torch.compile(fullgraph=True)`, `torch.export` and CUDA graph capture take
a decoding step whole. Where the library is already loaded (by an engine's
own library linked against it), the package uses that copy and registers
the tracing rules for it.

One decoding step::

    tile_scheduler_metadata, num_splits = kavro_mla.get_mla_metadata(
        seqlens_k, query_len * num_heads_q // num_heads_k, num_heads_k)
    for layer in layers:  # one plan for all layers of the step
        out, softmax_lse = kavro_mla.mha_fwd_kvcache_mla(
            q, kcache, None, 512, seqlens_k, block_table, softmax_scale, is_causal,
            tile_scheduler_metadata, num_splits)
"""

from __future__ import annotations

import functools
import warnings
from typing import Optional, Sequence, Tuple, Union

import torch

from . import _build_info
from . import _cpu

_NAMESPACE = "_kavro_mla_9e4c0d2"
# The CPU kernels, where installed (kavro_mla_cpu): with them the package
# works without CUDA, on CPU tensors (see _cpu).
_CPU_LIBRARY = _cpu.library_path()


def _refuse_other_torch() -> None:
    # The library is linked against one PyTorch's C++ libraries (no stable ABI
    # there) and one CUDA runtime major: anything else fails at load at best.
    built = _build_info.TORCH_VERSION.split("+")[0]
    running = torch.__version__.split("+")[0]
    built_cuda = _build_info.TORCH_CUDA.split(".")[0]
    running_cuda = (torch.version.cuda or "none").split(".")[0]
    if running != built or (running_cuda != built_cuda and _CPU_LIBRARY is None):
        raise ImportError(
            f"kavro_mla {_build_info.VERSION} was built for PyTorch {_build_info.TORCH_VERSION} "
            f"with the CUDA {_build_info.TORCH_CUDA} runtime, but this process has PyTorch "
            f"{torch.__version__} (CUDA {torch.version.cuda or 'none'}). Install the kavro-mla "
            f"wheel of this PyTorch, {_wheel_for_running_torch()} (its index: docs/install.md), "
            f"or the PyTorch it was built for (pip install torch=={built}), or rebuild kavro_mla "
            f"against this one."
        )


def _wheel_for_running_torch() -> str:
    # The variant wheels' names: the version's local label is the PyTorch
    # release line and the CUDA runtime (torch216.cu132), the platform tag the
    # architecture (scripts/kavro_variants.py names them so).
    import platform

    major, minor = torch.__version__.split("+")[0].split(".")[:2]
    cuda = "".join((torch.version.cuda or "").split(".")[:2])
    label = f"torch{major}{minor}" + (f".cu{cuda}" if cuda else "")
    return (f"kavro_mla-{_build_info.VERSION}+{label}-cp39-abi3-manylinux_2_28_"
            f"{platform.machine()}.whl")


def _cuda_driver_version() -> Optional[int]:
    """The CUDA version the machine's driver supports (1000 * major + 10 *
    minor, as cuDriverGetVersion reports it), or None without a driver. Asks
    libcuda only: no cuInit, no context."""
    import ctypes

    try:
        libcuda = ctypes.CDLL("libcuda.so.1")
        get_version = libcuda.cuDriverGetVersion
    except (OSError, AttributeError):
        return None
    version = ctypes.c_int(0)
    if get_version(ctypes.byref(version)) != 0:
        return None
    return version.value


def _refuse_old_driver() -> None:
    # The device code loads on drivers of its CUDA release or newer; an older
    # driver would fail at the first launch, so say it here.
    found = _cuda_driver_version()
    major, minor = (int(part) for part in _build_info.MIN_DRIVER_CUDA.split("."))
    if found is None or found >= 1000 * major + 10 * minor:
        return
    raise ImportError(
        f"kavro_mla {_build_info.VERSION} needs an NVIDIA driver for CUDA {_build_info.MIN_DRIVER_CUDA} "
        f"or newer (R{_build_info.MIN_DRIVER}+; its device code is assembled by ptxas "
        f"{_build_info.PTXAS_VERSION}), but this machine's driver supports CUDA "
        f"{found // 1000}.{found % 1000 // 10}. Update the NVIDIA driver."
    )


def _already_loaded() -> bool:
    try:
        torch._C._get_schema(f"{_NAMESPACE}::get_mla_metadata", "")
        return True
    except RuntimeError:
        return False


_refuse_other_torch()
_refuse_old_driver()

_HAS_CUDA_KERNELS = _already_loaded()
if not _HAS_CUDA_KERNELS:
    # Loading registers the operators. A copy loaded already (the same build:
    # the namespace carries the build suffix) is used as it is: a second copy
    # could not register the namespace again. With the CPU kernels installed,
    # a product library that cannot load here (no CUDA) is left out.
    try:
        if _CPU_LIBRARY is not None and (torch.version.cuda or "none").split(".")[0] != (
                _build_info.TORCH_CUDA.split(".")[0]):
            raise ImportError("this PyTorch has another CUDA runtime (or none)")
        from . import _kavro_mla_9e4c0d2  # noqa: E402,F401
        _HAS_CUDA_KERNELS = True
    except ImportError:
        if _CPU_LIBRARY is None:
            raise
if _CPU_LIBRARY is not None:
    _cpu.load(_CPU_LIBRARY)  # after the product library, which owns the schemas
from . import _tracing  # noqa: E402
from ._quantize import E4M3_MAX, e4m3_scale, quantize_kcache_e4m3  # noqa: E402
from ._sparse import (  # noqa: E402
    FP8_TILE_ROW_BYTES,
    dequantize_kcache_fp8_tiles,
    quantize_kcache_fp8_tiles,
    sparse_key_lengths,
)

__version__ = _build_info.VERSION
__all__ = [
    "get_mla_metadata",
    "mha_fwd_kvcache_mla",
    "forward_workspace_size",
    "mla_metadata_shape",
    "set_trace_multiprocessor_count",
    "ops",
    "TILE_SCHEDULER_METADATA_SIZE",
    "quantize_kcache_e4m3",
    "e4m3_scale",
    "E4M3_MAX",
    "get_sparse_mla_metadata",
    "mha_fwd_sparse_mla",
    "quantize_kcache_fp8_tiles",
    "dequantize_kcache_fp8_tiles",
    "FP8_TILE_ROW_BYTES",
]

#: The operator namespace, for callers that use `torch.ops` directly.
ops = getattr(torch.ops, _NAMESPACE)

#: int32 entries per row of the tile-scheduler metadata.
TILE_SCHEDULER_METADATA_SIZE = _tracing.TILE_SCHEDULER_METADATA_SIZE

set_trace_multiprocessor_count = _tracing.set_trace_multiprocessor_count


def _cuda_device_properties(device: Optional[torch.device]) -> Optional[Tuple[int, int, int]]:
    # The properties the operators read, where a CUDA device is present: of
    # the tensor's device, or of the current one for a device without index.
    if not torch.cuda.is_available():
        return None
    index = device.index if device is not None and device.type == "cuda" else None
    props = torch.cuda.get_device_properties(torch.cuda.current_device() if index is None
                                             else index)
    return props.multi_processor_count, props.major, props.minor


def _device_properties_of(device: Optional[torch.device]) -> Optional[Tuple[int, int, int]]:
    if _CPU_LIBRARY is not None and device is not None and device.type == "cpu":
        return _cpu.device_properties(device)
    return _cuda_device_properties(device)


# The fakes of each device type the operators have kernels for.
_DEVICE_TYPES = (("cuda",) if _HAS_CUDA_KERNELS else ()) + (("cpu",) if _CPU_LIBRARY else ())
_registrations = _tracing.register(_NAMESPACE, _DEVICE_TYPES, _device_properties_of)
if _CPU_LIBRARY is not None:
    set_cpu_mode = _cpu.set_cpu_mode
    cpu_mode = _cpu.cpu_mode


def _renamed(**old_to_new):
    """Accepts the keyword names of earlier releases with a DeprecationWarning."""

    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            for old, new in old_to_new.items():
                if old in kwargs:
                    if new in kwargs:
                        raise TypeError(f"{fn.__name__}() got both {old!r} and {new!r}")
                    warnings.warn(
                        f"{fn.__name__}(): the keyword {old!r} is deprecated; it is {new!r}, as "
                        "in the operator's schema", DeprecationWarning, stacklevel=2)
                    kwargs[new] = kwargs.pop(old)
            return fn(*args, **kwargs)

        return wrapper

    return decorate


def _multiprocessor_count(device) -> int:
    """The multiprocessor count the planner uses on `device` (a CUDA device:
    its own; the CPU with the CPU kernels installed: the emulated device's
    of the CPU mode; no such device present: `set_trace_multiprocessor_count`'s)."""
    device = torch.device(device) if device is not None else torch.device("cuda")
    props = _device_properties_of(device)
    if props is not None:
        return props[0]
    if _tracing._trace_multiprocessor_count is not None:
        return _tracing._trace_multiprocessor_count
    raise RuntimeError(
        f"the plan's shape depends on the multiprocessor count of the device, and no {device} "
        "device is present: call kavro_mla.set_trace_multiprocessor_count(n) first (132 for an "
        "H100 SXM)")


def mla_metadata_shape(
    batch_size: int,
    num_heads_per_head_k: int,
    num_heads_k: int,
    device=None,
) -> Tuple[Tuple[int, int], Tuple[int]]:
    """The shapes of the plan `get_mla_metadata` makes for `batch_size`
    sequences on `device` (default: the current CUDA device), without
    making one: ((num_partitions, TILE_SCHEDULER_METADATA_SIZE),
    (batch_size + 1,)) for tile_scheduler_metadata and num_splits, with
    num_partitions = (multiprocessor count // num_heads_k) //
    ceil(num_heads_per_head_k / 64). For static buffers (`out=` of
    `get_mla_metadata`, CUDA graphs) and `forward_workspace_size`. Where no
    such device is present, the multiprocessor count is that of
    `set_trace_multiprocessor_count`, as for tracing."""
    rows = _tracing.num_partitions(_multiprocessor_count(device), num_heads_per_head_k,
                                   num_heads_k)
    return (rows, TILE_SCHEDULER_METADATA_SIZE), (int(batch_size) + 1,)


def forward_workspace_size(
    batch_size: int,
    query_len: int,
    num_heads_q: int,
    num_heads_k: int,
    num_partitions: Optional[int] = None,
    head_size_v: int = 512,
    *,
    device=None,
) -> int:
    """float32 elements of the workspace `mha_fwd_kvcache_mla(...,
    workspace=...)` needs, for a 16-bit or an FP8 cache alike: the partial results of split sequences,
    (batch_size + num_partitions) x num_heads_k x seqlen_q x (head_size_v +
    2) with seqlen_q = query_len x num_heads_q // num_heads_k (48.6 MiB at
    batch 128, 128 query heads, one key head, query length 1 and 66
    partitions); for query lengths above 1 with several query heads per key
    head, also a staging area for the regrouped results (about a quarter
    more). num_partitions is the plan's row count,
    `tile_scheduler_metadata.size(0)`; left out, it is that of the plan
    `get_mla_metadata(seqlens_k, query_len * num_heads_q // num_heads_k,
    num_heads_k)` makes on `device` (`mla_metadata_shape`), so the workspace
    can be allocated before the first step. A larger workspace serves too."""
    if num_partitions is None:
        (num_partitions, _), _ = mla_metadata_shape(
            batch_size, query_len * num_heads_q // max(num_heads_k, 1), num_heads_k, device)
    return ops.mha_fwd_kvcache_mla_workspace_size(batch_size, query_len, num_heads_q,
                                                  num_heads_k, num_partitions, head_size_v)


def get_mla_metadata(
    seqlens_k: torch.Tensor,
    num_heads_per_head_k: int,
    num_heads_k: int,
    *,
    out: Optional[Sequence[torch.Tensor]] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Plans one decoding step of a batch: cuts the key work of all sequences
    (64-token key blocks, plus 5 blocks of fixed cost per piece) into nearly
    equal contiguous pieces, one per partition of the GPU's multiprocessors.

    Args:
        seqlens_k: int32 (batch_size,), contiguous, on the GPU: the number of
            valid key tokens of each sequence; batch_size < 4096.
        num_heads_per_head_k: the query rows per key head the forward
            computes: query_len x num_heads_q // num_heads_k, as the forward
            regroups the query (128 for one key head, 128 query heads and
            query length 1; 256 for query length 2). The plan's row count
            follows from it: planning with num_heads_q // num_heads_k alone
            for query lengths above 1 gives a plan that is right but slower
            (about 1.1x to 1.3x by the performance model).
        num_heads_k: key heads.
        out: optional (tile_scheduler_metadata, num_splits), caller-owned int32
            tensors of the shapes below on the device of `seqlens_k`,
            contiguous and 16-byte aligned, that the plan is written into
            (e.g. static tensors of a CUDA graph); they are also returned.

    Returns:
        (tile_scheduler_metadata, num_splits), both int32 on the device of
        `seqlens_k`: the metadata has shape (num_partitions, 8) with
        num_partitions = (multiprocessor count // num_heads_k)
        // ceil(num_heads_per_head_k / 64), the multiprocessor count being
        that of the CUDA device the operator runs on; num_splits has shape
        (batch_size + 1,). When tracing without a GPU, the multiprocessor
        count comes from `set_trace_multiprocessor_count`.

    The plan is valid for exactly the key lengths and head configuration it
    was made from: compute it once per decoding step (after the lengths
    change) and pass it unchanged to every layer's `mha_fwd_kvcache_mla` of
    that step. It is written asynchronously on the current CUDA stream; the
    call neither waits for the GPU nor reads device data.
    """
    if out is not None:
        tile_scheduler_metadata, num_splits = out
        ops.get_mla_metadata_out(seqlens_k, num_heads_per_head_k, num_heads_k,
                                 tile_scheduler_metadata, num_splits)
        return tile_scheduler_metadata, num_splits
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(
        seqlens_k, num_heads_per_head_k, num_heads_k
    )
    return tile_scheduler_metadata, num_splits


def _float32_scale(k_scale, q: torch.Tensor):
    """k_scale as the FP8 operators take it (float32, one element), made
    without a host synchronisation: a Python number is filled into a new
    tensor on the device of `q` (an asynchronous fill, capturable), a
    floating tensor of another dtype converted on its own device. Anything
    else goes to the operator as it is, which names what is wrong."""
    if isinstance(k_scale, (float, int)) and not isinstance(k_scale, bool):
        return torch.full((1,), float(k_scale), dtype=torch.float32, device=q.device)
    if (isinstance(k_scale, torch.Tensor) and k_scale.is_floating_point()
            and k_scale.dtype != torch.float32):
        return k_scale.to(torch.float32)
    return k_scale


@_renamed(vcache="vcache_", causal="is_causal_")
def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache_: Optional[torch.Tensor],
    head_size_v: int,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal_: bool,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    out: Optional[Sequence[torch.Tensor]] = None,
    workspace: Optional[torch.Tensor] = None,
    k_scale: Optional[Union[torch.Tensor, float]] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Attention of one decoding step's queries over a paged KV cache.

    Args:
        q: (batch_size, query_len, num_heads_q, 576), bfloat16 or float16, on
            the GPU, last dimension contiguous; its data start 16-byte
            aligned and its other strides multiples of 8 elements (as the
            regrouped query: any slice along the batch, query or head
            dimension of a contiguous query qualifies).
        kcache: (num_blocks, 64, num_heads_k, 576), dtype of `q`: the paged
            key cache (block, token within the block, key head, column);
            data start 16-byte aligned, strides multiples of 8 elements; or
            torch.float8_e4m3fn codes of it (see `k_scale`; strides multiples
            of 16), which halves the bytes read per token.
        vcache_: None: the value of a token is the first `head_size_v`
            columns of its key row. (A tensor is accepted only as that view
            of `kcache`, e.g. ``kcache[..., :512]``; an FP8 kcache takes none.)
        head_size_v: 512.
        seqlens_k: int32 (batch_size,), contiguous: valid key tokens of each
            sequence; a length of 0 gives output rows of zeros and a
            log-sum-exp of -inf.
        block_table: int32 (batch_size, max_blocks_per_seq), last dimension
            contiguous: the cache block of each 64-token page of a sequence,
            in order. Only the first ceil(seqlens_k[b] / 64) entries of row b
            are read; the rest (padding up to the table's width) may hold
            anything. A length above 64 x max_blocks_per_seq, or a block
            number outside [0, num_blocks) among the entries read, flags the
            sequence (NaN rows).
        softmax_scale: factor applied to the query-key products.
        is_causal_: causal masking among the step's query positions, aligned
            at the end: query row s of a sequence of key length L sees the
            keys 0 .. L - query_len + s, so the last query row sees every key
            (the rows are the newest query_len tokens of the sequence, whose
            keys are already in the cache). Ignored for query_len 1.
        tile_scheduler_metadata, num_splits: the plan `get_mla_metadata`
            made from these same `seqlens_k` and this head configuration
            (num_heads_per_head_k = query_len x num_heads_q // num_heads_k).
        out: optional (out, softmax_lse), caller-owned contiguous tensors of
            the result shapes below (out in the dtype of `q`, softmax_lse
            float32, on the device of `q`) that the results are written into
            and returned.
        workspace: optional caller-owned float32 contiguous tensor on the
            device of `q`, 16-byte aligned, of at least
            `forward_workspace_size(...)` elements: the partial results of
            split sequences, which the call otherwise allocates (and releases)
            itself. Only with `out`.
        k_scale: for an FP8 `kcache` only (required there): a tensor of one
            element on the device of `q`, float32 or another floating
            dtype (converted on its device), or a Python float (made a
            float32 tensor on the device of `q`): a code c stands for
            c x k_scale (`quantize_kcache_e4m3` makes such codes). A tensor
            is read on the device only, so the call stays capturable and a
            new value in the same tensor reaches a replayed graph; a float
            is fixed when the step is captured or compiled. A zero or negative
            scale gives the attention over the dequantised cache; a NaN or
            infinite one makes every output row and log-sum-exp NaN. With
            `out` (and `workspace`, of the same `forward_workspace_size`) the
            results are written into the caller's tensors as for a 16-bit
            cache.

    Returns:
        (out, softmax_lse): out (batch_size, query_len, num_heads_q, 512) in
        the dtype of `q`; softmax_lse float32 (batch_size, num_heads_q,
        query_len), the natural logarithm of the sum of
        exp(softmax_scale * score) over the keys of each query row.

    The work is queued on the current CUDA stream of the device of `q`; the
    call returns at once, never synchronises with the GPU and never reads
    device data, so it can be captured in a CUDA graph together with
    `get_mla_metadata`. The keywords `vcache` and `causal` of earlier
    releases are accepted with a DeprecationWarning.
    """
    fp8 = kcache.dtype == torch.float8_e4m3fn
    if fp8:
        if k_scale is None:
            raise ValueError("an FP8 (torch.float8_e4m3fn) kcache needs k_scale, the float32 "
                             "scale of its codes")
        if vcache_ is not None:
            raise ValueError("an FP8 kcache takes no vcache_: the values are the first "
                             "head_size_v columns of its key rows")
    elif k_scale is not None:
        raise ValueError(f"k_scale is for an FP8 (torch.float8_e4m3fn) kcache; this kcache is "
                         f"{kcache.dtype}")
    if out is None and workspace is not None:
        raise TypeError("mha_fwd_kvcache_mla(): workspace= needs out=(out, softmax_lse)")
    if fp8:
        k_scale = _float32_scale(k_scale, q)
        if out is None:
            result, softmax_lse = ops.mha_fwd_kvcache_mla_fp8(
                q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                tile_scheduler_metadata, num_splits, k_scale)
            return result, softmax_lse
        result, softmax_lse = out
        ops.mha_fwd_kvcache_mla_fp8_out(
            q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
            tile_scheduler_metadata, num_splits, k_scale, result, softmax_lse, workspace)
        return result, softmax_lse
    if out is None:
        result, softmax_lse = ops.mha_fwd_kvcache_mla(
            q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
            tile_scheduler_metadata, num_splits,
        )
        return result, softmax_lse
    result, softmax_lse = out
    ops.mha_fwd_kvcache_mla_out(
        q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
        tile_scheduler_metadata, num_splits, result, softmax_lse, workspace,
    )
    return result, softmax_lse


def get_sparse_mla_metadata(
    indices: torch.Tensor,
    topk_length: Optional[torch.Tensor],
    num_heads_q: int,
    *,
    out: Optional[Sequence[torch.Tensor]] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """The plan of a sparse decoding step: `get_mla_metadata` over one key
    length per query token (the flattened `topk_length`, or topk =
    indices.size(2) for every token when None), with `num_heads_q` as the
    head count and one key head. Made on the device without reading device
    data (capturable in a CUDA graph); one plan serves every layer of the
    step. `out` as for `get_mla_metadata` (num_splits of batch_size x
    query_len + 1 entries)."""
    lengths = sparse_key_lengths(indices, topk_length)
    return get_mla_metadata(lengths, num_heads_q, 1, out=out)


def mha_fwd_sparse_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    topk_length: Optional[torch.Tensor],
    head_size_v: int,
    softmax_scale: float,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    out: Optional[Sequence[torch.Tensor]] = None,
    workspace: Optional[torch.Tensor] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Sparse decoding: every query token attends to the cached token rows
    its index list names.

    Args:
        q: (batch_size, query_len, num_heads_q, 576), bfloat16 or float16,
            num_heads_q from 1 to 128; rows 16-byte aligned as for
            `mha_fwd_kvcache_mla`.
        kcache: (num_blocks, 64, 1, 576) in the dtype of `q` (values: the
            first 512 columns), or (num_blocks, 64, 1, 656) torch.uint8 in
            the per-tile FP8 format (`quantize_kcache_fp8_tiles`: 512 e4m3
            codes, four float32 scales, one per 128 latent columns, 64 rope
            columns in bfloat16).
        indices: int32 (batch_size, query_len, topk), last dimension
            contiguous: entry page x 64 + row_in_page names a cached row,
            -1 none; any order, repeats count twice.
        topk_length: None (every entry is read) or int32 (batch_size,
            query_len), contiguous: only the first topk_length[b, t] entries
            of token (b, t) are read.
        head_size_v: 512.
        softmax_scale: factor of the query-key products.
        tile_scheduler_metadata, num_splits: `get_sparse_mla_metadata(indices,
            topk_length, num_heads_q)`.
        out, workspace: as for `mha_fwd_kvcache_mla`; the workspace needs
            `forward_workspace_size(batch_size, query_len, num_heads_q, 1,
            tile_scheduler_metadata.size(0))` elements.

    Returns:
        (out, softmax_lse): out (batch_size, query_len, num_heads_q, 512) in
        the dtype of `q`, softmax_lse float32 (batch_size, num_heads_q,
        query_len), natural log. A token with no valid entry gets zero rows
        and -inf; an entry outside [-1, num_blocks x 64) or a length outside
        [0, topk] makes that token's rows NaN (nothing outside kcache is
        read). The FP8 keys are code x scale rounded to float32, then to the
        dtype of `q` (`dequantize_kcache_fp8_tiles` gives them).
    """
    if out is None and workspace is not None:
        raise TypeError("mha_fwd_sparse_mla(): workspace= needs out=(out, softmax_lse)")
    if out is None:
        result, softmax_lse = ops.mha_fwd_sparse_mla(q, kcache, indices, topk_length, head_size_v,
                                                     softmax_scale, tile_scheduler_metadata,
                                                     num_splits)
        return result, softmax_lse
    result, softmax_lse = out
    ops.mha_fwd_sparse_mla_out(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                               tile_scheduler_metadata, num_splits, result, softmax_lse, workspace)
    return result, softmax_lse
