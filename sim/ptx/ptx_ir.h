#pragma once
// Decoded PTX: the module, kernel and instruction records the PTX interpreter
// runs, the per-thread register file, and the two entry points of the front
// end: parse_module() (text to records; refuses every form the interpreter
// does not implement) and exec_alu() (one non-memory, non-synchronisation
// instruction on one thread's registers).
//
// Register file. Every register a kernel declares (`.reg .f32 %f<8563>` is
// 8563 registers), every scoped register of an inline-asm block, every
// special register it reads (%tid.x, ...), every immediate operand and every
// symbol address it uses owns one 64-bit slot of a flat per-thread array
// `uint64_t r[Kernel::nslots]`. A value of N bits lives in the low N bits of
// its slot (host byte order, little-endian); ALU results are written
// zero-extended to 64 bits; a predicate is 0 or 1. Immediates are decoded to
// the bits of the type the instruction reads them as (`0f3F800000`, `1.0` and
// `1` are all 1.0f in an .f32 operand), so an ALU operand is always `r[idx]`.
//
// Thread start (the executor): copy Kernel::init (constants; every other slot
// 0), then write the special registers (Kernel::special_slot) and the
// addresses of the symbols (Symbol::slot) as that thread sees them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
namespace ptx {

// ---------------------------------------------------------------- errors
// A PTX text the interpreter cannot run: a syntax error, an undeclared name, or
// an instruction form it does not implement. what() reads
// "<module>:<line>: <reason>: <instruction text>".
struct Parse_error : std::runtime_error {
  using std::runtime_error::runtime_error;
  int line = 0;
};

// ---------------------------------------------------------------- opcodes
enum class Op : uint8_t {
  // ALU (exec_alu)
  Mov,
  Add,
  Sub,
  Mul,
  Mad,
  Fma,
  Neg,
  Abs,
  Min,
  Max,
  Shl,
  Shr,
  And,
  Or,
  Xor,
  Not,
  Cnot,
  Bfe,
  Bfi,
  Prmt,
  Lop3,
  Popc,
  Clz,
  Brev,
  Div,
  Rem,
  Setp,
  Selp,
  Set,
  Cvt,
  Ex2,
  Lg2,
  Rcp,
  Sqrt,
  Rsqrt,
  Copysign,
  // control flow (the executor's loop)
  Bra,
  Ret,
  Exit,
  // memory and synchronisation (the executor)
  Ld,
  St,
  Cvta,
  CpAsync,
  CpAsyncCommit,
  CpAsyncWait,
  Prefetch,  // prefetch.global.L1/.L2: a hint, no effect on results
  FenceProxyAsync,
  Bar,
  BarWarpSync,
  Shfl,
  Vote,
  WgmmaFence,
  WgmmaMma,
  WgmmaCommit,
  WgmmaWait,
  Call,
  Trap,
  kCount
};
// Who executes an instruction.
enum class Exec : uint8_t { Alu, Control, External };

// Instruction types (.b32 ...) and register declaration types.
enum class Type : uint8_t {
  None,
  Pred,
  B8,
  B16,
  B32,
  B64,
  U8,
  U16,
  U32,
  U64,
  S8,
  S16,
  S32,
  S64,
  F16,
  F16x2,
  BF16,
  BF16x2,
  F32,
  F64,
  E4M3x2,
  E5M2x2,
  kCount
};
// Width in bits (Pred: 1, None: 0).
inline int type_bits(Type t) {
  static constexpr uint8_t bits[] = {0,  1,  8,  16, 32, 64, 8,  16, 32, 64, 8,
                                     16, 32, 64, 16, 32, 16, 32, 32, 64, 16, 16};
  static_assert(sizeof bits == size_t(Type::kCount), "a width per type");
  return bits[size_t(t)];
}
inline bool is_float(Type t) { return t >= Type::F16 && t <= Type::F64; }
inline bool is_signed(Type t) { return t >= Type::S8 && t <= Type::S64; }
const char* type_name(Type t);  // "f32"

// Rounding modifier: none given, or .rn/.rz/.rm/.rp (float) and
// .rni/.rzi/.rmi/.rpi (float to integral float / float to int).
enum class Rnd : uint8_t { None, Rn, Rz, Rm, Rp, Rni, Rzi, Rmi, Rpi };

// Comparison of setp/set.
enum class Cmp : uint8_t {
  None,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,  // signed/float ordered
  Lo,
  Ls,
  Hi,
  Hs,  // unsigned
  Equ,
  Neu,
  Ltu,
  Leu,
  Gtu,
  Geu,  // float unordered (true if either is NaN)
  Num,
  Nan
};
// Boolean combination of setp/set with a predicate (setp.lt.and.s32 p, a, b, c).
enum class Bop : uint8_t { None, And, Or, Xor };

// State space of ld/st/cvta/symbols.
enum class Space : uint8_t { None, Param, Global, Shared, Local, Const, Generic };

// Instr::sub for forms with a variant.
enum Sub : uint8_t {
  kSubNone = 0,
  // Mul/Mad: which half of the product
  kLo = 1,
  kHi = 2,
  kWide = 3,
  // Shfl
  kShflIdx = 1,
  kShflUp = 2,
  kShflDown = 3,
  kShflBfly = 4,
  // Vote (vote.sync.any.pred: d = whether the source predicate holds in any
  // lane of the member mask)
  kVoteAny = 1,
  // Bar
  kBarSync = 1,
  kBarArrive = 2,
  kBarRedOr = 3,  // bar.red.or.pred d, a{, b}, {!}c
  // Cvta: to state space (cvta.to.global) or from it (cvta.global)
  kCvtaTo = 1,
  kCvtaFrom = 2,
  // Mov with vec elements: pack (d, e0 .. e(n-1) in o[0 .. n]) or unpack
  // (e0 .. e(n-1), a in o[0 .. n]); e0 is the lowest-order element
  kPack = 1,
  kUnpack = 2,
};

// Instr::flags bits.
enum Flag : uint16_t {
  kFtz = 1u << 0,
  kSat = 1u << 1,
  kApprox = 1u << 2,     // ex2/lg2/rcp/sqrt/rsqrt.approx
  kFull = 1u << 3,       // div.full.f32 (reserved: refused, no model)
  kUni = 1u << 4,        // bra.uni, call.uni
  kAligned = 1u << 5,    // .aligned (bar, wgmma)
  kGuardNeg = 1u << 6,   // @!%p
  kRelu = 1u << 7,       // cvt ... .relu
  kCg = 1u << 8,         // cp.async.cg (else .ca)
  kTransA = 1u << 9,     // wgmma imm-trans-a
  kTransB = 1u << 10,    // wgmma imm-trans-b
  kNegA = 1u << 11,      // wgmma imm-scale-a == -1
  kNegB = 1u << 12,      // wgmma imm-scale-b == -1
  kVolatile = 1u << 13,  // ld/st.volatile
  kCc = 1u << 14,        // .cc (carry out), reserved
};

// ---------------------------------------------------------------- operands
enum class Kind : uint8_t {
  None,
  Reg,      // r[idx]
  Imm,      // constant: r[idx] holds it (imm: its value, for the executor)
  Vec,      // {a, b, ...}: count slots at Kernel::vec[idx ..]; `_` is a scratch slot
  RegPred,  // d|p (shfl.sync, setp): idx = d's slot, imm = p's slot
  Addr,     // [reg + imm]: r[idx] + imm
  AddrSym,  // [sym + imm]: r[idx] + imm, idx the slot of the symbol's address,
            // count its Kernel::syms index
  AddrImm,  // [imm]: absolute address imm
  Sym,      // a symbol's address as a value (mov.u64 %rd, sym; call arguments):
            // r[idx], idx the slot of its address, imm its Kernel::syms index
  Label,    // branch target: idx = instruction index
  Func,     // call target: idx = Module::funcs index
};
// Operand::flags bits.
enum Oflag : uint8_t {
  kNot = 1u << 0,  // !%p as a source predicate
  kDst = 1u << 1,  // a destination: the instruction writes it (wgmma's accumulators
                   // are read and written and carry no flag)
};

struct Operand {  // 16 bytes
  uint32_t idx = 0;
  Kind kind = Kind::None;
  uint8_t flags = 0;
  uint16_t count = 0;  // Vec: number of elements
  int64_t imm = 0;     // Imm: value bits; Addr*: byte offset; RegPred: predicate slot
};

constexpr int kMaxOperands = 8;
constexpr uint32_t kNoGuard = 0xffffffffu;

struct Instr {
  Op op = Op::Mov;
  Exec exec = Exec::Alu;
  Type type = Type::None;   // the instruction's type (cvt/cvta: destination; setp: operands)
  Type type2 = Type::None;  // cvt: source type; wgmma: A/B type; shfl/bar: none
  uint8_t nops = 0;
  Rnd rnd = Rnd::None;
  Cmp cmp = Cmp::None;
  uint8_t sub = kSubNone;  // Sub, or Bop for setp/set, or wgmma N/8
  Space space = Space::None;
  uint8_t vec = 1;            // ld/st: elements (1, 2, 4); mov: elements packed/unpacked
  uint16_t flags = 0;         // Flag bits
  uint32_t guard = kNoGuard;  // guard predicate slot (kGuardNeg: @!p)
  // cvt to .s8/.s16 into a wider register: the register's width, to which the
  // result is sign-extended (an operand wider than the instruction type gets
  // the type's sign bit above it); 0 otherwise.
  uint8_t dst_bits = 0;
  Operand o[kMaxOperands];
};

// ---------------------------------------------------------------- symbols
struct Symbol {
  std::string name;
  Space space = Space::None;
  uint32_t align = 1;
  uint64_t size = 0;           // bytes (0 with is_extern: dynamic shared memory)
  bool is_extern = false;      // .extern .shared ... name[]
  bool is_call_param = false;  // .param of a call sequence (per thread)
  int global = -1;             // Module::globals index of a module-scope variable
  uint32_t slot = 0;           // register slot that holds its address
};

struct Global {  // module-scope .global/.const/.shared variable
  std::string name;
  Space space = Space::None;
  uint32_t align = 1;
  uint64_t size = 0;
  bool is_extern = false;
  std::vector<uint8_t> init;  // initialiser bytes (empty: zero)
};

struct Param {  // kernel parameter
  std::string name;
  Type type = Type::B8;
  uint32_t align = 1;
  uint32_t offset = 0;  // in the parameter record
  uint32_t size = 0;
  int sym = -1;  // Kernel::syms index
};

enum Special : uint8_t {
  kTidX,
  kTidY,
  kTidZ,
  kNtidX,
  kNtidY,
  kNtidZ,
  kCtaidX,
  kCtaidY,
  kCtaidZ,
  kNctaidX,
  kNctaidY,
  kNctaidZ,
  kLaneid,
  kWarpid,
  kNspecial
};

struct Kernel {
  std::string name;
  std::vector<Param> params;
  uint32_t param_bytes = 0;  // size of the parameter record
  uint32_t maxntid[3] = {0, 0, 0}, reqntid[3] = {0, 0, 0};
  uint32_t minnctapersm = 0;
  std::vector<Symbol> syms;            // every symbol the code names
  uint32_t nslots = 0;                 // register slots per thread
  std::vector<uint64_t> init;          // initial register file (nslots values)
  std::vector<Type> slot_type;         // declared type of each slot (Imm: operand type)
  std::vector<std::string> slot_name;  // register name ("%f12", "p" of a scope, "0f3F800000")
  uint32_t special_slot[kNspecial];    // slot of each special register (read-only)
  std::vector<uint32_t> vec;           // vector operand slot lists
  std::vector<Instr> code;
  std::vector<uint32_t> line;     // PTX line of code[i]
  std::vector<std::string> text;  // source text of code[i], as written (no comments)
};

struct Func {  // .extern .func the code may call (vprintf)
  std::string name;
};

struct Module {
  std::string name;  // file name, for messages
  std::vector<Global> globals;
  std::vector<Func> funcs;
  std::vector<Kernel> kernels;
  const Kernel* find(std::string_view kernel_name) const;  // null if absent
};

// Parses and decodes a whole PTX module. Throws Parse_error naming the line
// and the form for anything the interpreter cannot run.
Module parse_module(std::string_view text, std::string_view name);

// The form of an instruction as PTX writes it ("cvt.rn.bf16x2.f32").
std::string form_name(const Instr& in);
// "<op>.<mods>.<type> operands" of code[pc] plus its line, for fault reports.
std::string describe(const Kernel& k, size_t pc);

// Executes one Exec::Alu instruction (its guard already checked by the
// caller) on a thread's register file. Returns false, doing nothing, for any
// other instruction. Forms with a pre-decoded step (step.h) run it;
// exec_alu_general() is the semantics of every form, which the steps follow.
bool exec_alu(const Instr& in, uint64_t* r);
bool exec_alu_general(const Instr& in, uint64_t* r);

// Register slots that some path from the kernel's entry reads before writing
// them, branch conditions not considered (the executor checks those reads when
// they run; in our kernels only a few loads of the combine kernels, whose
// writes and reads sit under branches on the same predicate).
std::vector<uint32_t> read_before_write(const Kernel& k);

}  // namespace ptx
}  // namespace sim
