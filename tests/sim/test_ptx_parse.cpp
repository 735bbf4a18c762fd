// PTX front end: the product's PTX parses whole and every ALU form in it
// executes; unknown or unimplemented forms are refused with their name and
// line; labels, scopes, parameters, symbols and the memory and
// synchronisation operands decode as the executor reads them.

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ptx/step.h"
#include "tests/sim/ptx_harness.h"

using namespace sim::ptx;
using ptxtest::Harness;
using ptxtest::kernel_text;

namespace {

// The build's PTX, <build>/ptx/<unit>.ptx (KAVRO_PTX_DIR overrides).
std::string ptx_dir() {
  if (const char* d = std::getenv("KAVRO_PTX_DIR")) return d;
  return KAVRO_TEST_PTX_DIR;
}

// An emulated-only build has no product PTX (unless KAVRO_PTX_DIR names some).
bool no_product_ptx() { return !KAVRO_TEST_PRODUCT_PTX && std::getenv("KAVRO_PTX_DIR") == nullptr; }
constexpr const char* kNoProductPtx =
    "emulated-only build (KAVRO_BUILD_PRODUCT=OFF): no product PTX";

std::vector<std::string> ptx_files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".ptx") out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return out;
}

std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(PtxParse, EveryProductUnitParsesAndEveryAluFormExecutes) {
  if (no_product_ptx()) GTEST_SKIP() << kNoProductPtx;
  const std::string dir = ptx_dir();
  const std::vector<std::string> files = ptx_files(dir);
  ASSERT_FALSE(files.empty()) << "no PTX files in " << dir
                              << ": the build writes the product's PTX there";
  std::set<std::string> units;
  size_t kernels = 0, instructions = 0;
  std::set<std::string> forms;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    units.insert(path.substr(path.rfind('/') + 1));
    Module m;
    ASSERT_NO_THROW(m = parse_module(read(path), path));
    for (const Kernel& k : m.kernels) {
      ++kernels;
      ASSERT_EQ(k.code.size(), k.line.size());
      ASSERT_EQ(k.init.size(), k.nslots);
      std::vector<uint64_t> r = k.init;
      for (size_t pc = 0; pc < k.code.size(); ++pc) {
        const Instr& in = k.code[pc];
        forms.insert(form_name(in));
        for (int i = 0; i < in.nops; ++i) {
          const Operand& o = in.o[i];
          if (o.kind == Kind::Label) ASSERT_LT(o.idx, k.code.size()) << describe(k, pc);
          if (o.kind == Kind::Reg || o.kind == Kind::Imm || o.kind == Kind::Addr ||
              o.kind == Kind::AddrSym || o.kind == Kind::Sym)
            ASSERT_LT(o.idx, k.nslots) << describe(k, pc);
          if (o.kind == Kind::Vec) ASSERT_LE(o.idx + o.count, k.vec.size()) << describe(k, pc);
        }
        if (in.exec == Exec::Alu) {
          std::vector<uint64_t> scratch = r;
          EXPECT_TRUE(exec_alu(in, scratch.data())) << form_name(in) << " at " << describe(k, pc);
        } else {
          EXPECT_FALSE(exec_alu(in, r.data())) << form_name(in);
        }
      }
      instructions += k.code.size();
    }
  }
  // the four product units, all of their kernels
  for (const char* u : {"kavro_fwd_mla_bf16_sm90.ptx", "kavro_fwd_mla_fp16_sm90.ptx",
                        "kavro_fwd_mla_metadata.ptx", "kavro_mla_api.ptx"})
    EXPECT_TRUE(units.count(u)) << u << " missing from " << dir;
  EXPECT_GE(kernels, 15u);
  std::cout << files.size() << " units, " << kernels << " kernels, " << instructions
            << " instructions, " << forms.size() << " forms\n";
}

// The executor runs most ALU instructions as pre-decoded steps: on every form
// of the product's PTX that has one, the step computes the bits the general
// semantics compute, over edge values of every source (zeros, signs, extremes,
// shift amounts at and past the width, infinities, NaNs with and without
// payload, subnormals, half-way cases of the 16-bit roundings).
TEST(PtxParse, PreDecodedStepsAgreeWithTheGeneralSemantics) {
  if (no_product_ptx()) GTEST_SKIP() << kNoProductPtx;
  const std::vector<uint64_t> v32 = {
      0,           1,           2,           31,          32,          33,          64,
      0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu, 0x3f800000u, 0xbf800000u, 0x7f800000u,
      0xff800000u, 0x7fc00000u, 0xffc00123u, 0x7f800001u, 0x00000001u, 0x007fffffu, 0x00800000u,
      0x7f7fffffu, 0x3f808000u, 0x3f818000u, 0x477fe000u, 0x47800000u, 0x387fc000u, 0x33000000u,
      0x33000001u, 0xb8800000u, 0x40490fdbu, 0xc2f6e979u};
  std::vector<uint64_t> v64 = {0x8000000000000000ull, 0x7fffffffffffffffull, ~0ull,
                               0x100000000ull,        0xffffffff00000001ull, 63,
                               0xfff0000000000000ull, 0x7ff8000000000001ull};
  v64.insert(v64.end(), v32.begin(), v32.end());
  const std::vector<uint64_t> vpred = {0, 1};
  std::map<std::string, int> tried;  // form -> instances compared
  size_t compared = 0;
  for (const std::string& path : ptx_files(ptx_dir())) {
    const Module m = parse_module(read(path), path);
    for (const Kernel& k : m.kernels) {
      std::vector<uint64_t> r = k.init;
      for (size_t pc = 0; pc < k.code.size(); ++pc) {
        const Instr& in = k.code[pc];
        const Step s = decode_step(in);
        if (s.code < Step::kMov32) continue;
        const std::string form = form_name(in);
        if (tried[form]++ >= 2) continue;  // two instances of each form
        SCOPED_TRACE(describe(k, pc));
        // Sources: the step's a, b, c that the instruction reads.
        std::vector<uint32_t> srcs;
        for (int i = 1; i < in.nops && i < 4; ++i) srcs.push_back(in.o[i].idx);
        auto values = [&](uint32_t slot) -> const std::vector<uint64_t>& {
          const int w = type_bits(k.slot_type[slot]);
          return w == 1 ? vpred : w == 64 ? v64 : v32;
        };
        const std::vector<uint64_t> saved = {r[s.d], r[s.a], r[s.b], r[s.c]};
        // every combination of the first two sources, the third over a few values
        const std::vector<uint64_t> none = {0};
        const std::vector<uint64_t>& va = srcs.size() > 0 ? values(srcs[0]) : none;
        const std::vector<uint64_t>& vb = srcs.size() > 1 ? values(srcs[1]) : none;
        std::vector<uint64_t> vc = {0};
        if (srcs.size() > 2) {
          const std::vector<uint64_t>& all = values(srcs[2]);
          vc.assign(all.begin(), all.begin() + std::min<size_t>(all.size(), 9));
        }
        for (uint64_t x : va)
          for (uint64_t y : vb)
            for (uint64_t z : vc) {
              auto set = [&] {
                r[s.d] = 0xa5a5a5a5a5a5a5a5ull;
                if (srcs.size() > 0) r[srcs[0]] = x;
                if (srcs.size() > 1) r[srcs[1]] = y;
                if (srcs.size() > 2) r[srcs[2]] = z;
              };
              set();
              ASSERT_TRUE(exec_alu_general(in, r.data()));
              const uint64_t want = r[s.d];
              set();
              ASSERT_TRUE(exec_step(s, r.data()));
              ASSERT_EQ(r[s.d], want) << std::hex << "a=0x" << x << " b=0x" << y << " c=0x" << z;
              ++compared;
            }
        r[s.d] = saved[0];
        r[s.a] = saved[1];
        r[s.b] = saved[2];
        r[s.c] = saved[3];
      }
    }
  }
  size_t forms = 0;
  for (const auto& f : tried) forms += f.second > 0;
  EXPECT_GE(forms, 30u) << "few forms run as steps";
  std::cout << forms << " forms with steps, " << compared << " cases compared\n";
}

// A refused form names itself and its line.
TEST(PtxParse, UnknownAndUnimplementedFormsAreRefusedWithNameAndLine) {
  struct Refusal {
    const char* ptx;
    const char* says;
  };
  const Refusal cases[] = {
      {"frobnicate.b32 %r0, %r1;", "unknown instruction 'frobnicate.b32'"},
      {"tex.2d.v4.f32.f32 {%f0, %f1, %f2, %f3}, [%rd1, {%f4, %f5}];",
       "unknown instruction 'tex.2d.v4.f32.f32'"},
      {"add.rz.s32 %r0, %r1, %r2;", "unsupported instruction form 'add.rz.s32'"},
      {"add.f16x2 %r0, %r1, %r2;", "unsupported instruction form 'add.f16x2'"},
      {"mul.wide.s64 %rd0, %rd1, %rd2;", "unsupported instruction form 'mul.wide.s64'"},
      {"div.approx.f32 %f0, %f1, %f2;", "unsupported instruction form 'div.approx.f32'"},
      {"rcp.approx.ftz.f32 %f0, %f1;", "unsupported instruction form 'rcp.approx.ftz.f32'"},
      {"ex2.approx.f64 %fd0, %fd1;", "unsupported instruction form 'ex2.approx.f64'"},
      {"cvt.f32.f64 %f0, %fd1;", "unsupported instruction form 'cvt.f32.f64'"},
      {"cvt.rn.s32.f32 %r0, %f1;", "unsupported instruction form 'cvt.rn.s32.f32'"},
      {"prmt.b32.f4e %r0, %r1, %r2, %r3;", "unsupported instruction form 'prmt.b32.f4e'"},
      {"ld.global.nc.u32 %r0, [%rd1];", "unsupported instruction form 'ld.global.nc.u32'"},
      {"ld.u32 %r0, [%rd1];", "unsupported state space in 'ld.u32'"},
      {"cvta.param.u64 %rd0, %rd1;", "unsupported instruction form 'cvta.param.u64'"},
      {"wgmma.mma_async.sync.aligned.m64n128k16.f32.bf16.bf16 {%f0}, %rd1, %rd2, %p1, 1, 1, 0, 0;",
       "unsupported wgmma shape in 'wgmma.mma_async.sync.aligned.m64n128k16.f32.bf16.bf16'"},
      {"shfl.sync.bfly.b32 %r0|%p0, %r1, 1, 31;",
       "'shfl.sync.bfly.b32': expected 5 operands, found 4"},
      {"vote.sync.all.pred %p0, %p1, -1;", "unsupported instruction form 'vote.sync.all.pred'"},
      {"vote.sync.ballot.b32 %r0, %p1, -1;", "unsupported instruction form 'vote.sync.ballot.b32'"},
      {"vote.sync.any.pred %p0, %p1, %p2;", "'vote.sync.any.pred': '%p2' is a predicate"},
      {"bar.red.and.pred %p0, 9, 128, %p1;", "unsupported instruction form 'bar.red.and.pred'"},
      {"bar.red.popc.u32 %r0, 9, 128, %p1;", "unsupported instruction form 'bar.red.popc.u32'"},
      {"add.s32 %r0, %r1, %r99;", "'add.s32': undeclared name '%r99'"},
      {"add.s32 %r0, %r1, %p1;", "'add.s32': '%p1' is a predicate"},
      {"mov.u32 %tid.x, 0;", "special registers are read-only"},
      {"mov.pred %p0, !%p1;", "'mov.pred': '!' is not allowed on this operand"},
      {"bra $L_nowhere;", "undefined label '$L_nowhere'"},
      {"@%r1 bra $L;\n$L:", "guard '%r1' is not a predicate register"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.ptx);
    const std::string text = kernel_text(std::string("\tmov.u32 %r0, 0;\n\t") + c.ptx);
    // the refused instruction's line
    int line = 1;
    for (size_t i = 0; i < text.find(c.ptx); ++i) line += text[i] == '\n';
    try {
      parse_module(text, "t.ptx");
      ADD_FAILURE() << "accepted";
    } catch (const Parse_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.rfind("t.ptx:" + std::to_string(line) + ": ", 0), 0u) << what;
      EXPECT_EQ(e.line, line);
    }
  }
}

// Branches resolve to instruction indices, guards to predicate slots: a loop
// summing 1..10 runs through them.
TEST(PtxParse, LabelsGuardsAndScopedRegisters) {
  const std::string body = R"(
	.loc	1 42 7
	mov.u32 %r0, 0;
	mov.u32 %r1, 1;
$L__loop:
	add.s32 %r0, %r0, %r1;
	add.s32 %r1, %r1, 1;
	setp.le.s32 %p1, %r1, 10;
	@%p1 bra $L__loop;
	@!%p1 bra.uni $L__done;
	mov.u32 %r0, 12345;
$L__done:
	{
	.reg .pred p;
	setp.ne.b32 p, %r0, 55;
	selp.u32 %r2, 1, 2, p;
	}
	{
	.reg .pred p;
	setp.eq.b32 p, %r0, 55;
	selp.u32 %r3, 1, 2, p;
	}
	ret;
)";
  Harness h(body);
  const Kernel& k = *h.k;
  ASSERT_EQ(k.code[5].op, Op::Bra);
  EXPECT_EQ(k.code[5].o[0].idx, 2u);  // $L__loop: the first add
  EXPECT_EQ(k.code[6].o[0].idx, 8u);  // $L__done: the first setp
  EXPECT_TRUE(k.code[6].flags & kGuardNeg);
  EXPECT_TRUE(k.code[6].flags & kUni);
  EXPECT_NE(k.code[8].o[0].idx, k.code[10].o[0].idx);  // two scopes, two `p`
  size_t pc = 0, steps = 0;
  while (pc < k.code.size() && steps++ < 1000) {
    const Instr& in = k.code[pc++];
    if (in.guard != kNoGuard && ((h.r[in.guard] & 1) != 0) == ((in.flags & kGuardNeg) != 0))
      continue;
    if (in.op == Op::Bra) {
      pc = in.o[0].idx;
    } else if (in.op == Op::Ret) {
      break;
    } else {
      ASSERT_TRUE(exec_alu(in, h.r.data()));
    }
  }
  EXPECT_EQ(h["%r0"], 55u);
  EXPECT_EQ(h["%r2"], 2u);
  EXPECT_EQ(h["%r3"], 1u);
}

const char* const kModule = R"(.version 9.0
.target sm_90a
.address_size 64
.file	1 "/src/kavro_fwd_mla_kernel.h", 1734567890, 4321

.extern .func  (.param .b32 func_retval0) vprintf
(
	.param .b64 vprintf_param_0,
	.param .b64 vprintf_param_1
)
;
.extern .shared .align 1024 .b8 dyn_smem[];
.global .align 1 .b8 $str[4] = {65, 66, 67};

.visible .entry k(
	.param .align 8 .b8 k_param_0[40],
	.param .u32 k_param_1,
	.param .u64 k_param_2
)
.maxntid 16, 8
.minnctapersm 1
{
	.local .align 8 .b8 	__local_depot0[24];
	.reg .pred 	%p<4>;
	.reg .b32 	%r<16>;
	.reg .b64 	%rd<16>;
	.reg .f32 	%f<80>;
	.shared .align 4 .b8 scales[128];

	mov.b64 	%rd0, k_param_0;
	ld.param.u64 	%rd1, [k_param_0+8];
	ld.shared.v4.u32 	{%r0, %r1, %r2, %r3}, [%r4+-16];
	st.global.v2.u32 	[%rd1+8], {%r5, %r6};
	mov.u32 	%r7, scales;
	cp.async.cg.shared.global [%r7], [%rd1], 16, %r8;
	cp.async.wait_group 1;
	bar.sync %r9, %r10;
	bar.arrive 1, 128;
	shfl.sync.idx.b32 	%r11|%p1, %r12, 0, 31, -1;
	wgmma.mma_async.sync.aligned.m64n64k16.f32.bf16.bf16 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7, %f8, %f9, %f10, %f11, %f12, %f13, %f14, %f15, %f16, %f17, %f18, %f19, %f20, %f21, %f22, %f23, %f24, %f25, %f26, %f27, %f28, %f29, %f30, %f31}, %rd2, %rd3, %p2, 1, -1, 0, 1;
	wgmma.mma_async.sync.aligned.m64n64k16.f32.f16.f16 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7, %f8, %f9, %f10, %f11, %f12, %f13, %f14, %f15, %f16, %f17, %f18, %f19, %f20, %f21, %f22, %f23, %f24, %f25, %f26, %f27, %f28, %f29, %f30, %f31}, {%r0, %r1, %r2, %r3}, %rd3, %p2, 1, 1, 1;
	wgmma.wait_group.sync.aligned 0;
	mov.u64 	%rd4, $str;
	{ // callseq 0, 0
	.param .b64 param0;
	st.param.b64 	[param0+0], %rd4;
	.param .b64 param1;
	st.param.b64 	[param1+0], %rd5;
	.param .b32 retval0;
	call.uni (retval0), 
	vprintf, 
	(
	param0, 
	param1
	);
	ld.param.b32 	%r13, [retval0+0];
	} // callseq 0
	mov.u32 	%r14, dyn_smem;
	trap;
	ret;
}
)";

// What the executor reads: symbols, parameter layout, addresses, vectors and
// the operands of the memory and synchronisation forms.
TEST(PtxParse, MemoryAndSynchronisationFormsDecodeForTheExecutor) {
  const Module m = parse_module(kModule, "m.ptx");
  ASSERT_EQ(m.kernels.size(), 1u);
  const Kernel& k = m.kernels[0];
  auto sym = [&](size_t i) -> const Symbol& { return k.syms.at(i); };
  auto sym_of_slot = [&](uint32_t slot) -> const Symbol* {
    for (const Symbol& s : k.syms)
      if (s.slot == slot) return &s;
    return nullptr;
  };
  // module data and parameters
  ASSERT_EQ(m.globals.size(), 2u);
  EXPECT_TRUE(m.globals[0].is_extern);
  EXPECT_EQ(m.globals[0].size, 0u);
  EXPECT_EQ(m.globals[0].align, 1024u);
  EXPECT_EQ(m.globals[1].init, (std::vector<uint8_t>{65, 66, 67, 0}));
  ASSERT_EQ(k.params.size(), 3u);
  EXPECT_EQ(k.params[1].offset, 40u);
  EXPECT_EQ(k.params[2].offset, 48u);
  EXPECT_EQ(k.param_bytes, 56u);
  EXPECT_EQ(k.maxntid[0], 16u);
  EXPECT_EQ(k.maxntid[1], 8u);
  EXPECT_EQ(k.maxntid[2], 1u);
  EXPECT_EQ(k.minnctapersm, 1u);
  size_t pc = 0;
  // mov.b64 %rd0, k_param_0: the address of the parameter, from its slot
  const Instr& mv = k.code[pc++];
  EXPECT_EQ(mv.o[1].kind, Kind::Sym);
  EXPECT_EQ(sym(size_t(mv.o[1].imm)).name, "k_param_0");
  EXPECT_EQ(mv.o[1].idx, sym(size_t(mv.o[1].imm)).slot);
  // ld.param.u64 %rd1, [k_param_0+8]
  const Instr& ldp = k.code[pc++];
  EXPECT_EQ(ldp.op, Op::Ld);
  EXPECT_EQ(ldp.space, Space::Param);
  EXPECT_EQ(ldp.o[1].kind, Kind::AddrSym);
  EXPECT_EQ(ldp.o[1].imm, 8);
  EXPECT_EQ(sym(ldp.o[1].count).name, "k_param_0");
  EXPECT_EQ(ldp.o[1].idx, sym(ldp.o[1].count).slot);
  // ld.shared.v4.u32 {...}, [%r4+-16]
  const Instr& lds = k.code[pc++];
  EXPECT_EQ(lds.vec, 4);
  EXPECT_EQ(lds.o[0].kind, Kind::Vec);
  EXPECT_EQ(lds.o[0].count, 4);
  EXPECT_EQ(k.slot_name[k.vec[lds.o[0].idx + 3]], "%r3");
  EXPECT_EQ(lds.o[1].kind, Kind::Addr);
  EXPECT_EQ(k.slot_name[lds.o[1].idx], "%r4");
  EXPECT_EQ(lds.o[1].imm, -16);
  // st.global.v2.u32 [%rd1+8], {%r5, %r6}
  const Instr& stg = k.code[pc++];
  EXPECT_EQ(stg.op, Op::St);
  EXPECT_EQ(stg.space, Space::Global);
  EXPECT_EQ(stg.o[0].imm, 8);
  EXPECT_EQ(stg.o[1].count, 2);
  // mov.u32 %r7, scales: a shared symbol's address
  const Instr& ms = k.code[pc++];
  ASSERT_NE(sym_of_slot(ms.o[1].idx), nullptr);
  EXPECT_EQ(sym_of_slot(ms.o[1].idx)->space, Space::Shared);
  EXPECT_EQ(sym_of_slot(ms.o[1].idx)->size, 128u);
  // cp.async.cg.shared.global [%r7], [%rd1], 16, %r8
  const Instr& cp = k.code[pc++];
  EXPECT_EQ(cp.op, Op::CpAsync);
  EXPECT_EQ(cp.exec, Exec::External);
  EXPECT_TRUE(cp.flags & kCg);
  EXPECT_EQ(cp.nops, 4);
  EXPECT_EQ(cp.o[2].imm, 16);
  EXPECT_EQ(k.slot_name[cp.o[3].idx], "%r8");
  EXPECT_EQ(k.code[pc++].o[0].imm, 1);  // cp.async.wait_group 1
  const Instr& bs = k.code[pc++];
  EXPECT_EQ(bs.sub, kBarSync);
  EXPECT_EQ(bs.nops, 2);
  EXPECT_TRUE(bs.flags & kAligned);
  const Instr& ba = k.code[pc++];
  EXPECT_EQ(ba.sub, kBarArrive);
  EXPECT_EQ(ba.o[0].kind, Kind::Imm);
  EXPECT_EQ(ba.o[1].imm, 128);
  EXPECT_EQ(k.init[ba.o[1].idx], 128u);  // immediates have slots too
  const Instr& sh = k.code[pc++];
  EXPECT_EQ(sh.sub, kShflIdx);
  EXPECT_EQ(sh.o[0].kind, Kind::RegPred);
  EXPECT_EQ(k.slot_name[size_t(sh.o[0].imm)], "%p1");
  EXPECT_EQ(k.init[sh.o[4].idx], 0xffffffffu);
  // wgmma SS and RS
  const Instr& ss = k.code[pc++];
  EXPECT_EQ(ss.op, Op::WgmmaMma);
  EXPECT_EQ(ss.sub * 8, 64);
  EXPECT_EQ(ss.type2, Type::BF16);
  EXPECT_EQ(ss.o[0].count, 32);
  EXPECT_EQ(ss.o[1].kind, Kind::Reg);
  EXPECT_EQ(k.slot_name[ss.o[3].idx], "%p2");
  EXPECT_EQ(ss.flags & (kNegA | kNegB | kTransA | kTransB), kNegB | kTransB);
  const Instr& rs = k.code[pc++];
  EXPECT_EQ(rs.type2, Type::F16);
  EXPECT_EQ(rs.o[1].kind, Kind::Vec);
  EXPECT_EQ(rs.o[1].count, 4);
  EXPECT_EQ(rs.flags & (kNegA | kNegB | kTransA | kTransB), kTransB);
  EXPECT_EQ(k.code[pc++].op, Op::WgmmaWait);
  const Instr& ms2 = k.code[pc++];  // mov.u64 %rd4, $str
  EXPECT_EQ(sym(size_t(ms2.o[1].imm)).global, 1);
  // call sequence: per-call .param symbols, the function, its arguments
  EXPECT_EQ(k.code[pc].op, Op::St);
  EXPECT_TRUE(sym(k.code[pc].o[0].count).is_call_param);
  pc += 2;
  const Instr& call = k.code[pc++];
  EXPECT_EQ(call.op, Op::Call);
  EXPECT_EQ(m.funcs.at(call.o[1].idx).name, "vprintf");
  EXPECT_EQ(call.nops, 4);
  EXPECT_EQ(sym(size_t(call.o[0].imm)).name, "retval0");
  EXPECT_EQ(sym(size_t(call.o[3].imm)).name, "param1");
  EXPECT_EQ(k.code[pc++].op, Op::Ld);
  const Instr& md = k.code[pc++];  // mov.u32 %r14, dyn_smem
  ASSERT_NE(sym_of_slot(md.o[1].idx), nullptr);
  EXPECT_TRUE(sym_of_slot(md.o[1].idx)->is_extern);
  EXPECT_EQ(k.code[pc++].op, Op::Trap);
  EXPECT_EQ(k.code[pc++].op, Op::Ret);
  EXPECT_EQ(pc, k.code.size());
  // fault reports name the PTX line and the instruction as written
  EXPECT_EQ(describe(k, 5), "PTX line 35: cp.async.cg.shared.global [%r7], [%rd1], 16, %r8;");
  EXPECT_EQ(form_name(k.code[9]), "shfl.sync.idx.b32");
}

TEST(PtxParse, VoteAnyDecodes) {
  // The score loop's warp vote: a negated source predicate and the member mask.
  const Module m = parse_module(kernel_text("\tvote.sync.any.pred %p0, !%p1, -1;"), "t.ptx");
  const Instr& in = m.kernels.at(0).code.at(0);
  EXPECT_EQ(in.op, Op::Vote);
  EXPECT_EQ(in.exec, Exec::External);
  EXPECT_EQ(in.nops, 3);
  EXPECT_EQ(in.o[1].flags & kNot, kNot);
  EXPECT_EQ(form_name(in), "vote.sync.any.pred");
}

TEST(PtxParse, BarrierReductionOrDecodes) {
  // The score warpgroup's rescale decision: barrier id, thread count and a
  // negated predicate (and the form without a count).
  const Module m = parse_module(
      kernel_text("\tbar.red.or.pred %p0, 9, 128, !%p1;\n\tbar.red.or.pred %p0, 9, %p1;"), "t.ptx");
  const Instr& in = m.kernels.at(0).code.at(0);
  EXPECT_EQ(in.op, Op::Bar);
  EXPECT_EQ(in.sub, kBarRedOr);
  EXPECT_EQ(in.nops, 4);
  EXPECT_EQ(in.o[3].flags & kNot, kNot);
  EXPECT_EQ(form_name(in), "bar.red.or.pred");
  EXPECT_EQ(m.kernels.at(0).code.at(1).nops, 3);
}

}  // namespace
