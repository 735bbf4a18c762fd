"""Float64 reference of one MLA decoding step over a paged cache, and the
inputs the tests feed to both."""

import math
import sys
from pathlib import Path
from typing import NamedTuple

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from build_dir import constants  # noqa: E402

PAGE = constants().TOKENS_PER_BLOCK
D_QK = constants().HEAD_SIZE_QK
D_V = constants().HEAD_SIZE_V


def reference(q, kcache, block_table, seqlens_k, softmax_scale, causal, d_v=D_V):
    """Attention of every query row over the keys of its sequence, gathered
    through the block table, in float64. Returns (out, lse) in the caller's
    layout: out (b, s_q, h_q, d_v), lse (b, h_q, s_q), natural log."""
    b, s_q, h_q, d = q.shape
    h_k = kcache.shape[2]
    group = h_q // h_k
    out = torch.zeros(b, s_q, h_q, d_v, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), -math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(seqlens_k[i])
        if n == 0:
            continue
        pages = block_table[i, : (n + PAGE - 1) // PAGE].long()
        keys = kcache[pages].double().reshape(-1, h_k, d)[:n]  # n x h_k x d
        for hk in range(h_k):
            k = keys[:, hk, :]
            qh = q[i, :, hk * group : (hk + 1) * group, :].double()  # s_q x group x d
            scores = torch.einsum("sgd,nd->sgn", qh, k) * softmax_scale
            if causal and s_q > 1:
                # Query position s sees keys 0 .. n - s_q + s.
                pos = torch.arange(n)
                limit = n - s_q + torch.arange(s_q)
                visible = pos[None, :] <= limit[:, None]
                scores = scores.masked_fill(~visible[:, None, :], -math.inf)
            row_lse = torch.logsumexp(scores, dim=-1)  # s_q x group
            p = torch.exp(scores - row_lse[..., None])
            p = torch.nan_to_num(p, nan=0.0)
            out[i, :, hk * group : (hk + 1) * group, :] = torch.einsum("sgn,nd->sgd", p, k[:, :d_v])
            lse[i, hk * group : (hk + 1) * group, :] = row_lse.transpose(0, 1)
    return out, lse


class PlanRow(NamedTuple):
    """One row of the tile-scheduler metadata (slots 0 to 4; 5 to 7 are reserved)."""

    first_seq: int
    first_pos: int
    last_seq: int
    last_pos_end: int
    first_split: int

    def has_work(self, batch_size):
        return self.first_seq < batch_size and self.first_seq <= self.last_seq

    def work_items(self, seqlens):
        """(sequence, first key block, end key block) of every sequence the row covers."""
        if not self.has_work(len(seqlens)):
            return
        for b in range(self.first_seq, self.last_seq + 1):
            begin = self.first_pos // PAGE if b == self.first_seq else 0
            end_pos = self.last_pos_end if b == self.last_seq else seqlens[b]
            yield b, begin, (end_pos + PAGE - 1) // PAGE

    def slot(self, b, splits):
        """Accumulation slot of the row's piece of sequence b."""
        return splits[b] + (self.first_split if b == self.first_seq else 0)


def plan_rows(meta):
    """The plan rows of a tile-scheduler metadata tensor."""
    assert meta.dim() == 2 and meta.shape[1] == 8, "rows of 8 int32"
    return [PlanRow(*row[:5]) for row in meta.tolist()]


def make_inputs(seqlens, query_len, heads_per_k, heads_k=1, dtype=torch.bfloat16, seed=0,
                extra_pages=3, table_slack=2, table_stride_pad=5, scale=None):
    """Queries, a paged key cache with shuffled pages and spare pages, and a
    block table with more columns than needed that is itself a view with a
    row stride larger than its width."""
    gen = torch.Generator().manual_seed(seed)
    b = len(seqlens)
    pages_per_seq = [(n + PAGE - 1) // PAGE for n in seqlens]
    width = max(pages_per_seq + [1]) + table_slack
    num_pages = sum(pages_per_seq) + extra_pages
    perm = torch.randperm(num_pages, generator=gen).to(torch.int32)
    wide = torch.full((b, width + table_stride_pad), -7, dtype=torch.int32)
    used = 0
    for i, m in enumerate(pages_per_seq):
        wide[i, :m] = perm[used : used + m]
        used += m
    block_table = wide[:, :width]
    kcache = torch.randn(num_pages, PAGE, heads_k, D_QK, generator=gen).to(dtype)
    q = torch.randn(b, query_len, heads_k * heads_per_k, D_QK, generator=gen).to(dtype)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    if scale is None:
        scale = 1.0 / math.sqrt(D_QK)
    return q, kcache, block_table, seqlens_k, scale


# Tolerances: scores are exact products summed in float32; the probabilities
# are rounded to the element type before P x V (relative error 2^-9 for
# bfloat16, 2^-12 for float16) and so is the output, so the error of an
# output element is bounded by about 2 ulp of the element type times the
# largest value magnitude; the log-sum-exp only sees float32 rounding and
# the fast exp2/log2.
TOLERANCE = {torch.bfloat16: 2.0**-7, torch.float16: 2.0**-9}
LSE_TOLERANCE = 2e-3


def assert_close_to_reference(out, lse, ref_out, ref_lse, dtype, vmax):
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    tol = TOLERANCE[dtype] * vmax
    err = (out.double() - ref_out).abs()
    assert torch.isfinite(out.double()).all(), "non-finite output"
    assert err.max().item() <= tol, f"output error {err.max().item():.3g} > {tol:.3g}"
    finite = torch.isfinite(ref_lse)
    assert torch.equal(torch.isfinite(lse), finite), "log-sum-exp finiteness differs"
    assert (lse[~finite] == -math.inf).all()
    if finite.any():
        lerr = (lse.double()[finite] - ref_lse[finite]).abs().max().item()
        assert lerr <= LSE_TOLERANCE, f"log-sum-exp error {lerr:.3g}"
    return err.max().item()


def load_package_module(file, name):
    """A module of the package that imports nothing from it, loaded by path
    (the package itself needs the product library)."""
    import importlib.util

    if name not in sys.modules:
        path = Path(__file__).resolve().parent.parent / "torch-ext" / "kavro_mla" / file
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]


def load_quantize():
    """The package's FP8 quantiser (per-tensor scale)."""
    return load_package_module("_quantize.py", "kavro_mla_quantize")


def dequantize(codes, k_scale):
    """The float64 values of an e4m3 cache: code x k_scale."""
    return codes.to(torch.float64) * float(k_scale)


def make_fp8_inputs(seqlens, query_len, heads_per_k, heads_k=1, dtype=torch.bfloat16, seed=0,
                    k_scale=None, scale=None):
    """The inputs of make_inputs with the cache quantised to e4m3 codes (for
    `k_scale`, by default the scale that maps the cache's largest value to
    448). Returns q, codes, block_table, seqlens_k, softmax scale, k_scale
    (float32 tensor of one element)."""
    q, kcache, block_table, seqlens_k, scale = make_inputs(
        seqlens, query_len, heads_per_k, heads_k, dtype, seed, scale=scale)
    quantize = load_quantize()
    k_scale = quantize.e4m3_scale(kcache) if k_scale is None else torch.tensor([float(k_scale)])
    codes = quantize.quantize_kcache_e4m3(kcache, k_scale)
    return q, codes, block_table, seqlens_k, scale, k_scale.to(torch.float32)


def sparse_reference(q, keys, indices, topk_length, softmax_scale, d_v=D_V):
    """Sparse decoding in float64: query token t of batch b attends, with its
    num_heads_q rows, to the cache rows named by indices[b, t, :n] (n =
    topk_length[b, t], or topk when None; -1 names none and is skipped, a row
    named twice counts twice) of `keys` (num_blocks, 64, 1, 576: a 16-bit
    cache, or the dequantised per-tile FP8 cache). Scores over the 576
    columns, values the first d_v. A token with no valid entry: zero rows and
    lse -inf; an entry outside [-1, num_blocks x 64) or a length outside
    [0, topk]: the token's rows NaN (output and lse). Returns (out (b, s_q,
    h_q, d_v), lse (b, h_q, s_q), natural log)."""
    b, s_q, h_q, d = q.shape
    topk = indices.shape[2]
    rows = keys.reshape(-1, d).double()
    out = torch.zeros(b, s_q, h_q, d_v, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), -math.inf, dtype=torch.float64)
    for i in range(b):
        for t in range(s_q):
            n = topk if topk_length is None else int(topk_length[i, t])
            entries = indices[i, t, : max(0, min(n, topk))].long()
            if n < 0 or n > topk or ((entries < -1) | (entries >= rows.shape[0])).any():
                out[i, t] = math.nan
                lse[i, :, t] = math.nan
                continue
            entries = entries[entries >= 0]
            if entries.numel() == 0:
                continue
            k = rows[entries]
            scores = q[i, t].double() @ k.T * softmax_scale  # h_q x n
            row_lse = torch.logsumexp(scores, dim=-1)
            p = torch.exp(scores - row_lse[:, None])
            out[i, t] = p @ k[:, :d_v]
            lse[i, :, t] = row_lse
    return out, lse


def load_sparse_helpers():
    """The package's per-tile FP8 helpers and key lengths of sparse decoding."""
    return load_package_module("_sparse.py", "kavro_mla_sparse_helpers")
