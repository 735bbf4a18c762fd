"""The performance model (bench/perf_model.py): it runs on the built
libraries without a GPU, and its figures agree with each other, with the
machine code and with what the emulated kernels really copy."""

import dataclasses
import json
import subprocess
import sys

import pytest

from conftest import EMU_SO, REPO_ROOT
from mla_reference import make_inputs

sys.path.insert(0, str(REPO_ROOT / "bench"))
import check_machine_code as mc  # noqa: E402
import perf_model as pm  # noqa: E402
import sass  # noqa: E402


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
    assert p.limiter == "HBM" and 0.7 < p.gbps * 1e9 / pm.DEVICES["h100"].hbm_bytes_per_s < 1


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
        # 576 / 16 score steps of 64x64, 64 / 16 value steps of 64x256 per warpgroup
        # (the score warpgroup's body holds its value steps on both sides of the
        # rescale branch; a path through it takes one side).
        assert sc.score.hgmma == {"64x64x16": 36, "64x256x16": 8}, (element, causal)
        assert sc.score.tensor_clocks == 36 * 32 + 4 * 128, (element, causal)
        assert sc.loader.hgmma == {"64x256x16": 4}
        assert sc.tile_bytes == 64 * pm.FORMATS[element].kv_bytes_per_token  # 576 B rows for FP8
        assert sc.score.short_path <= sc.score.long_path <= sc.score.instructions
        # No faster than the tensor cores: scores, then both value products.
        assert sc.score.short_clocks >= 36 * 32 + 2 * 4 * 128
        assert sc.score.short_clocks <= sc.score.first_clocks <= sc.score.long_clocks
        assert 0 < sc.copy_issue_clocks < sc.loader.short_clocks
    for cc in lib.combine.values():
        assert cc.passes and cc.passes[0][0] >= 8


def test_fp8_loader_keeps_pace_with_the_score_loop(lib):
    # The FP8 loader widens a key block while the score warpgroup scores the
    # one before: its loop (loads from L2, widening, value product) must not
    # be what binds the key-block period, for either query type.
    for element in ("fp8_bf16", "fp8_fp16"):
        for causal in (False, True):
            sc = lib.split[(element, causal)]
            assert sc.loader.short_clocks <= sc.score.short_clocks, (
                element, causal, sc.loader.short_clocks, sc.score.short_clocks)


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


# ---------------------------------------------------------------- planted defects
# Each test below plants one condition that an earlier version of the model
# got wrong and checks the model's answer to it.
H100 = pm.DEVICES["h100"]
BIG_HEADS = pm.Shape(128, 2, 4096, 128, seqlens=tuple([4096] * 128))  # 4 query tiles per partition
STREAMING = pm.Shape(128, 1, 32768, 16, seqlens=tuple([32768] * 128))  # HBM-bound


def split_hbm_busy(p):
    """The split kernel's HBM bytes over its time, as a share of the peak."""
    return p.model_bytes / p.split_seconds / p.device.hbm_bytes_per_s


def test_l2_bandwidth_scales_with_the_sm_count_and_does_not_bind_at_128_heads(lib, emu):
    # The public points: about 7 TB/s on the 114-SM H100 PCIe (1.755 GHz),
    # about 10 TB/s on the 132-SM parts (1.98 GHz).
    pcie = dataclasses.replace(H100, sms=114, load_clock_hz=1.755e9)
    sxm = dataclasses.replace(H100, load_clock_hz=1.98e9)
    assert 6.0e12 < pcie.l2_bytes_per_s < 8.0e12
    assert 9.0e12 < sxm.l2_bytes_per_s < 11.0e12
    p = pm.predict(BIG_HEADS, H100, lib, emu_path=EMU_SO)
    assert p.limiter not in ("L2", "HBM"), p.line()
    # Compute binds, so the clock matters (an L2 limit fixed in bytes per
    # second made every clock give the same figure).
    faster = pm.predict(BIG_HEADS, dataclasses.replace(H100, load_clock_hz=1.2 * H100.load_clock_hz),
                        lib, emu_path=EMU_SO)
    assert faster.seconds < p.seconds / 1.1


def test_memory_limits_are_named_only_when_memory_is_busy(small_grid):
    names = {"score loop", "issue slots", "shared memory", "latency", "L2", "HBM", "combine"}
    for p in small_grid:
        assert p.limiter in names, p.line()
        if p.limiter == "HBM":
            assert split_hbm_busy(p) > 0.5 * p.device.hbm_efficiency, p.line()


def test_clock_under_load_sets_the_compute_bound_time(lib, emu):
    assert H100.load_clock_hz < H100.clock_hz  # the published peak's clock is not held under load
    p = pm.predict(BIG_HEADS, H100, lib, emu_path=EMU_SO)
    slower = pm.predict(BIG_HEADS, dataclasses.replace(H100, load_clock_hz=H100.clock_hz * 0.8), lib,
                        emu_path=EMU_SO)
    assert slower.seconds > 1.15 * p.seconds


def test_hbm_efficiency_is_per_device(lib, emu):
    # H200's HBM3e streams at about 0.81 of its peak, H100's HBM3 at about 0.90.
    h200 = pm.predict(STREAMING, pm.DEVICES["h200"], lib, emu_path=EMU_SO)
    h100 = pm.predict(STREAMING, H100, lib, emu_path=EMU_SO)
    assert h200.limiter == h100.limiter == "HBM"
    assert 0.70 < h200.gbps * 1e9 / 4.8e12 <= 0.81
    assert 0.80 < h100.gbps * 1e9 / 3.35e12 <= 0.90


def test_shared_memory_bytes_of_a_key_block_come_from_the_machine_code(lib):
    for sc in lib.split.values():
        # Score product: 36 steps reading a 64x16 query and a 64x16 key slice;
        # value products: 2 warpgroups x 4 steps reading a 256x16 value slice;
        # the key tile's copies; the probability tile stored and loaded.
        assert sc.score.mma_smem_bytes == 36 * 2 * 64 * 16 * 2 + 4 * 256 * 16 * 2
        assert sc.loader.mma_smem_bytes == 4 * 256 * 16 * 2
        assert sc.score.lds_sts_bytes >= 8192 and sc.loader.lds_sts_bytes >= 8192
        assert sc.smem_bytes == (sc.score.mma_smem_bytes + sc.loader.mma_smem_bytes + sc.tile_bytes
                                 + sc.score.lds_sts_bytes + sc.loader.lds_sts_bytes)


@pytest.mark.parametrize("land_start, land_len, want", [
    (0, 576, 73728),  # every copy lands while the score product runs
    (1200, 576, 0),  # all after it
    (1000, 304, 73728 * 152 / 304),  # half inside
    (2900, 576, 73728 * 476 / 576),  # wraps into the next block's score product
])
def test_copies_landing_during_the_score_product_are_counted(land_start, land_len, want):
    assert pm.overlap_bytes(3000, 1152, land_start, land_len, 73728) == pytest.approx(want)


def test_copies_landing_during_the_score_product_stretch_the_key_block(lib, monkeypatch):
    sc = dataclasses.replace(lib.split[("bf16", False)], copy_issue_clocks=0)
    fmt = pm.FORMATS["bf16"]

    def score_loop_clocks():
        # 16 busy SMs: a tile lands at one SM's full rate (64 B per clock), in 1152 clocks.
        return pm.key_block_terms(sc, H100, 16, 2, fmt)[0]["score loop"] * H100.load_clock_hz

    # Copies landing from 1228 clocks after the barrier: after the score
    # product (1152 tensor clocks), nothing to share.
    late = score_loop_clocks()
    # A latency of 0.2 us (351 clocks) lands 801 clocks' worth of them during
    # the score product, which already needs all of shared memory's
    # bandwidth: it takes their 51264 bytes longer, 400 clocks.
    monkeypatch.setattr(pm, "DRAM_LATENCY", 0.2e-6)
    assert score_loop_clocks() - late == pytest.approx(801 * 64 / 128, abs=2)


def test_both_warps_of_a_sub_partition_share_its_issue_slots(lib, emu):
    sc = lib.split[("bf16", False)]
    assert sc.issue_clocks == sc.score.short_path + sc.loader.long_path
    # A loader loop of 3000 instructions per block, each issued alone in 1
    # clock (below the score warp's path), still takes 3000 issue slots the
    # score warp shares.
    heavy = dataclasses.replace(sc, loader=dataclasses.replace(sc.loader, short_path=3000, long_path=3000))
    planted = pm.Library(lib.path, {**lib.split, ("bf16", False): heavy}, lib.combine)
    base = pm.predict(BIG_HEADS, H100, lib, emu_path=EMU_SO)
    p = pm.predict(BIG_HEADS, H100, planted, emu_path=EMU_SO)
    assert p.limiter == "issue slots"
    assert p.seconds > base.seconds * (3000 + sc.score.short_path) / sc.score.short_clocks * 0.9


def value_product_loop():
    body = ["BAR.SYNC 0x0, 0x100", "BAR.ARV 0x7, 0x100"]
    body += ["HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR16].tnspB, R24"] * 4
    body += ["WARPGROUP.DEPBAR.LE gsb0, 0x0"]
    text = "\t\tFunction : f\n" + "\n".join(
        f"        /*{16 * k:04x}*/                   {line} ;" for k, line in enumerate(body))
    return sass.parse_sass(text)["f"]


def test_value_products_run_in_the_order_they_are_ready():
    code = value_product_loop()
    # The loader's value product is ready 300 clocks after the arrival; the
    # score warpgroup's own at once. Own first (512 clocks), the loader's
    # right after: 1024 tensor clocks per pass, not 300 + 1024.
    inject = pm.Inject(barrier=7, delay=300, work=512, tail=0, issue=0)
    clocks = pm.simulate(code, list(range(len(code))), inject=inject)
    assert 1024 <= clocks < 1024 + 100
    # The next barrier waits for the loader's product and its tail.
    later = pm.simulate(code, list(range(len(code))), inject=dataclasses.replace(inject, tail=200))
    assert later == pytest.approx(clocks + 200, abs=2)


def test_the_shipped_value_products_leave_the_tensor_cores_busy(lib):
    for sc in lib.split.values():
        assert sc.tensor_idle < 100


def test_combine_charges_each_row_its_own_split_count(lib):
    cc = lib.combine[("bf16", 160)]
    in_dram = lambda i: 0.0  # noqa: E731
    rows = 128 * 128
    two = pm.combine_time(H100, cc, [2] * rows, in_dram)
    four = pm.combine_time(H100, cc, [4] * rows, in_dram)
    assert four > 1.6 * two  # bytes of 2 splits, not of a pass of 8
    # One sequence of 64 splits among 127 of 2: about the extra rows' cost,
    # not every row charged the worst one.
    skewed = pm.combine_time(H100, cc, [64] * 128 + [2] * (rows - 128), in_dram)
    assert skewed < 1.3 * two
    assert skewed < 0.2 * pm.combine_time(H100, cc, [64] * rows, in_dram)


def test_partial_results_still_in_l2_are_read_from_it(lib, emu):
    cc = lib.combine[("bf16", 160)]
    rows = [8] * (16 * 128)
    assert pm.combine_time(H100, cc, rows, lambda i: 1.0) < 0.8 * pm.combine_time(H100, cc, rows, lambda i: 0.0)
    # One sequence split over every partition: its 2 MiB of partials sit in L2.
    p = pm.predict(pm.Shape(1, 1, 16384, 16, seqlens=(16384,)), H100, lib, emu_path=EMU_SO)
    assert p.max_splits > 8 and p.extra["partials_in_l2"] == 1.0
    # 128 long sequences: partials written early are streamed out of L2 by
    # the gigabytes of keys that follow.
    p = pm.predict(pm.Shape(128, 1, 32768, 128, varlen=True, seqlens=tuple(pm.lengths(128, 32768, "skewed"))),
                   H100, lib, emu_path=EMU_SO)
    assert p.extra["partials_in_l2"] < 1.0


def test_one_sass_reader_for_the_checker_and_the_model():
    assert mc.parse_sass is sass.parse_sass and pm.Instr is sass.Instruction
    # Control bits from bit 41 of the second word: stall 5, write barrier 2,
    # read barrier 3, waits on scoreboards 0 and 2.
    ctrl = 5 | 2 << 5 | 3 << 8 | 0b101 << 11
    text = ("\t\tFunction : f\n        /*0010*/                   @!P0 BRA 0x80 ;   /* 0x0000000000000947 */\n"
            f"                                                      /* 0x{ctrl << 41:016x} */\n")
    (ins,) = sass.parse_sass(text)["f"]
    assert (ins.pred, ins.base, ins.branch_target(), ins.addr) == ("@!P0", "BRA", 0x80, 0x10)
    assert (ins.stall, ins.wr, ins.rd, ins.wait) == (5, 2, 3, 0b101)


def test_the_model_is_generic_over_the_cached_bytes_per_token():
    # An 8-bit cache (576 bytes per token, 16-bit q and out) plugs in as a format.
    fp8 = pm.Format(2, 576, 2)
    pm.FORMATS["fp8-test"] = fp8
    try:
        s = pm.Shape(2, 1, 1000, 16, seqlens=(1000, 1000), element="fp8-test")
        assert pm.ideal_bytes(s) == 2000 * 576 + 32 * (576 * 2 + 512 * 2)
    finally:
        del pm.FORMATS["fp8-test"]


def test_only_first_blocks_that_end_inside_a_page_pay_for_the_mask(lib, emu):
    # Compute-bound, same key blocks, same plan: 4095 keys mask each item's first block,
    # 4096 do not (the item's first block only sets the reference maxima).
    times = [pm.predict(pm.Shape(128, 2, n, 128, seqlens=tuple([n] * 128)), H100, lib, emu_path=EMU_SO)
             for n in (4096, 4095)]
    sc = lib.split[("bf16", False)]
    assert times[0].partitions == times[1].partitions
    if sc.score.long_clocks > sc.score.first_clocks:
        assert times[1].split_seconds > times[0].split_seconds


def test_fp8_cache_gains_where_the_step_streams_the_cache_and_loses_nowhere(lib, emu):
    # The shipped FP8 kernels beside the 16-bit ones (model), on a grid around
    # the memory-bound shapes (batch >= 64, one query, <= 64 heads, >= 4096
    # keys): there the FP8 step is at least 1.6x faster on H100 and H800 (on
    # H200 and GH200, whose HBM is faster, the score loop it shares with the
    # 16-bit kernel caps the gain lower); on no shape of the grid and no
    # device is it slower.
    assert {("fp8_bf16", False), ("fp8_bf16", True), ("fp8_fp16", False),
            ("fp8_fp16", True)} <= set(lib.split)
    shapes = list(pm.grid(batches=(1, 32, 64, 128), heads=(16, 64, 128), query_lens=(1, 2),
                          seqlens=(1024, 4096, 16384), kinds=("uniform", "skewed")))
    for key, device in pm.DEVICES.items():
        for shape in shapes:
            t16 = pm.predict(shape, device, lib, emu_path=EMU_SO).seconds
            p8 = pm.predict(dataclasses.replace(shape, element="fp8_bf16"), device, lib,
                            emu_path=EMU_SO)
            gain = t16 / p8.seconds
            where = (device.name, shape.line(), gain, p8.limiter)
            assert gain >= 1.0, where
            if shape.memory_bound() and key in ("h100", "h800"):
                assert gain >= 1.6, where
