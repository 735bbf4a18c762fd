"""The tile-scheduling plan of get_mla_metadata, through the emulated library."""

import json
import random

import pytest
import torch

from build_dir import constants
from mla_reference import PAGE, plan_rows

TOKENS_PER_BLOCK = PAGE
OVERHEAD = constants().OVERHEAD_BLOCKS
ROW = constants().TILE_SCHEDULER_METADATA_SIZE


def plan(emu, seqlens, num_heads_per_head_k=64, num_heads_k=1, sm_count=132):
    emu.set_emulated_device(sm_count, 9, 0)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    meta, splits = emu.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return meta, splits


def launches(emu):
    return json.loads(emu.emulator_launch_log())


def check_plan(seqlens, meta, splits):
    """Every key block of every sequence is covered exactly once and in order,
    split counts are the pieces taken, slots stay below batch + partitions and
    no partition costs more than the budget."""
    batch = len(seqlens)
    num_partitions = meta.shape[0]
    blocks = [(n + TOKENS_PER_BLOCK - 1) // TOKENS_PER_BLOCK for n in seqlens]
    total = sum(b + OVERHEAD for b in blocks)
    budget = (total + num_partitions - 1) // num_partitions + OVERHEAD
    splits = splits.tolist()
    assert len(splits) == batch + 1 and splits[0] == 0

    next_block = [0] * batch
    pieces = [0] * batch
    for p, row in enumerate(plan_rows(meta)):
        if not row.has_work(batch):
            # Only trailing partitions are empty, and they follow the documented form.
            assert all(next_block[b] == blocks[b] for b in range(batch)), f"row {p} empty too early"
            assert (row.first_seq, row.first_pos, row.last_seq, row.first_split) == (batch, 0, batch - 1, 0)
            assert row.last_pos_end == (seqlens[-1] if batch else row.last_pos_end)
            continue
        assert row.first_pos % TOKENS_PER_BLOCK == 0
        cost = 0
        for b, begin, end in row.work_items(seqlens):
            if b == row.last_seq and end < blocks[b]:
                assert row.last_pos_end % TOKENS_PER_BLOCK == 0
            if b == row.last_seq and end == blocks[b]:
                assert row.last_pos_end == seqlens[b], "a finished sequence ends at its true length"
            assert begin == next_block[b], f"row {p}: sequence {b} resumes at {begin}, not {next_block[b]}"
            assert end > begin or blocks[b] == 0, f"row {p}: empty piece of sequence {b}"
            slot = row.slot(b, splits)
            assert slot == splits[b] + pieces[b], f"row {p}: sequence {b} piece in slot {slot}"
            assert slot < batch + num_partitions
            pieces[b] += 1
            next_block[b] = end
            cost += end - begin + OVERHEAD
        assert cost <= budget, f"row {p} costs {cost} > budget {budget}"
    assert next_block == blocks, "every key block is covered"
    assert [splits[b + 1] - splits[b] for b in range(batch)] == pieces


def test_worked_example_one_long_sequence(emu):
    meta, splits = plan(emu, [1000], sm_count=4)
    assert meta.shape == (4, ROW) and meta.dtype == torch.int32
    assert meta[:, :5].tolist() == [
        [0, 0, 0, 384, 0],
        [0, 384, 0, 768, 1],
        [0, 768, 0, 1000, 2],
        [1, 0, 0, 1000, 0],
    ]
    assert meta[:, 5:].eq(0).all()
    assert splits.tolist() == [0, 3]


def test_worked_example_two_sequences_one_partition(emu):
    meta, splits = plan(emu, [64, 64], sm_count=1)
    assert meta[:, :5].tolist() == [[0, 0, 1, 64, 0]]
    assert splits.tolist() == [0, 1, 2]


@pytest.mark.parametrize(
    "seqlens, sm_count, rows, splits",
    [
        # Budget 22 / 2 + 5 = 16 equals the cost of the first sequence: it is
        # finished, and the next partition starts the second one at 0, split 0.
        ([704, 64], 2, [[0, 0, 0, 704, 0], [1, 0, 1, 64, 0]], [0, 1, 2]),
        # Remaining budget 5 after the first sequence takes no piece of the
        # second: the row ends at the first sequence's true length.
        ([100, 1000], 4,
         [[0, 0, 0, 100, 0], [1, 0, 1, 448, 0], [1, 448, 1, 896, 1], [1, 896, 1, 1000, 2]],
         [0, 1, 4]),
        # A remaining budget of exactly the overhead still finishes an empty sequence.
        ([384, 0, 64], 2, [[0, 0, 1, 0, 0], [2, 0, 2, 64, 0]], [0, 1, 2, 3]),
    ],
)
def test_budget_edges(emu, seqlens, sm_count, rows, splits):
    meta, sp = plan(emu, seqlens, sm_count=sm_count)
    assert meta[:, :5].tolist() == rows
    assert sp.tolist() == splits
    check_plan(seqlens, meta, sp)


@pytest.mark.parametrize(
    "heads_per_k, heads_k, sm_count, expected",
    [(1, 1, 132, 132), (64, 1, 132, 132), (65, 1, 132, 66), (128, 1, 132, 66), (128, 5, 132, 13),
     (16, 2, 132, 66), (64, 133, 132, 0), (0, 1, 132, 0), (64, 0, 132, 0)],
)
def test_partition_count(emu, heads_per_k, heads_k, sm_count, expected):
    seqlens = [] if expected == 0 else [100]
    meta, splits = plan(emu, seqlens, heads_per_k, heads_k, sm_count)
    assert meta.shape == (expected, ROW)
    assert splits.shape == (len(seqlens) + 1,)


def test_random_batches_satisfy_the_plan_invariants(emu):
    rng = random.Random(1234)
    for trial in range(40):
        batch = rng.choice([1, 2, 3, 7, 31, 32, 33, 100, 257, 4095 if trial == 0 else 1000])
        seqlens = [rng.choice([0, 1, 63, 64, 65, rng.randint(0, 20000)]) for _ in range(batch)]
        sm_count = rng.choice([1, 2, 7, 32, 66, 132, 160])
        meta, splits = plan(emu, seqlens, 64, 1, sm_count)
        assert meta.shape == (sm_count, ROW)
        check_plan(seqlens, meta, splits)


def test_empty_batch(emu):
    meta, splits = plan(emu, [], sm_count=3)
    assert splits.tolist() == [0]
    assert [r[:5] for r in meta.tolist()] == [[0, 0, -1, 0, 0]] * 3


def test_results_are_two_int32_tensors_on_the_device_of_seqlens(emu):
    out = emu.get_mla_metadata(torch.tensor([5, 6], dtype=torch.int32), 64, 1)
    assert isinstance(out, list) and len(out) == 2
    assert all(t.dtype == torch.int32 and t.device.type == "cpu" for t in out)


GENERIC = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


@pytest.mark.parametrize(
    "make, heads, message",
    [
        (lambda: torch.zeros(4, dtype=torch.int32, device="meta"), (64, 1), "seqlens_k must be on CUDA"),
        (lambda: torch.zeros(8, dtype=torch.int32)[::2], (64, 1),
         "Expected seqlens_k.is_contiguous() to be true, but got false." + GENERIC),
        # Contiguity is checked before the element type.
        (lambda: torch.zeros(8, dtype=torch.int64)[::2], (64, 1),
         "Expected seqlens_k.is_contiguous() to be true, but got false." + GENERIC),
        (lambda: torch.zeros(4, dtype=torch.int64), (64, 1),
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + GENERIC),
        (lambda: torch.zeros(4096, dtype=torch.int32), (64, 1),
         "get_mla_metadata plans at most 4095 sequences (seqlens_k must have fewer than 4096 "
         "entries), got 4096"),
        (lambda: torch.tensor(5, dtype=torch.int32), (64, 1),
         "seqlens_k must have 1 dimension (batch_size), got 0"),
        (lambda: torch.tensor([10], dtype=torch.int32), (64, 133),
         "get_mla_metadata: the head configuration leaves no partition for the batch: "
         "num_heads_k (133) times the groups of 64 query heads per key head (1 for "
         "num_heads_per_head_k = 64) must be positive and at most the device's multiprocessor "
         "count (132)"),
        (lambda: torch.tensor([10], dtype=torch.int32), (0, 1),
         "get_mla_metadata: the head configuration leaves no partition for the batch"),
        (lambda: torch.tensor([10], dtype=torch.int32), (64, -1),
         "num_heads_k must be between 0 and 2^31 - 1, got -1"),
    ],
    ids=["device", "contiguity", "contiguity before dtype", "dtype", "batch 4096", "rank 0",
         "more key heads than multiprocessors", "no query heads", "negative key heads"],
)
def test_refused_input_launches_nothing(emu, make, heads, message):
    from fake_agreement import fake_outcome, outcome

    emu.set_emulated_device(132, 9, 0)
    seqlens_k = make()
    before = seqlens_k.clone() if seqlens_k.device.type == "cpu" else None
    emu.emulator_clear_launch_log()
    with pytest.raises(RuntimeError) as err:
        emu.get_mla_metadata(seqlens_k, *heads)
    assert str(err.value).splitlines()[0].startswith(message), str(err.value)
    assert launches(emu) == []
    if before is not None:
        assert torch.equal(seqlens_k, before)
    # The fake refuses it alike (same type, same first line); lengths on meta
    # alone are its shape-only device (traced, not run: tests/test_tracing_meta.py).
    args = (seqlens_k, *heads)
    if seqlens_k.device.type == "meta":
        assert fake_outcome(emu.get_mla_metadata, args)[0] == "accepted"
    else:
        assert fake_outcome(emu.get_mla_metadata, args) == outcome(emu.get_mla_metadata, args)


@pytest.mark.parametrize("seqlens, heads", [([], (64, 1)), ([], (64, 133)), ([], (0, 1)),
                                            ([5, 0, 300], (128, 1)), ([7], (1, 132))],
                         ids=["empty batch", "empty batch, no partition", "empty batch, no heads",
                              "three sequences", "132 key heads"])
def test_accepted_plans_agree_with_the_fake(emu, seqlens, heads):
    from fake_agreement import fake_outcome, outcome

    emu.set_emulated_device(132, 9, 0)
    args = (torch.tensor(seqlens, dtype=torch.int32), *heads)
    got = outcome(emu.get_mla_metadata, args)
    assert got[0] == "accepted"
    assert fake_outcome(emu.get_mla_metadata, args) == got


def test_a_4095_sequence_plan_is_one_launch_of_one_warp(emu):
    emu.emulator_clear_launch_log()
    seqlens = list(range(4095))
    meta, splits = plan(emu, seqlens, sm_count=132)
    check_plan(seqlens, meta, splits)
    log = launches(emu)
    assert [(r["kernel"], r["grid"], r["block"], r["dynamic_smem"]) for r in log] == [
        ("get_mla_metadata_kernel", [1, 1, 1], [32, 1, 1], 0)
    ]
