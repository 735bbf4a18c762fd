"""bench/bench_decode.py: it skips cleanly without a Hopper GPU, and its
PyTorch reference step (the baseline it times and checks the library against)
is right: paged keys through the block table, key-length and causal masks."""

import json
import subprocess
import sys

import pytest
import torch

from conftest import EMU_SO, REPO_ROOT, hopper_device_index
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


def test_measured_records_carry_the_models_fields_and_band(product_so, emu):
    """The benchmark's records (--json) name a step with the model's fields
    and put the model's band beside the measured figures."""
    import perf_model as pm

    band = pm.load_band(str(product_so))
    for element in ("bf16", "fp8_fp16", "sparse_fp8_bf16"):
        shape = pm.Shape(64, 1, 4096, 16, seqlens=tuple([4096] * 64), element=element)
        pair = pm.predict_band(shape, pm.DEVICES["h100"], band, emu_path=EMU_SO)
        rec = bd.measured_record(pm, shape, "NVIDIA H100 80GB HBM3", 100e-6, pair)
        model = pm.band_record(pair)
        fields = ("cache", "q_dtype", "causal", "batch", "query_len", "heads_q", "heads_k", "keys", "varlen")
        assert {f: rec[f] for f in fields} == {f: model[f] for f in fields}
        assert {"time_us", "limiter", "tflops", "gbps"} <= set(rec) and rec["limiter"] is None
        assert rec["cache"] == ("fp8" if "fp8" in element else "16bit")
        assert rec.get("sparse", False) == element.startswith("sparse")
        assert rec["time_us"] == pytest.approx(100.0)
        assert rec["tflops"] == pytest.approx(2 * 16 * 64 * 4096 * (576 + 512) / 100e-6 / 1e12)
        assert rec["gbps"] == pytest.approx(pm.ideal_bytes(shape) / 100e-6 / 1e9)
        for f in ("time_us", "limiter", "tflops", "gbps"):
            assert rec["model_" + f] == model[f]
    emu.set_emulated_device(132, 9, 0)


@pytest.mark.hopper
def test_on_hopper_each_step_gives_a_measured_record_beside_the_model(hopper):
    out = subprocess.run([sys.executable, str(REPO_ROOT / "bench" / "bench_decode.py"), "--json", "--batch", "64",
                          "--heads", "16", "--query-len", "1", "--seqlens", "4096", "--lengths", "uniform",
                          "--iters", "3", "--no-reference", "--fp8"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    records = json.loads(out.stdout)
    assert [r["cache"] for r in records] == ["16bit", "fp8"]
    for r in records:
        assert r["source"] == "measured" and r["time_us"] > 0 and len(r["model_time_us"]) == 2
