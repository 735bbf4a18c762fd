"""The build variants of variants.txt, for Python: bench, tests and the
wheel's metadata.

It is also the wheel build's metadata provider (pyproject.toml,
[[tool.dynamic-metadata]]): for the variant the build is for (KAVRO_VARIANT,
else the default one) it gives the version with the variant's local label
(0.1.0+torch27.cu126), the run requirement torch==<release>, the CUDA
classifier, and the build requirement torch==<release> that an isolated build
installs. A variant's wheel then differs from another's by its version's
local label (PyTorch and CUDA runtime) and its platform tag (architecture).

No imports beyond the standard library: the build backend loads it before
anything else is installed.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any, Dict, List, Mapping, NamedTuple, Optional

TABLE = Path(__file__).resolve().parent.parent / "variants.txt"
_NAME = re.compile(r"^torch(\d)(\d+)-(cxx11|cxx98)-cu(\d+?)(\d)-(x86_64|aarch64)-linux$")


class Variant(NamedTuple):
    name: str
    torch: str  # PyTorch release, e.g. "2.7.1"
    build: str  # "native" or "cross"
    default: bool

    @property
    def cross(self) -> bool:
        return self.build == "cross"

    @property
    def arch(self) -> str:
        return _parts(self.name)[5]

    @property
    def cuda(self) -> str:
        """CUDA runtime of the PyTorch build, e.g. "12.6"."""
        p = _parts(self.name)
        return f"{p[3]}.{p[4]}"

    @property
    def torch_pin(self) -> str:
        return f"torch=={self.torch}"

    @property
    def local_label(self) -> str:
        """The wheel version's local label: PyTorch release line and CUDA
        runtime, e.g. "torch27.cu126" (the architecture is the platform tag)."""
        p = _parts(self.name)
        return f"torch{p[0]}{p[1]}.cu{p[3]}{p[4]}"

    @property
    def wheel_platform(self) -> str:
        """The platform tag of the variant's wheels: glibc 2.28 and newer, as
        PyTorch's own wheels (scripts/kavro_manylinux.py checks the libraries)."""
        return f"manylinux_2_28_{self.arch}"

    @property
    def wheel_tags(self) -> str:
        return f"cp39-abi3-{self.wheel_platform}"


def _parts(name: str):
    found = _NAME.match(name)
    if not found:
        raise ValueError(f"variant name {name!r} is not torch<ver>-<abi>-cu<ver>-<arch>-linux")
    return found.groups()


def variants(table: Path = TABLE) -> List[Variant]:
    found = []
    for line in table.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        name, torch, build, mark = fields[:4]
        _parts(name)
        if build not in ("native", "cross"):
            raise ValueError(f"{table}: variant {name}: build must be native or cross, not {build!r}")
        found.append(Variant(name, torch, build, mark == "default"))
    defaults = [v.name for v in found if v.default]
    if len(defaults) != 1:
        raise ValueError(f"{table}: exactly one variant must be marked default, got {defaults}")
    return found


def default() -> Variant:
    return next(v for v in variants() if v.default)


def get(name: str) -> Variant:
    for v in variants():
        if v.name == name:
            return v
    raise KeyError(f"unknown variant {name!r}; the variants are: "
                   + ", ".join(v.name for v in variants()))


def selected(env: Optional[Mapping[str, str]] = None) -> Variant:
    """The variant a wheel build is for: KAVRO_VARIANT, else the default."""
    name = (os.environ if env is None else env).get("KAVRO_VARIANT", "")
    return get(name) if name else default()


# ---------------------------------------------------------------- wheel metadata provider
_CLASSIFIERS = [
    "Programming Language :: Python :: 3",
    "Programming Language :: C++",
    "Operating System :: POSIX :: Linux",
]


def metadata(variant: Variant, version: str) -> Dict[str, Any]:
    major = variant.cuda.split(".")[0]
    return {
        "version": f"{version}+{variant.local_label}",
        "dependencies": [variant.torch_pin],
        "classifiers": _CLASSIFIERS + [f"Environment :: GPU :: NVIDIA CUDA :: {major}"],
    }


def dynamic_metadata(settings: Mapping[str, Any], project: Mapping[str, Any]) -> Dict[str, Any]:
    return metadata(selected(), settings["version"])


def get_requires_for_dynamic_metadata(settings: Mapping[str, Any]) -> List[str]:
    # An isolated build compiles against the variant's PyTorch (for the cross
    # variant the x86 wheel of the same release).
    return [selected().torch_pin]


def cross() -> Variant:
    """The variant built for AArch64 on x86_64."""
    for v in variants():
        if v.cross:
            return v
    raise KeyError("variants.txt names no cross variant")


if __name__ == "__main__":
    # `python3 scripts/kavro_variants.py table`: the checked table for the shell
    # (scripts/variants.sh), one variant a line: name, torch, build, default|-.
    import sys

    if sys.argv[1:] != ["table"]:
        sys.exit("usage: kavro_variants.py table")
    for v in variants():
        print(v.name, v.torch, v.build, "default" if v.default else "-")
