"""bench/bench_decode.py: it skips cleanly without a Hopper GPU, and its
PyTorch reference step (the baseline it times and checks the library against)
is right: paged keys through the block table, key-length and causal masks."""

import subprocess
import sys

import pytest
import torch

from conftest import REPO_ROOT, hopper_device_index
from mla_reference import make_inputs, reference

sys.path.insert(0, str(REPO_ROOT / "bench"))
import bench_decode as bd  # noqa: E402


@pytest.mark.skipif(hopper_device_index() is not None, reason="a Hopper GPU is present")
def test_skips_cleanly_without_a_hopper_gpu():
    out = subprocess.run([sys.executable, str(REPO_ROOT / "bench" / "bench_decode.py")],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("bench_decode: skipped, needs a Hopper GPU")


@pytest.mark.parametrize("seqlens, query_len, heads, causal, chunk_bytes", [
    ([700, 65, 1, 128], 1, 16, False, 2 << 30),
    ([700, 65, 1, 128], 2, 16, True, 2 << 30),
    ([300, 1000, 64], 2, 32, True, 1),  # one sequence per chunk
])
def test_torch_step_matches_the_float64_reference(seqlens, query_len, heads, causal, chunk_bytes):
    q, kcache, block_table, seqlens_k, scale = make_inputs(seqlens, query_len, heads, seed=2,
                                                           dtype=torch.float32)
    out = bd.torch_step(q, kcache, block_table, seqlens, scale, causal, chunk_bytes)
    ref, _ = reference(q, kcache, block_table, seqlens_k, scale, causal)
    assert torch.allclose(out.double(), ref, atol=1e-5, rtol=1e-4)
