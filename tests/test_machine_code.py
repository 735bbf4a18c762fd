"""Machine code of the product library (bench/check_machine_code.py): which
kernels exist, their resources, their instructions and ptxas' report."""

import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO_ROOT, UNDER_EMULATION

sys.path.insert(0, str(REPO_ROOT / "bench"))
import check_machine_code as mc  # noqa: E402

# The CUDA binary tools run on the build machine; there the AArch64 build's
# device code is compared with the x86 build's (tests/test_cross_build.py).
pytestmark = pytest.mark.skipif(UNDER_EMULATION, reason="CUDA binary tools of the build machine")


@pytest.fixture(scope="module")
def kernels(product_so):
    return mc.analyse(product_so, BUILD_DIR)


def test_every_kernel_is_present_under_its_name(kernels):
    assert mc.check_kernels(kernels) == []
    # 2 x (2 split + 5 combine) + metadata; nothing else.
    assert len(kernels) == 15, [k.name for k in kernels]


def test_split_kernels_neither_spill_nor_keep_a_stack_frame(kernels):
    assert mc.check_resources(kernels) == []


def test_split_kernels_use_warpgroup_mma_and_async_copies(kernels):
    assert mc.check_sass(kernels) == []


def test_ptxas_reports_no_spills_and_no_stack_frame_for_split_kernels(kernels):
    logs = sorted(p.name for p in BUILD_DIR.glob("ptxas-*.log"))
    assert logs, f"no ptxas-*.log in {BUILD_DIR}: build with KAVRO_PTXAS_VERBOSE=ON (the default)"
    assert mc.check_ptxas(kernels) == []


def test_standalone_report_lists_every_kernel(product_so, kernels):
    out = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "check_machine_code.py"), str(product_so)],
        capture_output=True, text=True,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    for k in kernels:
        assert k.short() in out.stdout
    assert "FAIL" not in out.stdout


# The checker must see what it is meant to catch: synthetic kernels with one
# fault each.
SPLIT_BF16 = "void kavro::kavro_fwd_splitkv_mla_kernel<Kavro_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>, {}, kavro::SharedStorageMLA<Kavro_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512> > >(Kavro_fwd_mla_params)"
GOOD_BF16_OPS = {"HGMMA.64x64x16.F32.BF16": 36, "HGMMA.64x256x16.F32.BF16": 8, "LDGSTS.E.BYPASS.128": 4}
GOOD_RES = {"REG": 216, "STACK": 0, "LOCAL": 0}
GOOD_PTXAS = {"stack_frame": 0, "spill_stores": 0, "spill_loads": 0}


def synthetic(ops=GOOD_BF16_OPS, res=GOOD_RES, ptxas=GOOD_PTXAS, causal="false"):
    name = SPLIT_BF16.format(causal)
    base, args = mc.split_name(name)
    return mc.Kernel("_Z", name, base, args, dict(res), dict(ops), dict(ptxas))


@pytest.mark.parametrize(
    "check, kernel, fault",
    [
        ("sass", synthetic(), None),
        ("sass", synthetic(ops={"HGMMA.64x64x16.F32.BF16": 1, "HGMMA.64x256x16.F32.BF16": 1}), "no LDGSTS"),
        ("sass", synthetic(ops={**GOOD_BF16_OPS, "HGMMA.64x64x16.F32": 1}),
         "HGMMA.64x64x16.F32 with F16 inputs"),
        ("sass", synthetic(ops={"HGMMA.64x64x16.F32.BF16": 1, "LDGSTS": 1}), "no HGMMA.64x256x16.F32 with BF16"),
        ("resources", synthetic(), None),
        ("resources", synthetic(res={"REG": 255, "STACK": 0, "LOCAL": 8}), "LOCAL 8"),
        ("resources", synthetic(res={"REG": 255, "STACK": 16, "LOCAL": 0}), "STACK 16"),
        ("ptxas", synthetic(), None),
        ("ptxas", synthetic(ptxas={"stack_frame": 0, "spill_stores": 4, "spill_loads": 0}), "4 bytes spill stores"),
        ("ptxas", synthetic(ptxas={}), "no ptxas report"),
    ],
)
def test_checker_flags_each_fault(check, kernel, fault):
    failures = mc.CHECKS[check]([kernel])
    if fault is None:
        assert failures == []
    else:
        assert len(failures) == 1 and fault in failures[0], failures


def test_presence_check_wants_both_causal_variants_and_all_buckets():
    only_false = [synthetic(causal="false")]
    failures = mc.check_kernels(only_false)
    assert any("cutlass::bfloat16_t" in f and "['False']" in f for f in failures)
    assert sum("combine_kernel" in f for f in failures) == 10
    assert any("get_mla_metadata_kernel" in f for f in failures)


def test_template_arguments_split_at_the_top_level_only():
    base, args = mc.split_name(SPLIT_BF16.format("true"))
    assert base == "kavro::kavro_fwd_splitkv_mla_kernel"
    assert len(args) == 3 and args[1] == "true"
    assert mc.element_type_of(args) == "cutlass::bfloat16_t"
    assert mc.split_name("get_mla_metadata_kernel(Mla_metadata_params)") == ("get_mla_metadata_kernel", [])
