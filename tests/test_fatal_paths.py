"""Launcher invariants and device assertions end the process with their
message; each runs in a child process on the emulated library."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def line_of(path, text):
    """Real line of the check `text` in a source file."""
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


KERNEL = "kavro_mla/kavro_fwd_mla_kernel.h"
METADATA = "kavro_mla/kavro_fwd_mla_metadata.cu"


@pytest.mark.parametrize("args, check", [
    ("512 + 256, 64, True, 1, False", "KAVRO_HOST_ASSERT(params.d_v == 512)"),
    ("512, 64, False, 1, False", "KAVRO_HOST_ASSERT(params.k_ptr == params.v_ptr)"),
    ("512, 32, True, 1, True", "KAVRO_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN)"),
    ("512, 64, True, 161, False", "KAVRO_HOST_ASSERT(false)"),
])
def test_launch_plan_invariants(emu_so, args, check):
    r = run_child(emu_so, f"""
        emu.emulator_clear_launch_log()
        emu.emulator_launch_plan({args})
        print("returned")
    """)
    cond = check[len("KAVRO_HOST_ASSERT("):-1]
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "returned" not in r.stdout
    assert r.stderr == f"Assertion failed (kavro_mla/kavro_fwd_mla_kernel:{line_of(KERNEL, check)}): {cond}\n"


def test_metadata_launcher_refuses_4096_sequences(emu_so):
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.zeros(4096, dtype=torch.int32), 8)
        print("returned")
    """)
    line = line_of(METADATA, "KAVRO_HOST_ASSERT(params.batch_size < MaxBatchSize)")
    assert r.returncode == 1 and "returned" not in r.stdout
    assert r.stderr == f"Assertion failed (kavro_mla/kavro_fwd_mla_metadata:{line}): params.batch_size < MaxBatchSize\n"


def test_metadata_kernel_final_check_traps(emu_so):
    # No partitions for a non-empty batch: the walk cannot consume the batch.
    r = run_child(emu_so, """
        emu.emulator_metadata_func(torch.tensor([10, 20], dtype=torch.int32), 0)
        print("returned")
    """)
    check = line_of(METADATA, "KAVRO_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0)")
    launch = line_of(METADATA, "KAVRO_CHECK_CUDA_LAST_ERROR();")
    assert r.returncode == 1 and "returned" not in r.stdout
    assert r.stdout.count(
        f"Assertion failed (kavro_mla/kavro_fwd_mla_metadata:{check}): "
        "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n") == 1
    assert r.stderr == f"CUDA error (kavro_mla/kavro_fwd_mla_metadata:{launch}): unspecified launch failure\n"


@pytest.mark.parametrize("call, check, function", [
    ("emu.get_mla_metadata(torch.zeros(4, dtype=torch.int64), 64, 1)",
     "TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);", "get_mla_metadata"),
    ("emu.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.half), "
     "torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16), None, 512, torch.zeros(1, dtype=torch.int32), "
     "torch.zeros(1, 1, dtype=torch.int32), 1.0, False, torch.zeros(1, 8, dtype=torch.int32), "
     "torch.zeros(2, dtype=torch.int32))",
     'TORCH_CHECK(q_dtype == kcache.dtype(), "query and key must have the same dtype");',
     "mha_fwd_kvcache_mla"),
])
def test_check_failures_name_function_file_and_line(emu_so, call, check, function):
    r = subprocess.run(
        [sys.executable, "-c", f"import torch\ntorch.ops.load_library({str(emu_so)!r})\n"
         f"emu = torch.ops._kavro_mla_emu\ntry:\n    {call}\nexcept RuntimeError as e:\n    print(e)\n"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "TORCH_SHOW_CPP_STACKTRACES": "1", "TORCH_DISABLE_ADDR2LINE": "1"})
    line = line_of("kavro_mla/kavro_mla_api.cu", check)
    assert f"Exception raised from {function} at kavro_mla/kavro_mla_api:{line} " in r.stdout, r.stdout[:600]
