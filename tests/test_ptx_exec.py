"""The product's PTX on the emulator (KAVRO_EMU_EXEC=ptx) against the kernels'
C++ bodies, and faults planted in the PTX.

Side by side, the two give identical bits except at one place: the combine
kernel, which merges the pieces of a sequence cut into two or more splits.
There the product calls CUDA's expf/logf (libdevice: ex2.approx and a
polynomial, not correctly rounded) where the C++ body calls the host's
std::exp/std::log, and NVVM contracts the weighted sum of the pieces into
FMAs. Rows of sequences with one split (written by the split kernel alone)
must match bit for bit; merged rows within a few units in the last place.

The planted faults are text edits of a copy of the build's PTX, loaded with
KAVRO_PTX_DIR; each must be reported with the PTX line of the instruction
that breaks the rule, and that line must hold the instruction quoted."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
import torch

from conftest import BUILD_DIR
from mla_reference import make_fp8_inputs, make_inputs
from test_bad_values import CASES as BAD_CASES
from test_bad_values import PRELUDE as BAD_PRELUDE
from test_bad_values import SEQLENS as BAD_SEQLENS
from test_bad_values import TESTS
from test_forward import FP8_GRID, GRID

PTX_DIR = BUILD_DIR / "ptx"
SPLIT_UNIT = "kavro_fwd_mla_bf16_sm90.ptx"


@pytest.fixture(scope="module")
def ptx_dir():
    units = sorted(p.name for p in PTX_DIR.glob("*.ptx"))
    if SPLIT_UNIT not in units:
        pytest.fail(f"{PTX_DIR} has no {SPLIT_UNIT}: the build writes the product's PTX there",
                    pytrace=False)
    return PTX_DIR


class Exec:
    """Sets KAVRO_EMU_EXEC (and KAVRO_PTX_DIR) for the launches inside the block."""

    def __init__(self, mode, ptx_dir=None):
        self.env = {"KAVRO_EMU_EXEC": mode, "KAVRO_PTX_DIR": str(ptx_dir) if ptx_dir else None}

    def __enter__(self):
        self.saved = {k: os.environ.get(k) for k in self.env}
        for k, v in self.env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def bits(t):
    return t.view({4: torch.int32, 2: torch.int16, 1: torch.int8}[t.element_size()])


def ulps_apart(a, b):
    """Distance in units in the last place of a and b (same dtype; NaN equal to NaN)."""
    ia, ib = bits(a).long(), bits(b).long()
    width = 8 * a.element_size()
    # Order the bit patterns as the numbers they encode.
    sign = 1 << (width - 1)
    oa = torch.where(ia < 0, -(ia + sign), ia)
    ob = torch.where(ib < 0, -(ib + sign), ib)
    d = (oa - ob).abs()
    both_nan = torch.isnan(a.float()) & torch.isnan(b.float())
    return torch.where(both_nan, torch.zeros_like(d), d)


def assert_side_by_side(cpp, ptx, splits, what):
    """out [b, s, h, 512] and lse [b, h, s] of both paths: identical bits for the
    sequences with one split; for merged ones, each output row within two units
    in the last place of its largest element and each log-sum-exp within eight
    float32 ulps of max(|lse|, 1) (NaN where the other is NaN)."""
    per_seq = (splits[1:] - splits[:-1]).tolist()
    for name, a, b in (("out", cpp[0], ptx[0]), ("lse", cpp[1], ptx[1])):
        assert a.shape == b.shape, (what, name)
        for i, n in enumerate(per_seq):
            if a[i].numel() == 0:
                continue
            if n == 1:
                d = int(ulps_apart(a[i], b[i]).max())
                assert d == 0, f"{what}: {name} of direct sequence {i} differs by {d} ulps"
                continue
            x, y = a[i].double(), b[i].double()
            assert torch.equal(torch.isnan(x), torch.isnan(y)), f"{what}: {name} NaN of {i}"
            x, y = x.nan_to_num(0.0), y.nan_to_num(0.0)
            if name == "out":
                eps = torch.finfo(a.dtype).eps
                bound = 2 * eps * x.abs().amax(dim=-1, keepdim=True)
            else:
                bound = 8 * torch.finfo(torch.float32).eps * x.abs().clamp(min=1.0)
            inf = torch.isinf(x) | torch.isinf(y)
            assert torch.equal(x[inf], y[inf]), f"{what}: {name} infinities of {i}"
            worst = ((x - y).abs() - bound)[~inf].max() if (~inf).any() else torch.tensor(-1.0)
            assert worst <= 0, f"{what}: {name} of merged sequence {i} beyond the bound by {worst}"


def forward(ops, q, kcache, table, seqlens, scale, causal):
    meta, splits = ops.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // kcache.shape[2],
                                        kcache.shape[2])
    out, lse = ops.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, causal, meta,
                                       splits)
    ops.emulator_synchronize()
    return meta, splits, out, lse


RATIO_BOUND = 2.0  # PTX path's time over the C++ path's on the forward grid


def test_forward_grid_side_by_side(emu, ptx_dir):
    """The forward grid of tests/test_forward.py on both paths, in one run:
    plans exact, results as above, and the PTX path's time against the C++
    path's (wall time, the two paths alternating case by case, so a change in
    the machine's load reaches both): at most twice the C++ path's time.
    Measured here it is x1.2 to x1.5 with 13 cores and x1.55 to x1.85 on one
    or two cores (the shared machine's load moves it)."""
    emu.set_emulated_device(132, 9, 0)
    emu.emulator_set_checks(True)
    seconds = {"cpp": 0.0, "ptx": 0.0}
    instructions = 0
    merged_seen = False
    for dtype, heads_per_k, query_len, causal, heads_k in GRID:
        q, kcache, table, seqlens, scale = make_inputs(
            [0, 1, 63, 64, 65, 129, 700], query_len, heads_per_k, heads_k, dtype,
            heads_per_k + query_len)
        got = {}
        for mode in ("cpp", "ptx"):
            emu.emulator_clear_launch_log()
            with Exec(mode, ptx_dir):
                start = time.perf_counter()
                got[mode] = forward(emu, q, kcache, table, seqlens, scale, causal)
                seconds[mode] += time.perf_counter() - start
            log = json.loads(emu.emulator_launch_log())
            assert len(log) == 3 and all(r["error"] == 0 for r in log)
            counts = [r["ptx_instructions"] for r in log]
            if mode == "cpp":
                assert counts == [0, 0, 0]
            else:
                assert all(c > 0 for c in counts), counts
                instructions += sum(counts)
        (meta_c, splits_c, *res_c), (meta_p, splits_p, *res_p) = got["cpp"], got["ptx"]
        assert torch.equal(meta_c, meta_p) and torch.equal(splits_c, splits_p)
        merged_seen |= bool(((splits_c[1:] - splits_c[:-1]) > 1).any())
        assert_side_by_side(res_c, res_p, splits_c, f"{dtype} {heads_per_k} {query_len} {causal}")
    assert merged_seen
    ratio = seconds["ptx"] / seconds["cpp"]
    if ratio > RATIO_BOUND:
        # A burst of load on a shared machine can land on one path's cases
        # only: time the grid once more, both paths again alternating, and
        # keep the better of the two ratios.
        again = {"cpp": 0.0, "ptx": 0.0}
        for dtype, heads_per_k, query_len, causal, heads_k in GRID:
            q, kcache, table, seqlens, scale = make_inputs(
                [0, 1, 63, 64, 65, 129, 700], query_len, heads_per_k, heads_k, dtype,
                heads_per_k + query_len)
            for mode in ("cpp", "ptx"):
                with Exec(mode, ptx_dir):
                    start = time.perf_counter()
                    forward(emu, q, kcache, table, seqlens, scale, causal)
                    again[mode] += time.perf_counter() - start
        if again["ptx"] / again["cpp"] < ratio:
            seconds, ratio = again, again["ptx"] / again["cpp"]
    print(f"forward grid: C++ {seconds['cpp']:.2f} s, PTX {seconds['ptx']:.2f} s "
          f"(x{ratio:.2f}), {instructions / 1e6:.1f} M PTX instructions")
    assert ratio <= RATIO_BOUND, seconds


def test_fp8_forward_grid_side_by_side(emu, ptx_dir):
    """The FP8-cache rows of the forward grid (tests/test_forward.py) on both paths: the same
    rule (direct rows bit for bit, merged rows a few ulps apart)."""
    emu.set_emulated_device(132, 9, 0)
    emu.emulator_set_checks(True)
    for dtype, heads_per_k, query_len, causal, heads_k in FP8_GRID:
        q, codes, table, seqlens, scale, k_scale = make_fp8_inputs(
            [0, 1, 63, 64, 65, 129, 700], query_len, heads_per_k, heads_k, dtype,
            heads_per_k + query_len)
        got = {}
        for mode in ("cpp", "ptx"):
            with Exec(mode, ptx_dir):
                meta, splits = emu.get_mla_metadata(seqlens, heads_per_k * query_len, heads_k)
                out, lse = emu.mha_fwd_kvcache_mla_fp8(q, codes, 512, seqlens, table, scale,
                                                       causal, meta, splits, k_scale)
                emu.emulator_synchronize()
            got[mode] = (splits, out, lse)
        (splits, *res_c), (_, *res_p) = got["cpp"], got["ptx"]
        assert_side_by_side(res_c, res_p, splits, f"fp8 {dtype} {heads_per_k} {query_len} {causal}")


def test_planner_side_by_side(emu, ptx_dir):
    gen = torch.Generator().manual_seed(5)
    batches = [[], [0], [1], [2**31 - 1, 5], [-7, 64, 65]]
    batches += [torch.randint(0, 5000, (n,), generator=gen).tolist() for n in (3, 40, 300, 4095)]
    for lengths in batches:
        for sm_count, heads in ((132, 16), (8, 128), (1, 1)):
            emu.set_emulated_device(sm_count, 9, 0)
            seqlens = torch.tensor(lengths, dtype=torch.int32)
            got = []
            for mode in ("cpp", "ptx"):
                with Exec(mode, ptx_dir):
                    got.append(emu.get_mla_metadata(seqlens, heads, 1))
            assert torch.equal(got[0][0], got[1][0]) and torch.equal(got[0][1], got[1][1]), lengths


BAD_CHILD = """
import contextlib, io, textwrap
results = {{}}
for name, (sm_count, body) in CASES.items():
    emu.set_emulated_device(sm_count, 9, 0)
    scope = dict(globals())
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(textwrap.dedent(SETUP) + textwrap.dedent(body), scope)
    if "CASE-OK" in printed.getvalue():
        print("CASE-DONE", name)
    results[name] = (scope["out"], scope["lse"], scope["splits"])
torch.save(results, {path!r})
"""


def test_bad_values_side_by_side(emu_so, ptx_dir, tmp_path):
    """Every bad-value case of tests/test_bad_values.py on both paths (one child
    process per path runs them all); the last forward's results of each case
    compared, NaN flags included."""
    setup = """
        q, kcache, table, seqlens, scale = make_inputs({seqlens!r}, 2, 16)
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
    """.format(seqlens=BAD_SEQLENS)
    results = {}
    for mode in ("cpp", "ptx"):
        path = tmp_path / f"{mode}.pt"
        script = BAD_PRELUDE.format(tests=str(TESTS), emu=str(emu_so), sm_count=132)
        script += f"from test_bad_values import CASES\nSETUP = {setup!r}\n"
        script += BAD_CHILD.format(path=str(path))
        env = dict(os.environ, KAVRO_EMU_EXEC=mode, KAVRO_PTX_DIR=str(ptx_dir))
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=900, env=env)
        assert r.returncode == 0, (mode, r.stdout[-2000:], r.stderr[-2000:])
        assert r.stdout.count("CASE-DONE") == len(BAD_CASES), (mode, r.stdout[-2000:])
        results[mode] = torch.load(path)
    assert results["cpp"].keys() == BAD_CASES.keys()
    for name in BAD_CASES:
        (out_c, lse_c, splits), (out_p, lse_p, _) = results["cpp"][name], results["ptx"][name]
        per_seq = splits[1:] - splits[:-1]
        if splits.numel() != out_c.shape[0] + 1 or bool((per_seq < 1).any()):
            # A corrupted plan: which rows the combine kernel wrote is not known.
            splits = torch.arange(out_c.shape[0] + 1, dtype=torch.int32) * 2
        assert_side_by_side((out_c, lse_c), (out_p, lse_p), splits, name)


# ---------------------------------------------------------------- planted faults
def fence_before_next_mma_writes_a(text):
    """After every wgmma.fence whose next mma_async reads A from registers,
    flip a bit of its first A register."""
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        out.append(line)
        if "wgmma.fence.sync.aligned;" not in line:
            continue
        for later in lines[i + 1:]:
            if "wgmma.mma_async" in later:
                m = re.search(r"\},\s*\{(%r\d+),", later)
                if m:
                    out.append(f"\txor.b32 \t{m.group(1)}, {m.group(1)}, 1;")
                break
    return "\n".join(out)


def after_copy_wait(text, edit_barrier=None, move_wait=False):
    """The bar.sync that follows each cp.async.wait_group: edited, or with the
    wait moved after it."""
    out = []
    waiting = False
    for line in text.split("\n"):
        if "cp.async.wait_group" in line:
            waiting = True
            if move_wait:
                continue
        if waiting and re.match(r"\s*bar\.sync", line):
            waiting = False
            if edit_barrier:
                line = edit_barrier(line)
            out.append(line)
            if move_wait:
                out.append("\tcp.async.wait_group 0;")
            continue
        out.append(line)
    return "\n".join(out)


def descriptor_field(text, descriptor, shift, value):
    """Every use of the 64-bit descriptor constant with bits [shift, shift+14) set to value."""
    new = (descriptor & ~(0x3FFF << shift)) | (value << shift)
    return text.replace(f", {descriptor};", f", {new};")


SCORE_DESC = 0x4000004000010000  # K-major 128-byte swizzle, LBO 16 B, SBO 1024 B
VALUE_DESC = 0x4000004002000000  # MN-major 128-byte swizzle, LBO 8192 B, SBO 1024 B

# name -> (edit of the split unit's text, fault kind, the faulting instruction ("": any),
#          phrases the report must hold...)
PLANTED = {
    "proxy fence dropped": (
        lambda t: re.sub(r"^\s*fence\.proxy\.async\.shared::cta;\n", "", t, flags=re.M),
        "async proxy hazard", "wgmma.mma_async"),
    "barrier id changed": (
        lambda t: after_copy_wait(t, lambda l: re.sub(r"bar\.sync (%r\d+),", "bar.sync 5,", l)),
        "deadlock", "bar.sync"),
    "barrier thread count changed": (
        lambda t: after_copy_wait(t, lambda l: re.sub(r", (%r\d+);", ", 128;", l)),
        "barrier count mismatch", "bar.sync"),
    "score descriptor stride byte offset changed": (
        lambda t: descriptor_field(t, SCORE_DESC, 32, 0x1200),
        "wgmma operand out of range", "wgmma.mma_async.sync.aligned.m64n64k16"),
    "value descriptor leading byte offset changed": (
        lambda t: descriptor_field(t, VALUE_DESC, 16, 0x1000),
        "wgmma operand out of range", "wgmma.mma_async.sync.aligned.m64n256k16"),
    "A register written after wgmma.fence": (
        fence_before_next_mma_writes_a, "wgmma register hazard",
        "wgmma.mma_async.sync.aligned.m64n256k16"),
    "copy wait moved after the barrier": (
        lambda t: after_copy_wait(t, move_wait=True), "async-copy hazard", "wgmma.mma_async"),
    # The accumulators of an MMA no wait covers are read: the first instruction
    # that reads one (whichever it is) faults, naming the MMA and why.
    "wgmma.commit_group dropped": (
        lambda t: re.sub(r"^\s*wgmma\.commit_group\.sync\.aligned;\n", "", t, flags=re.M),
        "wgmma accumulator hazard", "", "is read while it belongs to an MMA in flight",
        "not yet committed"),
    "wgmma.wait_group count too large": (
        lambda t: t.replace("wgmma.wait_group.sync.aligned 0;", "wgmma.wait_group.sync.aligned 1;"),
        "wgmma accumulator hazard", "", "is read while it belongs to an MMA in flight",
        "not yet waited for"),
}


def planted_copy(ptx_dir, tmp_path, edit, unit=SPLIT_UNIT):
    folder = tmp_path / "ptx"
    shutil.copytree(ptx_dir, folder)
    path = folder / unit
    text = path.read_text()
    edited = edit(text)
    assert edited != text, "the edit changed nothing"
    path.write_text(edited)
    return folder, edited.split("\n")


@pytest.mark.parametrize("name", list(PLANTED))
def test_planted_fault_names_its_ptx_line(emu, ptx_dir, tmp_path, name):
    edit, kind, instruction, *details = PLANTED[name]
    folder, lines = planted_copy(ptx_dir, tmp_path, edit)
    emu.set_emulated_device(132, 9, 0)
    emu.emulator_set_checks(True)
    q, kcache, table, seqlens, scale = make_inputs([130, 64], 1, 16, 1, torch.bfloat16, 0)
    with Exec("cpp"):  # the unedited kernels on the C++ path: no fault
        forward(emu, q, kcache, table, seqlens, scale, False)
    with Exec("ptx", folder), pytest.raises(RuntimeError) as info:
        forward(emu, q, kcache, table, seqlens, scale, False)
    message = str(info.value).splitlines()[0]
    m = re.match(r"(.+?) in kavro::kavro_fwd_splitkv_mla_kernel<cutlass::bfloat16_t, false> "
                 r"block \(\d+,\d+,\d+\) thread \d+ at " + re.escape(SPLIT_UNIT) +
                 r":(\d+): `([^`]*)`: ", message)
    assert m, message
    assert m.group(1) == kind, message
    line = int(m.group(2))
    quoted = m.group(3).removesuffix(" ...")
    assert lines[line - 1].strip().startswith(quoted[:60]), (line, lines[line - 1], quoted)
    assert quoted.startswith(instruction), message
    for detail in details:
        assert detail in message, message


def test_unknown_form_is_refused_at_load(emu, ptx_dir, tmp_path):
    folder, lines = planted_copy(
        ptx_dir, tmp_path, lambda t: t.replace("\tcp.async.commit_group;",
                                               "\tcp.async.commit_group;\n\tbrkpt;", 1))
    line = next(i + 1 for i, l in enumerate(lines) if l.strip() == "brkpt;")
    emu.set_emulated_device(132, 9, 0)
    with Exec("ptx", folder), pytest.raises(RuntimeError) as info:
        emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 16, 1)
    message = str(info.value).splitlines()[0]
    assert "PTX refused at load" in message and f"{SPLIT_UNIT}:{line}:" in message, message
    assert "brkpt" in message, message


def test_launch_without_its_ptx_or_with_another_record_size(emu, ptx_dir, tmp_path):
    emu.set_emulated_device(132, 9, 0)
    seqlens = torch.tensor([10, 100], dtype=torch.int32)
    # A folder without the metadata unit: no silent fallback to the C++ body.
    folder = tmp_path / "no_metadata"
    folder.mkdir()
    shutil.copy(ptx_dir / SPLIT_UNIT, folder)
    with Exec("ptx", folder), pytest.raises(RuntimeError) as info:
        emu.get_mla_metadata(seqlens, 16, 1)
    assert "no PTX for kernel get_mla_metadata_kernel (entry '_Z23get_mla_metadata_kernel" in \
        str(info.value)
    # The kernel's .param declaration shorter than the record the launch passes.
    unit = "kavro_fwd_mla_metadata.ptx"
    folder, _ = planted_copy(ptx_dir, tmp_path / "b",
                             lambda t: re.sub(r"(_param_0)\[40\]", r"\1[32]", t), unit)
    with Exec("ptx", folder), pytest.raises(RuntimeError) as info:
        emu.get_mla_metadata(seqlens, 16, 1)
    assert "parameter record of kernel get_mla_metadata_kernel has 40 bytes, its PTX declares 32" \
        in str(info.value)


def run_child(emu_so, body, env):
    script = textwrap.dedent("""
        import torch
        torch.ops.load_library({emu!r})
        emu = torch.ops._kavro_mla_emu
    """).format(emu=str(emu_so)) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, **env))


def test_trap_and_printf_as_the_cpp_path(emu_so, ptx_dir):
    """The planner's device assertion (vprintf of the message, then trap) on
    both paths: the same output and "unspecified launch failure"; an
    out-of-range read is an illegal address naming the PTX line."""
    body = """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 0)
        try:
            emu.emulator_synchronize()
        except RuntimeError as e:
            print("sync:", str(e).splitlines()[0], flush=True)
    """
    runs = {mode: run_child(emu_so, body, {"KAVRO_EMU_EXEC": mode, "KAVRO_PTX_DIR": str(ptx_dir)})
            for mode in ("cpp", "ptx")}
    for r in runs.values():
        assert r.returncode == 0, r.stderr[-2000:]
    assert runs["ptx"].stdout == runs["cpp"].stdout
    assert runs["ptx"].stdout.endswith("): now_idx == batch_size && now_block == 0 && "
                                       "now_n_split_idx == 0\nsync: CUDA error: unspecified "
                                       "launch failure\n"), runs["ptx"].stdout
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 4, 3)
        try:
            emu.emulator_synchronize()
        except RuntimeError as e:
            print("sync:", str(e).splitlines()[0], flush=True)
    """, {"KAVRO_EMU_EXEC": "ptx", "KAVRO_PTX_DIR": str(ptx_dir)})
    assert r.stdout == "sync: CUDA error: an illegal memory access was encountered\n", r.stdout
    m = re.match(r"out-of-range global access in get_mla_metadata_kernel block \(0,0,0\) thread 2 "
                 r"at kavro_fwd_mla_metadata\.ptx:(\d+): `ld\.global\.u32\s", r.stderr)
    assert m, r.stderr
    text = (ptx_dir / "kavro_fwd_mla_metadata.ptx").read_text().split("\n")
    assert text[int(m.group(1)) - 1].strip().startswith("ld.global.u32")
