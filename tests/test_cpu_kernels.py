"""The package's CPU kernels (`_kavro_mla_9e4c0d2_cpu.so`, the emulated build
under the product's namespace): installed beside the package as the
kavro_mla_cpu distribution lays it out, `import kavro_mla` loads them, and an
engine-style two-layer step on CPU tensors runs eagerly, compiled and
exported, within the tolerances of the float64 reference, in the checked and
the fast mode, with bad device data flagged. Each case runs in a process of
its own: the CPU library may define the product's schemas, which a product
library loaded later into the same process could not define again."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR

CPU_SO = BUILD_DIR / "cpu" / "_kavro_mla_9e4c0d2_cpu.so"
CHECK_SCRIPT = Path(__file__).resolve().parent / "cpu_package_check.py"


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The package (`cmake --install` of the kavro_python component) and the
    CPU kernels in a kavro_mla_cpu package folder; a second copy without the
    product library, as on a machine without CUDA."""
    if not CPU_SO.exists():
        pytest.fail(f"{CPU_SO} is missing: the build makes it", pytrace=False)
    prefix = tmp_path_factory.mktemp("staged")
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--component", "kavro_python",
                    "--prefix", str(prefix)], check=True, capture_output=True, text=True)
    (prefix / "kavro_mla_cpu").mkdir()
    (prefix / "kavro_mla_cpu" / "__init__.py").write_text("")
    shutil.copy(CPU_SO, prefix / "kavro_mla_cpu")
    cpu_only = tmp_path_factory.mktemp("cpu_only")
    shutil.copytree(prefix, cpu_only, dirs_exist_ok=True)
    for product in (cpu_only / "kavro_mla").glob("_kavro_mla_9e4c0d2*.so"):
        product.unlink()
    return {"with product": prefix, "cpu only": cpu_only}


def run_check(path, mode, tmp_path):
    # Inductor's on-disk caches are keyed by the graph, not by the fakes'
    # multiprocessor count: a graph compiled in the other mode would be reused.
    env = dict(os.environ, PYTHONPATH=str(path), TORCHINDUCTOR_CACHE_DIR=str(tmp_path / "inductor"))
    env.pop("KAVRO_MLA_CPU_LIBRARY", None)
    done = subprocess.run([sys.executable, str(CHECK_SCRIPT), mode], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("layout,mode", [("with product", "checked"), ("cpu only", "fast")])
def test_engine_step_on_cpu_tensors(staged, layout, mode, tmp_path):
    found = run_check(staged[layout], mode, tmp_path)
    assert found["has_cpu_mode"] and found["mode"] == mode
    keys = set(found["dispatch_keys"])
    assert "CPU" in keys and ("CUDA" in keys) == (layout == "with product"), keys
    # checked: an H100's plan (132 multiprocessors); fast: one piece per core.
    cores = len(os.sched_getaffinity(0))
    assert found["plan_rows"] == (132 if mode == "checked" else cores)
    for e in found["errors"]:
        assert e["out"] <= e["out_tol"] and e["lse"] <= 1e-4, e
    assert found["compiled_equal"] and found["exported_equal"]
    assert found["exported_ops"] == ["_kavro_mla_9e4c0d2.get_mla_metadata.default",
                                     "_kavro_mla_9e4c0d2.mha_fwd_kvcache_mla.default"]
    assert found["bad_rows_nan"] == [False, False, True] and found["good_rows_equal"]
