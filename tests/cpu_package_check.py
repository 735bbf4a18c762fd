"""Runs an engine-style decoding step on CPU tensors through an installed
`kavro_mla` with its CPU part (`kavro-mla-cpu`), in a process of its own,
and prints what it found as one JSON line (tests/test_wheel.py asserts on
it).

The step: one plan, then two layers, the first over a bfloat16 cache, the
second over an FP8 cache with its scale as a Python float (as engines hold
it); plain calls, `torch.compile(fullgraph=True)` and `torch.export`.
Checked here against the float64 reference of tests/mla_reference.py, with
its tolerances; bad device data (a page index outside the cache) flags only
the sequence that holds it.

    python cpu_package_check.py TESTS_DIR
"""

import json
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    import torch

    import kavro_mla
    import kavro_mla_cpu
    from mla_reference import (assert_close_to_reference, dequantize, make_fp8_inputs,
                               make_inputs, reference)

    found = {"cpu_part": kavro_mla_cpu.__file__, "package": kavro_mla.__file__}
    kavro_mla_cpu.set_emulated_device(16)  # a small emulated GPU: a short plan
    heads = 16
    seqlens = [0, 70, 200]
    q1, k1, block_table, seqlens_k, scale = make_inputs(seqlens, 1, heads, seed=11)
    q2, codes, _, _, _, k_scale_t = make_fp8_inputs(seqlens, 1, heads, seed=12)
    k_scale = float(k_scale_t)
    # Both layers' caches share the page layout of the block table.
    codes = codes[: k1.size(0)].contiguous()

    def step(q1, q2, k1, codes, seqlens_k, block_table):
        meta, splits = kavro_mla.get_mla_metadata(seqlens_k, heads, 1)
        out1, lse1 = kavro_mla.mha_fwd_kvcache_mla(q1, k1, None, 512, seqlens_k, block_table,
                                                   scale, False, meta, splits)
        out2, lse2 = kavro_mla.mha_fwd_kvcache_mla(q2, codes, None, 512, seqlens_k, block_table,
                                                   scale, False, meta, splits, k_scale=k_scale)
        return meta, splits, out1, lse1, out2, lse2

    args = (q1, q2, k1, codes, seqlens_k, block_table)
    eager = step(*args)
    found["plan_shape"] = [list(eager[0].shape), list(eager[1].shape)]
    found["plan_shape_helper"] = kavro_mla.mla_metadata_shape(len(seqlens), heads, 1, "cpu")
    ref1 = reference(q1, k1, block_table, seqlens_k, scale, False)
    ref2 = reference(q2, dequantize(codes, k_scale), block_table, seqlens_k, scale, False)
    vmax1 = float(k1.double().abs().max())
    vmax2 = float(dequantize(codes, k_scale).abs().max())
    found["errors"] = [assert_close_to_reference(eager[2], eager[3], *ref1, torch.bfloat16, vmax1),
                       assert_close_to_reference(eager[4], eager[5], *ref2, torch.bfloat16, vmax2)]

    compiled = torch.compile(step, fullgraph=True)(*args)
    found["compiled_equal"] = [torch.equal(a, b) for a, b in zip(compiled, eager)]

    class Step(torch.nn.Module):
        def forward(self, q1, q2, k1, codes, seqlens_k, block_table):
            return step(q1, q2, k1, codes, seqlens_k, block_table)

    program = torch.export.export(Step(), args)
    found["exported_ops"] = sorted({str(n.target) for n in program.graph.nodes
                                    if n.op == "call_function" and "kavro" in str(n.target)})
    exported = program.module()(*args)
    found["exported_equal"] = [torch.equal(a, b) for a, b in zip(exported, eager)]

    # A page index outside the cache in sequence 1's row: its rows NaN, the
    # others as before.
    bad_table = block_table.clone()
    bad_table[1, 0] = k1.size(0) + 5
    bad = step(q1, q2, k1, codes, seqlens_k, bad_table)
    found["bad_page_rows_nan"] = [bool(torch.isnan(bad[i][1]).all()) for i in (2, 4)]
    found["bad_page_others_equal"] = [
        torch.equal(bad[i][j], eager[i][j]) for i in (2, 3, 4, 5) for j in (0, 2)]
    print(json.dumps(found))


if __name__ == "__main__":
    sys.exit(main())
