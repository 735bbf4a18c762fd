"""What tracing (torch.compile, torch.export, FakeTensor) needs to know about
the operators: the shapes of their results, what they refuse, and what they
write.

Fake implementations. Each fake refuses exactly what its operator refuses,
with the operator's first line, in the operator's order, and accepts the
rest: both run the one table of checks in _checks.py (the host through code
generated from it, the fakes here, through `run_checks`), and
tests/fake_agreement.py holds them to the same outcome. The fakes run it on
tensor metadata (sizes, strides, dtypes, devices, storage offsets) because
under dynamic shapes the sizes are symbolic: comparing them records guards,
which the host code (reading concrete sizes) cannot do. The one thing a fake
cannot see is a data pointer: it takes a tensor's address to be its storage
offset past a 16-byte aligned allocation, as PyTorch's allocators make them.

Devices. A fake takes tensors of the library's device, and tensors on the
meta device as a shape-only device: a call whose tensors are all on meta is
traced as the device's would be (its results are meta tensors); a call that
mixes meta with other tensors, or passes CPU tensors to the GPU library, is
refused as the operator refuses it.

- The forward's fake needs no device: it checks the compute capability of
  the query's device where that device exists (for meta tensors: the
  current GPU, where one is present), and otherwise leaves it to the
  operator at run time (the results' shapes do not depend on it).
- The planner's fake needs the multiprocessor count (the plan has one row
  per partition). It comes from the device of `seqlens_k` where that device
  exists (for meta tensors: the current GPU, where one is present), else
  from `set_trace_multiprocessor_count`; without either it says so.

Functional twins. The specified operators' schemas mark several tensor
arguments `Tensor!` (written to), although neither writes any input: the
forward only rebinds its query reference. Taken at its word, a
functionalizing tracer would have to treat the KV cache as rewritten at
every step, and for an operator returning `Tensor[]` PyTorch cannot
functionalize it at all. So each of them gets a functional twin of the same
signature without the write marks (namespace `<namespace>_functional`, the
build's own, so that two builds coexist), which runs the operator itself,
and a Functionalize kernel that hands traced calls to the twin. The out
variants (`*_out`) mark exactly what they write (`Tensor(a!) out`, ...), so
PyTorch functionalizes them itself.

The schemas are read from the operator registry: the library's registration
is their one source.

This module imports nothing from its package but the check table and the
generated constants (_constants.py, from kavro_mla_params.h), so that the
tests can load it from the source tree beside their build's constants and
register the same rules for the emulated library.
"""

from __future__ import annotations

import math
import re
import struct
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import torch

from . import _checks  # noqa: E402

# The host constants the result shapes and checks depend on.
from ._constants import (  # noqa: E402
    HEAD_SIZE_QK,
    HEAD_SIZE_V,
    HEADS_PER_GROUP,
    MAX_BATCH_SIZE,
    MAX_PARTITIONS,
    TILE_SCHEDULER_METADATA_SIZE,
    TOKENS_PER_BLOCK,
)

# (multiprocessor count, major, minor) of a device, or None where it does not exist.
DeviceProperties = Callable[[torch.device], Optional[Tuple[int, int, int]]]

# The multiprocessor count the planner's fake uses where no device reports one.
_trace_multiprocessor_count: Optional[int] = None


def set_trace_multiprocessor_count(count: Optional[int]) -> None:
    """Sets the multiprocessor count of the GPU that traced plans are for,
    used where no such device is present (e.g. export on a build machine, or
    tracing on meta tensors without a GPU): 132 for an H100 SXM or H800, 132
    for an H200, 132 for a GH200, 114 for an H100 PCIe. None clears it."""
    global _trace_multiprocessor_count
    if count is not None and (not isinstance(count, int) or count <= 0):
        raise ValueError(f"multiprocessor count must be a positive int, got {count!r}")
    _trace_multiprocessor_count = count


def _div0(a: int, b: int) -> int:
    """C division: rounds toward zero, and 0 for a zero divisor."""
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _head_groups(num_heads_per_head_k: int) -> int:
    return _div0(int(num_heads_per_head_k) + HEADS_PER_GROUP - 1, HEADS_PER_GROUP)


def num_partitions(multiprocessor_count: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    """Plan rows of a batch: multiprocessors per key head, divided by the
    groups of 64 query heads per key head (both rounding toward zero)."""
    per_head = _div0(int(multiprocessor_count), int(num_heads_k))
    return _div0(per_head, _head_groups(num_heads_per_head_k))


_FLT_MAX = 3.4028234663852886e38
_LOG2E = 1.4426950408889634

# The values of the table's constants (_checks.CONSTANTS).
_CONSTANTS: Dict[str, Any] = {
    "MAX_INT32": 2**31 - 1,
    "MAX_GRID_Y": 65535,
    "HEAD_SIZE_QK": HEAD_SIZE_QK,
    "HEAD_SIZE_V": HEAD_SIZE_V,
    "TOKENS_PER_BLOCK": TOKENS_PER_BLOCK,
    "MAX_PARTITIONS": MAX_PARTITIONS,
    "MAX_BATCH_SIZE": MAX_BATCH_SIZE,
    "TILE_SCHEDULER_METADATA_SIZE": TILE_SCHEDULER_METADATA_SIZE,
    "SCALE_LIMIT": _FLT_MAX / _LOG2E,
    "INT32": torch.int32,
    "FLOAT32": torch.float32,
    "BFLOAT16": torch.bfloat16,
    "FLOAT16": torch.float16,
    "FLOAT8_E4M3FN": torch.float8_e4m3fn,
    "UINT8": torch.uint8,
}
assert set(_CONSTANTS) == set(_checks.CONSTANTS), "a table constant without a value"


def _float32_finite(x: float) -> bool:
    """Whether the C cast of double x to float is finite."""
    if not math.isfinite(x):
        return False
    try:
        struct.pack("<f", x)
    except OverflowError:
        return False
    return True


def _address(t: torch.Tensor) -> int:
    # Where a fake's data would start past its 16-byte aligned allocation.
    return t.storage_offset() * t.element_size()


def _same_storage(a: torch.Tensor, b: torch.Tensor) -> bool:
    return a.untyped_storage()._cdata == b.untyped_storage()._cdata


def _byte_extent(t: torch.Tensor) -> Tuple[int, int]:
    """[first, last] byte of a non-empty tensor, from its storage's start."""
    first = last = _address(t)
    for n, st in zip(t.shape, t.stride()):
        reach = (n - 1) * st * t.element_size()
        if reach < 0:
            first += reach
        else:
            last += reach
    return first, last + t.element_size() - 1


def _overlap(a: torch.Tensor, b: torch.Tensor) -> bool:
    if a.numel() == 0 or b.numel() == 0 or not _same_storage(a, b):
        return False
    (a0, a1), (b0, b1) = _byte_extent(a), _byte_extent(b)
    return a0 <= b1 and b0 <= a1


def restore_layout(out, softmax_lse, query_len, query_heads):
    """The regrouped results in the caller's head layout, as the operator
    makes them (same views, same copies, hence the same strides)."""
    batch_size, seqlen_q, num_heads_k, head_size_v = out.shape
    ngroups = query_heads // num_heads_k
    out = (out.view(batch_size, query_len, ngroups, num_heads_k, head_size_v).transpose(2, 3)
           .reshape(batch_size, query_len, query_heads, head_size_v).contiguous())
    softmax_lse = (softmax_lse.view(batch_size, num_heads_k, query_len, ngroups).transpose(2, 3)
                   .reshape(batch_size, query_heads, query_len).contiguous())
    return [out, softmax_lse]


def workspace_size(batch_size, query_len, num_heads_q, num_heads_k, num_partitions,
                   head_size_v=HEAD_SIZE_V):
    """float32 elements of the workspace of `mha_fwd_kvcache_mla_out`, as
    the host function `mha_fwd_kvcache_mla_workspace_size` counts them (the
    tests hold the two equal); symbolic sizes welcome."""
    ngroups = num_heads_q // num_heads_k
    rows = query_len * ngroups * num_heads_k
    size = (batch_size + num_partitions) * rows * (head_size_v + 2)
    if not _regrouped_in_place(query_len, ngroups):
        size = (size + 3) // 4 * 4 + batch_size * rows * (head_size_v // 2 + 1)
    return size


def _regrouped_in_place(query_len, ngroups) -> bool:
    return query_len == 1 or ngroups == 1


def _regrouped_rows(q, num_heads_k):
    """The address and strides of the regrouped query as the operator makes
    it (a view where the strides allow, else a copy). Made on a meta
    stand-in: views and copies of fake device tensors may initialise the
    device."""
    batch_size, query_len, query_heads, head_size = q.shape
    ngroups = query_heads // num_heads_k
    stand_in = torch.empty_strided(q.shape, q.stride(), dtype=q.dtype, device="meta")
    rows = (stand_in.view(batch_size, query_len, num_heads_k, ngroups, head_size)
            .transpose(2, 3).reshape(batch_size, query_len * ngroups, num_heads_k, head_size))
    copied = rows.untyped_storage()._cdata != stand_in.untyped_storage()._cdata
    address = 0 if copied else (q.storage_offset() + rows.storage_offset()) * q.element_size()
    return address, rows.stride()


def _rows_16b_aligned(address, strides, element_size) -> bool:
    return address % 16 == 0 and all(st % (16 // element_size) == 0 for st in strides[:-1])


# The table's entries, compiled once: (kind, code, message code or let name).
_COMPILED = {
    name: [(e.kind,
            compile(e.expr, f"_checks.py:{e.line}", "eval") if e.expr else None,
            compile("f" + repr(e.message), f"_checks.py:{e.line}", "eval")
            if e.kind == "check" else e.message)
           for e in entries]
    for name, entries in _checks.tables().items()
}


def run_checks(table: str, helpers: Dict[str, Callable], op: str, **args) -> Dict[str, Any]:
    """Runs the checks of `table` (an operator of _checks.OPERATORS) over
    `args` (absent optional tensors as None) as the operator `op`: raises
    as the operator would for the first refused argument (torch._check, so
    symbolic sizes record guards). Returns the values the table let."""
    env: Dict[str, Any] = dict(_CONSTANTS)
    env.update(helpers)
    env.update(args)
    env["op"] = op
    active: List[bool] = []
    for kind, code, extra in _COMPILED[table]:
        if kind == "begin":
            active.append((not active or active[-1]) and bool(eval(code, env)))
        elif kind == "end":
            active.pop()
        elif active and not active[-1]:
            continue
        elif kind == "let":
            env[extra] = eval(code, env)
        else:
            torch._check(eval(code, env), lambda extra=extra: eval(extra, env))
    return env


def _helpers(device_type: str, device_properties: DeviceProperties,
             tensors: List[Optional[torch.Tensor]]) -> Dict[str, Callable]:
    """The fakes' answers to the table's questions (_checks.HELPERS) for one
    call of tensors `tensors`."""
    all_meta = all(t.device.type == "meta" for t in tensors if t is not None)

    def properties(t: torch.Tensor):
        # The tensor's device; for meta tensors the library's current one.
        return device_properties(torch.device(device_type) if t.device.type == "meta"
                                 else t.device)

    def multiprocessor_count(t: torch.Tensor) -> int:
        props = properties(t)
        if props is not None:
            return props[0]
        if _trace_multiprocessor_count is not None:
            return _trace_multiprocessor_count
        raise RuntimeError(
            "get_mla_metadata: tracing needs the multiprocessor count of the GPU the plan is "
            f"for, and no {device_type} device is present: call "
            "kavro_mla.set_trace_multiprocessor_count(n) first (132 for an H100 SXM)")

    def is_sm90(t: torch.Tensor) -> bool:
        props = properties(t)
        return props is None or (props[1] == 9 and props[2] == 0)

    return {
        "given": lambda t: t is not None,
        "dim": lambda t: t.dim(),
        "size": lambda t, d: t.size(d),
        "stride": lambda t, d: t.stride(d),
        "numel": lambda t: t.numel(),
        "element_size": lambda t: t.element_size(),
        "sizes": lambda t: list(t.shape),
        "dtype": lambda t: t.dtype,
        "dtype_name": lambda t: str(t.dtype),
        "contiguous": lambda t: t.is_contiguous(),
        "on_device": lambda t, ref: (t.device.type == device_type
                                     or (t.device.type == "meta" and all_meta)),
        "device": lambda t: str(t.device),
        "same_device": lambda a, b: a.device == b.device,
        "extents_fit_int32": lambda t: all(n <= 2**31 - 1 for n in t.shape),
        "aligned": lambda t, n: _address(t) % n == 0,
        "rows_aligned": lambda t: _rows_16b_aligned(_address(t), t.stride(), t.element_size()),
        "query_rows_aligned": lambda q, num_heads_k: _rows_16b_aligned(
            *_regrouped_rows(q, num_heads_k), q.element_size()),
        "scale_finite": lambda x: _float32_finite(x) and _float32_finite(x * _LOG2E),
        "same_data_start": lambda a, b: a is b or (_same_storage(a, b)
                                                    and _address(a) == _address(b)),
        "same_head_strides": lambda a, b: all(a.stride(i) == b.stride(i) for i in range(3)),
        "overlap": _overlap,
        "workspace_size": workspace_size,
        "is_sm90": is_sm90,
        "multiprocessor_count": multiprocessor_count,
        "num_partitions": num_partitions,
        "head_groups": _head_groups,
    }


assert set(_helpers("cpu", lambda d: None, [])) == set(_checks.HELPERS), "a helper missing"


def make_fakes(device_type: Union[str, Tuple[str, ...]], device_properties: DeviceProperties):
    """The fake implementations of the operators of a library whose device
    tensors are on `device_type` (or on one of several device types: the
    product's operators with the CPU kernels installed too) and whose devices
    report (multiprocessor count, major, minor) through `device_properties`
    (None: no such device). A call is checked as one of the device type of its
    first tensor on such a device (else of the first type). Returns a dict:
    operator name -> fake."""
    device_types = (device_type,) if isinstance(device_type, str) else tuple(device_type)

    def checked(table, op, **args):
        tensors = [a for a in args.values() if isinstance(a, torch.Tensor)]
        call_type = next((t.device.type for t in tensors if t.device.type in device_types),
                         device_types[0])
        return run_checks(table, _helpers(call_type, device_properties, tensors), op, **args)

    def plan(seqlens_k, num_heads_per_head_k, num_heads_k, tile_scheduler_metadata=None,
             num_splits=None):
        return checked("get_mla_metadata", "get_mla_metadata", seqlens_k=seqlens_k,
                       num_heads_per_head_k=num_heads_per_head_k, num_heads_k=num_heads_k,
                       tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)

    def get_mla_metadata_fake(
        seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
    ) -> List[torch.Tensor]:
        env = plan(seqlens_k, num_heads_per_head_k, num_heads_k)
        return [
            seqlens_k.new_empty((env["partitions"], TILE_SCHEDULER_METADATA_SIZE)),
            seqlens_k.new_empty((env["batch_size"] + 1,)),
        ]

    def get_mla_metadata_out_fake(seqlens_k, num_heads_per_head_k, num_heads_k,
                                  tile_scheduler_metadata, num_splits) -> None:
        plan(seqlens_k, num_heads_per_head_k, num_heads_k, tile_scheduler_metadata, num_splits)

    def forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                tile_scheduler_metadata, num_splits, out=None, softmax_lse=None, workspace=None):
        return checked("mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla", q=q, kcache=kcache,
                       vcache_=vcache_, head_size_v=head_size_v, seqlens_k=seqlens_k,
                       block_table=block_table, softmax_scale=softmax_scale,
                       tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits,
                       out=out, softmax_lse=softmax_lse, workspace=workspace)

    def mha_fwd_kvcache_mla_fake(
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
    ) -> List[torch.Tensor]:
        e = forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                    tile_scheduler_metadata, num_splits)
        # The operator's views and copies, on meta stand-ins, give the strides.
        out, softmax_lse = restore_layout(
            torch.empty((e["batch_size"], e["seqlen_q"], e["num_heads_k"], head_size_v),
                        device="meta"),
            torch.empty((e["batch_size"], e["num_heads_k"], e["seqlen_q"]), device="meta"),
            e["query_len"], e["query_heads"])
        return [q.new_empty_strided(out.shape, out.stride()),
                q.new_empty_strided(softmax_lse.shape, softmax_lse.stride(), dtype=torch.float32)]

    def mha_fwd_kvcache_mla_out_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                     softmax_scale, is_causal_, tile_scheduler_metadata,
                                     num_splits, out, softmax_lse, workspace) -> None:
        forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)

    def fp8(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
            tile_scheduler_metadata, num_splits, k_scale, out=None, softmax_lse=None,
            workspace=None):
        return checked("mha_fwd_kvcache_mla_fp8", "mha_fwd_kvcache_mla_fp8", q=q, kcache=kcache,
                       head_size_v=head_size_v, seqlens_k=seqlens_k, block_table=block_table,
                       softmax_scale=softmax_scale,
                       tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits,
                       k_scale=k_scale, out=out, softmax_lse=softmax_lse, workspace=workspace)

    def mha_fwd_kvcache_mla_fp8_fake(
        q: torch.Tensor,
        kcache: torch.Tensor,
        head_size_v: int,
        seqlens_k: torch.Tensor,
        block_table: torch.Tensor,
        softmax_scale: float,
        is_causal: bool,
        tile_scheduler_metadata: torch.Tensor,
        num_splits: torch.Tensor,
        k_scale: torch.Tensor,
    ) -> List[torch.Tensor]:
        e = fp8(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
                tile_scheduler_metadata, num_splits, k_scale)
        out = q.new_empty((e["batch_size"], e["query_len"], e["query_heads"], head_size_v))
        softmax_lse = q.new_empty((e["batch_size"], e["query_heads"], e["query_len"]),
                                  dtype=torch.float32)
        return [out, softmax_lse]

    def mha_fwd_kvcache_mla_fp8_out_fake(q, kcache, head_size_v, seqlens_k, block_table,
                                         softmax_scale, is_causal, tile_scheduler_metadata,
                                         num_splits, k_scale, out, softmax_lse,
                                         workspace) -> None:
        fp8(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
            tile_scheduler_metadata, num_splits, k_scale, out, softmax_lse, workspace)

    def sparse(q, kcache, indices, topk_length, head_size_v, softmax_scale,
               tile_scheduler_metadata, num_splits, out=None, softmax_lse=None, workspace=None):
        return checked("mha_fwd_sparse_mla", "mha_fwd_sparse_mla", q=q, kcache=kcache,
                       indices=indices, topk_length=topk_length, head_size_v=head_size_v,
                       softmax_scale=softmax_scale,
                       tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits,
                       out=out, softmax_lse=softmax_lse, workspace=workspace)

    def mha_fwd_sparse_mla_fake(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                                tile_scheduler_metadata, num_splits) -> List[torch.Tensor]:
        e = sparse(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                   tile_scheduler_metadata, num_splits)
        return [q.new_empty((e["batch_size"], e["query_len"], e["heads"], head_size_v)),
                q.new_empty((e["batch_size"], e["heads"], e["query_len"]), dtype=torch.float32)]

    def mha_fwd_sparse_mla_out_fake(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                                    tile_scheduler_metadata, num_splits, out, softmax_lse,
                                    workspace) -> None:
        sparse(q, kcache, indices, topk_length, head_size_v, softmax_scale,
               tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)

    return {
        "get_mla_metadata": get_mla_metadata_fake,
        "mha_fwd_kvcache_mla": mha_fwd_kvcache_mla_fake,
        "get_mla_metadata_out": get_mla_metadata_out_fake,
        "mha_fwd_kvcache_mla_out": mha_fwd_kvcache_mla_out_fake,
        "mha_fwd_kvcache_mla_fp8": mha_fwd_kvcache_mla_fp8_fake,
        "mha_fwd_kvcache_mla_fp8_out": mha_fwd_kvcache_mla_fp8_out_fake,
        "mha_fwd_sparse_mla": mha_fwd_sparse_mla_fake,
        "mha_fwd_sparse_mla_out": mha_fwd_sparse_mla_out_fake,
    }


def _functionalize_kernel(twin):
    """A Functionalize kernel that runs `twin` on the functional tensors'
    current values and declares no input written."""

    functionalize = torch._C.DispatchKeySet(torch._C.DispatchKey.Functionalize)

    def kernel(*args):
        inner = []
        for a in args:
            if isinstance(a, torch.Tensor) and torch._is_functional_tensor(a):
                torch._sync(a)
                a = torch._from_functional_tensor(a)
            inner.append(a)
        with torch._C._ExcludeDispatchKeyGuard(functionalize):
            outs = twin(*inner)
        return [torch._to_functional_tensor(o) for o in outs]

    return kernel


def registered_schema(namespace: str, name: str) -> str:
    """The schema of `namespace::name` as the registry holds it, without the
    qualified name: "(Tensor($0! -> ) seqlens_k, ...) -> Tensor[]"."""
    text = str(torch._C._get_schema(f"{namespace}::{name}", ""))
    return text[text.index("("):]


def functional_schema(schema: str) -> str:
    """The same arguments without alias annotations (no write marks)."""
    return re.sub(r"Tensor\([^)]*\)", "Tensor", schema)


def functional_namespace(namespace: str) -> str:
    return namespace + "_functional"


# The operators whose schemas declare writes they do not make.
_TWINNED = ("get_mla_metadata", "mha_fwd_kvcache_mla")


def register(
    namespace: str,
    device_type: Union[str, Tuple[str, ...]],
    device_properties: DeviceProperties,
) -> List[torch.library.Library]:
    """Registers the fakes of the operators of `namespace`, the functional
    twins of the specified two in `functional_namespace(namespace)` and the
    Functionalize kernels that route traced calls to them. Returns the
    libraries holding the registrations (they last as long as these
    objects)."""
    fakes = make_fakes(device_type, device_properties)
    twins_ns = functional_namespace(namespace)
    twins = torch.library.Library(twins_ns, "FRAGMENT")  # noqa: TOR901
    routes = torch.library.Library(namespace, "FRAGMENT")  # noqa: TOR901
    for name, fake in fakes.items():
        torch.library.register_fake(f"{namespace}::{name}", fake, lib=routes)
        if name not in _TWINNED:
            continue
        op = getattr(getattr(torch.ops, namespace), name).default
        twins.define(name + functional_schema(registered_schema(namespace, name)))

        def run(*args, _op=op):
            return _op(*args)

        twins.impl(name, run, "CompositeExplicitAutograd")
        twin = getattr(getattr(torch.ops, twins_ns), name).default
        torch.library.register_fake(f"{twins_ns}::{name}", fake, lib=twins)
        routes.impl(name, _functionalize_kernel(twin), "Functionalize")
    return [twins, routes]
