"""Every argument check of the operators, once: what each operator refuses,
in which order and in which words.

Two readers, one table:
- the host: `cmake/kavro_checks_gen.py` (run by the build) turns each check
  list below into a C++ function of straight TORCH_CHECK-like code
  (<build>/generated/kavro_mla/kavro_checks_table.inc, included by
  kavro_mla/kavro_mla_validation.cu), which the operators call before they
  allocate or launch anything;
- the fakes: `_tracing.py` runs the same lists over tensor metadata (the
  sizes may be symbolic: the comparisons then record guards).
tests/fake_agreement.py runs calls through both and requires the same
outcome, refusal by refusal.

A list is a sequence of entries, run in order:
- `check(cond, message)`: refuse with `message` unless `cond` holds. The
  message's first line names the argument (or is the text callers match
  on); `{expr}` in it is replaced by the value of `expr`, `{expr:g}` for
  floats. `generic(text)` as the message words it as PyTorch's condition-only
  check does ("Expected <text> to be true, but got false. ...").
- `let(name, expr)`: a value later entries use.
- `with when(cond):` the entries inside run only where `cond` holds.
A refusal raises from the operator (the function named in the error) with
the source location `kavro_mla/kavro_mla_api` (the callers' name for the host
unit) and the line of its entry in this file, or the fixed line it is given
(`line=`: the planner's first three checks, which callers match on).

Expressions are Python syntax restricted to what both readers share:
names (arguments, lets, the constants in CONSTANTS), integer arithmetic
(`+ - * % //` on non-negative values), comparisons (chains allowed),
`and`/`or`/`not`, and calls of the helpers in HELPERS, which the host
implements in kavro_mla/kavro_mla_validation.cu and the fakes in
_tracing.py (`_HELPERS`): each is a one-line question about a tensor.
Tensor arguments declared optional (`T?`) are None / undefined when absent
and may be used only under `given(...)`.

Pointer alignment is the one thing the two readers see differently: the host
reads the data pointer; a fake has none and takes the tensor's address to be
its storage offset past an allocation aligned as PyTorch's allocators align
them. An allocation that itself starts misaligned (torch.frombuffer over
foreign memory) is refused by the operator only (tests/test_alignment.py).

To add an operator (or a check):
1. OPERATORS: its checked arguments, in the order of the C++ call below
   (an out variant shares its operator's list: its buffers are optional
   tensors, absent for the allocating call).
2. A function of `Checks` with its entries, in the order the operator
   refuses; reuse the shared pieces (`_given`, `_on_device`, `_written`,
   `_overlaps`) and, for an operator that shares another's checks, build
   both from one function with the differences as branches (as `forward`),
   so that their common checks are one entry each, in one order.
3. `tables()`: a line naming it.
4. The operator calls the generated `kavro::checks::check_<name>(op, ...)`
   (kavro_mla_validation.h) first, under its device guard; its fake (in
   `_tracing.make_fakes`) calls `checked("<name>", op, **arguments)`, which
   runs `_tracing.run_checks` with the call's helpers, and reads the values
   the table let (extents) from what it returns.
5. A helper the expressions need: a line in HELPERS, a function in
   namespace `helpers` of kavro_mla/kavro_mla_validation.cu and an entry
   in `_tracing._helpers` (_tracing asserts it answers every helper of
   HELPERS, the generator refuses a call of anything else, the C++ build
   fails on a helper it lacks).
tests/fake_agreement.py then holds the two readers to one outcome; give the
operator a table of refused calls run through both (as
tests/test_forward_checks.py).
"""

from __future__ import annotations

import sys
from contextlib import contextmanager
from typing import Dict, List, NamedTuple, Optional, Tuple

# The source location every refusal carries (with the line of its entry).
UNIT = "kavro_mla/kavro_mla_api"

GENERIC_TAIL = ("  (Could this error message be improved?  If so, please report an enhancement "
                "request to PyTorch.)")

# Name -> C++ expression of the constants the expressions may use; the fakes
# take their values from _constants.py (the same header) or below.
CONSTANTS = {
    "MAX_INT32": "kMaxInt32",
    "MAX_GRID_Y": "kMaxGridY",
    "HEAD_SIZE_QK": "kHeadSizeQK",
    "HEAD_SIZE_V": "kHeadSizeV",
    "TOKENS_PER_BLOCK": "kTokensPerBlock",
    "MAX_PARTITIONS": "kMaxPartitions",
    "MAX_BATCH_SIZE": "MaxBatchSize",
    "TILE_SCHEDULER_METADATA_SIZE": "TileSchedulerMetaDataSize",
    "SCALE_LIMIT": "kScaleLimit",
    "INT32": "at::kInt",
    "FLOAT32": "at::kFloat",
    "BFLOAT16": "at::kBFloat16",
    "FLOAT16": "at::kHalf",
    "FLOAT8_E4M3FN": "at::kFloat8_e4m3fn",
    "UINT8": "at::kByte",
}

# The helpers both readers implement: name -> what it answers.
HELPERS = {
    "given": "the tensor is present (not None, not undefined)",
    "dim": "number of dimensions",
    "size": "extent of a dimension (negative counts from the end)",
    "stride": "element stride of a dimension (negative counts from the end)",
    "numel": "number of elements",
    "sizes": "the extents, printed as [a, b]",
    "dtype": "element type",
    "dtype_name": "element type as Python prints it (torch.float32)",
    "contiguous": "is_contiguous()",
    "on_device": "a tensor of the library's device (fakes: or meta, where the reference is)",
    "device": "the device, printed as PyTorch prints it",
    "same_device": "both tensors on one device",
    "extents_fit_int32": "every extent at most 2^31 - 1",
    "aligned": "address a multiple of n bytes (fakes: the storage offset's)",
    "rows_aligned": "address 16-byte aligned, every stride but the last a multiple of 16 bytes",
    "query_rows_aligned": "rows_aligned of the query regrouped over n key heads",
    "scale_finite": "finite as float32, also times log2(e)",
    "same_data_start": "the two tensors start at one address of one storage",
    "same_head_strides": "strides 0 to 2 equal",
    "overlap": "the two tensors' byte ranges intersect in one storage",
    "workspace_size": "mha_fwd_kvcache_mla_workspace_size of the extents",
    "is_sm90": "the current device is compute capability 9.0 (fakes: where one reports)",
    "multiprocessor_count": "multiprocessors of the device of the tensor",
    "num_partitions": "plan rows for (multiprocessors, query heads per key head, key heads)",
    "head_groups": "groups of 64 query heads per key head",
    "element_size": "bytes per element",
}


class Entry(NamedTuple):
    kind: str  # "check", "let", "begin" (of a `when` block), "end"
    expr: str  # the condition, the value, or the block's condition
    message: str = ""  # "check": the message template; "let": the name
    line: int = 0  # the line callers see


# Operator name -> the checked arguments in the order of its C++ function:
# "name:T" a tensor, "name:T?" an optional tensor, "name:i" an int64,
# "name:f" a double.
OPERATORS: Dict[str, Tuple[str, ...]] = {
    "get_mla_metadata": ("seqlens_k:T", "num_heads_per_head_k:i", "num_heads_k:i",
                         "tile_scheduler_metadata:T?", "num_splits:T?"),
    "mha_fwd_kvcache_mla": (
        "q:T?", "kcache:T?", "vcache_:T?", "head_size_v:i", "seqlens_k:T?", "block_table:T?",
        "softmax_scale:f", "tile_scheduler_metadata:T?", "num_splits:T?", "out:T?",
        "softmax_lse:T?", "workspace:T?"),
    "mha_fwd_kvcache_mla_fp8": (
        "q:T?", "kcache:T?", "head_size_v:i", "seqlens_k:T?", "block_table:T?",
        "softmax_scale:f", "tile_scheduler_metadata:T?", "num_splits:T?", "k_scale:T?",
        "out:T?", "softmax_lse:T?", "workspace:T?"),
    "mha_fwd_sparse_mla": (
        "q:T?", "kcache:T?", "indices:T?", "topk_length:T?", "head_size_v:i", "softmax_scale:f",
        "tile_scheduler_metadata:T?", "num_splits:T?", "out:T?", "softmax_lse:T?",
        "workspace:T?"),
    "mha_fwd_kvcache_mla_workspace_size": (
        "batch_size:i", "query_len:i", "num_heads_q:i", "num_heads_k:i", "num_partitions:i",
        "head_size_v:i"),
}


def generic(text: str) -> str:
    """The words of PyTorch's check without a message, for condition `text`."""
    return f"Expected {text} to be true, but got false." + GENERIC_TAIL


class Checks:
    """The entries of one operator, recorded with the lines they are written on."""

    def __init__(self) -> None:
        self.entries: List[Entry] = []

    def check(self, cond: str, message: str, line: Optional[int] = None) -> None:
        self.entries.append(Entry("check", cond, message, line or sys._getframe(1).f_lineno))

    def let(self, name: str, expr: str) -> None:
        self.entries.append(Entry("let", expr, name, sys._getframe(1).f_lineno))

    @contextmanager
    def when(self, cond: str):
        self.entries.append(Entry("begin", cond, "", sys._getframe(2).f_lineno))
        yield
        self.entries.append(Entry("end", ""))


# --------------------------------------------------------------- shared pieces

def _given(c: Checks, *names: str) -> None:
    for name in names:
        c.check(f"given({name})", f"{name} must be a tensor, got None (an undefined tensor)")


def _same_device(c: Checks, name: str, ref: str) -> None:
    # After the argument's own device check: every tensor of a call lives on
    # the device of its reference (q; the planner: seqlens_k).
    c.check(f"same_device({name}, {ref})",
            f"{name} must be on the device of {ref} ({{device({ref})}}), got {{device({name})}}")


def _on_device(c: Checks, name: str, ref: str) -> None:
    c.check(f"on_device({name}, {ref})", f"{name} must be on CUDA")
    _same_device(c, name, ref)


def _written(c: Checks, name: str, dtype: str, dtype_words: str, ref: str,
             shape: str, dims: str) -> None:
    """A caller-owned tensor the kernels write: dtype, device, shape,
    contiguity, 16-byte alignment (its rows are written with 16-byte stores)."""
    c.check(f"dtype({name}) == {dtype}", f"{name} must have {dtype_words}")
    c.check(f"same_device({name}, {ref})",
            f"{name} must be on the device of {ref} ({{device({ref})}}), got {{device({name})}}")
    c.check(f"sizes({name}) == [{shape}]",
            f"{name} must have shape {dims} = [{{{shape.replace(', ', '}, {')}}}], "
            f"got {{sizes({name})}}")
    c.check(f"contiguous({name})", f"{name} must be contiguous")
    c.check(f"aligned({name}, 16)", f"{name} must be 16-byte aligned")


def _workspace(c: Checks, needed: str, size_words: str) -> None:
    """The caller's float32 scratch of a forward out variant, of at least
    `needed` elements."""
    with c.when("given(workspace)"):
        c.let("needed", needed)
        c.check("dtype(workspace) == FLOAT32", "workspace must have dtype float32")
        _same_device(c, "workspace", "q")
        c.check("contiguous(workspace)", "workspace must be contiguous")
        c.check("aligned(workspace, 16)", "workspace must be 16-byte aligned")
        c.check("numel(workspace) >= needed",
                f"workspace must have at least {{needed}} float32 elements ({size_words}), got "
                "{numel(workspace)}")


def _overlaps(c: Checks, written: Tuple[str, ...], read: Tuple[str, ...]) -> None:
    """No written buffer shares bytes with another written buffer or with an
    input: the kernels would write over what they or the caller still read
    (a workspace on the cache's storage overwrote the cache)."""
    for i, a in enumerate(written):
        for b in written[i + 1:] + read:
            with c.when(f"given({a}) and given({b})"):
                c.check(f"not overlap({a}, {b})",
                        f"{a} must not overlap {b}: the operator writes {a} and "
                        f"{'writes' if b in written else 'reads'} {b}, and the two share memory")


# --------------------------------------------------------------- the planner

def planner() -> Checks:
    c = Checks()
    # What the checks below and the 32-bit plan arithmetic take for granted.
    _given(c, "seqlens_k")
    c.check("dim(seqlens_k) == 1",
            "seqlens_k must have 1 dimension (batch_size), got {dim(seqlens_k)}")
    c.check("0 <= num_heads_per_head_k <= MAX_INT32",
            "num_heads_per_head_k must be between 0 and 2^31 - 1, got {num_heads_per_head_k}")
    c.check("0 <= num_heads_k <= MAX_INT32",
            "num_heads_k must be between 0 and 2^31 - 1, got {num_heads_k}")
    # Callers match on these three and their lines.
    c.check("on_device(seqlens_k, seqlens_k)", "seqlens_k must be on CUDA", line=24)
    c.check("contiguous(seqlens_k)", generic("seqlens_k.is_contiguous()"), line=25)
    c.check("dtype(seqlens_k) == INT32", generic("seqlens_k.dtype() == torch::kInt32"), line=26)
    c.let("batch_size", "size(seqlens_k, 0)")
    c.check("batch_size < MAX_BATCH_SIZE",
            "get_mla_metadata plans at most {MAX_BATCH_SIZE - 1} sequences (seqlens_k must have "
            "fewer than {MAX_BATCH_SIZE} entries), got {batch_size}")
    c.let("sms", "multiprocessor_count(seqlens_k)")
    c.let("partitions", "num_partitions(sms, num_heads_per_head_k, num_heads_k)")
    c.check("partitions != 0 or batch_size == 0",
            "get_mla_metadata: the head configuration leaves no partition for the batch: "
            "num_heads_k ({num_heads_k}) times the groups of 64 query heads per key head "
            "({head_groups(num_heads_per_head_k)} for num_heads_per_head_k = "
            "{num_heads_per_head_k}) must be positive and at most the device's multiprocessor "
            "count ({sms})")
    # The lengths are read with 4-byte loads.
    c.check("batch_size == 0 or aligned(seqlens_k, 4)", "seqlens_k must be 4-byte aligned")
    # The out variant's plan tensors (written with 16-byte stores).
    with c.when("given(tile_scheduler_metadata)"):
        _written(c, "tile_scheduler_metadata", "INT32", "dtype int32",
                 "seqlens_k", "partitions, TILE_SCHEDULER_METADATA_SIZE",
                 "(num_partitions, TileSchedulerMetaDataSize)")
        _written(c, "num_splits", "INT32", "dtype int32", "seqlens_k",
                 "batch_size + 1", "(batch_size + 1)")
        _overlaps(c, ("tile_scheduler_metadata", "num_splits"), ("seqlens_k",))
    return c


# --------------------------------------------------------------- the forward operators

def forward(fp8: bool) -> Checks:
    """Both forward operators, in one order: the 16-bit operator's, with the
    FP8 operator's own checks (element types, k_scale) in the places of the
    16-bit ones they replace."""
    c = Checks()
    plan = "tile_scheduler_metadata"
    # What the checks below, the 32-bit record fields and the launch grids take
    # for granted; refused before anything is allocated or launched.
    _given(c, "q", "kcache", "seqlens_k", "block_table", plan, "num_splits")
    if fp8:
        _given(c, "k_scale")
    c.check("dim(q) != 0",
            "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got 0")
    c.check("dim(kcache) != 0",
            "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, "
            "head_size), got 0")
    if not fp8:
        c.check("not given(vcache_) or dim(vcache_) != 0",
                "vcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, "
                "head_size_v), got 0")
    c.check("dim(block_table) != 0",
            "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got 0")
    # The extents the 32-bit record fields and the launch grids hold; limits
    # that need a rank wait for its check where it comes later.
    plan_dims = "(num_partitions, TileSchedulerMetaDataSize)"
    c.check(f"dim({plan}) == 2", f"{plan} must have 2 dimensions {plan_dims}, got {{dim({plan})}}")
    for name, dims in (("q", "(batch_size, seqlen_q, num_heads, head_size)"),
                       ("kcache", "(num_blocks, page_block_size, num_heads_k, head_size)"),
                       ("block_table", "(batch_size, max_num_blocks_per_seq)"),
                       (plan, plan_dims)):
        c.check(f"extents_fit_int32({name})",
                f"{name} must have extents below 2^31 {dims}, got {{sizes({name})}}")
    with c.when("dim(kcache) == 4"):
        c.check("size(kcache, 2) <= MAX_GRID_Y",
                "kcache must have at most {MAX_GRID_Y} key heads (num_heads_k, the split grid's "
                "y extent), got {size(kcache, 2)}")
    with c.when("dim(q) == 4"):
        # Regrouped rows (query length x query heads) and all rows of the
        # batch (the combine grid) are 32-bit counts; the partial buffers
        # have batch_size + num_partitions slots and grow with the plan's
        # rows (a plan of a million rows used to allocate tens of GB before
        # its row count was refused).
        c.check("size(q, 1) * size(q, 2) <= MAX_INT32",
                "q must have at most 2^31 - 1 query rows per sequence (seqlen_q x num_heads), got "
                "{size(q, 1) * size(q, 2)}")
        c.check("size(q, 0) * size(q, 1) * size(q, 2) <= MAX_INT32",
                "q must have at most 2^31 - 1 query rows in all (batch_size x seqlen_q x "
                "num_heads), got {size(q, 0) * size(q, 1) * size(q, 2)}")
        c.check(f"size(q, 0) + size({plan}, 0) <= MAX_INT32",
                f"batch_size + num_partitions must be below 2^31, got "
                f"{{size(q, 0) + size({plan}, 0)}}")
        c.check(f"size(q, 0) * size(q, 1) * size(q, 2) == 0 or size({plan}, 0) <= MAX_PARTITIONS",
                f"{plan} has {{size({plan}, 0)}} rows; at most {{MAX_PARTITIONS}} partitions are "
                "supported")
    c.check("head_size_v <= HEAD_SIZE_V",
            "head_size_v must be at most {HEAD_SIZE_V}, got {head_size_v}")
    # The kernels scale in float32, by softmax_scale and by softmax_scale x
    # log2(e): both must be finite there (NaN and infinities are refused too).
    c.check("scale_finite(softmax_scale)",
            "softmax_scale must be finite in float32, also times log2(e) (|softmax_scale| <= "
            "{SCALE_LIMIT:g}), got {softmax_scale:g}")
    # The device of the query runs the kernels: compute capability 9.0 exactly.
    c.check("is_sm90(q)", generic("is_sm90"))

    # Element types and devices.
    if fp8:
        c.check("dtype(q) == BFLOAT16 or dtype(q) == FLOAT16",
                "q must have dtype torch.bfloat16 or torch.float16, got {dtype_name(q)}")
        c.check("dtype(kcache) == FLOAT8_E4M3FN",
                "kcache must have dtype torch.float8_e4m3fn, got {dtype_name(kcache)}")
    else:
        # Without a value cache the values are the first head_size_v columns of the keys.
        c.let("vcache", "vcache_ if given(vcache_) else kcache")
        c.check("dtype(q) == dtype(kcache)", "query and key must have the same dtype")
    c.check("on_device(q, q)", "q must be on CUDA")
    _on_device(c, "kcache", "q")
    if not fp8:
        _on_device(c, "vcache", "q")
        for name in ("q", "kcache", "vcache"):
            c.check(f"stride({name}, -1) == 1", "Input tensor must have contiguous last dimension")
    else:
        for name in ("q", "kcache"):
            c.check(f"stride({name}, -1) == 1", f"{name} must have contiguous last dimension")
    _on_device(c, "block_table", "q")
    c.check("dtype(block_table) == INT32", "block_table must have dtype torch.int32")
    c.check("stride(block_table, -1) == 1", "block_table must have contiguous last dimension")
    if fp8:
        # One float32 on the device: the kernel reads it, so the step stays capturable.
        c.check("dtype(k_scale) == FLOAT32",
                "k_scale must have dtype torch.float32, got {dtype_name(k_scale)}")
        _on_device(c, "k_scale", "q")
        c.check("numel(k_scale) == 1 and dim(k_scale) <= 1",
                "k_scale must have one element (shape () or (1,)), got shape {sizes(k_scale)}")

    # Ranks, then the extents read from them.
    c.check("dim(q) == 4", "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    c.let("batch_size", "size(q, 0)")
    c.let("query_len", "size(q, 1)")
    c.let("query_heads", "size(q, 2)")
    c.let("head_size", "size(q, 3)")
    if fp8:
        c.check("head_size == HEAD_SIZE_QK",
                "q must have head_size {HEAD_SIZE_QK}, got {head_size}")
    else:
        c.check("head_size % 8 == 0", "head_size should be a multiple of 8")
        c.check("head_size_v % 32 == 0", "head_size_v should be a multiple of 32")
    c.check("dim(block_table) == 2",
            "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got "
            "{dim(block_table)}")
    c.check("dim(kcache) == 4",
            "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), "
            "got {dim(kcache)}")
    c.let("page_block_size", "size(kcache, 1)")
    c.let("num_heads_k", "size(kcache, 2)")
    c.check("batch_size > 0", "batch size must be postive")
    c.check("num_heads_k != 0 and query_heads % num_heads_k == 0",
            "Number of heads in key/value must divide number of heads in query")
    c.let("seqlen_q", "query_len * (query_heads // num_heads_k)")
    c.check("size(kcache, 3) == head_size",
            "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    if not fp8:
        with c.when("given(vcache_)"):
            c.check("sizes(vcache) == [size(kcache, 0), page_block_size, num_heads_k, head_size_v]",
                    "vcache must have shape (num_blocks, page_block_size, num_heads_k, "
                    "head_size_v)")
    c.check("size(block_table, 0) == batch_size",
            "block_table must have shape (batch_size, max_num_blocks_per_seq)")
    c.check("dtype(seqlens_k) == INT32", "seqlens_k must have dtype int32")
    _on_device(c, "seqlens_k", "q")
    c.check("contiguous(seqlens_k)", "seqlens_k must be contiguous")
    c.check("dim(seqlens_k) == 1 and size(seqlens_k, 0) == batch_size",
            "seqlens_k must have shape (batch_size)")
    c.check("head_size_v >= 0", "head_size_v must not be negative, got {head_size_v}")

    # The out variants' results (refused before the plan is looked at).
    with c.when("given(out)"):
        _written(c, "out", "dtype(q)", "the dtype of q", "q",
                 "batch_size, query_len, query_heads, head_size_v",
                 "(batch_size, seqlen_q, num_heads, head_size_v)")
        _written(c, "softmax_lse", "FLOAT32", "dtype float32", "q",
                 "batch_size, query_heads, query_len", "(batch_size, num_heads, seqlen_q)")

    # The plan rows and split counts the kernels read.
    c.check(f"dtype({plan}) == INT32", f"{plan} must have dtype int32")
    if fp8:
        c.check(f"size({plan}, 1) == TILE_SCHEDULER_METADATA_SIZE",
                f"{plan} must have shape (num_partitions, {{TILE_SCHEDULER_METADATA_SIZE}})")
    else:
        c.check(f"size({plan}, 1) == TILE_SCHEDULER_METADATA_SIZE",
                generic("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"))
    _on_device(c, plan, "q")
    c.check(f"contiguous({plan})", f"{plan} must be contiguous")
    c.check("dtype(num_splits) == INT32", "num_splits must have dtype int32")
    _on_device(c, "num_splits", "q")
    c.check("contiguous(num_splits)", "num_splits must be contiguous")
    # The kernels read entries 0 to batch_size; a shorter tensor would be read past its end.
    c.check("numel(num_splits) >= batch_size + 1",
            "num_splits must have at least batch_size + 1 ({batch_size + 1}) entries, got "
            "{numel(num_splits)}")

    # The caller's scratch: the partial results, then the staging area of the
    # regrouped results where they cannot be views of the caller's (one
    # workspace size serves both operators).
    _workspace(c, f"workspace_size(batch_size, query_len, query_heads, num_heads_k, "
                  f"size({plan}, 0), head_size_v)", "mha_fwd_kvcache_mla_workspace_size")
    # What the kernels write never shares memory with what they write or read
    # otherwise (the staging area is part of the workspace, so `out` over it
    # is refused here, before the kernels run).
    read = ("q", "kcache") + (("vcache",) if not fp8 else ()) + (
        "seqlens_k", "block_table", plan, "num_splits") + (("k_scale",) if fp8 else ())
    with c.when("given(out)"):
        _overlaps(c, ("out", "softmax_lse", "workspace"), read)

    if not fp8:
        c.check("head_size == 576", generic("head_size == 576"))
        c.check("dtype(q) == BFLOAT16 or dtype(q) == FLOAT16", "Unsupported tensor dtype for query")

    # What the launchers run, refused here and never handed to them; an empty
    # query (query length 0 or no query heads) needs no launch.
    with c.when("seqlen_q > 0"):
        c.check("head_size_v == HEAD_SIZE_V",
                "{op} supports head_size_v == {HEAD_SIZE_V} only, got {head_size_v}")
        c.check("page_block_size == TOKENS_PER_BLOCK",
                "{op} supports page_block_size == {TOKENS_PER_BLOCK} only, got {page_block_size}")
        if not fp8:
            c.check("same_data_start(vcache, kcache)",
                    "vcache must start at the data of kcache: the values are the first "
                    "head_size_v columns of the key rows")
            c.check("same_head_strides(vcache, kcache)",
                    "vcache must have the block, token and head strides of kcache: the values are "
                    "the first head_size_v columns of the key rows")
        # The kernels' vector accesses: 16-byte async copies of the query rows,
        # 16-byte loads or copies of the cache rows and of the plan rows;
        # 4-byte loads of the int32 tensors and of k_scale.
        c.check("query_rows_aligned(q, num_heads_k)",
                "q rows must be 16-byte aligned: data pointer at a 16-byte boundary and strides "
                "multiples of {16 // element_size(q)} elements")
        c.check("rows_aligned(kcache)",
                "kcache rows must be 16-byte aligned: data pointer at a 16-byte boundary and "
                "strides multiples of {16 // element_size(kcache)} elements")
        c.check(f"aligned({plan}, 16)",
                f"{plan} must be 16-byte aligned (its rows are read with 16-byte loads): data "
                "pointer at a 16-byte boundary")
        for name in ("seqlens_k", "block_table", "num_splits") + (("k_scale",) if fp8 else ()):
            c.check(f"aligned({name}, 4)", f"{name} must be 4-byte aligned")
        c.check(f"size({plan}, 0) > 0",
                f"{plan} has no rows: a non-empty batch needs a plan with at least one partition")
        c.check(f"size({plan}, 0) <= MAX_PARTITIONS",
                f"{plan} has {{size({plan}, 0)}} rows; at most {{MAX_PARTITIONS}} partitions are "
                "supported")
    return c


def sparse() -> Checks:
    """Sparse decoding (kavro_mla/kavro_mla_sparse_api.cu): each query token
    one sequence of the plan, its keys the cache rows its index list names."""
    c = Checks()
    plan = "tile_scheduler_metadata"
    _given(c, "q", "kcache", "indices", plan, "num_splits")
    c.check("on_device(q, q)", "q must be on CUDA")
    for name in ("kcache", "indices", plan, "num_splits"):
        _on_device(c, name, "q")
    with c.when("given(topk_length)"):
        _on_device(c, "topk_length", "q")
    # The device of the query runs the kernels: compute capability 9.0 exactly.
    c.check("is_sm90(q)", generic("is_sm90"))
    c.check("dim(q) == 4",
            "q must have 4 dimensions (batch_size, query_len, num_heads_q, {HEAD_SIZE_QK}), got "
            "{dim(q)}")
    c.check("dtype(q) == BFLOAT16 or dtype(q) == FLOAT16",
            "q must have dtype torch.bfloat16 or torch.float16, got {dtype_name(q)}")
    c.check("size(q, 3) == HEAD_SIZE_QK", "q must have head size {HEAD_SIZE_QK}, got {size(q, 3)}")
    # At most two 64-row query tiles per token.
    c.check("1 <= size(q, 2) <= 128",
            "q must have 1 to 128 query heads (num_heads_q), got {size(q, 2)}")
    # Query rows are copied with 16-byte async copies.
    c.check("stride(q, -1) == 1 and rows_aligned(q)",
            "q rows must be 16-byte aligned: contiguous last dimension, data pointer at a 16-byte "
            "boundary and strides multiples of 8 elements")
    c.let("batch_size", "size(q, 0)")
    c.let("query_len", "size(q, 1)")
    c.let("heads", "size(q, 2)")
    c.let("tokens", "batch_size * query_len")
    c.check("tokens < MAX_BATCH_SIZE",
            "q must have fewer than {MAX_BATCH_SIZE} query tokens (batch_size x query_len: one "
            "plan sequence each), got {tokens}")
    # Two formats, told apart by the element type: 16-bit rows of 576
    # columns, or 656-byte rows of codes, per-tile scales and rope columns.
    c.check("dim(kcache) == 4", "kcache must have 4 dimensions (num_blocks, 64, 1, row), got "
                                "{dim(kcache)}")
    with c.when("dtype(kcache) == UINT8"):
        c.check("size(kcache, 3) == 656",
                "kcache of dtype torch.uint8 (e4m3 codes with per-tile scales) must have rows of "
                "656 bytes, got {size(kcache, 3)}")
    with c.when("dtype(kcache) != UINT8"):
        c.check("dtype(kcache) == dtype(q)",
                "kcache must have the dtype of q ({dtype_name(q)}, rows of 576 columns) or "
                "torch.uint8 (rows of 656 bytes), got {dtype_name(kcache)}")
        c.check("size(kcache, 3) == HEAD_SIZE_QK",
                "kcache of dtype {dtype_name(kcache)} must have rows of {HEAD_SIZE_QK} columns, got "
                "{size(kcache, 3)}")
    c.check("size(kcache, 1) == TOKENS_PER_BLOCK and size(kcache, 2) == 1",
            "kcache must have shape (num_blocks, {TOKENS_PER_BLOCK}, 1, row): pages of 64 rows and "
            "one key head, got {sizes(kcache)}")
    # Entries page x 64 + row are int32.
    c.check("size(kcache, 0) <= MAX_INT32 // TOKENS_PER_BLOCK",
            "kcache must have fewer than 2^25 pages (indices are int32), got {size(kcache, 0)}")
    # Rows are read with 16-byte accesses (656 = 41 x 16).
    c.check("stride(kcache, -1) == 1 and rows_aligned(kcache)",
            "kcache rows must be 16-byte aligned: contiguous last dimension, data pointer at a "
            "16-byte boundary and strides multiples of 16 bytes")
    c.check("dtype(indices) == INT32", "indices must have dtype torch.int32, got {dtype_name(indices)}")
    c.check("dim(indices) == 3 and size(indices, 0) == batch_size and size(indices, 1) == query_len",
            "indices must have shape (batch_size, query_len, topk) = ({batch_size}, {query_len}, "
            "topk), got {sizes(indices)}")
    c.let("topk", "size(indices, 2)")
    c.check("topk <= MAX_INT32 - TOKENS_PER_BLOCK",
            "indices must have topk below 2^31 - 64, got {topk}")
    # Entries are read with 4-byte loads along each token's list.
    c.check("topk == 0 or (stride(indices, -1) == 1 and aligned(indices, 4))",
            "indices must have a contiguous last dimension and be 4-byte aligned")
    with c.when("given(topk_length)"):
        c.check("dtype(topk_length) == INT32",
                "topk_length must have dtype torch.int32, got {dtype_name(topk_length)}")
        c.check("dim(topk_length) == 2 and size(topk_length, 0) == batch_size and "
                "size(topk_length, 1) == query_len",
                "topk_length must have shape (batch_size, query_len) = ({batch_size}, "
                "{query_len}), got {sizes(topk_length)}")
        c.check("contiguous(topk_length) and aligned(topk_length, 4)",
                "topk_length must be contiguous and 4-byte aligned")
    c.check("head_size_v == HEAD_SIZE_V",
            "{op} supports head_size_v == {HEAD_SIZE_V} only, got {head_size_v}")
    c.check("scale_finite(softmax_scale)",
            "softmax_scale must be finite in float32, also times log2(e) (|softmax_scale| <= "
            "{SCALE_LIMIT:g}), got {softmax_scale:g}")
    # The plan of one length per token.
    c.check(f"dtype({plan}) == INT32 and dim({plan}) == 2 and "
            f"size({plan}, 1) == TILE_SCHEDULER_METADATA_SIZE",
            f"{plan} must be int32 of shape (num_partitions, {{TILE_SCHEDULER_METADATA_SIZE}}), "
            f"got {{dtype_name({plan})}} {{sizes({plan})}}")
    c.check(f"1 <= size({plan}, 0) <= MAX_PARTITIONS",
            f"{plan} must have 1 to {{MAX_PARTITIONS}} rows (partitions), got {{size({plan}, 0)}}")
    c.check(f"contiguous({plan}) and aligned({plan}, 16)",
            f"{plan} must be contiguous and 16-byte aligned")
    c.check("dtype(num_splits) == INT32 and contiguous(num_splits) and aligned(num_splits, 4)",
            "num_splits must be contiguous int32, 4-byte aligned")
    c.check("dim(num_splits) == 1 and numel(num_splits) >= tokens + 1",
            "num_splits must have at least batch_size x query_len + 1 ({tokens + 1}) entries, got "
            "{sizes(num_splits)}")
    with c.when("given(out)"):
        _written(c, "out", "dtype(q)", "the dtype of q", "q",
                 "batch_size, query_len, heads, HEAD_SIZE_V",
                 "(batch_size, query_len, num_heads_q, 512)")
        _written(c, "softmax_lse", "FLOAT32", "dtype float32", "q",
                 "batch_size, heads, query_len", "(batch_size, num_heads_q, query_len)")
    # The partial results ((tokens + partitions) x heads rows) and the staged
    # log-sum-exp fit the paged operator's workspace of one key head.
    _workspace(c, f"workspace_size(batch_size, query_len, heads, 1, size({plan}, 0), HEAD_SIZE_V)",
               "mha_fwd_kvcache_mla_workspace_size with num_heads_k 1")
    with c.when("given(out)"):
        _overlaps(c, ("out", "softmax_lse", "workspace"),
                  ("q", "kcache", "indices", "topk_length", plan, "num_splits"))
    return c


def workspace_size() -> Checks:
    c = Checks()
    for name in ("batch_size", "query_len", "num_heads_q", "num_partitions", "head_size_v"):
        c.check(f"{name} >= 0",
                f"mha_fwd_kvcache_mla_workspace_size: {name} must not be negative, got {{{name}}}")
    c.check("num_heads_k > 0",
            "mha_fwd_kvcache_mla_workspace_size: num_heads_k must be positive, got {num_heads_k}")
    return c


def tables() -> Dict[str, List[Entry]]:
    """Operator name -> its entries (made once per reader)."""
    return {
        "get_mla_metadata": planner().entries,
        "mha_fwd_kvcache_mla": forward(fp8=False).entries,
        "mha_fwd_kvcache_mla_fp8": forward(fp8=True).entries,
        "mha_fwd_sparse_mla": sparse().entries,
        "mha_fwd_kvcache_mla_workspace_size": workspace_size().entries,
    }
