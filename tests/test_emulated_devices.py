"""The emulated platform's second device: tensors placed on it
(emulator_tensor_on_device) count as device 1's for the host functions,
views and all, so that calls mixing devices can be made without a GPU."""

import pytest
import torch

from mla_reference import make_inputs


@pytest.fixture
def device1(emu):
    """Device 0 a Hopper with 132 multiprocessors, device 1 one with 16."""
    emu.set_emulated_device(132, 9, 0, 0)
    emu.set_emulated_device(16, 9, 0, 1)
    yield emu
    emu.emulator_set_current_device(0)
    emu.set_emulated_device(132, 9, 0, 1)


def test_tensor_on_device_one_keeps_values_and_views(device1):
    emu = device1
    t = torch.arange(24, dtype=torch.int32).view(4, 6)
    on1 = emu.emulator_tensor_on_device(t, 1)
    assert torch.equal(on1, t) and on1.data_ptr() % 256 == 0
    assert [emu.emulator_device_of(x) for x in (on1, on1[1:], on1.t(), t)] == [1, 1, 1, 0]
    assert emu.emulator_device_of(torch.empty(1, device="meta")) == -1
    with pytest.raises(RuntimeError, match="devices 0 and 1, got 2"):
        emu.emulator_tensor_on_device(t, 2)


def test_the_call_runs_on_the_device_of_its_tensors(device1):
    emu = device1
    _, _, _, seqlens, _ = make_inputs([100, 300], 2, 128)
    # 16 multiprocessors / 2 groups of 64 heads: 8 rows; 132 would give 66.
    meta, _ = emu.get_mla_metadata(emu.emulator_tensor_on_device(seqlens, 1), 128, 1)
    assert meta.shape == (8, 8)
    # Results are allocated as plain CPU tensors, so they count as device 0's.
    assert emu.emulator_device_of(meta) == 0
    meta, _ = emu.get_mla_metadata(seqlens, 128, 1)
    assert meta.shape == (66, 8)
    assert emu.emulator_current_device() == 0
