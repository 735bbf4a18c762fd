"""The performance model (bench/perf_model.py): it runs on the built
libraries without a GPU, and its figures agree with each other, with the
machine code and with what the emulated kernels really copy."""

import json
import subprocess
import sys

import pytest

from conftest import EMU_SO, REPO_ROOT
from mla_reference import make_inputs

sys.path.insert(0, str(REPO_ROOT / "bench"))
import perf_model as pm  # noqa: E402


@pytest.fixture(scope="module")
def lib(product_so):
    return pm.load_library(str(product_so))


@pytest.fixture(scope="module")
def small_grid(lib, emu):
    shapes = list(pm.grid(batches=(1, 32), heads=(16, 128), query_lens=(1, 2), seqlens=(1024, 8192)))
    preds = [pm.predict(s, d, lib, emu_path=EMU_SO) for d in pm.DEVICES.values() for s in shapes]
    emu.set_emulated_device(132, 9, 0)
    return preds


def test_ideal_figures_follow_their_formulas():
    s = pm.Shape(2, 1, 1000, 16, seqlens=(1000, 1000))
    assert pm.ideal_bytes(s) == 2 * (2000 * 576 + 32 * 576 + 32 * 512)
    assert pm.ideal_flops(s) == 2 * 2 * 1 * 16 * 1000 * (576 + 512)


def test_skewed_lengths_keep_the_mean():
    for b in (32, 64, 128):
        lens = pm.lengths(b, 4096, "skewed")
        assert len(lens) == b and sum(lens) == 4096 * b
        assert max(lens) > 4 * 4096 and min(lens) == 1024
    assert pm.lengths(1, 4096, "skewed") == [4096]


def test_predictions_are_self_consistent(small_grid):
    assert len(small_grid) == 4 * 2 * 2 * 2 * 2 * 2 - 4 * 2 * 2 * 2  # skewed b=1 left out
    for p in small_grid:
        assert p.seconds >= max(p.bound_memory, p.bound_compute) > 0, p.line()
        assert p.seconds == pytest.approx(p.split_seconds + p.combine_seconds)
        assert p.gbps * 1e9 * p.seconds == pytest.approx(p.ideal_bytes)
        assert p.tflops * 1e12 * p.seconds == pytest.approx(p.ideal_flops)
        assert p.model_bytes >= p.ideal_bytes - 2 * p.shape.batch * p.shape.s_q * p.shape.h_q * 576
        line = p.line()
        assert line.startswith(p.shape.line() + ": ") and "[model " in line


def test_whole_sequences_move_exactly_the_ideal_bytes(lib, emu):
    # 128 sequences of 4096 keys over 132 partitions: no sequence is split, so
    # the model reads every key row once, q once and writes out once.
    shape = pm.Shape(128, 1, 4096, 16, seqlens=tuple([4096] * 128))
    p = pm.predict(shape, pm.DEVICES["h100"], lib, emu_path=EMU_SO)
    assert p.max_splits == 1
    assert p.model_bytes == p.ideal_bytes
    # Memory bound: more than 70% of HBM peak, the key loads the limit.
    assert p.limiter == "memory" and 0.7 < p.gbps * 1e9 / pm.DEVICES["h100"].hbm_bytes_per_s < 1


def test_copied_bytes_match_the_emulated_kernel(lib, emu):
    """The model's async-copy bytes for the real plan equal the emulator's count
    for the same step (two query tiles, split and whole sequences)."""
    emu.set_emulated_device(132, 9, 0)
    seqlens = [700, 65, 0, 1, 2000]
    q, kcache, block_table, seqlens_k, scale = make_inputs(seqlens, 1, 128, seed=3)
    meta, splits = emu.get_mla_metadata(seqlens_k, 128, 1)
    emu.emulator_clear_launch_log()
    emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, scale, False, meta, splits)
    log = json.loads(emu.emulator_launch_log())
    split = [r for r in log if r["kernel"].startswith("kavro::kavro_fwd_splitkv_mla_kernel<")][0]
    shape = pm.Shape(len(seqlens), 1, 0, 128, seqlens=tuple(seqlens))
    plan = ([r[:5] for r in meta.tolist()], splits.tolist())
    p = pm.predict(shape, pm.DEVICES["h100"], lib, plan=plan)
    assert p.kv_copy_bytes == split["cp_async_bytes"]
    assert p.partitions == meta.shape[0] and p.max_splits == max(
        b - a for a, b in zip(splits.tolist(), splits.tolist()[1:]))


def test_machine_code_figures_of_the_split_loops(lib):
    for (element, causal), sc in lib.split.items():
        # 576 / 16 score steps of 64x64, 64 / 16 value steps of 64x256 per warpgroup.
        assert sc.score.hgmma == {"64x64x16": 36, "64x256x16": 4}, (element, causal)
        assert sc.loader.hgmma == {"64x256x16": 4}
        assert sc.tile_bytes == 64 * 576 * 2
        assert sc.score.short_path <= sc.score.long_path <= sc.score.instructions
        # No faster than the tensor cores: scores, then both value products.
        assert sc.score.short_clocks >= 36 * 32 + 2 * 4 * 128
        assert sc.score.long_clocks >= sc.score.short_clocks
        assert 0 < sc.copy_issue_clocks < sc.loader.short_clocks
    for cc in lib.combine.values():
        assert cc.passes and cc.passes[0][0] >= 8


def test_more_keys_take_longer(lib, emu):
    times = [pm.predict(pm.Shape(32, 1, n, 64, seqlens=tuple([n] * 32)), pm.DEVICES["h200"], lib,
                        emu_path=EMU_SO).seconds for n in (1024, 4096, 16384)]
    assert times == sorted(times) and times[0] < times[-1]


def test_command_line_prints_one_model_line_per_shape(product_so):
    out = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "perf_model.py"), "--library", str(product_so),
         "--emu", str(EMU_SO), "--device", "gh200", "--batch", "64", "--heads", "64",
         "--query-len", "1", "--seqlens", "2048,4096", "--loops"],
        capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("b=64")]
    assert len(lines) == 4  # two key lengths, uniform and skewed
    assert all("[model GH200" in ln and " ms, " in ln and " GB/s" in ln for ln in lines)
    assert out.stdout.startswith("MODEL") and "score loop" in out.stdout
