"""Checks that a wheel's shared libraries keep to manylinux_2_28, as
PyTorch's own wheels do, and to the C++ runtime PyTorch's libraries need:

- no glibc symbol version newer than GLIBC_2.28 (libc, libm, libpthread,
  libdl, librt);
- no libstdc++ or C++ ABI version newer than the newest one PyTorch's own
  libraries need (read from the torch/lib folder given: GLIBCXX_3.4.22 and
  CXXABI_1.3.11 for PyTorch 2.7.1 and 2.16.0), so that wherever PyTorch loads
  its libstdc++ satisfies ours too;
- every NEEDED library is one manylinux guarantees (glibc's, libstdc++,
  libgcc_s) or one PyTorch's wheels bring (torch/lib: libtorch*, libc10*;
  the CUDA runtime of its nvidia wheel): nothing is bundled, nothing else is
  assumed on the host.

The versions are read with readelf (binutils), which reads ELF files of
every architecture, so the AArch64 wheel is checked on the x86_64 build
machine too.

    python scripts/kavro_manylinux.py WHEEL TORCH_LIB_DIR

prints one line per library and exits 1 naming what is newer or not allowed.
"""

from __future__ import annotations

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Dict, Iterable, List, NamedTuple, Set, Tuple

GLIBC_MAX = (2, 28)
# What manylinux_2_28 lets a wheel take from the host (PEP 600, the policy
# auditwheel enforces), less the X11 and GL libraries we never use.
SYSTEM_LIBS = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libstdc++.so.6",
    "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
}
# The CUDA runtime comes with PyTorch's CUDA builds (nvidia-cuda-runtime-cu12
# or the CUDA 13 wheel), found through the rpath.
EXTERNAL_LIBS = re.compile(r"^libcudart\.so\.\d+$")
# The libraries of PyTorch's CUDA builds. The registry's AArch64 PyTorch is a
# CPU build without them: the cross build links stubs of the same names
# (scripts/gen-link-stubs.py), and on the GPU machine PyTorch's CUDA build
# provides the real ones.
PYTORCH_CUDA_LIBS = {"libtorch_cuda.so", "libc10_cuda.so"}


class Needs(NamedTuple):
    needed: List[str]  # NEEDED entries
    versions: Dict[str, Set[str]]  # file -> version names needed from it


def _readelf(*args: str) -> str:
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def needs(path: Path) -> Needs:
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", _readelf("-d", str(path)))
    versions: Dict[str, Set[str]] = {}
    current = None
    in_needs = False
    for line in _readelf("-V", str(path)).splitlines():
        if line.startswith("Version needs section"):
            in_needs = True
            continue
        if line.startswith("Version ") and "section" in line:
            in_needs = False
            continue
        if not in_needs:
            continue
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            current = file_match.group(1)
            versions.setdefault(current, set())
            continue
        name_match = re.search(r"Name: (\S+)", line)
        if name_match and current:
            versions[current].add(name_match.group(1))
    return Needs(needed, versions)


def _split(version: str) -> Tuple[str, Tuple[int, ...]]:
    prefix, _, number = version.partition("_")
    try:
        return prefix, tuple(int(x) for x in number.split("."))
    except ValueError:
        return prefix, ()  # GLIBC_PRIVATE and the like: never allowed below


def newest(versions: Iterable[str]) -> Dict[str, Tuple[int, ...]]:
    best: Dict[str, Tuple[int, ...]] = {}
    for v in versions:
        prefix, number = _split(v)
        if number and number > best.get(prefix, ()):
            best[prefix] = number
    return best


def torch_limits(torch_lib: Path) -> Dict[str, Tuple[int, ...]]:
    """The newest GLIBCXX, CXXABI and GCC versions PyTorch's own libraries need."""
    seen: Set[str] = set()
    for lib in sorted(torch_lib.glob("*.so*")):
        for names in needs(lib).versions.values():
            seen |= names
    limits = {k: v for k, v in newest(seen).items() if k in ("GLIBCXX", "CXXABI", "GCC")}
    if "GLIBCXX" not in limits:
        raise ValueError(f"{torch_lib}: no libstdc++ versions found in PyTorch's libraries")
    return limits


def _fmt(prefix: str, number: Tuple[int, ...]) -> str:
    return f"{prefix}_{'.'.join(map(str, number))}"


def check_library(path: Path, limits: Dict[str, Tuple[int, ...]], torch_libs: Set[str]) -> List[str]:
    """What in the library breaks the policy (empty: nothing)."""
    problems = []
    found = needs(path)
    for lib in found.needed:
        if lib not in SYSTEM_LIBS and lib not in torch_libs and not EXTERNAL_LIBS.match(lib):
            problems.append(f"NEEDED {lib} is neither a manylinux system library nor PyTorch's")
    for file, names in sorted(found.versions.items()):
        for name in sorted(names):
            prefix, number = _split(name)
            if prefix == "GLIBC":
                bad = not number or number > GLIBC_MAX
                limit = _fmt("GLIBC", GLIBC_MAX)
            elif prefix in limits:
                bad = not number or number > limits[prefix]
                limit = _fmt(prefix, limits[prefix])
            else:
                continue  # versions of PyTorch's or the CUDA runtime's own libraries
            if bad:
                problems.append(f"{name} (from {file}) is newer than {limit}")
    return problems


def summary(path: Path) -> str:
    best = newest(set().union(*needs(path).versions.values()))
    return ", ".join(_fmt(k, best[k]) for k in ("GLIBC", "GLIBCXX", "CXXABI", "GCC") if k in best)


def check_wheel(wheel: Path, torch_lib: Path) -> Tuple[Dict[str, str], List[str]]:
    """({library in the wheel: its newest versions}, problems)."""
    limits = torch_limits(torch_lib)
    torch_libs = {p.name for p in torch_lib.glob("*.so*")} | PYTORCH_CUDA_LIBS
    report: Dict[str, str] = {}
    problems: List[str] = []
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as z:
        libs = [n for n in z.namelist() if re.search(r"\.so(\.\d+)*$", n)]
        if not libs:
            problems.append(f"{wheel.name}: no shared library")
        for name in libs:
            path = Path(z.extract(name, tmp))
            report[name] = summary(path)
            problems += [f"{name}: {p}" for p in check_library(path, limits, torch_libs)]
    return report, problems


def main(argv: List[str]) -> int:
    if len(argv) != 2:
        print("usage: python scripts/kavro_manylinux.py WHEEL TORCH_LIB_DIR", file=sys.stderr)
        return 2
    wheel, torch_lib = Path(argv[0]), Path(argv[1])
    report, problems = check_wheel(wheel, torch_lib)
    limits = torch_limits(torch_lib)
    print(f"[manylinux] {wheel.name}: at most {_fmt('GLIBC', GLIBC_MAX)}, "
          + ", ".join(_fmt(k, v) for k, v in sorted(limits.items())) + " (PyTorch's own)")
    for name, versions in report.items():
        print(f"[manylinux]   {name}: needs {versions}")
    for p in problems:
        print(f"[manylinux] {wheel.name}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
