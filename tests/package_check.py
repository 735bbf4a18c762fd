"""Checks an installed `kavro_mla` package from the outside, in a process of
its own, and prints what it found as one JSON line (the tests assert on it).

Run with the interpreter of the environment that holds the package. No GPU
is needed: the decoding step is traced on fake CUDA tensors; the planner's
fake is told the multiprocessor count of an H100 (132) through
`kavro_mla.set_trace_multiprocessor_count`, the forward's needs nothing.

`--preload FILE` loads a copy of the product library (e.g. the build
folder's, as an engine's own library would) before the package is imported:
the package must then use that copy and register the tracing rules for it.
"""

import inspect
import json
import re
import sys
import warnings


def has_op(torch, qualname):
    try:
        torch._C._get_schema(qualname, "")
        return True
    except RuntimeError:
        return False


def main():
    import torch

    ns = "_kavro_mla_9e4c0d2"
    ops = ["get_mla_metadata", "mha_fwd_kvcache_mla"]
    fp8_ops = ["mha_fwd_kvcache_mla_fp8", "mha_fwd_kvcache_mla_fp8_out"]
    all_ops = ops + [op + "_out" for op in ops] + fp8_ops
    if len(sys.argv) == 3 and sys.argv[1] == "--preload":
        torch.ops.load_library(sys.argv[2])
    found = {"registered_before_import": [has_op(torch, f"{ns}::{op}") for op in ops]}

    import kavro_mla

    found["package_file"] = kavro_mla.__file__
    library = getattr(kavro_mla, "_kavro_mla_9e4c0d2", None)
    found["library_file"] = library and library.__file__
    found["library_attrs"] = sorted(vars(library)) if library else []
    found["ops_is_namespace"] = kavro_mla.ops is getattr(torch.ops, ns)
    found["schemas"] = {op: str(torch._C._get_schema(f"{ns}::{op}", "")) for op in all_ops}
    found["functional_schemas"] = {
        op: str(torch._C._get_schema(f"{ns}_functional::{op}", "")) for op in ops
    }
    found["dispatch_keys"] = {
        op: sorted(re.findall(r"^([A-Z]\w*): registered at", torch._C._dispatch_dump(f"{ns}::{op}"),
                              flags=re.M))
        for op in all_ops
    }
    found["wrappers"] = {
        name: {
            "parameters": list(inspect.signature(getattr(kavro_mla, name)).parameters),
            "annotated": all(
                p.annotation is not inspect.Parameter.empty
                for p in inspect.signature(getattr(kavro_mla, name)).parameters.values()
            ),
            "doc_words": len((getattr(kavro_mla, name).__doc__ or "").split()),
        }
        for name in ops
    }
    from kavro_mla import _build_info

    found["build_info"] = {k: v for k, v in vars(_build_info).items() if k.isupper()}
    found["torch"] = [torch.__version__, torch.version.cuda]

    # A decoding step (one plan, two layers, the second on caller-owned
    # buffers) traced on fake CUDA tensors, without a GPU.
    from torch._subclasses.fake_tensor import FakeTensorMode
    from torch.fx.experimental.proxy_tensor import make_fx

    def step(q, kcache, seqlens_k, block_table):
        meta, splits = kavro_mla.get_mla_metadata(seqlens_k, 2 * 128, 1)
        results = [meta, splits]
        for _ in range(2):
            results += kavro_mla.mha_fwd_kvcache_mla(
                q, kcache, None, 512, seqlens_k, block_table, 0.0417, True, meta, splits)
        return results

    # The same step on caller-owned plan, results and workspace.
    def step_out(q, kcache, seqlens_k, block_table, meta, splits, out, lse, workspace):
        kavro_mla.get_mla_metadata(seqlens_k, 2 * 128, 1, out=(meta, splits))
        return list(kavro_mla.mha_fwd_kvcache_mla(
            q, kcache, None, 512, seqlens_k, block_table, 0.0417, True, meta, splits,
            out=(out, lse), workspace=workspace))

    def cuda(*shape, dtype=torch.bfloat16):
        return torch.empty(*shape, dtype=dtype, device="cuda")

    with FakeTensorMode():
        b = 4
        workspace_numel = kavro_mla.forward_workspace_size(b, 2, 128, 1, 33)
        args = (cuda(b, 2, 128, 576), cuda(100, 64, 1, 576), cuda(b, dtype=torch.int32),
                cuda(b, 25, dtype=torch.int32))
        buffers = (cuda(33, 8, dtype=torch.int32), cuda(b + 1, dtype=torch.int32),
                   cuda(b, 2, 128, 512), cuda(b, 128, 2, dtype=torch.float32),
                   cuda(workspace_numel, dtype=torch.float32))
        try:
            kavro_mla.get_mla_metadata(args[2], 128, 1)
            found["planner_without_count"] = "traced"
        except RuntimeError as e:
            found["planner_without_count"] = str(e).splitlines()[0]
        # The forward's fake needs no device (no plan from the planner here).
        kavro_mla.mha_fwd_kvcache_mla(args[0], args[1], None, 512, args[2], args[3], 0.0417, True,
                                      cuda(33, 8, dtype=torch.int32),
                                      cuda(b + 1, dtype=torch.int32))
        kavro_mla.set_trace_multiprocessor_count(132)
        graph = make_fx(torch.func.functionalize(step), tracing_mode="fake")(*args)
        results = step(*args)
        graph_out = make_fx(step_out, tracing_mode="fake")(*args, *buffers)
        found["out_graph_targets"] = sorted(
            {str(n.target) for n in graph_out.graph.nodes if n.op == "call_function"})
        found["out_shapes"] = [list(t.shape) for t in step_out(*args, *buffers)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kavro_mla.mha_fwd_kvcache_mla(args[0], args[1], vcache=None, head_size_v=512,
                                          seqlens_k=args[2], block_table=args[3],
                                          softmax_scale=0.0417, causal=True,
                                          tile_scheduler_metadata=results[0],
                                          num_splits=results[1])
        found["deprecations"] = sorted(str(w.message) for w in caught
                                       if w.category is DeprecationWarning)
    found["traced_shapes"] = [[list(t.shape), str(t.dtype), t.device.type] for t in results]
    found["graph_targets"] = sorted(
        {str(n.target) for n in graph.graph.nodes if n.op == "call_function"}
    )

    # A layer over an FP8 cache through the same wrapper, into new tensors
    # and into caller-owned ones.
    def fp8_layer(q, codes, seqlens_k, block_table, meta, splits, k_scale):
        return kavro_mla.mha_fwd_kvcache_mla(q, codes, None, 512, seqlens_k, block_table, 0.0417,
                                             True, meta, splits, k_scale=k_scale)

    def fp8_layer_out(q, codes, seqlens_k, block_table, meta, splits, k_scale, out, lse,
                      workspace):
        return list(kavro_mla.mha_fwd_kvcache_mla(
            q, codes, None, 512, seqlens_k, block_table, 0.0417, True, meta, splits,
            k_scale=k_scale, out=(out, lse), workspace=workspace))

    with FakeTensorMode():
        fp8_args = (
            torch.empty(4, 2, 128, 576, dtype=torch.bfloat16, device="cuda"),
            torch.empty(100, 64, 1, 576, dtype=torch.float8_e4m3fn, device="cuda"),
            torch.empty(4, dtype=torch.int32, device="cuda"),
            torch.empty(4, 25, dtype=torch.int32, device="cuda"),
            torch.empty(66, 8, dtype=torch.int32, device="cuda"),
            torch.empty(5, dtype=torch.int32, device="cuda"),
            torch.empty(1, dtype=torch.float32, device="cuda"),
        )
        fp8_graph = make_fx(fp8_layer, tracing_mode="fake")(*fp8_args)
        fp8_results = fp8_layer(*fp8_args)
        fp8_buffers = (
            torch.empty(4, 2, 128, 512, dtype=torch.bfloat16, device="cuda"),
            torch.empty(4, 128, 2, dtype=torch.float32, device="cuda"),
            torch.empty(kavro_mla.forward_workspace_size(4, 2, 128, 1, 66), device="cuda"),
        )
        fp8_graph_out = make_fx(fp8_layer_out, tracing_mode="fake")(*fp8_args, *fp8_buffers)
        found["fp8_out_returns_buffers"] = [
            a is b for a, b in zip(fp8_layer_out(*fp8_args, *fp8_buffers), fp8_buffers)]
    # k_scale as engines hold it: a Python float (filled on the device of q)
    # or a one-element tensor of another float dtype (converted on its
    # device); neither reads device data on the host.
    with FakeTensorMode():
        layer_args = tuple(torch.empty(t.shape, dtype=t.dtype, device="cuda") for t in fp8_args[:6])
        found["fp8_scale_graph_targets"] = {}
        for kind, scale in (("float", 0.02),
                            ("bfloat16", torch.empty(1, dtype=torch.bfloat16, device="cuda")),
                            ("float16 0-dim", torch.empty((), dtype=torch.float16, device="cuda"))):
            traced = make_fx(lambda *a: fp8_layer(*a, scale), tracing_mode="fake")(*layer_args)
            found["fp8_scale_graph_targets"][kind] = [  # in the graph's order
                str(n.target) for n in traced.graph.nodes if n.op == "call_function"]
            found["fp8_scale_graph_targets"][kind + " shapes"] = [
                list(t.shape) for t in fp8_layer(*layer_args, scale)]

    # The plan's shape and the workspace before a first call, for the device
    # (no GPU here: the count of set_trace_multiprocessor_count, 132).
    found["plan_shape"] = [kavro_mla.mla_metadata_shape(4, 2 * 128, 1),
                           kavro_mla.mla_metadata_shape(4, 64, 2, "cuda:0")]
    found["workspace_sizes"] = [kavro_mla.forward_workspace_size(4, 2, 128, 1),
                                kavro_mla.forward_workspace_size(4, 2, 128, 1, 33)]
    kavro_mla.set_trace_multiprocessor_count(None)
    try:
        kavro_mla.mla_metadata_shape(4, 128, 1)
        found["plan_shape_without_count"] = "answered"
    except RuntimeError as e:
        found["plan_shape_without_count"] = str(e)
    found["fp8_out_graph_targets"] = sorted(
        {str(n.target) for n in fp8_graph_out.graph.nodes if n.op == "call_function"})
    found["fp8_traced_shapes"] = [[list(t.shape), str(t.dtype), t.device.type] for t in fp8_results]
    found["fp8_graph_targets"] = sorted(
        {str(n.target) for n in fp8_graph.graph.nodes if n.op == "call_function"}
    )
    print(json.dumps(found))


if __name__ == "__main__":
    sys.exit(main())
