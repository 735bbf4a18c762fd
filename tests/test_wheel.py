"""`pip wheel .` into a fresh virtual environment: the wheel holds the
package and the product library only, is tagged abi3, requires the pinned
PyTorch, installs, imports and traces a decoding step (package_check.py).

To stay quick, the test shares what the test build already has: the wheel
packages the product library of the test build (KAVRO_PRODUCT_PREBUILT)
instead of compiling it again, and the fresh environment sees the pinned
PyTorch of the project's environment through a .pth file instead of
installing its 3 GB again. The backend is installed from PyPI at its pinned
version (pip's cache serves repeats); nothing else is fetched: the wheel
itself is installed with --no-index and --no-deps, and its PyTorch
requirement is checked against the pinned PyTorch already there.

KAVRO_WHEEL_TEST_ISOLATED=1 runs it as on a fresh machine instead: an
isolated `pip wheel .` that compiles the library (nvcc needed) and a clean
environment that installs the wheel's pinned PyTorch from PyPI (several GB
unless pip's cache has it; about 3 minutes for the build alone on 2 cores).
"""

import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import kavro_variants
from conftest import PRODUCT_NAME, REPO_ROOT, UNDER_EMULATION, VARIANT
from test_package import assert_package, run_check

ISOLATED = os.environ.get("KAVRO_WHEEL_TEST_ISOLATED") == "1"


def pinned(requirement_name):
    text = (REPO_ROOT / "pyproject.toml").read_text()
    found = re.search(rf'"({re.escape(requirement_name)}==[^"]+)"', text)
    assert found, requirement_name
    return found.group(1)


# The wheel of the variant this session built: its metadata comes from the
# variant (KAVRO_VARIANT), as scripts/build-wheel.sh builds it.
WHEEL_VARIANT = kavro_variants.get(VARIANT["name"])
VERSION = f"0.1.0+{WHEEL_VARIANT.local_label}"
pytestmark = pytest.mark.skipif(
    UNDER_EMULATION, reason="the wheel is built and installed on the build machine")


def sh(*cmd, cwd=None, env=None):
    out = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=900, cwd=cwd,
                         env=env)
    assert out.returncode == 0, f"{cmd}\n{out.stdout}\n{out.stderr}"
    return out.stdout


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("fresh")
    venv = root / "venv"
    sh(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    site = Path(sh(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
    if not ISOLATED:
        # The project's environment, after the fresh one's own site-packages.
        (site / "kavro-pinned-torch.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
        sh(python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
           pinned("scikit-build-core"))
    return root, python, site


@pytest.fixture(scope="module")
def wheel(fresh_venv, product_so):
    root, python, _ = fresh_venv
    dist = root / "dist"
    env = dict(os.environ, KAVRO_VARIANT=WHEEL_VARIANT.name)
    if ISOLATED:
        sh(python, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check", "--no-deps",
           "-w", dist, REPO_ROOT, env=env)
    else:
        sh(python, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check", "--no-deps",
           "--no-build-isolation", "-w", dist,
           "-Ccmake.define.KAVRO_BUILD_PRODUCT=OFF",
           f"-Ccmake.define.KAVRO_PRODUCT_PREBUILT={product_so}",
           f"-Cbuild-dir={root / 'build'}",
           REPO_ROOT, env=env)
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_holds_the_package_and_the_product_library_only(wheel):
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")  # linux_x86_64
    tag = f"cp39-abi3-{platform}"
    # The version's local label names the PyTorch and CUDA runtime, e.g.
    # kavro_mla-0.1.0+torch27.cu126-cp39-abi3-linux_x86_64.whl
    assert wheel.name == f"kavro_mla-{VERSION}-{tag}.whl"
    info = f"kavro_mla-{VERSION}.dist-info"
    with zipfile.ZipFile(wheel) as z:
        names = sorted(z.namelist())
        wheel_meta = z.read(f"{info}/WHEEL").decode()
        metadata = z.read(f"{info}/METADATA").decode()
        license_text = z.read(f"{info}/licenses/LICENSE").decode()
    assert names == sorted([
        "kavro_mla/__init__.py", "kavro_mla/_build_info.py", "kavro_mla/_checks.py",
        "kavro_mla/_constants.py", "kavro_mla/_quantize.py", "kavro_mla/_sparse.py",
        "kavro_mla/_tracing.py",
        "kavro_mla/py.typed", f"kavro_mla/{PRODUCT_NAME}.abi3.so",
        f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD", f"{info}/licenses/LICENSE",
    ])
    assert f"Tag: {tag}" in wheel_meta.splitlines()
    assert "Root-Is-Purelib: false" in wheel_meta.splitlines()
    assert re.findall(r"^Requires-Dist: (.*)$", metadata, flags=re.M) == [WHEEL_VARIANT.torch_pin]
    assert VARIANT["torch_version"].split("+")[0] == WHEEL_VARIANT.torch
    cuda_major = WHEEL_VARIANT.cuda.split(".")[0]
    assert f"Classifier: Environment :: GPU :: NVIDIA CUDA :: {cuda_major}" in metadata
    assert "License-Expression: Apache-2.0" in metadata.splitlines()
    assert license_text == (REPO_ROOT / "LICENSE").read_text()
    assert "Apache License" in license_text and "Version 2.0, January 2004" in license_text


def test_installs_imports_and_traces_in_a_fresh_environment(fresh_venv, wheel, tmp_path):
    _, python, site = fresh_venv
    # Without the registry, pip cannot resolve PyTorch's own dependencies
    # (2.16 asks for a newer setuptools than a fresh venv has): the wheel alone
    # is installed, and its PyTorch requirement is checked against the
    # PyTorch the environment sees.
    no_index = [] if ISOLATED else ["--no-index", "--no-deps"]
    sh(python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *no_index, wheel)
    requires, torch_version = sh(python, "-c", "import importlib.metadata as m; "
                                 "print(m.requires('kavro-mla')); print(m.version('torch'))"
                                 ).split()[-2:]
    assert requires == f"['{WHEEL_VARIANT.torch_pin}']"
    assert torch_version.split("+")[0] == WHEEL_VARIANT.torch
    found = run_check(python, cwd=tmp_path)  # not the source tree: the installed package
    assert_package(found, site / "kavro_mla")
    compiler = found["build_info"]["CUDA_COMPILER"]
    assert compiler.startswith("nvcc ") if ISOLATED else compiler == "prebuilt"
