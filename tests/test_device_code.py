"""The product's device code: which assembler made it and what drivers load it.

- Every cubin embedded in the product library is sm_90a for NVIDIA's CUDA ELF
  machine, in the ELF ABI of the variant's CUDA release (CUDA 12: OS/ABI
  0x33, ABI version 7, which CUDA 12 drivers load; CUDA 13: 0x41, version 8),
  for this build and, from the default variant's session, the AArch64 cross
  build.
- <build>/ptx/<unit>.ptx is the text the library's code was assembled from:
  it declares the PTX ISA version of the variant's assembler, and assembling
  it again gives the library's SASS, function by function.
- The build refuses PTX that uses a construct newer than the version it
  declares (scripts/ptx_isa.py), also through the compile launcher.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PRODUCT_NAME, REPO_ROOT, UNDER_EMULATION, VARIANT

sys.path.insert(0, str(REPO_ROOT / "bench"))
sys.path.insert(0, str(REPO_ROOT / "scripts"))
import check_machine_code as mc  # noqa: E402
import ptx_isa  # noqa: E402

CROSS_VARIANT = "torch27-cxx11-cu126-aarch64-linux"
CROSS_DIR = Path(os.environ.get("KAVRO_CROSS_BUILD_DIR", REPO_ROOT / "build" / CROSS_VARIANT)).resolve()
EM_CUDA = 190
# (OS/ABI, ABI version) of the cubins of each CUDA major release.
ELF_ABI = {12: (0x33, 7), 13: (0x41, 8)}

pytestmark = [pytest.mark.product,
              pytest.mark.skipif(UNDER_EMULATION, reason="the build machine's CUDA tools check the device code")]


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, capture_output=True, text=True, **kw).stdout


def build_variant(build):
    return json.loads((build / "variant.json").read_text())


def cuda_major(variant):
    return int(variant["torch_cuda"].split(".")[0])


def elf_header(blob):
    """(OS/ABI, ABI version, machine) of an ELF image."""
    assert blob[:4] == b"\x7fELF", blob[:4]
    return blob[7], blob[8], struct.unpack_from("<H", blob, 18)[0]


def embedded_cubins(library, folder):
    folder.mkdir()
    run(mc.find_tool("cuobjdump"), "-xelf", "all", library, cwd=folder)
    return {p.name: p.read_bytes() for p in sorted(folder.glob("*.cubin"))}


def builds():
    """This session's build, and the cross build from the default variant's session."""
    out = [pytest.param(BUILD_DIR, id=VARIANT["name"])]
    if VARIANT["name"] == "torch27-cxx11-cu126-x86_64-linux":
        out.append(pytest.param(CROSS_DIR, id=CROSS_VARIANT))
    return out


@pytest.mark.parametrize("build", builds())
def test_every_cubin_is_sm90a_in_the_elf_abi_of_the_variants_cuda_release(build, tmp_path):
    if not (build / "variant.json").is_file():
        message = f"no build in {build}: bash scripts/build.sh --variant {build.name}"
        if os.environ.get("KAVRO_REQUIRE_CROSS") == "1":
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    variant = build_variant(build)
    major = cuda_major(variant)
    assert int(variant["ptxas_version"].split(".")[0]) == major, variant
    cubins = embedded_cubins(build / "product" / f"{PRODUCT_NAME}.so", tmp_path / "cubins")
    assert len(cubins) == len(list((build / "ptx").glob("*.ptx"))) >= 4, sorted(cubins)
    for name, blob in cubins.items():
        # cuobjdump names each image after the architecture its ELF flags give.
        assert name.endswith(".sm_90a.cubin"), name
        assert elf_header(blob) == (*ELF_ABI[major], EM_CUDA), (name, [hex(v) for v in elf_header(blob)])


def test_no_ptx_is_embedded(product_so):
    # The sm_90a code runs on sm_90 devices only, where its SASS is there to
    # load; PTX would be dead weight (and a CUDA 13 PTX, unreadable to a CUDA
    # 12 driver's JIT).
    out = subprocess.run([mc.find_tool("cuobjdump"), "-lptx", str(product_so)], capture_output=True, text=True)
    assert ".ptx" not in out.stdout, out.stdout


def sass_by_function(path):
    return {name: [(i.opcode, i.operands) for i in body]
            for name, body in mc.read_sass(mc.find_tool("cuobjdump"), path).items()}


def test_written_ptx_declares_the_assemblers_version_and_assembles_to_the_librarys_sass(product_so, tmp_path):
    ptx_files = sorted((BUILD_DIR / "ptx").glob("*.ptx"))
    assert ptx_files, "the build wrote no ptx/<unit>.ptx"
    assert ptx_isa.assembler_max_version(VARIANT["ptxas"]) == VARIANT["ptx_version"]
    library = sass_by_function(product_so)
    seen = set()
    for ptx in ptx_files:
        text = ptx.read_text()
        assert ptx_isa.show(ptx_isa.declared_version(text)) == VARIANT["ptx_version"], ptx.name
        ptx_isa.check(text)
        cubin = tmp_path / f"{ptx.stem}.cubin"
        run(VARIANT["ptxas"], "-arch=sm_90a", "-m64", ptx, "-o", cubin)
        again = sass_by_function(cubin)  # (the host-function unit has no kernels)
        for name, body in again.items():
            assert library.get(name) == body, (ptx.name, name)
        seen |= set(again)
    assert seen == set(library)


# ---------------------------------------------------------------- the PTX ISA version check
HEADER = ".version {version}\n.target sm_90a\n.address_size 64\n\n"
KERNEL = """.visible .entry k(
\t.param .align 8 .b8 k_param_0[{param_bytes}]
)
.maxntid 128, 1, 1
{{
\t.reg .pred %p<3>;
\t.reg .b8 %rc<3>;
\t.reg .b16 %rs<3>;
\t.reg .b32 %r<9>;
\t.reg .f32 %f<9>;
\t.reg .b64 %rd<5>;
\tmov.u32 %r1, %tid.x;
\tsetp.ne.s32 %p1, %r1, 0;
\t@%p1 bra $L__BB0_2;
\tld.param.u64 %rd1, [k_param_0];
\tcvta.to.global.u64 %rd2, %rd1;
\tld.global.v4.u32 {{%r2, %r3, %r4, %r5}}, [%rd2];
\tcvt.rn.bf16x2.f32 %r6, %f1, %f2;
\twgmma.fence.sync.aligned;
{planted}
$L__BB0_2:
\tret;
}}
"""


def kernel(version="8.5", planted="", param_bytes=64):
    return HEADER.format(version=version) + KERNEL.format(planted=planted, param_bytes=param_bytes)


def test_ptx_of_known_constructs_passes_and_keeps_its_text():
    text = kernel()
    assert ptx_isa.check(text) == (8, 0)  # sm_90a and wgmma
    assert ptx_isa.prepare(text, "8.5") == text


@pytest.mark.parametrize("planted, message", [
    # newer than 8.5, known to the table
    ("\tcvt.rn.satfinite.e2m1x2.f32 %rc1, %f1, %f2;", "cvt.e2m1x2 needs PTX ISA 8.6"),
    ("\tld.global.v8.f32 {%f1, %f2, %f3, %f4, %f5, %f6, %f7, %f8}, [%rd2];", "ld.v8 needs PTX ISA 8.8"),
    ("\tmax.f32 %f1, %f2, %f3, %f4;", "max with three inputs needs PTX ISA 8.8"),
    ("\tmov.u32 %r7, %clusterid.x;", None),  # 7.8: passes
    # not in the table at all
    ("\ttensormap.replace.tile.global_address.global.b1024.b64 [%rd2], %rd1;",
     "instruction 'tensormap.replace.tile.global_address.global.b1024.b64' is not in the PTX ISA table"),
    ("\tld.global.L2::512B.u32 %r7, [%rd2];", "modifier '.L2::512B' of 'ld'"),
    ("\tmov.u32 %r7, %aggr_smem_size;", "special register '%aggr_smem_size'"),
    (".pragma \"nounroll\";\n\t.reg .b32 %q<2>;\n\tadd.s32 %q1, %q1, 1;", None),
])
def test_version_check_refuses_constructs_newer_than_declared_or_unknown(planted, message):
    text = kernel(planted=planted)
    if message is None:
        ptx_isa.check(text)
        return
    with pytest.raises(ptx_isa.PtxVersionError) as err:
        ptx_isa.check(text)
    assert message in str(err.value), str(err.value)


@pytest.mark.parametrize("version, param_bytes, needs", [
    ("7.8", 64, "needs PTX ISA 8.0"),  # .target sm_90a itself
    ("8.0", 8000, "8000 bytes of kernel parameters needs PTX ISA 8.1"),
    ("8.1", 8000, None),
])
def test_version_check_covers_the_target_and_the_kernel_parameter_size(version, param_bytes, needs):
    text = kernel(version=version, param_bytes=param_bytes)
    if needs is None:
        ptx_isa.check(text)
    else:
        with pytest.raises(ptx_isa.PtxVersionError, match=needs):
            ptx_isa.check(text)


def test_lowering_declares_the_assemblers_version_only_for_text_it_can_read():
    lowered = ptx_isa.prepare(kernel(version="9.0"), "8.5", origin="k.ptx")
    assert ptx_isa.declared_version(lowered) == (8, 5)
    assert lowered.count(".version") == 2 and "\n.version 8.5\n" in lowered  # the note names the old one
    with pytest.raises(ptx_isa.PtxVersionError, match="needs PTX ISA 8.6, newer than the declared .version 8.5"):
        ptx_isa.prepare(kernel(version="9.0", planted="\tcvt.rn.satfinite.e2m1x2.f32 %rc1, %f1, %f2;"), "8.5")


# The table against the toolkit's ptxas, which names the version each
# construct needs when the text declares an older one: (statement, the
# version the table gives, the PTX ISA version declared just before it).
PROBE = """.version {version}
.target sm_90a
.address_size 64
.visible .entry k(.param .u64 p)
{{
.reg .pred %p<3>;
.reg .b8 %rc<4>;
.reg .b16 %rs<4>;
.reg .b32 %r<10>;
.reg .f32 %f<10>;
.reg .b64 %rd<4>;
{statement}
ret;
}}
"""
TABLE_PROBES = [
    ("wgmma.fence.sync.aligned;", "8.0", "7.8"),
    ("fence.proxy.async.shared::cta;", "8.0", "7.8"),
    ("cp.async.cg.shared.global [%rd1], [%rd2], 16;", "7.0", "6.5"),
    ("cp.async.commit_group;", "7.0", "6.5"),
    ("cp.async.cg.shared.global.L2::128B [%rd1], [%rd2], 16;", "7.4", "7.3"),
    ("cvt.rn.bf16x2.f32 %r1, %f1, %f2;", "7.0", "6.5"),
    ("cvt.rn.f16x2.f32 %r1, %f1, %f2;", "7.0", "6.5"),
    ("cvt.rn.satfinite.e4m3x2.f32 %rs1, %f1, %f2;", "7.8", "7.7"),
    ("cvt.rn.satfinite.e2m1x2.f32 %rc1, %f1, %f2;", "8.6", "8.5"),
    ("max.NaN.f32 %f1, %f2, %f3;", "7.0", "6.5"),
    ("max.f32 %f1, %f2, %f3, %f4;", "8.8", "8.7"),
    ("ld.global.v8.f32 {%f1, %f2, %f3, %f4, %f5, %f6, %f7, %f8}, [%rd1];", "8.8", "8.7"),
    ("ld.global.L1::evict_last.u32 %r1, [%rd1];", "7.4", "7.3"),
    ("ld.global.L2::cache_hint.u32 %r1, [%rd1], %rd2;", "7.4", "7.3"),
    ("ld.shared::cta.u32 %r1, [%rd1];", "7.8", "7.7"),
    ("cvta.shared::cta.u64 %rd1, %rd2;", "7.8", "7.7"),
    ("fence.acq_rel.cluster;", "7.8", "7.7"),
    ("mov.u32 %r1, %cluster_ctarank;", "7.8", "7.7"),
    ("shfl.sync.bfly.b32 %r1, %r2, 1, 31, -1;", "6.0", "5.0"),
    ("bar.warp.sync -1;", "6.0", "5.0"),
    ("activemask.b32 %r1;", "6.2", "6.1"),
    ("lop3.b32 %r1, %r2, %r3, %r4, 150;", "4.3", "4.2"),
    ("ld.global.nc.u32 %r1, [%rd1];", "3.1", "3.0"),
]


def toolkit_ptxas():
    nvcc = shutil.which("nvcc")
    return str(Path(nvcc).resolve().parent / "ptxas") if nvcc else None


@pytest.mark.parametrize("statement, version, before", TABLE_PROBES, ids=[p[0].split()[0] for p in TABLE_PROBES])
def test_table_versions_are_the_ones_the_toolkits_ptxas_enforces(tmp_path, statement, version, before):
    ptxas = toolkit_ptxas()
    if ptxas is None:
        pytest.skip("no CUDA toolkit on PATH")
    text = PROBE.format(version=before, statement=statement)
    line = text.splitlines().index(statement) + 1
    needs = max(v for at, _, v in ptx_isa.requirements(text) if at == line)
    assert ptx_isa.show(needs) == version
    probe = tmp_path / "probe.ptx"
    probe.write_text(text)
    out = subprocess.run([ptxas, "-arch=sm_90a", str(probe), "-o", str(tmp_path / "probe.cubin")],
                         capture_output=True, text=True)
    assert f"line {line}; error   : " in out.stderr and f"requires PTX ISA .version {version} or later" in \
        out.stderr, out.stderr


def test_second_opinion_of_the_toolkits_ptxas_refuses_what_the_table_lacks(tmp_path):
    # A construct the table does not know (or knew wrongly) still fails the
    # lowered text: nvcc's own ptxas assembles it as declared.
    import cuda_unit

    ptxas = toolkit_ptxas()
    if ptxas is None:
        pytest.skip("no CUDA toolkit on PATH")
    ptx = tmp_path / "unit.ptx"
    for statement, refused in (("mov.u32 %r1, %aggr_smem_size;", True), ("mov.u32 %r1, %tid.x;", False)):
        ptx.write_text(PROBE.format(version="8.0", statement=statement))
        notes = []
        words = ["ptxas", "-arch=sm_90a", "-m64", "-v", "in.ptx", "-o", "out.cubin"]
        env = {"PATH": str(Path(ptxas).parent)}
        assert cuda_unit.second_opinion(words, 4, 6, env, ptx, notes) is not refused, notes
        if refused:
            assert "requires PTX ISA .version 8.1 or later" in "".join(notes)


PLANTED_CU = r"""
__global__ void planted(float* out, float a, float b) {
  unsigned short packed = 0;
#ifdef PLANT
  asm volatile("{\n.reg .b8 t;\ncvt.rn.satfinite.e2m1x2.f32 t, %1, %2;\ncvt.u16.u8 %0, t;\n}"
               : "=h"(packed) : "f"(a), "f"(b));
#endif
  out[threadIdx.x] = a + b + packed;
}
"""


@pytest.mark.parametrize("plant", [False, True], ids=["clean", "planted"])
def test_compile_launcher_refuses_a_planted_newer_instruction(tmp_path, plant):
    # The build's own rule on a small unit: nvcc's steps with the variant's
    # assembler, the PTX checked against the version it is declared at.
    nvcc = run("bash", "-c", "command -v nvcc").strip()
    src = tmp_path / "planted.cu"
    src.write_text(PLANTED_CU)
    obj = tmp_path / "planted.o"
    # Declared at 8.5 whatever the variant's assembler reads (each reads 8.5).
    cmd = [sys.executable, REPO_ROOT / "scripts" / "cuda_unit.py", "--ptxas", VARIANT["ptxas"],
           "--ptx-version", "8.5", "--ptx-dir", tmp_path / "ptx", "--log-dir", tmp_path, "--",
           nvcc, "-gencode", "arch=compute_90a,code=sm_90a", "-O3", *(["-DPLANT"] if plant else []),
           "-MD", "-MT", obj, "-MF", tmp_path / "planted.d", "-c", src, "-o", obj]
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if plant:
        assert proc.returncode != 0 and not obj.exists()
        assert "planted.ptx: line" in proc.stderr and "cvt.e2m1x2 needs PTX ISA 8.6" in proc.stderr, proc.stderr
        return
    assert proc.returncode == 0, proc.stderr
    assert str(src) in (tmp_path / "planted.d").read_text()
    text = (tmp_path / "ptx" / "planted.ptx").read_text()
    assert ptx_isa.declared_version(text) == (8, 5)
    cubins = embedded_cubins(obj, tmp_path / "cubins")
    assert [elf_header(b) for b in cubins.values()] == [(*ELF_ABI[cuda_major(VARIANT)], EM_CUDA)]
