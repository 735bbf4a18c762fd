"""Runs an engine-style decoding step through an installed `kavro_mla` on CPU
tensors (the package's CPU kernels) in a process of its own, and prints what
it found as one JSON line (tests/test_cpu_kernels.py asserts on it).

Usage: python cpu_package_check.py MODE   (MODE: checked or fast)

Two layers share one plan, each with its own cache; the step runs eagerly,
compiled (torch.compile, fullgraph) and exported (torch.export), and the
eager results are compared with the float64 reference. A third call plants
bad device data (a block index outside the cache in one sequence's pages):
that sequence's rows must come back NaN, the others right.
"""

import json
import sys
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mla_reference import TOLERANCE, make_inputs, reference  # noqa: E402


def main():
    mode = sys.argv[1]
    import kavro_mla

    found = {"has_cpu_mode": hasattr(kavro_mla, "set_cpu_mode")}
    kavro_mla.set_cpu_mode(mode)
    found["mode"] = kavro_mla.cpu_mode()
    found["dispatch_keys"] = sorted(set(
        line.split(":")[0] for line in
        torch._C._dispatch_dump("_kavro_mla_9e4c0d2::mha_fwd_kvcache_mla").splitlines()
        if ": registered at" in line and line[:1].isupper()))
    seqlens = [300, 1, 130]
    layers = [make_inputs(seqlens, 1, 16, 1, torch.bfloat16, seed=s) for s in (1, 2)]
    _, _, _, seqlens_k, scale = layers[0]
    table = layers[0][2]

    def step(seqlens_k, table, q0, k0, q1, k1):
        meta, splits = kavro_mla.get_mla_metadata(seqlens_k, 16, 1)
        outs = []
        for q, kcache in ((q0, k0), (q1, k1)):
            outs += kavro_mla.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, table, scale,
                                                  False, meta, splits)
        return tuple(outs)

    args = (seqlens_k, table, layers[0][0], layers[0][1], layers[1][0], layers[1][1])
    eager = step(*args)
    found["plan_rows"] = kavro_mla.get_mla_metadata(seqlens_k, 16, 1)[0].shape[0]
    errors = []
    for layer, (q, kcache, _, _, _) in enumerate(layers):
        ref_out, ref_lse = reference(q, kcache, table, seqlens_k, scale, False)
        tol = TOLERANCE[torch.bfloat16] * kcache[..., :512].abs().max().item()
        out, lse = eager[2 * layer], eager[2 * layer + 1]
        errors.append({"out": (out.double() - ref_out).abs().max().item(), "out_tol": tol,
                       "lse": (lse.double() - ref_lse).abs().max().item()})
    found["errors"] = errors
    compiled = torch.compile(step, fullgraph=True)(*args)
    found["compiled_equal"] = all(torch.equal(a, b) for a, b in zip(eager, compiled))

    class Step(torch.nn.Module):
        def forward(self, *a):
            return step(*a)

    exported = torch.export.export(Step(), args)
    found["exported_ops"] = sorted({str(n.target) for n in exported.graph.nodes
                                    if "kavro" in str(n.target)})
    found["exported_equal"] = all(torch.equal(a, b)
                                  for a, b in zip(eager, exported.module()(*args)))
    bad = table.clone()
    bad[2, 1] = 1 << 20  # sequence 2's second page: outside the cache
    out, lse = step(seqlens_k, bad, *args[2:])[:2]
    found["bad_rows_nan"] = [bool(torch.isnan(out[i].float()).all()) for i in range(3)]
    found["good_rows_equal"] = bool(torch.equal(out[:2], eager[0][:2]))
    torch.ops._kavro_mla_9e4c0d2_cpu.synchronize()
    print(json.dumps(found))


if __name__ == "__main__":
    main()
