"""The Python package and its tracing rules.

On the emulated library (the same rules the package registers for the
product, see conftest.emu): opcheck of both operators and of their functional
twins, a compiled decoding step against eager, the plan's shape under fake
tensors, and the fakes refusing what the operators refuse.

On the product library: the package as `cmake --install --component
kavro_python` lays it out, imported in a fresh process (no GPU: the decoding
step is traced on fake CUDA tensors), and its refusal of another PyTorch.
"""

import json
import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

from conftest import BUILD_DIR, EMU_FUNCTIONAL, PRODUCT_NAME, REPO_ROOT, VARIANT
from mla_reference import make_fp8_inputs, make_inputs

CHECK_SCRIPT = Path(__file__).resolve().parent / "package_check.py"
SCHEMAS = {
    "get_mla_metadata": (
        "get_mla_metadata(Tensor($0! -> ) seqlens_k, int num_heads_per_head_k, int num_heads_k)"
        " -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor($0! -> ) q, Tensor($1! -> ) kcache, Tensor? vcache_,"
        " int head_size_v, Tensor($2! -> ) seqlens_k, Tensor($3! -> ) block_table,"
        " float softmax_scale, bool is_causal_, Tensor($4! -> ) tile_scheduler_metadata,"
        " Tensor($5! -> ) num_splits) -> Tensor[]"
    ),
    # The out variants mark exactly what they write.
    "get_mla_metadata_out": (
        "get_mla_metadata_out(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k,"
        " Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()"
    ),
    "mha_fwd_kvcache_mla_out": (
        "mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v,"
        " Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_,"
        " Tensor tile_scheduler_metadata, Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse,"
        " Tensor(c!)? workspace) -> ()"
    ),
    "mha_fwd_kvcache_mla_fp8": (
        "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k,"
        " Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata,"
        " Tensor num_splits, Tensor k_scale) -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla_fp8_out": (
        "mha_fwd_kvcache_mla_fp8_out(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k,"
        " Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata,"
        " Tensor num_splits, Tensor k_scale, Tensor(a!) out, Tensor(b!) softmax_lse,"
        " Tensor(c!)? workspace) -> ()"
    ),
}
TWINNED = ("get_mla_metadata", "mha_fwd_kvcache_mla")
ALL_CHECKS = ("test_schema", "test_autograd_registration", "test_faketensor",
              "test_aot_dispatch_static", "test_aot_dispatch_dynamic")


def step_args(emu, seqlens, query_len, heads_per_k, heads_k=1, dtype=torch.bfloat16, causal=False):
    q, kcache, block_table, seqlens_k, scale = make_inputs(seqlens, query_len, heads_per_k, heads_k,
                                                           dtype, seed=len(seqlens) + query_len)
    meta, splits = emu.get_mla_metadata(seqlens_k, heads_per_k, heads_k)
    return (q, kcache, None, 512, seqlens_k, block_table, scale, causal, meta, splits)


# ---------------------------------------------------------------- emulated library
@pytest.mark.parametrize("functional", [False, True], ids=["operator", "functional twin"])
@pytest.mark.parametrize("case", [
    dict(seqlens=[0, 70, 300], query_len=1, heads_per_k=16),
    dict(seqlens=[130, 5], query_len=2, heads_per_k=8, heads_k=2, dtype=torch.float16, causal=True),
], ids=["bf16 one query", "fp16 causal two key heads"])
def test_opcheck(emu, functional, case):
    # Schema (the write marks against what the operator does), fake against
    # real results, and traced (AOT) against eager, static and dynamic shapes.
    emu.set_emulated_device(16, 9, 0)
    args = step_args(emu, **case)
    ns = getattr(torch.ops, EMU_FUNCTIONAL) if functional else emu
    before = [a.clone() if isinstance(a, torch.Tensor) else a for a in args]
    torch.library.opcheck(ns.get_mla_metadata.default, (args[4], case["heads_per_k"],
                                                         case.get("heads_k", 1)),
                          test_utils=ALL_CHECKS)
    torch.library.opcheck(ns.mha_fwd_kvcache_mla.default, args, test_utils=ALL_CHECKS)
    for a, b in zip(args, before):
        assert not isinstance(a, torch.Tensor) or torch.equal(a, b)


def test_declared_writes_alone_defeat_tracing(emu_so):
    # Why the twins exist: with its fake but without the Functionalize route,
    # the operator cannot be traced (PyTorch's automatic functionalization
    # covers neither its Tensor! arguments nor its Tensor[] result).
    script = f"""
import sys, torch
sys.path.insert(0, {str(Path(__file__).parent)!r})
import conftest
torch.ops.load_library({str(emu_so)!r})
emu = torch.ops._kavro_mla_emu
fakes = conftest.load_tracing().make_fakes("cpu", lambda device: tuple(emu.emulated_device()))
torch.library.register_fake("_kavro_mla_emu::get_mla_metadata", fakes["get_mla_metadata"])
from torch.fx.experimental.proxy_tensor import make_fx
seqlens = torch.tensor([40], dtype=torch.int32)
try:
    make_fx(torch.func.functionalize(lambda s: emu.get_mla_metadata(s, 16, 1)),
            tracing_mode="fake")(seqlens)
    print("traced")
except Exception as e:
    print("FAILED:", str(e).replace(chr(10), " ")[:2000])
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert "Found a custom (non-ATen) operator whose output has alias annotations" in out.stdout, (
        out.stdout + out.stderr)


def aot_graph_backend(graphs):
    from torch._dynamo.backends.common import aot_autograd

    def compiler(gm, example_inputs):
        graphs.append(gm)
        return gm.forward

    return aot_autograd(fw_compiler=compiler)


@pytest.mark.parametrize("backend", ["inductor", "graph"])
def test_compiled_decoding_step_matches_eager(emu, backend):
    # One plan per step, shared by two layers; fullgraph: no graph break.
    emu.set_emulated_device(16, 9, 0)
    heads = 16
    q, kcache, block_table, seqlens_k, scale = make_inputs([0, 1, 65, 700], 2, heads, seed=3)
    q2 = q.flip(-1).contiguous()
    kcache_before = kcache.clone()

    def step(q, q2, kcache, seqlens_k, block_table):
        meta, splits = emu.get_mla_metadata(seqlens_k, heads, 1)
        out1, lse1 = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, scale,
                                             True, meta, splits)
        out2, lse2 = emu.mha_fwd_kvcache_mla(q2, kcache, None, 512, seqlens_k, block_table, scale,
                                             True, meta, splits)
        return meta, splits, out1, lse1, out2, lse2

    graphs = []
    compiled = torch.compile(step, fullgraph=True,
                             backend="inductor" if backend == "inductor" else aot_graph_backend(graphs))
    got = compiled(q, q2, kcache, seqlens_k, block_table)
    want = step(q, q2, kcache, seqlens_k, block_table)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        assert torch.equal(g, w)  # the same kernels on the same data
    assert torch.equal(kcache, kcache_before)
    if graphs:
        # The traced graph holds the functional twins only: no copy of the
        # cache or the queries, nothing written back to an input.
        targets = [str(n.target) for n in graphs[0].graph.nodes if n.op == "call_function"]
        ops = [t for t in targets if t != "<built-in function getitem>"]
        assert ops == [f"{EMU_FUNCTIONAL}.get_mla_metadata.default"] + [
            f"{EMU_FUNCTIONAL}.mha_fwd_kvcache_mla.default"] * 2, targets


def fp8_step_args(emu, seqlens, query_len, heads_per_k, heads_k=1, dtype=torch.bfloat16,
                  causal=False):
    q, codes, block_table, seqlens_k, scale, k_scale = make_fp8_inputs(
        seqlens, query_len, heads_per_k, heads_k, dtype, seed=len(seqlens) + query_len)
    meta, splits = emu.get_mla_metadata(seqlens_k, heads_per_k, heads_k)
    return (q, codes, 512, seqlens_k, block_table, scale, causal, meta, splits, k_scale)


@pytest.mark.parametrize("case", [
    dict(seqlens=[0, 70, 300], query_len=1, heads_per_k=16),
    dict(seqlens=[130, 5], query_len=2, heads_per_k=8, heads_k=2, dtype=torch.float16, causal=True),
], ids=["bf16 one query", "fp16 causal two key heads"])
def test_opcheck_fp8(emu, case):
    # The FP8 operator declares no writes: its schema, its fake against real
    # results, and traced against eager, with the operator itself in the graph.
    emu.set_emulated_device(16, 9, 0)
    args = fp8_step_args(emu, **case)
    before = [a.clone() if isinstance(a, torch.Tensor) else a for a in args]
    # test_schema compares inputs through arithmetic PyTorch's CPU kernels do
    # not have for float8_e4m3fn; that no input is written is asserted below.
    checks = tuple(c for c in ALL_CHECKS if c != "test_schema")
    torch.library.opcheck(emu.mha_fwd_kvcache_mla_fp8.default, args, test_utils=checks)
    schema = emu.mha_fwd_kvcache_mla_fp8.default._schema
    assert not any(a.alias_info and a.alias_info.is_write for a in schema.arguments)
    for a, b in zip(args, before):
        assert not isinstance(a, torch.Tensor) or torch.equal(a.view(torch.uint8) if
                                                              a.dtype == torch.float8_e4m3fn else a,
                                                              b.view(torch.uint8) if
                                                              b.dtype == torch.float8_e4m3fn else b)


def test_compiled_fp8_step_matches_eager(emu):
    # A step with a 16-bit layer and an FP8 layer, compiled whole; k_scale
    # stays a tensor input of the graph (read on the device only).
    emu.set_emulated_device(16, 9, 0)
    heads = 16
    q, codes, block_table, seqlens_k, scale, k_scale = make_fp8_inputs([0, 1, 65, 700], 2, heads,
                                                                       seed=3)
    kcache = codes.to(torch.bfloat16)

    def step(q, kcache, codes, k_scale, seqlens_k, block_table):
        meta, splits = emu.get_mla_metadata(seqlens_k, heads, 1)
        out1, lse1 = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, scale,
                                             True, meta, splits)
        out2, lse2 = emu.mha_fwd_kvcache_mla_fp8(q, codes, 512, seqlens_k, block_table, scale,
                                                 True, meta, splits, k_scale)
        return out1, lse1, out2, lse2

    graphs = []
    compiled = torch.compile(step, fullgraph=True, backend=aot_graph_backend(graphs))
    got = compiled(q, kcache, codes, k_scale, seqlens_k, block_table)
    want = step(q, kcache, codes, k_scale, seqlens_k, block_table)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype and torch.equal(g, w)
    targets = [str(n.target) for n in graphs[0].graph.nodes if n.op == "call_function"]
    assert "_kavro_mla_emu.mha_fwd_kvcache_mla_fp8.default" in targets, targets
    # The FP8 layer over codes c equals the 16-bit layer over c (k_scale 1)
    # scaled: here both read the same codes, so with k_scale = 1 they agree.
    ones = torch.ones(1)
    again = compiled(q, kcache, codes, ones, seqlens_k, block_table)
    assert torch.allclose(again[2].float(), again[0].float(), atol=2e-2 * codes.float().abs().max())


@pytest.mark.parametrize("change, message", [
    (lambda a: _change(1, lambda a: a[1].to(torch.bfloat16))(a),
     "kcache must have dtype torch.float8_e4m3fn"),
    (lambda a: _change(9, lambda a: a[9].double())(a), "k_scale must have dtype torch.float32"),
    (lambda a: _change(9, lambda a: torch.ones(2))(a), "k_scale must have one element"),
    (lambda a: _change(2, lambda a: 256)(a), "mha_fwd_kvcache_mla_fp8 supports head_size_v == 512"),
], ids=["cache dtype", "scale dtype", "scale shape", "value head size"])
def test_fp8_fake_refuses_what_the_operator_refuses(emu, change, message):
    from torch._subclasses.fake_tensor import FakeTensorMode

    emu.set_emulated_device(16, 9, 0)
    args = change(fp8_step_args(emu, [40, 100], 1, 16))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        emu.mha_fwd_kvcache_mla_fp8(*args)
    with FakeTensorMode() as mode:
        fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
        with pytest.raises(RuntimeError, match=re.escape(message)):
            emu.mha_fwd_kvcache_mla_fp8(*fake_args)


def test_one_dynamic_graph_serves_every_batch(emu):
    # Engines change the batch and the cache size every step: with dynamic
    # shapes one traced graph serves them all, and each result is eager's.
    emu.set_emulated_device(16, 9, 0)
    heads = 8

    def step(q, kcache, seqlens_k, block_table, scale):
        meta, splits = emu.get_mla_metadata(seqlens_k, heads, 1)
        return [meta, splits] + emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k,
                                                        block_table, scale, False, meta, splits)

    graphs = []
    compiled = torch.compile(step, fullgraph=True, dynamic=True, backend=aot_graph_backend(graphs))
    for seqlens in ([5, 300], [64, 0, 129], [1000, 2, 70, 64, 3]):
        q, kcache, block_table, seqlens_k, scale = make_inputs(seqlens, 1, heads, seed=len(seqlens))
        got = compiled(q, kcache, seqlens_k, block_table, scale)
        want = step(q, kcache, seqlens_k, block_table, scale)
        assert [tuple(t.shape) for t in got] == [tuple(t.shape) for t in want]
        assert all(torch.equal(g, w) for g, w in zip(got, want))
    assert len(graphs) == 1


@pytest.mark.parametrize("sms, heads_per_k, heads_k, rows", [
    (132, 128, 1, 66), (132, 64, 1, 132), (132, 128, 5, 13), (16, 65, 2, 4), (7, 1, 3, 2),
])
def test_fake_plan_shape_follows_the_device(emu, sms, heads_per_k, heads_k, rows):
    from torch._subclasses.fake_tensor import FakeTensorMode

    emu.set_emulated_device(sms, 9, 0)
    seqlens = torch.tensor([5, 70, 0], dtype=torch.int32)
    real = emu.get_mla_metadata(seqlens, heads_per_k, heads_k)
    with FakeTensorMode() as mode:
        fake = emu.get_mla_metadata(mode.from_tensor(seqlens), heads_per_k, heads_k)
    assert [tuple(t.shape) for t in fake] == [tuple(t.shape) for t in real] == [(rows, 8), (4,)]
    assert all(t.dtype == torch.int32 for t in fake)


def _change(i, make):
    def apply(args):
        args = list(args)
        args[i] = make(args)
        return tuple(args)
    return apply


@pytest.mark.parametrize("change, message", [
    (lambda emu, a: emu.set_emulated_device(16, 8, 9) or a, "Expected is_sm90 to be true"),
    (lambda emu, a: _change(0, lambda a: a[0].half())(a), "query and key must have the same dtype"),
    (lambda emu, a: _change(5, lambda a: a[5].long())(a), "block_table must have dtype torch.int32"),
    (lambda emu, a: _change(3, lambda a: 256)(a), "mha_fwd_kvcache_mla supports head_size_v == 512"),
    (lambda emu, a: _change(8, lambda a: a[8][:, :7].contiguous())(a),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"),
    (lambda emu, a: _change(4, lambda a: torch.cat([a[4], a[4]]))(a),
     "seqlens_k must have shape (batch_size)"),
    (lambda emu, a: _change(8, lambda a: torch.zeros(0, 8, dtype=torch.int32))(a),
     "tile_scheduler_metadata has no rows"),
], ids=["capability", "dtype", "table dtype", "value head size", "plan width", "lengths shape",
        "empty plan"])
def test_fake_refuses_what_the_operator_refuses(emu, change, message):
    from torch._subclasses.fake_tensor import FakeTensorMode

    emu.set_emulated_device(16, 9, 0)
    args = change(emu, step_args(emu, [40, 100], 1, 16))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        emu.mha_fwd_kvcache_mla(*args)
    with FakeTensorMode() as mode:
        fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
        with pytest.raises(RuntimeError, match=re.escape(message)):
            emu.mha_fwd_kvcache_mla(*fake_args)


# ---------------------------------------------------------------- product package
def run_check(python, env=None, cwd=None):
    out = subprocess.run([str(python), str(CHECK_SCRIPT)], capture_output=True, text=True,
                         timeout=600, env=env, cwd=cwd)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def assert_package(found, package_dir: Path, preloaded=None):
    """What every installed copy of the package must show (package_check.py)."""
    assert found["registered_before_import"] == [preloaded is not None] * 2
    assert Path(found["package_file"]).resolve().parent == package_dir.resolve()
    if preloaded is None:
        library = Path(found["library_file"])
        assert library.name == f"{PRODUCT_NAME}.abi3.so" and library.parent == package_dir.resolve()
        assert set(found["library_attrs"]) <= {"__doc__", "__file__", "__loader__", "__name__",
                                               "__package__", "__spec__"}
    else:
        assert found["library_file"] is None  # the copy loaded before is used
    assert found["ops_is_namespace"]
    assert found["schemas"] == {op: f"{PRODUCT_NAME}::{s}" for op, s in SCHEMAS.items()}
    # The functional twins: the build's own namespace, the schemas without write marks.
    assert found["functional_schemas"] == {
        op: f"{PRODUCT_NAME}_functional::{op}" + re.sub(r"Tensor\(\$\d! -> \)", "Tensor",
                                                        SCHEMAS[op][len(op):])
        for op in TWINNED}
    # The library's CUDA kernels; the fakes (Meta) and the Functionalize routes
    # come from the package.
    assert found["dispatch_keys"] == {
        op: ["CUDA", "Functionalize", "Meta"] if op in TWINNED else ["CUDA", "Meta"]
        for op in SCHEMAS}
    assert found["wrappers"]["get_mla_metadata"]["parameters"] == [
        "seqlens_k", "num_heads_per_head_k", "num_heads_k", "out"]
    # The operator's names (vcache_, is_causal_); the old ones are deprecated.
    assert found["wrappers"]["mha_fwd_kvcache_mla"]["parameters"] == [
        "q", "kcache", "vcache_", "head_size_v", "seqlens_k", "block_table", "softmax_scale",
        "is_causal_", "tile_scheduler_metadata", "num_splits", "out", "workspace", "k_scale"]
    assert found["deprecations"] == [
        f"mha_fwd_kvcache_mla(): the keyword '{old}' is deprecated; it is '{new}', as in the "
        "operator's schema" for old, new in (("causal", "is_causal_"), ("vcache", "vcache_"))]
    for w in found["wrappers"].values():
        assert w["annotated"] and w["doc_words"] > 80
    info = found["build_info"]
    assert [info["TORCH_VERSION"], info["TORCH_CUDA"]] == found["torch"]
    assert info["PY_LIMITED_API"] == 0x03090000
    # Without a GPU the planner's fake says what it needs; given the count of
    # an H100 (132), the plan of 2 x 128 query rows per key head has 33 rows.
    assert found["planner_without_count"].startswith(
        "get_mla_metadata: tracing needs the multiprocessor count of the GPU the plan is for")
    b = 4
    layer = [[[b, 2, 128, 512], "torch.bfloat16", "cuda"], [[b, 128, 2], "torch.float32", "cuda"]]
    layer_shapes = [shape for shape, _, _ in layer]
    assert found["traced_shapes"] == [
        [[33, 8], "torch.int32", "cuda"], [[b + 1], "torch.int32", "cuda"]] + layer * 2
    assert found["graph_targets"] == ["<built-in function getitem>",
                                      f"{PRODUCT_NAME}_functional.get_mla_metadata.default",
                                      f"{PRODUCT_NAME}_functional.mha_fwd_kvcache_mla.default"]
    assert found["out_graph_targets"] == [f"{PRODUCT_NAME}.get_mla_metadata_out.default",
                                          f"{PRODUCT_NAME}.mha_fwd_kvcache_mla_out.default"]
    assert found["out_shapes"] == [[b, 2, 128, 512], [b, 128, 2]]
    # An FP8 layer through the same wrapper (k_scale given): the FP8 operator.
    assert found["fp8_traced_shapes"] == layer
    assert found["fp8_graph_targets"] == ["<built-in function getitem>",
                                          f"{PRODUCT_NAME}.mha_fwd_kvcache_mla_fp8.default"]
    # On caller-owned buffers: the FP8 out variant, the caller's tensors returned.
    assert found["fp8_out_graph_targets"] == [f"{PRODUCT_NAME}.mha_fwd_kvcache_mla_fp8_out.default"]
    assert found["fp8_out_returns_buffers"] == [True, True]
    # k_scale as a float or a tensor of another float dtype: made float32 on
    # the device (a fill or a conversion), never read on the host.
    fp8_op = f"{PRODUCT_NAME}.mha_fwd_kvcache_mla_fp8.default"
    get = "<built-in function getitem>"
    assert found["fp8_scale_graph_targets"] == {
        "float": ["aten.full.default", fp8_op, get, get],
        "bfloat16": ["aten._to_copy.default", fp8_op, get, get],
        "float16 0-dim": ["aten._to_copy.default", fp8_op, get, get],
        "float shapes": layer_shapes, "bfloat16 shapes": layer_shapes,
        "float16 0-dim shapes": layer_shapes}
    # The plan's shape for a device, and the workspace of the plan the step
    # makes, before any call (the multiprocessor count given for tracing).
    assert found["plan_shape"] == [[[33, 8], [b + 1]], [[66, 8], [b + 1]]]
    assert found["workspace_sizes"][0] == found["workspace_sizes"][1]
    assert found["plan_shape_without_count"].startswith(
        "the plan's shape depends on the multiprocessor count of the device, and no cuda")


@pytest.fixture(scope="module")
def staged_package(product_so, tmp_path_factory):
    """The package as the wheel lays it out: `cmake --install` of the
    kavro_python component of the test build."""
    prefix = tmp_path_factory.mktemp("staged")
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--component", "kavro_python",
                    "--prefix", str(prefix)], check=True, capture_output=True, text=True)
    return prefix


def _env_with_path(path):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(path)
    return env


def test_staged_package_imports_and_traces(staged_package, tmp_path):
    found = run_check(sys.executable, env=_env_with_path(staged_package), cwd=tmp_path)
    assert_package(found, staged_package / "kavro_mla")
    files = sorted(p.name for p in (staged_package / "kavro_mla").iterdir()
                   if p.name != "__pycache__")
    assert files == ["__init__.py", "_build_info.py", "_checks.py", "_constants.py", "_cpu.py",
                     "_kavro_mla_9e4c0d2.abi3.so", "_quantize.py", "_sparse.py",
                     "_tracing.py", "py.typed"]
    dynamic = subprocess.run(["readelf", "-d", str(staged_package / "kavro_mla" /
                                                    "_kavro_mla_9e4c0d2.abi3.so")],
                             capture_output=True, text=True, check=True).stdout
    # The CUDA runtime wheel's folder: nvidia/cuda_runtime/lib for CUDA 12,
    # nvidia/cu13/lib for CUDA 13.
    major = VARIANT["cudart_soname"].rsplit(".", 1)[1]
    runtime = "nvidia/cuda_runtime/lib" if major == "12" else f"nvidia/cu{major}/lib"
    assert f"[$ORIGIN/../torch/lib:$ORIGIN/../{runtime}]" in dynamic


def test_package_adopts_a_library_loaded_before_it(staged_package, product_so, tmp_path):
    # An engine's own library loaded the build folder's copy first: importing
    # the package uses that copy (a second one could not register the
    # namespace) and registers the tracing rules for it.
    out = subprocess.run([sys.executable, str(CHECK_SCRIPT), "--preload", str(product_so)],
                         capture_output=True, text=True, timeout=600,
                         env=_env_with_path(staged_package), cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert_package(json.loads(out.stdout.strip().splitlines()[-1]), staged_package / "kavro_mla",
                   preloaded=product_so)


def test_refuses_another_pytorch(staged_package, tmp_path):
    # A copy that says it was built for another PyTorch: a clear ImportError
    # before the library is loaded, so no operator is registered.
    copy = tmp_path / "other"
    shutil.copytree(staged_package, copy)
    info = copy / "kavro_mla" / "_build_info.py"
    text = info.read_text()
    info.write_text(re.sub(r'TORCH_VERSION = "[^"]*"', 'TORCH_VERSION = "2.6.0+cu124"', text))
    script = """
import torch
try:
    import kavro_mla
except ImportError as e:
    print("ImportError:", e)
try:
    torch._C._get_schema("_kavro_mla_9e4c0d2::get_mla_metadata", "")
    print("registered")
except RuntimeError:
    print("not registered")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, env=_env_with_path(copy), cwd=tmp_path)
    lines = out.stdout.strip().splitlines()
    assert lines[-1] == "not registered", out.stdout + out.stderr
    assert lines[0].startswith("ImportError: kavro_mla 0.1.0 was built for PyTorch 2.6.0+cu124 with "
                               f"the CUDA {torch.version.cuda} runtime, but this process has PyTorch "
                               f"{torch.__version__}"), lines
    assert "pip install torch==2.6.0" in lines[0]
    # ... and the wheel of the PyTorch this process has, by the variants' naming.
    major, minor = torch.__version__.split("+")[0].split(".")[:2]
    cuda = "".join(torch.version.cuda.split(".")[:2])
    assert (f"Install the kavro-mla wheel of this PyTorch, kavro_mla-0.1.0+torch{major}{minor}.cu{cuda}"
            f"-cp39-abi3-manylinux_2_28_{platform.machine()}.whl") in lines[0]


FAKE_LIBCUDA = """
int cuDriverGetVersion(int* version) { *version = VERSION; return 0; }
int cuInit(unsigned flags) { (void)flags; return 999; }  /* never meant to be called */
"""


def fake_libcuda(folder: Path, version: int) -> Path:
    """A libcuda.so.1 whose driver says it supports CUDA `version`."""
    folder.mkdir()
    src = folder / "libcuda.c"
    src.write_text(FAKE_LIBCUDA)
    subprocess.run(["gcc", "-shared", "-fPIC", f"-DVERSION={version}", str(src), "-o",
                    str(folder / "libcuda.so.1")], check=True)
    return folder


@pytest.mark.parametrize("below", [True, False], ids=["older driver", "driver at the floor"])
def test_refuses_a_driver_older_than_the_device_code_needs(staged_package, tmp_path, below):
    info = {}
    exec((staged_package / "kavro_mla" / "_build_info.py").read_text(), info)
    major, minor = (int(p) for p in info["MIN_DRIVER_CUDA"].split("."))
    floor = 1000 * major + 10 * minor
    driver = floor - 200 if below else floor  # e.g. CUDA 11.8 against 12.0
    env = _env_with_path(staged_package)
    env["LD_LIBRARY_PATH"] = f"{fake_libcuda(tmp_path / 'driver', driver)}:{env.get('LD_LIBRARY_PATH', '')}"
    script = """
import torch
try:
    import kavro_mla
    print("imported")
except ImportError as e:
    print("ImportError:", e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, env=env, cwd=tmp_path)
    lines = out.stdout.strip().splitlines()
    if not below:
        assert lines[-1] == "imported", out.stdout + out.stderr
        return
    found = f"{driver // 1000}.{driver % 1000 // 10}"
    assert lines[-1] == (f"ImportError: kavro_mla 0.1.0 needs an NVIDIA driver for CUDA {info['MIN_DRIVER_CUDA']} "
                         f"or newer (R{info['MIN_DRIVER']}+; its device code is assembled by ptxas "
                         f"{info['PTXAS_VERSION']}), but this machine's driver supports CUDA {found}. "
                         "Update the NVIDIA driver."), out.stdout + out.stderr
    # The floor of the variant's CUDA release (CUDA's minor-version compatibility).
    assert (info["MIN_DRIVER_CUDA"], info["MIN_DRIVER"]) == {"12": ("12.0", "525.60.13"),
                                                             "13": ("13.0", "580")}[info["TORCH_CUDA"][:2]]


def test_product_module_uses_the_stable_abi_only(product_so):
    # The module imports exactly one Python symbol, the stable ABI's module
    # creation, and links no CPython-specific library: the abi3 name holds.
    undefined = subprocess.run(["nm", "-D", "--undefined-only", str(product_so)],
                               capture_output=True, text=True, check=True).stdout
    assert re.findall(r"^\s+U (_?Py\w+)$", undefined, flags=re.M) == ["PyModule_Create2"]
    needed = subprocess.run(["readelf", "-d", str(product_so)], capture_output=True, text=True,
                            check=True).stdout
    assert "libpython" not in needed and "libtorch_python" not in needed
    # It creates the module with the stable ABI's version: with any version
    # other than that or this interpreter's own, the import warns (an error here).
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c",
                        f"import sys, torch; sys.path.insert(0, {str(product_so.parent)!r}); "
                        f"import {PRODUCT_NAME} as m; print(m.__name__, sorted(vars(m)))"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{PRODUCT_NAME} ["), r.stdout
