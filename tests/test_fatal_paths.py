"""Launcher invariants (which the operators establish for every input) end
the process with their message; CUDA errors the launchers see (a refused
launch, an error left by earlier work, a device fault surfacing at a later
call) raise PyTorch's error with "CUDA error (file:line): message" and the
process goes on. Each case runs in a child process on the emulated library."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def line_of(path, text):
    """Real line of the statement `text` in a source file (for emulator places
    and checks whose printed line is the real one)."""
    lines = (ROOT / path).read_text().splitlines()
    hits = [i + 1 for i, l in enumerate(lines) if text in l]
    assert len(hits) == 1, (text, hits)
    return hits[0]


def run_child(emu_path, body):
    script = textwrap.dedent(f"""
        import torch
        torch.ops.load_library({str(emu_path)!r})
        emu = torch.ops._kavro_mla_emu
        emu.set_emulated_device(132, 9, 0)
    """) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)


METADATA = "kavro_mla/kavro_fwd_mla_metadata.cu"


# The launch checks print fixed lines of the kernel unit and the metadata
# unit, whatever the layout of the sources.
@pytest.mark.parametrize("args, line, cond", [
    ("512 + 256, 64, True, 1, False", 599, "params.d_v == 512"),
    ("512, 64, False, 1, False", 600, "params.k_ptr == params.v_ptr"),
    ("512, 32, True, 1, True", 577, "params.page_block_size == Kernel_traits::kBlockN"),
    ("512, 64, True, 161, False", 588, "false"),
])
def test_launch_plan_invariants(emu_so, args, line, cond):
    r = run_child(emu_so, f"""
        emu.emulator_clear_launch_log()
        emu.emulator_launch_plan({args})
        print("returned")
    """)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "returned" not in r.stdout
    assert r.stderr == f"Assertion failed (kavro_mla/kavro_fwd_mla_kernel:{line}): {cond}\n"


# Fixed lines of the launchers' runtime-error checks: after the split
# kernel's attribute, after the split launch, after the combine launch; after
# the metadata launch.
KERNEL_ATTRIBUTE_CHECK, KERNEL_SPLIT_CHECK, KERNEL_COMBINE_CHECK = 582, 585, 593
METADATA_LAUNCH_CHECK = 76


def test_refused_launch_configuration_raises_and_launches_nothing_more(emu_so):
    # No partitions: the split grid has no third extent. The runtime refuses
    # the launch itself; the check right after it raises, so the combine
    # kernel is never launched, and the next call works (the error is not
    # sticky). The current device is restored.
    r = run_child(emu_so, """
        import json
        emu.emulator_set_current_device(1)
        emu.emulator_clear_launch_log()
        try:
            emu.emulator_launch_plan(512, 64, True, 0, False)
        except RuntimeError as e:
            print("raised:", str(e).splitlines()[0])
        print("launches:", [l["kernel"].split("<")[0] for l in json.loads(emu.emulator_launch_log())])
        print("current device:", emu.emulator_current_device())
        meta, splits = emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 64, 1)
        emu.emulator_synchronize()
        print("splits", splits.tolist())
    """)
    assert r.returncode == 0 and r.stderr == "", (r.stdout, r.stderr)
    assert r.stdout == (
        f"raised: CUDA error (kavro_mla/kavro_fwd_mla_kernel:{KERNEL_SPLIT_CHECK}): "
        "invalid configuration argument\n"
        "launches: ['kavro::kavro_fwd_splitkv_mla_kernel']\n"
        "current device: 1\nsplits [0, 1]\n")


@pytest.mark.parametrize("op", ["planner", "forward"])
def test_error_left_by_earlier_work_raises_once_where_first_queried(emu_so, op):
    # Another library's refused launch left the runtime's last error set. The
    # planner's check after its launch reports it; the forward's check after
    # setting the split kernel's attribute reports it before anything is
    # launched. The error is consumed: the same call then succeeds. The
    # device guard restores the current device either way.
    call = {
        "planner": "emu.get_mla_metadata(seqlens, 16, 1)",
        "forward": "emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, False, meta, splits)",
    }[op]
    r = run_child(emu_so, f"""
        import json, sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
        from mla_reference import make_inputs
        q, kcache, table, seqlens, scale = make_inputs([100, 130], 1, 16)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
        emu.emulator_set_current_device(1)
        emu.emulator_unchecked_refused_launch()
        emu.emulator_clear_launch_log()
        try:
            {call}
        except RuntimeError as e:
            print("raised:", str(e).splitlines()[0])
        print("launches:", [l["kernel"].split("<")[0] for l in json.loads(emu.emulator_launch_log())])
        print("current device:", emu.emulator_current_device())
        {call}
        emu.emulator_synchronize()
        print("second call done")
    """)
    assert r.returncode == 0 and r.stderr == "", (r.stdout, r.stderr)
    if op == "planner":
        where = f"kavro_mla/kavro_fwd_mla_metadata:{METADATA_LAUNCH_CHECK}"
        launched = "['get_mla_metadata_kernel']"
    else:
        where = f"kavro_mla/kavro_fwd_mla_kernel:{KERNEL_ATTRIBUTE_CHECK}"
        launched = "[]"
    assert r.stdout == (f"raised: CUDA error ({where}): invalid configuration argument\n"
                        f"launches: {launched}\ncurrent device: 1\nsecond call done\n")


def test_metadata_launcher_refuses_4096_sequences(emu_so):
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.zeros(4096, dtype=torch.int32), 8)
        print("returned")
    """)
    assert r.returncode == 1 and "returned" not in r.stdout
    assert r.stderr == "Assertion failed (kavro_mla/kavro_fwd_mla_metadata:74): params.batch_size < MaxBatchSize\n"


# After a trap or a faulting access the launch returns as queued, as on a GPU:
# the launcher's error query right after it sees nothing; the next call on the
# device raises the error, and every call after it too, until the device is
# reset. The process is never ended.
def sync_and_report():
    return """
        for _ in range(2):  # sticky: the second synchronise fails the same way
            try:
                emu.emulator_synchronize()
                print("synchronised", flush=True)
            except RuntimeError as e:
                print("sync:", str(e).splitlines()[0], flush=True)
        for _ in range(2):  # and so does every operator call
            try:
                emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 64, 1)
                print("not reached", flush=True)
            except RuntimeError as e:
                print("call:", str(e).splitlines()[0], flush=True)
        emu.emulator_reset_device()
        meta, splits = emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 64, 1)
        emu.emulator_synchronize()
        print("after reset:", splits.tolist(), flush=True)
    """


def raised_at_next_calls(error):
    return (f"call: CUDA error (kavro_mla/kavro_fwd_mla_metadata:{METADATA_LAUNCH_CHECK}): {error}\n" * 2
            + "after reset: [0, 1]\n")


@pytest.mark.parametrize("next_call", ["synchronize", "metadata"])
def test_metadata_kernel_trap_surfaces_at_the_next_call(emu_so, next_call):
    # No partitions for a non-empty batch: the walk cannot consume the batch.
    body = """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 0)
        print("returned", flush=True)
    """
    if next_call == "metadata":
        body += """
        try:
            emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 64, 1)
            print("not reached", flush=True)
        except RuntimeError as e:
            print("call:", str(e).splitlines()[0], flush=True)
        """
    else:
        body += sync_and_report()
    r = run_child(emu_so, body)
    printed = ("Assertion failed (kavro_mla/kavro_fwd_mla_metadata:64): "
               "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n")
    # The device printf output reaches stdout at the next launch or synchronise.
    expect = "returned\n" + printed
    if next_call == "synchronize":
        expect += "sync: CUDA error: unspecified launch failure\n" * 2
        expect += raised_at_next_calls("unspecified launch failure")
    else:
        expect += (f"call: CUDA error (kavro_mla/kavro_fwd_mla_metadata:{METADATA_LAUNCH_CHECK}): "
                   "unspecified launch failure\n")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == expect
    assert r.stderr == ""


def test_reset_device_gives_a_fresh_context(emu_so):
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 0)
        emu.emulator_reset_device()
        emu.emulator_synchronize()
        meta, splits = emu.get_mla_metadata(torch.tensor([10], dtype=torch.int32), 64, 1)
        emu.emulator_synchronize()
        print("splits", splits.tolist(), flush=True)
    """)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.endswith("splits [0, 1]\n") and r.stderr == ""


def test_out_of_range_access_is_an_asynchronous_illegal_address(emu_so):
    # A record claiming three sequences over a two-entry key-length tensor:
    # the kernel reads past the tensor. The launch returns; the emulator names
    # the access on stderr; the next calls raise the runtime's error.
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 4, 3)
        print("returned", flush=True)
    """ + sync_and_report())
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == ("returned\n" + "sync: CUDA error: an illegal memory access was encountered\n" * 2
                        + raised_at_next_calls("an illegal memory access was encountered"))
    (diagnosis,) = r.stderr.splitlines()
    read = line_of(METADATA, "const int seqlen = dev::ld_global(params.seqlens_k_ptr + i);")
    assert re.fullmatch(
        rf"out-of-range global access in get_mla_metadata_kernel block \(0,0,0\) thread 2 at "
        rf"kavro_mla/kavro_fwd_mla_metadata:{read}: ld\.global of 4 bytes at address 0x([0-9a-f]+) is "
        r"outside the allocation \[0x([0-9a-f]+), 0x([0-9a-f]+)\) that its pointer was derived from.*",
        diagnosis), diagnosis
    at, begin, end = (int(x, 16) for x in re.search(r"0x([0-9a-f]+) is outside the allocation \[0x([0-9a-f]+), 0x([0-9a-f]+)\)", diagnosis).groups())
    assert end - begin == 8 and at == end  # seqlens_k[2], just past the two entries


# The metadata operator's three checks print fixed lines (24 to 26: device,
# contiguity, element type); the others print the line of their entry in the
# check table. A check the two forward operators share names the operator
# that was called.
CHECKS = "torch-ext/kavro_mla/_checks.py"
SHARED_CHECK_LINE = line_of(CHECKS, 'c.check("dtype(seqlens_k) == INT32", "seqlens_k must have dtype int32")')
WORKSPACE_CHECK_LINE = line_of(
    CHECKS, 'c.check("dtype(workspace) == FLOAT32", "workspace must have dtype float32")')


@pytest.mark.parametrize("call, line, function", [
    ("emu.get_mla_metadata(torch.zeros(4, dtype=torch.int64), 64, 1)", 26, "get_mla_metadata"),
    ("emu.get_mla_metadata(torch.zeros(4, dtype=torch.int32)[::2], 64, 1)", 25, "get_mla_metadata"),
    ("emu.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.half), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16), None, 512, torch.zeros(1, dtype=torch.int32), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32))",
     line_of(CHECKS, 'c.check("dtype(q) == dtype(kcache)", "query and key must have the same dtype")'),
     "mha_fwd_kvcache_mla"),
    ("emu.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16), None, 512, torch.zeros(1, dtype=torch.int64), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32))",
     SHARED_CHECK_LINE, "mha_fwd_kvcache_mla"),
    ("emu.mha_fwd_kvcache_mla_fp8(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.float8_e4m3fn), 512, torch.zeros(1, dtype=torch.int64), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32), torch.ones(1))",
     SHARED_CHECK_LINE, "mha_fwd_kvcache_mla_fp8"),
    # The out variants' buffer checks are shared alike.
    ("emu.mha_fwd_kvcache_mla_out(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16), None, 512, torch.zeros(1, dtype=torch.int32), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32), torch.zeros(1, 1, 16, 512, dtype=torch.bfloat16), "
     "torch.zeros(1, 16, 1), torch.zeros(4, dtype=torch.float64))",
     WORKSPACE_CHECK_LINE, "mha_fwd_kvcache_mla"),
    ("emu.mha_fwd_kvcache_mla_fp8_out(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.float8_e4m3fn), 512, torch.zeros(1, dtype=torch.int32), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32), torch.ones(1), torch.zeros(1, 1, 16, 512, dtype=torch.bfloat16), "
     "torch.zeros(1, 16, 1), torch.zeros(4, dtype=torch.float64))",
     WORKSPACE_CHECK_LINE, "mha_fwd_kvcache_mla_fp8"),
])
def test_check_failures_name_function_file_and_line(emu_so, call, line, function):
    r = subprocess.run(
        [sys.executable, "-c", f"import torch\ntorch.ops.load_library({str(emu_so)!r})\n"
         f"emu = torch.ops._kavro_mla_emu\ntry:\n    {call}\nexcept RuntimeError as e:\n    print(e)\n"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "TORCH_SHOW_CPP_STACKTRACES": "1", "TORCH_DISABLE_ADDR2LINE": "1"})
    assert f"Exception raised from {function} at kavro_mla/kavro_mla_api:{line} " in r.stdout, r.stdout[:600]
