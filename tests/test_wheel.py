"""`pip wheel .` into a fresh virtual environment: the wheel holds the
package and the product library only, is tagged abi3 and manylinux_2_28
(its libraries keep to glibc 2.28 and PyTorch's own C++ runtime), requires
the pinned PyTorch, installs, imports and traces a decoding step
(package_check.py); pip, given every variant's wheel, installs the one of
the PyTorch already there and never replaces that PyTorch.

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

import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import kavro_variants
from conftest import BUILD_DIR, PRODUCT_NAME, REPO_ROOT, UNDER_EMULATION, VARIANT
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
           f"-Cwheel.tags={WHEEL_VARIANT.wheel_tags}",  # as scripts/build-wheel.sh tags it
           REPO_ROOT, env=env)
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_holds_the_package_and_the_product_library_only(wheel):
    machine = sysconfig.get_platform().split("-")[-1]  # x86_64
    tag = f"cp39-abi3-manylinux_2_28_{machine}"
    assert tag == WHEEL_VARIANT.wheel_tags
    # The version's local label names the PyTorch and CUDA runtime, e.g.
    # kavro_mla-0.1.0+torch27.cu126-cp39-abi3-manylinux_2_28_x86_64.whl
    assert wheel.name == f"kavro_mla-{VERSION}-{tag}.whl"
    info = f"kavro_mla-{VERSION}.dist-info"
    with zipfile.ZipFile(wheel) as z:
        names = sorted(z.namelist())
        wheel_meta = z.read(f"{info}/WHEEL").decode()
        metadata = z.read(f"{info}/METADATA").decode()
        license_text = z.read(f"{info}/licenses/LICENSE").decode()
    assert names == sorted([
        "kavro_mla/__init__.py", "kavro_mla/_build_info.py", "kavro_mla/_checks.py",
        "kavro_mla/_constants.py", "kavro_mla/_cpu.py",
        "kavro_mla/_quantize.py", "kavro_mla/_sparse.py", "kavro_mla/_tracing.py",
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


# ---------------------------------------------------------------- manylinux_2_28
import kavro_manylinux  # noqa: E402  (scripts/, as kavro_variants)

CPU_LIBRARY = f"{PRODUCT_NAME}_cpu.so"  # the package's CPU kernels (wheel kavro-mla-cpu)


def _cache() -> Path:
    return Path(os.environ.get("KAVRO_CACHE") or
                Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "kavro-mla")


def _torch_lib(variant) -> Path:
    """torch/lib of the variant's PyTorch: the cached venv's, or for the cross
    variant the AArch64 wheel's of scripts/aarch64-setup.sh."""
    if variant.cross:
        found = sorted(_cache().glob("aarch64-*/site/torch/lib"))
    else:
        venv = _variant_venvs().get(variant.torch)
        found = sorted(venv.glob("lib/python3*/site-packages/torch/lib")) if venv else []
    if not found:
        pytest.skip(f"no PyTorch {variant.torch} of {variant.name} in {_cache()}")
    return found[0]


def _variant_venvs():
    """{PyTorch release: finished venv of scripts/env.sh} in the cache."""
    venvs = {}
    for pins in sorted(_cache().glob("venv-*/kavro-pins.txt")):
        first = pins.read_text().splitlines()[0]
        if first.startswith("torch==") and (pins.parent / ".complete").exists():
            venvs[first[len("torch=="):]] = pins.parent
    return venvs


def test_wheel_libraries_keep_to_glibc_2_28_and_pytorchs_cxx_runtime(wheel):
    limits = kavro_manylinux.torch_limits(_torch_lib(WHEEL_VARIANT))
    # What PyTorch 2.7.1's and 2.16.0's own libraries need at most.
    assert limits["GLIBCXX"] >= (3, 4, 22) and limits["CXXABI"] >= (1, 3, 11)
    report, problems = kavro_manylinux.check_wheel(wheel, _torch_lib(WHEEL_VARIANT))
    assert problems == []
    assert list(report) == [f"kavro_mla/{PRODUCT_NAME}.abi3.so"]


# Every library of every variant the tree has built, by scripts/build.sh
# (build/<variant>) or scripts/build-wheel.sh (build/wheel-<variant>[-cpu]),
# the AArch64 ones included: readelf reads them here. The wheels hold
# exactly these files.
def _built(variant):
    found = []
    for folder in (variant.name, f"wheel-{variant.name}"):
        found.append(REPO_ROOT / "build" / folder / "product" / f"{PRODUCT_NAME}.so")
    found.append(REPO_ROOT / "build" / variant.name / "emu" / "_kavro_mla_emu.so")
    for folder in (variant.name, f"wheel-{variant.name}-cpu"):
        found.append(REPO_ROOT / "build" / folder / "cpu" / CPU_LIBRARY)
    return [p for p in found if p.exists()]


@pytest.mark.parametrize("variant", kavro_variants.variants(), ids=lambda v: v.name)
def test_built_libraries_keep_to_glibc_2_28(variant):
    libraries = _built(variant)
    if not libraries:
        pytest.skip(f"{variant.name} is not built in this tree")
    torch_lib = _torch_lib(variant)
    torch_libs = {p.name for p in torch_lib.glob("*.so*")} | kavro_manylinux.PYTORCH_CUDA_LIBS
    limits = kavro_manylinux.torch_limits(torch_lib)
    for library in libraries:
        assert kavro_manylinux.check_library(library, limits, torch_libs) == [], library
        needs = kavro_manylinux.needs(library)
        # PyTorch (and the product's CUDA runtime) stay external: linked, never bundled.
        assert {"libtorch_cpu.so", "libc10.so"} <= set(needs.needed), library
        if library.name == f"{PRODUCT_NAME}.so":
            assert "libtorch_cuda.so" in needs.needed
            assert any(n.startswith("libcudart.so.") for n in needs.needed)


def test_the_check_names_a_glibc_2_32_reference(tmp_path):
    # What the C++ runtime's headers make of a shared_ptr copy without the
    # hidden definition (torch-ext/glibc_baseline.cpp): a reference to
    # __libc_single_threaded@GLIBC_2.32 on this build machine's glibc.
    src = tmp_path / "ref.cpp"
    src.write_text("#include <memory>\nstd::shared_ptr<int> copy(const std::shared_ptr<int>& p) { return p; }\n")
    plain, fixed = tmp_path / "plain.so", tmp_path / "fixed.so"
    sh("g++", "-O2", "-fPIC", "-shared", src, "-o", plain)
    sh("g++", "-O2", "-fPIC", "-shared", src, REPO_ROOT / "torch-ext" / "glibc_baseline.cpp",
       "-o", fixed)
    limits = {"GLIBCXX": (3, 4, 22), "CXXABI": (1, 3, 11)}
    if "GLIBC_2.32" not in kavro_manylinux.needs(plain).versions.get("libc.so.6", set()):
        pytest.skip("this machine's glibc headers have no <sys/single_threaded.h>")
    assert kavro_manylinux.check_library(plain, limits, set()) == [
        "GLIBC_2.32 (from libc.so.6) is newer than GLIBC_2.28"]
    assert kavro_manylinux.check_library(fixed, limits, set()) == []


# ---------------------------------------------------------------- variant selection
import kavro_index  # noqa: E402

NATIVE = [v for v in kavro_variants.variants() if not v.cross]


def relabel(wheel: Path, variant, out: Path) -> Path:
    """The built wheel with the metadata a build of another variant gives it
    (kavro_variants.metadata: version label, PyTorch pin, classifier; its
    platform tag): what pip resolves on. The files inside stay this build's,
    which the selection tests never load."""
    meta = kavro_variants.metadata(variant, "0.1.0")
    version = meta["version"]
    old_info, new_info = f"kavro_mla-{VERSION}.dist-info/", f"kavro_mla-{version}.dist-info/"
    target = out / f"kavro_mla-{version}-{variant.wheel_tags}.whl"
    records = []
    with zipfile.ZipFile(wheel) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            name = item.filename.replace(old_info, new_info)
            if name.endswith(".dist-info/RECORD"):
                continue
            data = src.read(item)
            if name == new_info + "METADATA":
                text = data.decode()
                text = re.sub(r"^Version: .*$", f"Version: {version}", text, flags=re.M)
                text = re.sub(r"^Requires-Dist: .*$", "Requires-Dist: " + meta["dependencies"][0],
                              text, flags=re.M)
                text = re.sub(r"^Classifier: Environment :: GPU :: NVIDIA CUDA :: .*$",
                              "Classifier: " + meta["classifiers"][-1], text, flags=re.M)
                data = text.encode()
            elif name == new_info + "WHEEL":
                data = re.sub(r"^Tag: .*$", f"Tag: {variant.wheel_tags}", data.decode(),
                              flags=re.M).encode()
            dst.writestr(zipfile.ZipInfo(name, item.date_time), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append(f"{name},sha256={digest},{len(data)}")
        records.append(f"{new_info}RECORD,,")
        dst.writestr(new_info + "RECORD", "\n".join(records) + "\n")
    return target


@pytest.fixture(scope="module")
def every_variants_dist(wheel, tmp_path_factory):
    """dist/ as scripts/build-wheel.sh leaves it after building every
    variant: dist/wheels/ and one index per variant (kavro_index)."""
    dist = tmp_path_factory.mktemp("dist")
    (dist / "wheels").mkdir()
    for v in kavro_variants.variants():
        relabel(wheel, v, dist / "wheels")
    made = kavro_index.write_indexes(dist)
    assert sorted(made) == sorted(v.name for v in kavro_variants.variants())
    return dist


def _pip_env():
    # The test's own folders only: no find-links or index of the machine's
    # pip configuration.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    return dict(env, PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")


def _torch_state(python):
    """PyTorch as the environment sees it: version, location, the hash of
    its file list (RECORD)."""
    out = sh(python, "-c", "import hashlib, importlib.metadata as m; d = m.distribution('torch'); "
             "print(d.version); print(d.locate_file('')); "
             "print(hashlib.sha256(d.read_text('RECORD').encode()).hexdigest())")
    return out.split()


@pytest.fixture(scope="module", params=NATIVE, ids=lambda v: v.torch)
def torch_env(request, tmp_path_factory):
    """A venv that already has the variant's PyTorch (the cached venv's,
    through a .pth file: nothing copied, nothing downloaded), and pip."""
    variant = request.param
    base = _variant_venvs().get(variant.torch)
    if base is None:
        pytest.skip(f"no finished venv with torch=={variant.torch} in {_cache()}")
    venv = tmp_path_factory.mktemp(f"torch{variant.torch}") / "venv"
    sh(base / "bin" / "python", "-m", "venv", "--without-pip", venv)
    python = venv / "bin" / "python"
    site = Path(sh(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
    base_site = sh(base / "bin" / "python", "-c",
                   "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip()
    (site / "kavro-variant-venv.pth").write_text(base_site + "\n")
    return variant, python, site


def _pip(python, *args):
    return subprocess.run([str(python), "-m", "pip", *map(str, args)], capture_output=True,
                          text=True, timeout=300, env=_pip_env())


def _installed_kavro(python):
    out = subprocess.run([str(python), "-c", "import importlib.metadata as m; print(m.version('kavro-mla'))"],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def test_pip_installs_the_wheel_of_the_pytorch_already_there(torch_env, every_variants_dist):
    variant, python, site = torch_env
    dist = every_variants_dist
    before = _torch_state(python)
    want = kavro_variants.metadata(variant, "0.1.0")["version"]
    others = [v for v in NATIVE if v.torch != variant.torch]
    # From the folder of every variant's wheels, and from the variant's own
    # index, pip takes the wheel of the PyTorch there.
    for source in (["--no-index", "--find-links", dist / "wheels"],
                   ["--index-url", (dist / variant.name / "simple").as_uri()]):
        done = _pip(python, "install", *source, "kavro-mla")
        assert done.returncode == 0, done.stdout + done.stderr
        assert _installed_kavro(python) == want, source
        assert _torch_state(python) == before
        assert not (site / "torch").exists()
        assert _pip(python, "uninstall", "--yes", "kavro-mla").returncode == 0
    # Another variant's index has no wheel for this PyTorch: pip refuses,
    # naming the PyTorch that wheel needs, and changes nothing.
    for other in others:
        done = _pip(python, "install", "--index-url", (dist / other.name / "simple").as_uri(),
                    "kavro-mla")
        assert done.returncode != 0
        assert f"No matching distribution found for {other.torch_pin} (from kavro-mla)" in done.stderr
        assert _installed_kavro(python) is None
        assert _torch_state(python) == before
    # Asked for another variant's wheel by its version, from the folder of
    # every wheel: the resolver names that wheel and its PyTorch and refuses.
    for other in others:
        pinned_version = kavro_variants.metadata(other, "0.1.0")["version"]
        done = _pip(python, "install", "--no-index", "--find-links", dist / "wheels",
                    f"kavro-mla=={pinned_version}")
        assert done.returncode != 0
        assert f"{other.torch_pin}" in done.stdout + done.stderr
        assert _installed_kavro(python) is None
        assert _torch_state(python) == before


def test_indexes_are_pep503_with_hashes(every_variants_dist):
    dist = every_variants_dist
    for v in kavro_variants.variants():
        simple = dist / v.name / "simple"
        assert 'href="kavro-mla/"' in (simple / "index.html").read_text()
        page = (simple / "kavro-mla" / "index.html").read_text()
        links = re.findall(r'href="([^"#]+)#sha256=([0-9a-f]{64})"', page)
        assert [name for name, _ in links] == [f"kavro_mla-0.1.0+{v.local_label}-{v.wheel_tags}.whl"]
        for name, digest in links:
            assert hashlib.sha256((simple / "kavro-mla" / name).read_bytes()).hexdigest() == digest


# ---------------------------------------------------------------- the CPU part
import kavro_cpu_wheel  # noqa: E402

CPU_CHECK_SCRIPT = Path(__file__).resolve().parent / "cpu_package_check.py"


@pytest.fixture(scope="module")
def cpu_wheel(tmp_path_factory):
    """kavro-mla-cpu as scripts/build-wheel.sh packs it, from the CPU
    library of the test build (install component kavro_cpu)."""
    if not (BUILD_DIR / "cpu" / CPU_LIBRARY).exists():
        pytest.fail(f"{BUILD_DIR / 'cpu' / CPU_LIBRARY} is missing: the build makes it", pytrace=False)
    root = tmp_path_factory.mktemp("cpu")
    sh("cmake", "--install", BUILD_DIR, "--component", "kavro_cpu", "--prefix", root / "stage")
    return kavro_cpu_wheel.build(root / "stage", WHEEL_VARIANT, root / "dist")


def test_cpu_wheel_holds_the_cpu_part_and_keeps_to_manylinux(cpu_wheel):
    version = kavro_variants.metadata(WHEEL_VARIANT, "0.1.0")["version"]
    assert cpu_wheel.name == f"kavro_mla_cpu-{version}-{WHEEL_VARIANT.wheel_tags}.whl"
    info = f"kavro_mla_cpu-{version}.dist-info"
    with zipfile.ZipFile(cpu_wheel) as z:
        names = sorted(z.namelist())
        metadata = z.read(f"{info}/METADATA").decode()
    assert names == sorted(["kavro_mla_cpu/__init__.py", f"kavro_mla_cpu/{CPU_LIBRARY}",
                            f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD",
                            f"{info}/licenses/LICENSE"])
    # Exactly the product wheel of the same build: the CPU kernels register
    # under its operators.
    assert re.findall(r"^Requires-Dist: (.*)$", metadata, flags=re.M) == [f"kavro-mla=={version}"]
    report, problems = kavro_manylinux.check_wheel(cpu_wheel, _torch_lib(WHEEL_VARIANT))
    assert problems == []
    assert list(report) == [f"kavro_mla_cpu/{CPU_LIBRARY}"]


def test_cpu_part_runs_a_decoding_step_on_cpu_tensors(wheel, cpu_wheel, tmp_path):
    # A venv with this session's PyTorch (through a .pth file); pip installs
    # both wheels from one folder, the product wheel as the CPU part's
    # requirement. Then tests/cpu_package_check.py (test_cpu_kernels.py's
    # engine-style step) runs on the installed package, in the fast mode.
    venv = tmp_path / "venv"
    sh(sys.executable, "-m", "venv", "--without-pip", venv)
    python = venv / "bin" / "python"
    site = Path(sh(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
    (site / "kavro-variant-venv.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    links = tmp_path / "links"
    links.mkdir()
    for w in (wheel, cpu_wheel):
        (links / w.name).write_bytes(w.read_bytes())
    done = _pip(python, "install", "--no-index", "--find-links", links, "kavro-mla-cpu")
    assert done.returncode == 0, done.stdout + done.stderr
    where = sh(python, "-c", "import kavro_mla, kavro_mla._cpu as c; print(kavro_mla.__file__); "
               "print(c.library_path())").split()
    assert where == [str(site / "kavro_mla" / "__init__.py"), str(site / "kavro_mla_cpu" / CPU_LIBRARY)]
    env = {k: v for k, v in os.environ.items() if k != "KAVRO_MLA_CPU_LIBRARY"}
    env.update(KAVRO_BUILD_DIR=str(BUILD_DIR), TORCHINDUCTOR_CACHE_DIR=str(tmp_path / "inductor"))
    out = subprocess.run([str(python), str(CPU_CHECK_SCRIPT), "fast"], capture_output=True,
                         text=True, timeout=900, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stdout + out.stderr[-4000:]
    found = json.loads(out.stdout.strip().splitlines()[-1])
    assert found["has_cpu_mode"] and found["mode"] == "fast"
    assert {"CPU", "CUDA"} <= set(found["dispatch_keys"])
    assert found["plan_rows"] == len(os.sched_getaffinity(0))  # fast: one piece per core
    for e in found["errors"]:
        assert e["out"] <= e["out_tol"] and e["lse"] <= 1e-4, e
    assert found["compiled_equal"] and found["exported_equal"]
    assert found["bad_rows_nan"] == [False, False, True] and found["good_rows_equal"]
    # k_scale as engines hold it, on the installed package's CPU kernels: a
    # Python float and a bfloat16 tensor of one element give the results of
    # the float32 tensor of the same value (0.0625: exact in every dtype).
    same = sh(python, "-c", K_SCALE_FORMS, CPU_CHECK_SCRIPT.parent, cwd=tmp_path, env=env)
    assert same.split() == ["True", "True", "True"], same


K_SCALE_FORMS = """
import sys, torch
sys.path.insert(0, sys.argv[1])
import kavro_mla
from mla_reference import make_fp8_inputs
kavro_mla.set_cpu_mode("fast")
q, codes, table, seqlens_k, scale, _ = make_fp8_inputs([70, 1], 1, 16, k_scale=0.0625, seed=4)
meta, splits = kavro_mla.get_mla_metadata(seqlens_k, 16, 1)
def layer(k_scale):
    return kavro_mla.mha_fwd_kvcache_mla(q, codes, None, 512, seqlens_k, table, scale, False,
                                         meta, splits, k_scale=k_scale)
want = layer(torch.tensor([0.0625]))
for form in (0.0625, torch.tensor([0.0625], dtype=torch.bfloat16),
             torch.tensor(0.0625, dtype=torch.float16)):
    print(all(torch.equal(a, b) for a, b in zip(layer(form), want)))
"""
