"""Lays out the built wheels as one package index per variant, as PyTorch
publishes one index per CUDA release:

    dist/wheels/*.whl                         every variant's wheels (a --find-links folder)
    dist/<variant>/simple/index.html          the variant's projects (PEP 503)
    dist/<variant>/simple/<project>/index.html
    dist/<variant>/simple/<project>/<wheel>   a hard link to (or copy of) dist/wheels/<wheel>

A wheel's variant is read from its file name: the version's local label
(torch27.cu126: PyTorch release line and CUDA runtime) and the platform tag's
architecture. Each index page links its files with their sha256, so pip
checks what it installs. The indexes are rewritten whole from dist/wheels/
on every run (scripts/build-wheel.sh runs this under its lock), so a wheel
removed from dist/wheels/ leaves no stale link behind.

    python scripts/kavro_index.py DIST

Standard library only.
"""

from __future__ import annotations

import hashlib
import html
import os
import re
import shutil
import sys
from pathlib import Path
from typing import Dict, List, NamedTuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kavro_variants  # noqa: E402

# name-version(+label)-python-abi-platform.whl (no build tag: we never write one)
_WHEEL = re.compile(r"^(?P<dist>[A-Za-z0-9_.]+)-(?P<version>[^-]+)-(?P<py>[^-]+)-(?P<abi>[^-]+)-"
                    r"(?P<platform>[^-]+)\.whl$")


class Wheel(NamedTuple):
    path: Path
    project: str  # normalised (PEP 503): kavro-mla, kavro-mla-cpu
    version: str
    variant: kavro_variants.Variant


def project_name(dist: str) -> str:
    return re.sub(r"[-_.]+", "-", dist).lower()


def parse(path: Path) -> Wheel:
    found = _WHEEL.match(path.name)
    if not found:
        raise ValueError(f"{path.name}: not a wheel file name")
    version = found["version"]
    label = version.partition("+")[2]
    platform = found["platform"]
    for v in kavro_variants.variants():
        if v.local_label == label and platform.endswith("_" + v.arch):
            return Wheel(path, project_name(found["dist"]), version, v)
    raise ValueError(f"{path.name}: no variant of variants.txt has the label {label!r} and the "
                     f"architecture of {platform!r}")


def _sha256(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _page(title: str, links: List[str]) -> str:
    body = "\n".join(links)
    return (f"<!DOCTYPE html>\n<html>\n<head><meta name=\"pypi:repository-version\" content=\"1.0\">"
            f"<title>{html.escape(title)}</title></head>\n<body>\n{body}\n</body>\n</html>\n")


def _place(src: Path, dst: Path) -> None:
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def write_indexes(dist: Path) -> Dict[str, List[Wheel]]:
    """(Re)writes dist/<variant>/simple for every variant of variants.txt from
    dist/wheels/; returns the wheels of each variant that has some."""
    wheels = [parse(p) for p in sorted((dist / "wheels").glob("*.whl"))]
    by_variant: Dict[str, List[Wheel]] = {}
    for w in wheels:
        by_variant.setdefault(w.variant.name, []).append(w)
    for v in kavro_variants.variants():
        simple = dist / v.name / "simple"
        if simple.exists():
            shutil.rmtree(simple)
        mine = by_variant.get(v.name, [])
        if not mine:
            continue
        projects: Dict[str, List[Wheel]] = {}
        for w in mine:
            projects.setdefault(w.project, []).append(w)
        for project, files in sorted(projects.items()):
            folder = simple / project
            folder.mkdir(parents=True)
            links = []
            for w in files:
                _place(w.path, folder / w.path.name)
                links.append(f'<a href="{html.escape(w.path.name)}#sha256={_sha256(w.path)}">'
                             f"{html.escape(w.path.name)}</a><br>")
            (folder / "index.html").write_text(_page(f"Links for {project}", links))
        (simple / "index.html").write_text(_page(
            f"kavro-mla: {v.name}",
            [f'<a href="{p}/">{p}</a><br>' for p in sorted(projects)]))
    return by_variant


def main(argv: List[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: python scripts/kavro_index.py DIST", file=sys.stderr)
        return 2
    dist = Path(argv[0]).resolve()
    for name, files in sorted(write_indexes(dist).items()):
        print(f"[index] {dist / name / 'simple'}: " + ", ".join(w.path.name for w in files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
