"""Seeded misuse campaign: bad calls of the forward operators, drawn from
classes of misuse, each in a process of its own on the emulated device.

A case is built from (class, seed) alone, so a failure names the case that
reproduces it (`KAVRO_FUZZ=class:index` runs one). Each runs in a child
forked from the test process (torch and the emulated library already
loaded), with a time limit, so that a hang, a crash or an emulator fault is
a failed case and not a failed session. Every case checks:
- the call either raises RuntimeError or returns;
- a refused call changes nothing: every tensor it was given (the storage
  under it) is byte for byte what it was;
- an accepted call changes only its results: every input storage is byte
  for byte what it was;
- every accepted query row is either right (against the float64 reference)
  or flagged (NaN in each element of its output row and NaN log-sum-exp);
  the rows the case knows to be bad are flagged, the rows it knows to be
  sound are right.

KAVRO_FUZZ_SCALE multiplies the case counts (a long campaign by hand)."""

import math
import multiprocessing
import os
import random
import traceback

import pytest
import torch

from mla_reference import (PAGE, TOLERANCE, dequantize, make_fp8_inputs, make_inputs, plan_rows,
                           reference)

SCALE = float(os.environ.get("KAVRO_FUZZ_SCALE", "1"))
TIME_LIMIT = 120  # seconds per case (the PTX executor is the slow one)
LSE_TOL = 2e-3


# ---------------------------------------------------------------- the cases
class Case:
    """One drawn call: the operator's arguments, and what is known of the rows."""

    def __init__(self, rng, cls, emu):
        self.rng, self.cls, self.emu = rng, cls, emu
        self.fp8 = False
        self.caller = False  # an out variant
        self.out = self.lse = self.workspace = None
        self.bad = set()  # sequences whose rows must be flagged
        self.maybe = set()  # sequences whose rows may be flagged (else right)
        self.any_flag = False  # every row may be right or flagged
        self.must_refuse = False
        self.prior = None  # a valid call on the same workspace before this one
        self.refs = None
        self.rewrite = None  # (after how many loads, new k_scale contents)

    def base(self, fp8=None, sm_count=None, lengths=None):
        rng = self.rng
        self.fp8 = rng.random() < 0.3 if fp8 is None else fp8
        self.dtype = rng.choice([torch.bfloat16, torch.float16])
        self.seqlens = [rng.choice(lengths or [0, 1, 63, 64, 65, 100, 130, 257, 300, 700])
                        for _ in range(rng.randint(1, 4))]
        self.query_len = rng.choice([1, 1, 2, 3])
        self.heads_per_k = rng.choice([1, 4, 16])
        self.causal = rng.random() < 0.5
        self.sm_count = sm_count or rng.choice([1, 8, 20, 132])
        self.emu.set_emulated_device(self.sm_count, 9, 0)
        seed = rng.randrange(1 << 30)
        if self.fp8:
            (self.q, self.kcache, self.table, self.seqlens_k, self.scale,
             self.k_scale) = make_fp8_inputs(self.seqlens, self.query_len, self.heads_per_k,
                                             dtype=self.dtype, seed=seed)
        else:
            self.q, self.kcache, self.table, self.seqlens_k, self.scale = make_inputs(
                self.seqlens, self.query_len, self.heads_per_k, dtype=self.dtype, seed=seed)
            self.k_scale = None
        self.values_scale = None if self.k_scale is None else float(self.k_scale)

    def plan(self, emu):
        self.meta, self.splits = emu.get_mla_metadata(self.seqlens_k,
                                                      self.query_len * self.heads_per_k, 1)

    def caller_buffers(self, emu, fill=None):
        b, s, h = self.q.shape[:3]
        self.caller = True
        gen = torch.Generator().manual_seed(self.rng.randrange(1 << 30))
        self.out = torch.randn(b, s, h, 512, generator=gen).to(self.dtype)
        self.lse = torch.randn(b, h, s, generator=gen)
        n = emu.mha_fwd_kvcache_mla_workspace_size(b, s, h, 1, self.meta.shape[0], 512)
        self.workspace = (torch.randn(n, generator=gen) if fill is None else torch.full((n,), fill))

    def args(self, q=None, meta=None, splits=None):
        a = [self.q if q is None else q, self.kcache]
        if not self.fp8:
            a.append(None)
        a += [512, self.seqlens_k, self.table, self.scale, self.causal,
              self.meta if meta is None else meta, self.splits if splits is None else splits]
        if self.fp8:
            a.append(self.k_scale)
        if self.caller:
            a += [self.out, self.lse, self.workspace]
        return a

    def inputs(self):
        t = [self.q, self.kcache, self.seqlens_k, self.table, self.meta, self.splits]
        return t + ([self.k_scale] if self.k_scale is not None else [])

    def results(self):
        return [x for x in (self.out, self.lse, self.workspace) if x is not None]


def draw_plan_edit(c, emu):
    rng = c.rng
    c.base()
    c.plan(emu)
    c.any_flag = True
    c.kind = kind = rng.choice(["field", "field", "piece", "piece", "swap", "foreign", "splits", "stale"])
    rows = c.meta.shape[0]
    # Rows of a sequence's last piece (not its first): the walk goes on to the
    # next sequence after them whatever piece they claim.
    last = [r for r, p in enumerate(plan_rows(c.meta)) if p.first_split > 0 and p.has_work(
        len(c.seqlens)) and p.first_seq == p.last_seq and p.last_pos_end == c.seqlens[p.last_seq]]
    if kind == "piece" and not last:
        c.kind = kind = "field"
    if kind == "piece":
        # It claims an earlier piece (or one out of range, clamped to the
        # nearest): some piece's slot is not written in this call.
        r = rng.choice(last)
        c.meta[r, 4] = rng.choice([c.meta[r, 4].item() - 1] * 3 + [-1, 10**6])
    elif kind == "field":
        for _ in range(rng.randint(1, 2)):
            r, f = rng.randrange(rows), rng.randrange(5)
            c.meta[r, f] = rng.choice([c.meta[r, f].item() + rng.choice([-1, 1, 64, -64]), -1,
                                       0, 2**31 - 1, -2**31, rng.randrange(-5, 10)])
    elif kind == "swap":
        i, j = rng.randrange(rows), rng.randrange(rows)
        c.meta[[i, j]] = c.meta[[j, i]]
    elif kind == "foreign":
        other = torch.tensor([rng.choice([1, 64, 200, 900]) for _ in c.seqlens], dtype=torch.int32)
        c.meta, c.splits = emu.get_mla_metadata(other, c.query_len * c.heads_per_k, 1)
    elif kind == "splits":
        i = rng.randrange(c.splits.numel())
        c.splits[i] = rng.choice([c.splits[i].item() + rng.choice([-1, 1]), -1, 2**31 - 1, 500])
    else:  # a plan of longer lengths, kept after the lengths shrank
        longer = c.seqlens_k + torch.tensor([rng.choice([0, 1, 64]) for _ in c.seqlens],
                                            dtype=torch.int32)
        c.meta, c.splits = emu.get_mla_metadata(longer, c.query_len * c.heads_per_k, 1)
    # Most of them on a caller's workspace that a valid call of other queries filled.
    if rng.random() < 0.7:
        c.caller_buffers(emu)
        c.prior = True


def draw_block_table(c, emu):
    rng = c.rng
    c.base()
    c.plan(emu)
    used = [(b, j) for b, n in enumerate(c.seqlens) for j in range((n + PAGE - 1) // PAGE)]
    if used and rng.random() < 0.7:
        b, j = rng.choice(used)
        c.table[b, j] = rng.choice([c.kcache.shape[0], -1, 2**31 - 1, -2**31])
        c.bad.add(b)
    else:  # the padding past the pages a length reaches may hold anything
        for b, n in enumerate(c.seqlens):
            c.table[b, (n + PAGE - 1) // PAGE:] = rng.choice([-1, 2**31 - 1, 10**6])


def draw_lengths(c, emu):
    rng = c.rng
    c.base()
    b = rng.randrange(len(c.seqlens))
    new = rng.choice([-1, -2**31, 0, PAGE * c.table.shape[1] + 1, 2**31 - 1])
    c.seqlens_k[b] = new
    c.seqlens[b] = new
    if new != 0:
        c.bad.add(b)
    if rng.random() < 0.7:
        c.plan(emu)  # planned for the bad length
    else:
        keep = c.seqlens_k.clone()
        keep[b] = 100
        c.meta, c.splits = emu.get_mla_metadata(keep, c.query_len * c.heads_per_k, 1)
        c.maybe.add(b)  # the plan of other lengths: flagged (or right, for 0)


def draw_nonfinite_cache(c, emu):
    rng = c.rng
    c.base()
    c.plan(emu)
    used = [(b, j) for b, n in enumerate(c.seqlens) for j in range(n)]
    if not used:
        return
    b, j = rng.choice(used)
    page, row = c.table[b, j // PAGE].item(), j % PAGE
    col = rng.choice([rng.randrange(512), rng.randrange(512, 576)])
    if c.fp8:
        c.kcache.view(torch.uint8)[page, row, 0, col] = rng.choice([0x7F, 0xFF])
    else:
        c.kcache[page, row, 0, col] = rng.choice([math.nan, math.inf, -math.inf])
    # Rows that see the key: NaN (the reference's NaN rows); the sequence's
    # other rows may be over-flagged (a causally masked NaN key).
    c.maybe.add(b)


def draw_fp8(c, emu):
    rng = c.rng
    c.base(fp8=True)
    c.plan(emu)
    kind = rng.choice(["value", "value", "value", "dtype", "scale tensor"])
    own = float(c.k_scale)
    if kind == "value":
        v = rng.choice([0.0, -own, own * 2.0**-20, own * 4, math.nan, math.inf, -math.inf])
        c.k_scale = torch.tensor([v])
        c.values_scale = v
        if not math.isfinite(v):
            c.bad = set(range(len(c.seqlens)))
    elif kind == "dtype":
        c.kcache = c.kcache.view(torch.uint8).view(rng.choice(
            [torch.float8_e5m2, torch.uint8, torch.int8]))
        c.must_refuse = True
    else:
        c.k_scale = rng.choice([torch.tensor([own], dtype=torch.float64), torch.tensor([own, own]),
                                torch.tensor(own), torch.tensor([own]).to(torch.bfloat16)])
        c.must_refuse = c.k_scale.dtype != torch.float32 or c.k_scale.numel() != 1
        c.values_scale = own


def draw_concurrent_scale(c, emu):
    # k_scale rewritten by another stream after its k-th load, one partition
    # (one work item per sequence): each sequence right for the old or the
    # new scale, or flagged for a NaN or infinite one.
    rng = c.rng
    c.base(fp8=True, sm_count=1)
    c.plan(emu)
    own = float(c.k_scale)
    c.rewrite = (rng.randint(1, 3), torch.tensor([rng.choice([2 * own, -own, math.nan, math.inf])]))
    c.values_scale = own


def draw_causal(c, emu):
    # Sound calls at the causal edges: query lengths above the key lengths.
    c.base(lengths=[1, 2, 3, 65])
    c.causal = True
    c.plan(emu)


def draw_aliasing(c, emu):
    # The out variants with written buffers overlapping each other or an input.
    rng = c.rng
    c.base(sm_count=8)
    c.plan(emu)
    c.caller_buffers(emu)
    c.must_refuse = True
    kind = rng.choice(["out on q", "lse on seqlens", "workspace on the cache", "lse in out",
                       "out in workspace", "lse in workspace", "workspace on the plan"])
    flat_ws = c.workspace
    if kind == "out on q":
        n = c.out.numel()
        big = torch.zeros(max(n, c.q.numel()), dtype=c.dtype)
        c.q = big[:c.q.numel()].view(c.q.shape)
        c.q.copy_(make_inputs(c.seqlens, c.query_len, c.heads_per_k, dtype=c.dtype)[0])
        c.out = big[:n].view(c.out.shape)
    elif kind == "lse on seqlens":
        storage = torch.zeros(max(c.lse.numel(), c.seqlens_k.numel()))
        c.lse = storage[:c.lse.numel()].view(c.lse.shape)
        c.seqlens_k = storage[:c.seqlens_k.numel()].view(torch.int32)
        c.seqlens_k.copy_(torch.tensor(c.seqlens, dtype=torch.int32))
    elif kind == "workspace on the cache":
        n = flat_ws.numel()
        raw = c.kcache.view(torch.uint8).view(-1)
        if raw.numel() < 4 * n:
            return draw_aliasing_fallback(c)
        c.workspace = raw[:4 * n].view(torch.float32)
    elif kind == "lse in out":
        c.lse = c.out.view(-1).view(torch.float32)[:c.lse.numel()].view(c.lse.shape)
    elif kind == "out in workspace":
        n = c.out.numel() // 2
        c.out = flat_ws[-n:].view(c.dtype).view(c.out.shape) if n <= flat_ws.numel() else c.out
    elif kind == "lse in workspace":
        c.lse = flat_ws[-c.lse.numel():].view(c.lse.shape)
    else:
        c.meta = c.meta.clone()
        c.workspace = torch.zeros(flat_ws.numel() + c.meta.numel())
        c.workspace[:c.meta.numel()].view(torch.int32).copy_(c.meta.view(-1))
        c.meta = c.workspace[:c.meta.numel()].view(torch.int32).view(c.meta.shape)
    c.kind = kind


def draw_devices(c, emu):
    # One tensor of the call on the emulated device 1, the others on device
    # 0: refused before anything is allocated or launched.
    rng = c.rng
    c.base(sm_count=8)
    c.plan(emu)
    if rng.random() < 0.5:
        c.caller_buffers(emu)
    names = ["q", "kcache", "seqlens_k", "table", "meta", "splits"] + (
        ["k_scale"] if c.fp8 else []) + (["out", "lse", "workspace"] if c.caller else [])
    c.kind = rng.choice(names)
    setattr(c, c.kind, emu.emulator_tensor_on_device(getattr(c, c.kind), 1))
    c.must_refuse = True


def draw_aliasing_fallback(c):
    c.lse = c.out.view(-1).view(torch.float32)[:c.lse.numel()].view(c.lse.shape)
    c.kind = "lse in out"


DRAW = {
    "plan edited or foreign": draw_plan_edit,
    "block table": draw_block_table,
    "lengths": draw_lengths,
    "NaN/Inf in the cache": draw_nonfinite_cache,
    "FP8 dtypes and scales": draw_fp8,
    "causal edges": draw_causal,
    "k_scale written meanwhile": draw_concurrent_scale,
    "out-variant aliasing": draw_aliasing,
    "tensors on another device": draw_devices,
}


# ---------------------------------------------------------------- one case, in the child
def _bytes(storage):
    return torch.empty(0, dtype=torch.uint8).set_(storage, 0, (storage.nbytes(),), (1,))


def _storages(tensors):
    """uint8 copies of the distinct storages under the tensors."""
    seen = {}
    for t in tensors:
        s = t.untyped_storage()
        if s.data_ptr() not in seen:
            seen[s.data_ptr()] = (s, _bytes(s).clone())
    return seen


def _changed(snapshot, exclude=()):
    skip = {t.untyped_storage().data_ptr() for t in exclude}
    return [ptr for ptr, (s, before) in snapshot.items()
            if ptr not in skip and not torch.equal(_bytes(s), before)]


def _rows(out, lse):
    """(b, s, h) -> (output row, lse value) in the caller's layout."""
    b, s, h = out.shape[:3]
    return [((i, j, k), out[i, j, k].double(), lse[i, k, j].item())
            for i in range(b) for j in range(s) for k in range(h)]


def check_case(emu, cls, index):
    rng = random.Random(f"{cls}:{index}")
    c = Case(rng, cls, emu)
    DRAW[cls](c, emu)
    op = "mha_fwd_kvcache_mla" + ("_fp8" if c.fp8 else "") + ("_out" if c.caller else "")
    if c.prior:
        good_meta, good_splits = emu.get_mla_metadata(c.seqlens_k, c.query_len * c.heads_per_k, 1)
        if good_meta.shape == c.meta.shape:
            other_q = torch.randn(c.q.shape, generator=torch.Generator().manual_seed(index))
            getattr(emu, op)(*c.args(other_q.to(c.dtype), good_meta, good_splits))
            emu.emulator_synchronize()
    snapshot = _storages(c.inputs() + c.results())
    desc = (f"{cls}:{index} {op} seqlens={c.seqlens} s_q={c.query_len} "
            f"heads={c.heads_per_k} causal={c.causal} sms={c.sm_count} {c.dtype} "
            f"{getattr(c, 'kind', '')}")
    emu.emulator_clear_launch_log()
    if c.rewrite is not None:
        emu.emulator_write_after_loads(c.k_scale, *c.rewrite)
        snapshot.pop(c.k_scale.untyped_storage().data_ptr())
    try:
        res = getattr(emu, op)(*c.args())
    except RuntimeError as e:
        changed = _changed(snapshot)
        assert not changed, f"{desc}: refused ({str(e).splitlines()[0]}) but changed tensors"
        assert emu.emulator_launch_log() in ("", "[]"), f"{desc}: refused after launching"
        return "refused"
    emu.emulator_synchronize()  # a device error fails the case
    emu.emulator_clear_writer()
    assert not c.must_refuse, f"{desc}: accepted a call that must be refused"
    inputs_changed = _changed(snapshot, exclude=c.results())
    assert not inputs_changed, f"{desc}: an input changed"
    out, lse = (c.out, c.lse) if c.caller else res
    scales = [c.values_scale] + ([c.rewrite[1].item()] if c.rewrite is not None else [])
    verdicts = [check_rows(c, desc, out, lse, scale) for scale in scales]
    if c.rewrite is None:
        assert verdicts[0] is None, verdicts[0]
    else:
        # Row by row: right (or flagged) for one of the two scales.
        for row in range(len(verdicts[0][1])):
            assert any(v[1][row] is None for v in verdicts), verdicts[0][1][row]
    return "accepted"


def check_rows(c, desc, out, lse, scale):
    """None if every row passes; with a rewrite, (None, per-row failures)."""
    per_row = []
    if c.fp8:
        if scale is None or not math.isfinite(scale):
            values = dequantize(c.kcache, 1.0)
        else:
            values = dequantize(c.kcache, scale)
    else:
        values = c.kcache
    bad = set(range(len(c.seqlens))) if scale is not None and not math.isfinite(scale) else c.bad
    # The reference of the sound sequences (the bad ones as empty: their
    # lengths and pages may reach outside the cache).
    ref_lengths = c.seqlens_k.clone()
    for b in bad | ({b for b in c.maybe if c.seqlens_k[b] < 0} if c.cls == "lengths" else set()):
        ref_lengths[b] = 0
    ref_out, ref_lse = reference(c.q, values, c.table, ref_lengths, c.scale, c.causal)
    vmax = values[..., :512].double().nan_to_num(0.0, posinf=0.0, neginf=0.0).abs().max().item()
    # Relative to the values, and at least two of the output type's
    # subnormal steps (values of a tiny k_scale are subnormal there).
    info = torch.finfo(c.dtype)
    tol = TOLERANCE[c.dtype] * vmax + 2 * info.smallest_normal * info.eps
    for (i, j, k), row, lse_v in _rows(out, lse):
        per_row.append(row_failure(c, desc, (i, j, k), row, lse_v, ref_out, ref_lse, tol, bad))
    failures = [f for f in per_row if f is not None]
    if c.rewrite is not None:
        return None, per_row
    return failures[0] if failures else None


def row_failure(c, desc, where, row, lse_v, ref_out, ref_lse, tol, bad):
    """Why the row is neither right nor flagged as it must be, or None."""
    i, j, k = where
    flagged = bool(torch.isnan(row).all()) and math.isnan(lse_v)
    if i in bad:
        return None if flagged else f"{desc}: row {where} not flagged"
    if flagged and (c.any_flag or i in c.maybe):
        return None
    ref_row, ref_l = ref_out[i, j, k], ref_lse[i, k, j].item()
    if math.isnan(ref_l):
        return None if flagged else f"{desc}: row {where} sees a NaN, not flagged"
    if not bool(torch.isfinite(ref_row).all()):
        # An infinite value reaches the row: never finite (and so wrong).
        return None if not bool(torch.isfinite(row).all()) else f"{desc}: row {where} finite"
    ok = bool(torch.isfinite(row).all()) and (row - ref_row).abs().max().item() <= tol and (
        lse_v == ref_l if math.isinf(ref_l) else abs(lse_v - ref_l) <= LSE_TOL * max(1, abs(ref_l)))
    return None if ok else (f"{desc}: row {where} neither right nor flagged (output error "
                            f"{(row - ref_row).abs().max().item():.3g}, lse {lse_v} vs {ref_l})")


def _child(conn, emu, cls, index, ptx):
    try:
        if ptx:
            os.environ["KAVRO_EMU_EXEC"] = "ptx"
        # Two workers: blocks of one grid interleave, so that writes to one
        # slot by two blocks land in either order (one worker runs them in order).
        emu.emulator_set_worker_threads(2)
        torch.set_num_threads(1)
        conn.send(("ok", check_case(emu, cls, index)))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        conn.send(("fail", f"{type(e).__name__}: {e}\n{traceback.format_exc()[-1500:]}"))
    finally:
        conn.close()


def run_cases(emu, cases, ptx=False, parallel=2):
    """Runs (class, index) cases, `parallel` children at a time; returns
    {case: outcome}, the outcome a failure text for a failed case."""
    ctx = multiprocessing.get_context("fork")
    pending, running, results = list(cases), [], {}
    import time
    while pending or running:
        while pending and len(running) < parallel:
            case = pending.pop(0)
            parent, child = ctx.Pipe(duplex=False)
            p = ctx.Process(target=_child, args=(child, emu, *case, ptx))
            p.start()
            child.close()
            running.append((case, p, parent, time.monotonic()))
        for entry in list(running):
            case, p, conn, start = entry
            if conn.poll(0.02):
                try:
                    status, what = conn.recv()
                except EOFError:
                    status, what = "fail", "the child ended without a result"
                p.join(5)
                if p.is_alive():
                    p.kill()
                    p.join()
                results[case] = what if status == "ok" else f"FAIL {what}"
                running.remove(entry)
            elif not p.is_alive():
                p.join()
                results[case] = f"FAIL the child ended (exit code {p.exitcode}) without a result"
                running.remove(entry)
            elif time.monotonic() - start > TIME_LIMIT:
                p.kill()
                p.join()
                results[case] = f"FAIL no result within {TIME_LIMIT} s (a hang)"
                running.remove(entry)
    return results


# Cases per class on the kernels' C++ bodies, and the PTX slice.
COUNTS = {"plan edited or foreign": 60, "block table": 30, "lengths": 30,
          "NaN/Inf in the cache": 30, "FP8 dtypes and scales": 40, "causal edges": 20,
          "k_scale written meanwhile": 20, "out-variant aliasing": 30,
          "tensors on another device": 20}
PTX_COUNTS = {"plan edited or foreign": 4, "block table": 2, "lengths": 2,
              "NaN/Inf in the cache": 2, "FP8 dtypes and scales": 3, "causal edges": 1,
              "k_scale written meanwhile": 2}
# Classes whose remedy is a host refusal not yet in the operators.
# (none at present; a class named here runs as xfail(strict=False))
PENDING_HOST_CHECKS = {}


def _params(counts):
    only = os.environ.get("KAVRO_FUZZ")
    params = []
    for cls, n in counts.items():
        marks = ([pytest.mark.xfail(reason=PENDING_HOST_CHECKS[cls], strict=False)]
                 if cls in PENDING_HOST_CHECKS else [])
        if only:
            want_cls, _, idx = only.partition(":")
            if want_cls != cls:
                continue
            indices = [int(idx)] if idx else range(max(1, int(n * SCALE)))
        else:
            indices = range(max(1, int(n * SCALE)))
        params.append(pytest.param(cls, list(indices), marks=marks, id=cls))
    return params


def _report(results):
    failed = {case: r for case, r in results.items() if r.startswith("FAIL")}
    tally = {}
    for r in results.values():
        key = "failed" if r.startswith("FAIL") else r
        tally[key] = tally.get(key, 0) + 1
    print(tally)
    assert not failed, "\n".join(f"{c}: {r}" for c, r in list(failed.items())[:8]) + (
        f"\n... {len(failed)} of {len(results)} cases failed" if failed else "")


@pytest.mark.parametrize("cls, indices", _params(COUNTS))
def test_misuse_campaign(emu, cls, indices):
    if os.environ.get("KAVRO_EMU_EXEC") == "ptx":
        indices = indices[:PTX_COUNTS.get(cls, 0)]
        if not indices:
            pytest.skip("not in the PTX slice")
    _report(run_cases(emu, [(cls, i) for i in indices]))


@pytest.mark.parametrize("cls, indices", _params(PTX_COUNTS))
def test_misuse_campaign_on_the_ptx(emu, cls, indices):
    # The slice on the product's PTX (what --emu-exec=ptx runs for the whole
    # session), so that the default session covers it too.
    if os.environ.get("KAVRO_EMU_EXEC") == "ptx":
        pytest.skip("the whole session runs the PTX (test_misuse_campaign)")
    _report(run_cases(emu, [(cls, i) for i in indices[:PTX_COUNTS[cls]]], ptx=True))
