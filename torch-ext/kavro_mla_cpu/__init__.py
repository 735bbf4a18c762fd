"""CPU kernels for kavro_mla's operators (wheel `kavro-mla-cpu`).

Installed beside `kavro-mla` (of the same version: the same variant),
`import kavro_mla` imports this package, which loads the emulated build of
the product's own sources (the kernels' C++ bodies and host code over the
SIMT emulator) and registers its operators as the CPU kernels of
`torch.ops._kavro_mla_9e4c0d2`. The same `kavro_mla` calls then run on CPU
tensors as on CUDA ones, traced and compiled alike: `torch.compile` and
`torch.export` see the same operators, and their fakes take CPU tensors
(with the multiprocessor count of the emulated device, 132 unless set).
Results agree with the GPU's within the tolerances the tests state, and
device data the host cannot check (lengths, page indices, plans, scales)
flags the affected rows (NaN) as on the GPU; the emulator also faults where
the hardware would.

For engines' CI machines without a GPU: it is an emulator, slower than the
GPU by far.
"""

from __future__ import annotations

from pathlib import Path

import torch

import kavro_mla  # the product package (partly initialised when it imports this one)

#: The emulated library of this wheel.
LIBRARY = Path(__file__).with_name("_kavro_mla_emu.so")
_EMULATED = "_kavro_mla_emu"

# Every operator of the product's namespace that takes tensors.
OPERATORS = (
    "get_mla_metadata",
    "get_mla_metadata_out",
    "mha_fwd_kvcache_mla",
    "mha_fwd_kvcache_mla_out",
    "mha_fwd_kvcache_mla_fp8",
    "mha_fwd_kvcache_mla_fp8_out",
)

torch.ops.load_library(str(LIBRARY))
emulated = getattr(torch.ops, _EMULATED)


def _emulated_device_properties(device: torch.device):
    # CPU tensors stand for the memory of emulated device 0.
    return tuple(emulated.emulated_device(0))


_kernels = torch.library.Library(kavro_mla._NAMESPACE, "IMPL")  # noqa: TOR901
for _name in OPERATORS:
    _kernels.impl(_name, getattr(emulated, _name).default, "CPU")

# The fakes again, now for CUDA and CPU tensors alike.
for _lib in kavro_mla._registrations:
    _lib._destroy()
kavro_mla._registrations[:] = kavro_mla._tracing.register(
    kavro_mla._NAMESPACE, "cuda", kavro_mla._cuda_device_properties,
    {"cpu": _emulated_device_properties})
kavro_mla._device_properties["cpu"] = _emulated_device_properties


def set_emulated_device(multiprocessor_count: int = 132, major: int = 9, minor: int = 0) -> None:
    """Sets the emulated GPU the CPU kernels run as (default: an H100 SXM,
    132 multiprocessors, compute capability 9.0). The planner's row count
    follows the multiprocessor count, as on a GPU."""
    emulated.set_emulated_device(multiprocessor_count, major, minor)
