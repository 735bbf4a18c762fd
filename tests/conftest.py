"""Shared fixtures: the two built libraries and the Hopper GPU gate.

The libraries are looked up in the build folder (KAVRO_BUILD_DIR, default
<repo>/build/<default variant>) that scripts/build.sh fills; a missing
library is an error of the test run, not a skip. VARIANT is what the build
recorded about itself (<build>/variant.json: name, arch, cross, torch
version, CUDA runtime SONAME).

- product_lib: the imported product module `_kavro_mla_9e4c0d2` (torch first).
- emu: `torch.ops._kavro_mla_emu` after loading <build>/emu/_kavro_mla_emu.so,
  with the package's tracing rules (torch-ext/kavro_mla/_tracing.py: fakes,
  functional twins in `_kavro_mla_emu_functional`) registered as the package
  registers them for the product, and meta tensors routed to the host
  functions so that their device checks can be exercised.
- every test that takes `emu` ends with a synchronise of the emulated device
  (a device error it left fails it).
- --emu-exec=ptx: every emulated launch of the session (and of its child
  processes) runs the product's PTX instead of the kernels' C++ bodies
  (KAVRO_EMU_EXEC=ptx; the PTX comes from <build>/ptx or KAVRO_PTX_DIR).
- product: tests of the product build (the product library, its PTX, cubins
  or toolchain), skipped with the reason in an emulated-only build
  (variant.json "product": false; scripts/test.sh --emulated-only).
- hopper: a CUDA device of compute capability 9.0; tests that take the fixture
  or carry `@pytest.mark.hopper` are skipped (reported as skipped) elsewhere.
"""

import importlib
import importlib.util
import json
import os
import platform
import sys
import types
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO_ROOT / "bench"))
from build_dir import build_dir, default_variant  # noqa: E402

DEFAULT_VARIANT = default_variant()
BUILD_DIR = build_dir().resolve()
PRODUCT_NAME = "_kavro_mla_9e4c0d2"
EMU_NAME = "_kavro_mla_emu"
PRODUCT_DIR = BUILD_DIR / "product"
PRODUCT_SO = PRODUCT_DIR / f"{PRODUCT_NAME}.so"
EMU_SO = BUILD_DIR / "emu" / f"{EMU_NAME}.so"
EMU_FUNCTIONAL = EMU_NAME + "_functional"
TRACING_PY = REPO_ROOT / "torch-ext" / "kavro_mla" / "_tracing.py"
_registrations = []  # keeps the tracing registrations alive for the session


def load_tracing():
    """The package's tracing module, loaded by path (the package itself needs
    the product library) as a module of a stand-in package that finds its
    generated constants in the build folder. The stand-in has the package's
    name: the product library names `kavro_mla._tracing` as the home of its
    fakes, and PyTorch holds their registration to that name. (The tests
    import the real package only in processes of their own.)"""
    package, name = "kavro_mla", "kavro_mla._tracing"
    if name not in sys.modules:
        stand_in = types.ModuleType(package)
        stand_in.__path__ = [str(BUILD_DIR / "python"), str(TRACING_PY.parent)]
        sys.modules[package] = stand_in
        found = importlib.util.spec_from_file_location(name, TRACING_PY)
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        found.loader.exec_module(module)
    return sys.modules[name]
try:
    VARIANT = json.loads((BUILD_DIR / "variant.json").read_text())
except FileNotFoundError:
    VARIANT = {"name": BUILD_DIR.name, "arch": platform.machine(), "cross": False,
               "cudart_soname": "libcudart.so.12"}
# The process runs on another architecture than the build machine's (the
# AArch64 build's tests under qemu-user): the build machine's tools (ldd,
# readelf of the host) do not apply; tests/test_cross_build.py covers those
# checks from the build machine.
UNDER_EMULATION = VARIANT.get("cross", False) and platform.machine() == VARIANT.get("arch")
# An emulated-only build (-DKAVRO_BUILD_PRODUCT=OFF, no CUDA toolkit needed;
# scripts/test.sh --emulated-only) has no product library: the tests that need
# it skip, naming the reason.
EMULATED_ONLY = VARIANT.get("product", True) is False
NO_PRODUCT_REASON = "emulated-only build (KAVRO_BUILD_PRODUCT=OFF): no product library"


def _require(path: Path) -> None:
    if not path.is_file():
        pytest.fail(f"{path} is missing: build it with `bash scripts/build.sh`", pytrace=False)


def hopper_device_index():
    """Index of the first CUDA device of capability (9, 0), or None."""
    import torch

    if not torch.cuda.is_available():
        return None
    for index in range(torch.cuda.device_count()):
        if torch.cuda.get_device_capability(index) == (9, 0):
            return index
    return None


def pytest_addoption(parser):
    parser.addoption(
        "--emu-exec", choices=["cpp", "ptx"], default=None,
        help="what the emulated library runs for every launch: the kernels' C++ bodies (cpp, the "
             "default) or the product's PTX (ptx: sets KAVRO_EMU_EXEC=ptx for the session and "
             "its child processes)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hopper: needs a CUDA device of compute capability 9.0 (skipped elsewhere)"
    )
    config.addinivalue_line(
        "markers", "product: needs the product library's build (its PTX, cubins or CUDA "
                   "toolchain); skipped in an emulated-only build")
    mode = config.getoption("--emu-exec")
    if mode == "ptx":
        os.environ["KAVRO_EMU_EXEC"] = "ptx"
    elif mode == "cpp":
        os.environ.pop("KAVRO_EMU_EXEC", None)


def pytest_report_header(config):
    return f"emulated kernels run: {'PTX' if os.environ.get('KAVRO_EMU_EXEC') == 'ptx' else 'C++'}"


# Fixtures that stand for the product build's files (tests/test_ptx_exec.py's
# ptx_dir: the product's PTX).
PRODUCT_FIXTURES = {"product_so", "product_lib", "ptx_dir"}


def pytest_collection_modifyitems(config, items):
    if EMULATED_ONLY:
        skip_product = pytest.mark.skip(reason=NO_PRODUCT_REASON)
        for item in items:
            if item.get_closest_marker("product") or PRODUCT_FIXTURES & set(item.fixturenames):
                item.add_marker(skip_product)
    marked = [item for item in items if item.get_closest_marker("hopper")]
    if not marked or hopper_device_index() is not None:
        return
    skip = pytest.mark.skip(reason="needs a CUDA device of compute capability 9.0")
    for item in marked:
        item.add_marker(skip)


@pytest.fixture(scope="session")
def hopper():
    """torch.device of a compute capability 9.0 GPU; skips the test without one."""
    import torch

    index = hopper_device_index()
    if index is None:
        pytest.skip("needs a CUDA device of compute capability 9.0")
    return torch.device("cuda", index)


@pytest.fixture(scope="session")
def product_so() -> Path:
    if EMULATED_ONLY:
        pytest.skip(NO_PRODUCT_REASON)
    _require(PRODUCT_SO)
    return PRODUCT_SO


@pytest.fixture(scope="session")
def product_lib(product_so):
    """The product module, imported after torch (which it needs loaded first)."""
    import torch  # noqa: F401

    if str(PRODUCT_DIR) not in sys.path:
        sys.path.insert(0, str(PRODUCT_DIR))
    return importlib.import_module(PRODUCT_NAME)


@pytest.fixture(scope="session")
def emu_so() -> Path:
    _require(EMU_SO)
    return EMU_SO


@pytest.fixture(scope="session")
def emu(emu_so):
    """torch.ops._kavro_mla_emu, the emulated library's operators."""
    import torch

    torch.ops.load_library(str(emu_so))
    ops = getattr(torch.ops, EMU_NAME)
    if not _registrations:
        _registrations.extend(load_tracing().register(
            EMU_NAME, "cpu", lambda device: tuple(ops.emulated_device())))
        ops.emulator_host_kernels_for_meta(True)
    return ops


@pytest.fixture(autouse=True)
def _emulated_device_left_clean(request):
    """A device error left by an emulated test fails that test (the emulated
    results are host tensors, so nothing else would synchronise and report
    it); the device is then reset for the next test."""
    yield
    if "emu" not in request.fixturenames:
        return
    ops = request.getfixturevalue("emu")
    try:
        ops.emulator_synchronize()
    except RuntimeError as e:
        ops.emulator_reset_device()
        pytest.fail(f"the test left a device error on the emulated device: {e}", pytrace=False)
