#!/usr/bin/env python3
"""Layer-step time of kavro_mla's CPU kernels beside the same step in plain
PyTorch on the same cores.

The step: batch --batch sequences of --seqlen keys each (paged, 64-token
pages in shuffled order), --heads query heads over one key head, query
length 1, bfloat16, d = 576, dv = 512: one `mha_fwd_kvcache_mla` call (the
plan is made once per decoding step, as an engine does, and timed apart).
"plain PyTorch" gathers each sequence's keys through the block table,
computes the scores, a float32 softmax with its log-sum-exp and the values'
weighted sum with float32 matmuls (intra-op threads: the cores of the
process), and returns out and lse as the operator does.

Prints the best and median times of each mode beside plain PyTorch's, and
the ratio of the best times, e.g.

  fast: 17.0 ms (median 18.2; plan 0.03 ms, 4 pieces) | torch 3.5 ms (median 3.9) | ratio 4.9 | ...

Run it on the cores to measure with taskset, e.g.
  taskset -c 0-3 python bench/bench_cpu.py
The CPU library comes from --library, KAVRO_MLA_CPU_LIBRARY or the
installed kavro_mla_cpu package (default: the default variant's build).
Measured figures of the machine they were taken on, not a model.
"""

import argparse
import glob
import os
import statistics
import sys
import time
from pathlib import Path

import torch

PAGE = 64
D_QK, D_V = 576, 512
ROOT = Path(__file__).resolve().parent.parent


def default_library():
    named = os.environ.get("KAVRO_MLA_CPU_LIBRARY")
    if named:
        return named
    found = sorted(glob.glob(str(ROOT / "build" / "*x86_64*" / "cpu" / "_kavro_mla_9e4c0d2_cpu.so")))
    if not found:
        sys.exit("no CPU library: build it (scripts/build.sh) or pass --library")
    return found[0]


def make_step(batch, seqlen, heads, seed=0):
    gen = torch.Generator().manual_seed(seed)
    pages = (seqlen + PAGE - 1) // PAGE
    perm = torch.randperm(batch * pages, generator=gen).to(torch.int32)
    block_table = perm.view(batch, pages).contiguous()
    kcache = torch.randn(batch * pages, PAGE, 1, D_QK, generator=gen).to(torch.bfloat16)
    q = torch.randn(batch, 1, heads, D_QK, generator=gen).to(torch.bfloat16)
    seqlens = torch.full((batch,), seqlen, dtype=torch.int32)
    return q, kcache, block_table, seqlens, D_QK ** -0.5


def torch_step(q, kcache, block_table, seqlens, scale):
    """The same layer step in plain PyTorch: (out [b, 1, h, 512] bf16, lse [b, h, 1])."""
    b, _, h, _ = q.shape
    keys = kcache[block_table.long()].view(b, -1, D_QK).float()  # [b, pages*64, 576]
    scores = torch.bmm(q.view(b, h, D_QK).float(), keys.transpose(1, 2)) * scale  # [b, h, L]
    positions = torch.arange(keys.shape[1])
    scores.masked_fill_(positions[None, None, :] >= seqlens[:, None, None].long(), float("-inf"))
    lse = torch.logsumexp(scores, dim=-1, keepdim=True)
    out = torch.bmm(torch.exp(scores - lse), keys[..., :D_V])  # [b, h, 512]
    return out.to(q.dtype).view(b, 1, h, D_V), lse


def timed_ms(fns, iters):
    """(best, median) times in ms of each function, run in turns (a load
    that changes while the benchmark runs weighs on all of them alike). The
    ratio uses the best times: on a shared machine they are the least
    disturbed by other processes."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(iters):
        for fn, ts in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t0)
    return [(1e3 * min(ts), 1e3 * statistics.median(ts)) for ts in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--seqlen", type=int, default=1024)
    parser.add_argument("--heads", type=int, default=16)
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--modes", default="fast,checked")
    parser.add_argument("--library", default=None)
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    torch.set_num_threads(cores)
    torch.ops.load_library(args.library or default_library())
    ops, controls = torch.ops._kavro_mla_9e4c0d2, torch.ops._kavro_mla_9e4c0d2_cpu
    q, kcache, table, seqlens, scale = make_step(args.batch, args.seqlen, args.heads)
    ref_out, _ = torch_step(q, kcache, table, seqlens, scale)
    print(f"b={args.batch}, s_q=1, s_k={args.seqlen}, h_q={args.heads}, h_kv=1, d={D_QK}, "
          f"dv={D_V}, bf16, cores {cores}")
    for mode in args.modes.split(","):
        controls.set_mode(mode)
        meta, splits = ops.get_mla_metadata(seqlens, args.heads, 1)

        def step():
            return ops.mha_fwd_kvcache_mla(q, kcache, None, D_V, seqlens, table, scale, False,
                                           meta, splits)

        (ms, ms_med), (plan_ms, _), (torch_ms, torch_med) = timed_ms(
            [step, lambda: ops.get_mla_metadata(seqlens, args.heads, 1),
             lambda: torch_step(q, kcache, table, seqlens, scale)], args.iters)
        controls.synchronize()
        err = (step()[0].float() - ref_out.float()).abs().max().item()
        print(f"{mode}: {ms:.1f} ms (median {ms_med:.1f}; plan {plan_ms:.2f} ms, "
              f"{meta.shape[0]} pieces) | torch {torch_ms:.1f} ms (median {torch_med:.1f}) | "
              f"ratio {ms / torch_ms:.1f} | max|err| vs torch {err:.4f}")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} hardware threads")


if __name__ == "__main__":
    main()
