"""CUDA graphs: a captured decoding step (plan and forward) replays with new
key lengths. Capture needs host operators that never wait for the device and
never copy device data to the host: checked here on any machine in the
product library's machine code, and by capture and replay on a Hopper GPU
(by hand, and through torch.compile's reduce-overhead mode).
"""

import collections
import re
import subprocess

import pytest
import torch

from conftest import PRODUCT_NAME, VARIANT, load_tracing
from mla_reference import (assert_close_to_reference, dequantize, make_fp8_inputs, make_inputs,
                           reference)

# What a host operator must never reach: waits for the device, queries that
# capture forbids, copies (and allocations that synchronise) through the CUDA
# runtime, and PyTorch's reads of device data.
FORBIDDEN = [
    r"^cuda(Device|Stream|Event|Thread)Synchronize$",
    r"^cuda(Stream|Event)Query$",
    r"^cudaMemcpy",
    r"^cudaMemset",
    r"^cuda(Malloc|Free|HostAlloc|MallocHost|FreeHost|HostRegister)",
    r"^c10::cuda::(warn_or_error_on_sync|device_synchronize|stream_synchronize|memcpy_and_sync)",
    r"^at::_ops::(_local_scalar_dense|item|_to_copy|to_|copy_|nonzero|is_nonzero|equal)",
    r"^at::Tensor::(item|cpu|tolist)",
]


def call_graph(so):
    """Direct calls and jumps of every function of the library, with the
    library's own functions reached through its PLT resolved to themselves,
    and the number of indirect call sites per function."""
    dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(so)], capture_output=True,
                         text=True, check=True).stdout
    calls = collections.defaultdict(set)
    indirect = collections.Counter()
    current = None
    for line in dis.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            current = header.group(1)
            continue
        if current is None:
            continue
        direct = re.search(r"\s(?:call|jmp)\w*\s+[0-9a-f]+ <([^>+]+)>$", line)
        if direct:
            calls[current].add(direct.group(1))
        elif re.search(r"\scall\w*\s+\*", line):
            indirect[current] += 1
    return calls, indirect


def reached_from(calls, roots):
    seen, todo = set(roots), list(roots)
    while todo:
        for target in calls.get(todo.pop(), ()):
            if target.endswith("@plt") and target[:-4] in calls:
                target = target[:-4]  # our own exported function
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def test_host_operators_never_wait_for_or_read_the_device(product_so):
    calls, indirect = call_graph(product_so)
    roots = [f for f in calls if re.fullmatch(
        r"_Z(16get_mla_metadata|19mha_fwd_kvcache_mla|23mha_fwd_kvcache_mla_fp8|"
        r"18mha_fwd_sparse_mla)\w+", f)]
    assert len(roots) == 4, roots
    reached = reached_from(calls, roots)
    imports = demangle(sorted(t[:-4] for t in reached if t.endswith("@plt")))
    bad = [n for n in imports.values() if any(re.search(p, n) for p in FORBIDDEN)]
    assert bad == [], bad
    # The walk does reach the launches and the error queries through the
    # launchers and the kernel stubs...
    names = set(imports.values())
    assert {"cudaGetLastError", "cudaFuncSetAttribute"} <= names, sorted(names)
    assert names & {"cudaLaunchKernel", "__cudaLaunchKernel"}, sorted(names)
    # ...and where the library holds waits of its own (PyTorch 2.7's inline
    # CUDA guard code calls cudaStreamSynchronize and the like; 2.16's headers
    # leave none in the library), no operator reaches them.
    all_imports = demangle(sorted({t[:-4] for ts in calls.values() for t in ts
                                   if t.endswith("@plt")}))
    forbidden_imports = {m + "@plt" for m, n in all_imports.items()
                         if any(re.search(p, n) for p in FORBIDDEN)}
    waiting = {f for f, ts in calls.items() if ts & forbidden_imports}
    if VARIANT.get("torch_version", "2.7").startswith("2.7"):
        assert waiting  # the control this PyTorch's headers provide
    if waiting:
        assert not waiting & reached, sorted(waiting & reached)
    # Indirect calls in reach are PyTorch's own (tensor release through
    # virtual destructors), outside this library's code.
    assert sum(indirect[f] for f in reached) < 200
    # The out variants: the same, but for the one copy of staged results into
    # the caller's tensors (device to device on the query's device, queued on
    # the stream, as capture allows).
    out_roots = [f for f in calls if re.fullmatch(
        r"_Z(20get_mla_metadata_out|23mha_fwd_kvcache_mla_out|27mha_fwd_kvcache_mla_fp8_out|"
        r"22mha_fwd_sparse_mla_out)\w+", f)]
    assert len(out_roots) == 4, out_roots
    out_reached = reached_from(calls, out_roots)
    out_imports = demangle(sorted(t[:-4] for t in out_reached if t.endswith("@plt")))
    def forbidden_but_the_copy(name):
        return (any(re.search(p, name) for p in FORBIDDEN)
                and not name.startswith("at::_ops::copy_::call"))

    bad = [n for n in out_imports.values() if forbidden_but_the_copy(n)]
    assert bad == [], bad
    waits = {m + "@plt" for m, n in all_imports.items() if forbidden_but_the_copy(n)}
    assert not {f for f, ts in calls.items() if ts & waits} & out_reached


# ---------------------------------------------------------------- on a Hopper GPU
def capture(step, device):
    """A CUDA graph of `step` (after one warm-up run on a side stream) and
    the results its replays write."""
    side = torch.cuda.Stream(device)
    side.wait_stream(torch.cuda.current_stream(device))
    with torch.cuda.stream(side):
        step()  # warm-up outside the capture
    torch.cuda.current_stream(device).wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        captured = step()
    return graph, captured


@pytest.mark.hopper
def test_captured_step_replays_with_new_lengths(product_lib, hopper):
    ops = getattr(torch.ops, PRODUCT_NAME)
    torch.cuda.set_device(hopper)
    heads, batch, capacity = 128, 4, 64 * 12
    q, kcache, block_table, seqlens_k, scale = make_inputs([capacity] * batch, 1, heads, seed=11)
    # Static buffers the graph reads; a step only changes their contents.
    static = dict(q=q.to(hopper), kcache=kcache.to(hopper), block_table=block_table.to(hopper),
                  seqlens_k=seqlens_k.to(hopper))

    def step():
        meta, splits = ops.get_mla_metadata(static["seqlens_k"], heads, 1)
        layers = []
        for layer_q in (static["q"], static["q"].flip(-1)):
            layers += ops.mha_fwd_kvcache_mla(layer_q, static["kcache"], None, 512,
                                              static["seqlens_k"], static["block_table"], scale,
                                              False, meta, splits)
        return layers

    graph, captured = capture(step, hopper)

    gen = torch.Generator().manual_seed(5)
    # New lengths each replay, padded rows of length 0 among them.
    for lengths in ([700, 1, 0, 65], [capacity, 0, 0, 0], [64, 63, 129, 0]):
        seqlens = torch.tensor(lengths, dtype=torch.int32)
        new_q = (torch.randn(q.shape, generator=gen) * 0.5).to(q.dtype)
        static["seqlens_k"].copy_(seqlens)
        static["q"].copy_(new_q)
        graph.replay()
        eager = step()
        torch.cuda.synchronize(hopper)
        for got, want in zip(captured, eager):
            assert torch.equal(got, want)
        ref_out, ref_lse = reference(new_q, kcache, block_table, seqlens, scale, False)
        vmax = kcache[..., :512].abs().max().item()
        assert_close_to_reference(captured[0].cpu(), captured[1].cpu(), ref_out, ref_lse, q.dtype,
                                  vmax)


@pytest.mark.hopper
def test_captured_fp8_step_replays_with_new_lengths_and_scale(product_lib, hopper):
    # k_scale is read on the device: a new scale in the same tensor reaches
    # the replay without a new capture.
    ops = getattr(torch.ops, PRODUCT_NAME)
    torch.cuda.set_device(hopper)
    heads, batch, capacity = 64, 4, 64 * 12
    q, codes, block_table, seqlens_k, scale, k_scale = make_fp8_inputs([capacity] * batch, 1,
                                                                       heads, seed=12)
    static = dict(q=q.to(hopper), codes=codes.to(hopper), block_table=block_table.to(hopper),
                  seqlens_k=seqlens_k.to(hopper), k_scale=k_scale.to(hopper))

    def step():
        meta, splits = ops.get_mla_metadata(static["seqlens_k"], heads, 1)
        return ops.mha_fwd_kvcache_mla_fp8(static["q"], static["codes"], 512,
                                           static["seqlens_k"], static["block_table"], scale,
                                           False, meta, splits, static["k_scale"])

    graph, captured = capture(step, hopper)
    for lengths, new_scale in (([700, 1, 0, 65], 0.02), ([capacity, 0, 0, 0], -0.01),
                               ([64, 63, 129, 0], k_scale.item())):
        seqlens = torch.tensor(lengths, dtype=torch.int32)
        static["seqlens_k"].copy_(seqlens)
        static["k_scale"].fill_(new_scale)
        graph.replay()
        eager = step()
        torch.cuda.synchronize(hopper)
        for got, want in zip(captured, eager):
            assert torch.equal(got, want)
        values = dequantize(codes, static["k_scale"].item())
        ref_out, ref_lse = reference(q, values, block_table, seqlens, scale, False)
        assert_close_to_reference(captured[0].cpu(), captured[1].cpu(), ref_out, ref_lse, q.dtype,
                                  values[..., :512].abs().max().item())


@pytest.mark.hopper
def test_captured_sparse_step_replays_with_new_indices_and_lengths(product_lib, hopper):
    # Sparse decoding over both cache formats: the plan from the key lengths
    # and both layers captured once; new index lists and lengths in the same
    # tensors reach every replay.
    from mla_reference import load_sparse_helpers, sparse_reference

    helpers = load_sparse_helpers()
    ops = getattr(torch.ops, PRODUCT_NAME)
    torch.cuda.set_device(hopper)
    heads, batch, query_len, topk, pages = 64, 2, 2, 2048, 64
    gen = torch.Generator().manual_seed(13)
    kcache = torch.randn(pages, 64, 1, 576, generator=gen).to(torch.bfloat16)
    codes = helpers.quantize_kcache_fp8_tiles(kcache)
    q = torch.randn(batch, query_len, heads, 576, generator=gen).to(torch.bfloat16)
    scale = 576 ** -0.5
    static = dict(q=q.to(hopper), kcache=kcache.to(hopper), codes=codes.to(hopper),
                  indices=torch.zeros(batch, query_len, topk, dtype=torch.int32, device=hopper),
                  lengths=torch.full((batch, query_len), topk, dtype=torch.int32, device=hopper))

    def step():
        meta, splits = ops.get_mla_metadata(static["lengths"].flatten(), heads, 1)
        return [t for cache in (static["kcache"], static["codes"]) for t in ops.mha_fwd_sparse_mla(
            static["q"], cache, static["indices"], static["lengths"], 512, scale, meta, splits)]

    graph, captured = capture(step, hopper)
    for lengths in ([[topk, 1], [0, 700]], [[64, 63], [129, topk - 1]]):
        indices = torch.randint(-1, pages * 64, (batch, query_len, topk), generator=gen,
                                dtype=torch.int32)
        lengths = torch.tensor(lengths, dtype=torch.int32)
        static["indices"].copy_(indices)
        static["lengths"].copy_(lengths)
        graph.replay()
        eager = step()
        torch.cuda.synchronize(hopper)
        for got, want in zip(captured, eager):
            assert torch.equal(got, want)
        for i, keys in enumerate((kcache, helpers.dequantize_kcache_fp8_tiles(codes))):
            ref_out, ref_lse = sparse_reference(q, keys, indices, lengths, scale)
            assert_close_to_reference(captured[2 * i].cpu(), captured[2 * i + 1].cpu(), ref_out,
                                      ref_lse, q.dtype, keys[..., :512].float().abs().max().item())


@pytest.fixture(scope="module")
def product_tracing(product_lib):
    """The tracing rules the package registers for the product (the package
    itself would load a second copy of the library next to build/product's)."""

    def device_properties(device):
        index = device.index if device is not None and device.type == "cuda" else None
        props = torch.cuda.get_device_properties(
            torch.cuda.current_device() if index is None else index)
        return props.multi_processor_count, props.major, props.minor

    return load_tracing().register(PRODUCT_NAME, "cuda", device_properties)


@pytest.mark.hopper
@pytest.mark.parametrize("mode", ["default", "reduce-overhead"])
def test_compiled_step_on_the_gpu_matches_eager(product_tracing, hopper, mode):
    # The package's route on the product: fullgraph compile, and inductor's
    # own CUDA graphs (reduce-overhead), replayed with new lengths.
    ops = getattr(torch.ops, PRODUCT_NAME)
    torch.cuda.set_device(hopper)
    heads, capacity = 64, 64 * 8
    q, kcache, block_table, seqlens_k, scale = make_inputs([capacity] * 3, 2, heads, seed=4)
    q, kcache, block_table = q.to(hopper), kcache.to(hopper), block_table.to(hopper)

    def step(q, kcache, seqlens_k, block_table):
        meta, splits = ops.get_mla_metadata(seqlens_k, heads, 1)
        return ops.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, scale, True,
                                       meta, splits)

    compiled = torch.compile(step, fullgraph=True, mode=mode)
    for lengths in ([capacity, 3, 0], [0, 64, 65], [7, 0, 300]):
        seqlens = torch.tensor(lengths, dtype=torch.int32, device=hopper)
        got = [t.clone() for t in compiled(q, kcache, seqlens, block_table)]
        want = step(q, kcache, seqlens, block_table)
        for g, w in zip(got, want):
            assert torch.equal(g, w)


@pytest.mark.hopper
@pytest.mark.parametrize("query_len", [1, 2], ids=["in place", "staged"])
@pytest.mark.parametrize("cache", ["16-bit", "fp8"])
def test_captured_step_on_caller_buffers_replays_with_new_lengths(product_lib, hopper, query_len,
                                                                   cache):
    # The out variants write the plan, the results and the split buffers into
    # static tensors: the captured step allocates nothing and its replays
    # give eager's results in those same tensors (for an FP8 cache also
    # with a new scale in the same k_scale tensor).
    ops = getattr(torch.ops, PRODUCT_NAME)
    torch.cuda.set_device(hopper)
    heads, batch, capacity = 64, 4, 64 * 12
    if cache == "fp8":
        q, kcache, block_table, seqlens_k, scale, k_scale = make_fp8_inputs(
            [capacity] * batch, query_len, heads, seed=12)
    else:
        q, kcache, block_table, seqlens_k, scale = make_inputs([capacity] * batch, query_len,
                                                               heads, seed=12)
        k_scale = None
    dev = dict(q=q.to(hopper), kcache=kcache.to(hopper), block_table=block_table.to(hopper),
               seqlens_k=seqlens_k.to(hopper))
    if k_scale is not None:
        dev["k_scale"] = k_scale.to(hopper)
    rows = query_len * heads
    meta = torch.empty(ops.get_mla_metadata(dev["seqlens_k"], rows, 1)[0].shape,
                       dtype=torch.int32, device=hopper)
    splits = torch.empty(batch + 1, dtype=torch.int32, device=hopper)
    out = torch.empty(batch, query_len, heads, 512, dtype=q.dtype, device=hopper)
    lse = torch.empty(batch, heads, query_len, device=hopper)
    workspace = torch.empty(ops.mha_fwd_kvcache_mla_workspace_size(
        batch, query_len, heads, 1, meta.shape[0], 512), device=hopper)

    def forward(meta, splits, *buffers):
        if cache == "fp8":
            fn = ops.mha_fwd_kvcache_mla_fp8_out if buffers else ops.mha_fwd_kvcache_mla_fp8
            return fn(dev["q"], dev["kcache"], 512, dev["seqlens_k"], dev["block_table"], scale,
                      True, meta, splits, dev["k_scale"], *buffers)
        fn = ops.mha_fwd_kvcache_mla_out if buffers else ops.mha_fwd_kvcache_mla
        return fn(dev["q"], dev["kcache"], None, 512, dev["seqlens_k"], dev["block_table"], scale,
                  True, meta, splits, *buffers)

    def step():
        ops.get_mla_metadata_out(dev["seqlens_k"], rows, 1, meta, splits)
        forward(meta, splits, out, lse, workspace)

    side = torch.cuda.Stream(hopper)
    side.wait_stream(torch.cuda.current_stream(hopper))
    with torch.cuda.stream(side):
        step()
    torch.cuda.current_stream(hopper).wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        step()
    for lengths, new_scale in (([700, 1, 0, 65], 0.02), ([capacity, 0, 0, 2], -0.01),
                               ([64, 63, 129, 0], 0.5)):
        dev["seqlens_k"].copy_(torch.tensor(lengths, dtype=torch.int32))
        if cache == "fp8":
            dev["k_scale"].fill_(new_scale)
        graph.replay()
        want_meta, want_splits = ops.get_mla_metadata(dev["seqlens_k"], rows, 1)
        want = forward(want_meta, want_splits)
        torch.cuda.synchronize(hopper)
        assert torch.equal(meta, want_meta) and torch.equal(splits, want_splits)
        assert torch.equal(out, want[0]) and torch.equal(lse, want[1])
