#!/usr/bin/env python3
"""Decoding-step throughput of the product library on a Hopper GPU.

For typical shapes (batch 64 and 128, 128 query heads over 1 key head, key
lengths 1k to 32k, bf16, one query token) it times mha_fwd_kvcache_mla with
CUDA events and reports the achieved memory bandwidth (bytes of the KV cache
read, plus q and out) and the achieved TFLOPS (QK^T and PV products) as
fractions of the device's peak. Without a compute capability 9.0 GPU it says
so and exits 0.

Usage: python bench/bench_decode.py [--batch 64,128] [--seqlens 1024,...,32768]
                                    [--heads 128] [--query-len 1] [--dtype bf16|fp16]
                                    [--iters 20] [--causal]
"""

import argparse
import math
import os
import sys
from pathlib import Path

import torch

REPO_ROOT = Path(__file__).resolve().parent.parent
PRODUCT_DIR = Path(os.environ.get("KAVRO_BUILD_DIR", REPO_ROOT / "build" / "torch27-cxx11-cu126-x86_64-linux")) / "product"
PAGE, D_QK, D_V = 64, 576, 512

# (substring of the device name, HBM bandwidth in bytes/s, dense 16-bit tensor FLOP/s).
# The first match wins: specific names before general ones.
PEAKS = [
    ("H100 PCIe", 2.0e12, 756e12),
    ("H100 NVL", 3.9e12, 835e12),
    ("GH200", 4.0e12, 989e12),
    ("H200", 4.8e12, 989e12),
    ("H20", 4.0e12, 148e12),
    ("H800", 3.35e12, 989e12),
    ("H100", 3.35e12, 989e12),  # H100 SXM5 (80GB HBM3)
]


def device_peaks(name):
    for key, bandwidth, flops in PEAKS:
        if key in name:
            return key, bandwidth, flops
    return None, None, None


def hopper_index():
    if not torch.cuda.is_available():
        return None
    for i in range(torch.cuda.device_count()):
        if torch.cuda.get_device_capability(i) == (9, 0):
            return i
    return None


def make_case(batch, seqlen, heads, query_len, dtype, device, seed=0):
    gen = torch.Generator(device="cpu").manual_seed(seed)
    pages_per_seq = (seqlen + PAGE - 1) // PAGE
    num_blocks = batch * pages_per_seq
    block_table = torch.randperm(num_blocks, generator=gen).to(torch.int32).view(batch, pages_per_seq)
    kcache = torch.randn(num_blocks, PAGE, 1, D_QK, dtype=dtype, device=device)
    q = torch.randn(batch, query_len, heads, D_QK, dtype=dtype, device=device)
    seqlens_k = torch.full((batch,), seqlen, dtype=torch.int32, device=device)
    return q, kcache, block_table.to(device), seqlens_k


def spot_check(ops, device, dtype):
    """Largest error of a small step against a float32 computation on the GPU."""
    batch, seqlen, heads = 2, 1000, 16
    q, kcache, block_table, seqlens_k = make_case(batch, seqlen, heads, 1, dtype, device, seed=1)
    scale = 1.0 / math.sqrt(D_QK)
    meta, splits = ops.get_mla_metadata(seqlens_k, heads, 1)
    out, _ = ops.mha_fwd_kvcache_mla(q, kcache, None, D_V, seqlens_k, block_table, scale, False, meta, splits)
    worst = 0.0
    for b in range(batch):
        k = kcache[block_table[b].long()].reshape(-1, D_QK)[:seqlen].float()
        p = torch.softmax(q[b, 0].float() @ k.T * scale, dim=-1)
        worst = max(worst, (out[b, 0].float() - p @ k[:, :D_V]).abs().max().item())
    return worst


def time_step(ops, args, iters):
    for _ in range(3):
        ops.mha_fwd_kvcache_mla(*args)
    start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iters):
        ops.mha_fwd_kvcache_mla(*args)
    stop.record()
    stop.synchronize()
    return start.elapsed_time(stop) / 1e3 / iters


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", default="64,128")
    ap.add_argument("--seqlens", default="1024,2048,4096,8192,16384,32768")
    ap.add_argument("--heads", type=int, default=128, help="query heads over one key head")
    ap.add_argument("--query-len", type=int, default=1)
    ap.add_argument("--dtype", choices=("bf16", "fp16"), default="bf16")
    ap.add_argument("--iters", type=int, default=20)
    ap.add_argument("--causal", action="store_true")
    opts = ap.parse_args(argv)

    index = hopper_index()
    if index is None:
        found = (", ".join(f"{torch.cuda.get_device_name(i)} (capability "
                           f"{'.'.join(map(str, torch.cuda.get_device_capability(i)))})"
                           for i in range(torch.cuda.device_count()))
                 if torch.cuda.is_available() else "no CUDA device")
        print(f"bench_decode: skipped, needs a Hopper GPU (compute capability 9.0); found: {found}")
        return 0
    device = torch.device("cuda", index)
    torch.cuda.set_device(device)
    sys.path.insert(0, str(PRODUCT_DIR))
    import _kavro_mla_9e4c0d2  # noqa: F401  (registers the operators)

    ops = torch.ops._kavro_mla_9e4c0d2
    dtype = torch.bfloat16 if opts.dtype == "bf16" else torch.float16
    elem = torch.finfo(dtype).bits // 8
    name = torch.cuda.get_device_name(device)
    key, peak_bw, peak_flops = device_peaks(name)
    sms = torch.cuda.get_device_properties(device).multi_processor_count
    print(f"device: {name}, {sms} SMs; peak "
          + (f"{peak_bw / 1e12:.2f} TB/s, {peak_flops / 1e12:.0f} dense 16-bit TFLOPS ({key})"
             if key else "unknown (no entry for this device name): absolute figures only"))
    print(f"spot check vs float32: max |error| {spot_check(ops, device, dtype):.3g}\n")

    header = (f"{'batch':>5} {'seqlen':>6} {'time':>9} {'GB/s':>8} {'%bw':>6} {'TFLOPS':>7} {'%peak':>6}")
    print(header)
    print("-" * len(header))
    scale = 1.0 / math.sqrt(D_QK)
    for batch in (int(b) for b in opts.batch.split(",")):
        for seqlen in (int(s) for s in opts.seqlens.split(",")):
            q, kcache, block_table, seqlens_k = make_case(
                batch, seqlen, opts.heads, opts.query_len, dtype, device)
            meta, splits = ops.get_mla_metadata(seqlens_k, opts.heads * opts.query_len, 1)
            args = (q, kcache, None, D_V, seqlens_k, block_table, scale, opts.causal, meta, splits)
            seconds = time_step(ops, args, opts.iters)
            rows = batch * opts.query_len * opts.heads
            moved = (batch * seqlen * D_QK + rows * D_QK + rows * D_V) * elem
            flops = 2.0 * rows * seqlen * (D_QK + D_V)
            bw, tf = moved / seconds, flops / seconds
            print(f"{batch:>5} {seqlen:>6} {seconds * 1e6:>7.1f}us {bw / 1e9:>8.0f} "
                  + (f"{100 * bw / peak_bw:>5.1f}%" if peak_bw else f"{'-':>6}")
                  + f" {tf / 1e12:>7.1f} "
                  + (f"{100 * tf / peak_flops:>5.1f}%" if peak_flops else f"{'-':>6}"))
            del q, kcache, block_table, seqlens_k, args
            torch.cuda.empty_cache()
    return 0


if __name__ == "__main__":
    sys.exit(main())
