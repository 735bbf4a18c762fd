"""Compiler diagnostics and emulator places name real files: a compile error
planted in any part header of the kernels is reported at that header's own
path and line. Only the launcher's fixed-place checks carry a #line (their
places are the callers', tests/test_fatal_paths.py); each is followed by one
that gives the launcher its own name and numbering back."""

import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

from conftest import BUILD_DIR, REPO_ROOT

KERNEL_DIR = REPO_ROOT / "kavro_mla"
# The kernel's table of contents and the FP8 loader's header, with every
# part they include.
ROOTS = ("kavro_fwd_mla_kernel.h", "kavro_fwd_mla_fp8_kernel.h")


def part_headers():
    parts = set(ROOTS)
    for root in ROOTS:
        parts |= set(re.findall(r'^#include "kavro_mla/(kavro_fwd_mla_\w+\.h)"',
                                (KERNEL_DIR / root).read_text(), flags=re.M))
    return sorted(parts)


def emulated_compile_command():
    """The emulated build's command of one kernel unit, without its input,
    output and dependency-file arguments."""
    commands = json.loads((BUILD_DIR / "compile_commands.json").read_text())
    entry = next(c for c in commands if c["file"].endswith("emu-src/kavro_fwd_mla_bf16_sm90.cpp"))
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c", "-MT", "-MF"):
            skip = True
        elif a != "-MD" and a != entry["file"]:
            out.append(a)
    return out


def test_line_directives_only_around_the_launchers_fixed_places():
    for path in sorted(KERNEL_DIR.glob("kavro_fwd_mla_*")):
        for number, line in enumerate(path.read_text().splitlines(), start=1):
            m = re.match(r'#line (\d+)(?: "([^"]*)")?', line)
            if not m or path.name == "kavro_fwd_mla_metadata.cu":
                continue
            assert path.name == "kavro_fwd_mla_launcher.h", (path.name, number, line)
            target, name = int(m.group(1)), m.group(2)
            # A fixed place of the kernel unit, or this file's own place again.
            assert name == "kavro_mla/kavro_fwd_mla_kernel" or (
                name == f"kavro_mla/{path.name}" and target == number + 1), (number, line)


def test_planted_errors_are_reported_at_each_headers_own_place(tmp_path):
    # Copies of the headers, each with a failing static assertion at its end
    # (after every #line it holds), compiled as the emulated build compiles
    # the kernels, syntax only: one compile reports all of them.
    shutil.copytree(KERNEL_DIR, tmp_path / "kavro_mla", ignore=shutil.ignore_patterns("*.cu"))
    planted = {}
    for name in part_headers():
        path = tmp_path / "kavro_mla" / name
        text = path.read_text()
        planted[name] = text.count("\n") + 1
        path.write_text(text + 'static_assert(sizeof(char) == 2, "planted");\n')
    unit = tmp_path / "unit.cpp"
    unit.write_text("".join(f'#include "kavro_mla/{r}"\n' for r in ROOTS))
    command = emulated_compile_command()
    r = subprocess.run([command[0], f"-I{tmp_path}", *command[1:], "-fsyntax-only", str(unit)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode != 0
    places = set(re.findall(r"(kavro_mla/[\w.]+):(\d+):\d+: error: static assertion failed: planted",
                            r.stderr))
    assert places == {(f"kavro_mla/{name}", str(line)) for name, line in planted.items()}, r.stderr[-3000:]
    # Nothing else failed: the copies compile but for the planted lines.
    assert r.stderr.count(" error: ") == len(planted), r.stderr[-3000:]
