"""Packs the CPU part of a variant, `cmake --install BUILD --component
kavro_cpu --prefix STAGING` (torch-ext/kavro_mla_cpu/ and the emulated
library), as the wheel `kavro-mla-cpu`:

    kavro_mla_cpu-<version>-cp39-abi3-manylinux_2_28_<arch>.whl

of the same version as the variant's `kavro-mla` (local label included),
which it requires exactly: the CPU kernels register under the product
library's operators, so the two come from one build of one variant. Its
PyTorch comes with that requirement. The library is loaded with
torch.ops.load_library, not imported, and uses no Python API of its own, so
the tags are the product wheel's.

    python scripts/kavro_cpu_wheel.py STAGING VARIANT OUT_DIR

prints the wheel's path. Standard library only.
"""

from __future__ import annotations

import base64
import hashlib
import sys
import zipfile
from pathlib import Path
from typing import List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kavro_variants  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PROJECT = "kavro-mla-cpu"
SUMMARY = ("CPU kernels for kavro-mla's operators: the emulated build of its sources, "
           "for machines without a GPU")


def _version() -> str:
    for line in (ROOT / "pyproject.toml").read_text().splitlines():
        if line.startswith("version = "):
            return line.split('"')[1]
    raise ValueError("pyproject.toml: no version")


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(staging: Path, variant: kavro_variants.Variant, out: Path) -> Path:
    meta = kavro_variants.metadata(variant, _version())
    version = meta["version"]
    package = staging / "kavro_mla_cpu"
    files = sorted(p for p in package.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
    if not any(p.suffix == ".so" for p in files) or not (package / "__init__.py").exists():
        raise ValueError(f"{package}: not the kavro_cpu install component (no library or __init__.py)")
    info = f"kavro_mla_cpu-{version}.dist-info"
    metadata = "\n".join([
        "Metadata-Version: 2.4",
        f"Name: {PROJECT}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        "License-Expression: Apache-2.0",
        "License-File: LICENSE",
        *[f"Classifier: {c}" for c in meta["classifiers"]],
        "Requires-Python: >=3.9",
        f"Requires-Dist: kavro-mla=={version}",
        "",
    ])
    wheel_text = "\n".join([
        "Wheel-Version: 1.0",
        "Generator: kavro_cpu_wheel.py",
        "Root-Is-Purelib: false",
        f"Tag: {variant.wheel_tags}",
        "",
    ])
    entries: List[Tuple[str, bytes, int]] = []
    for p in files:
        mode = 0o755 if p.suffix == ".so" else 0o644
        entries.append((p.relative_to(staging).as_posix(), p.read_bytes(), mode))
    entries += [(f"{info}/METADATA", metadata.encode(), 0o644),
                (f"{info}/WHEEL", wheel_text.encode(), 0o644),
                (f"{info}/licenses/LICENSE", (ROOT / "LICENSE").read_bytes(), 0o644)]
    out.mkdir(parents=True, exist_ok=True)
    target = out / f"kavro_mla_cpu-{version}-{variant.wheel_tags}.whl"
    records = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            item = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            item.external_attr = (0o100000 | mode) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(item, data)
            records.append(_record_line(name, data))
        records.append(f"{info}/RECORD,,")
        z.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    return target


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        print("usage: python scripts/kavro_cpu_wheel.py STAGING VARIANT OUT_DIR", file=sys.stderr)
        return 2
    print(build(Path(argv[0]), kavro_variants.get(argv[1]), Path(argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
