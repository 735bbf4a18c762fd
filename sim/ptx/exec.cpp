// The PTX executor: runs a kernel launch on the kernel's PTX instead of its
// C++ body. Every thread is a fiber of the emulator's scheduler that
// interprets the decoded instructions (ptx_ir.h) on a register file of its
// own; the ALU forms go to exec_alu(), and every memory and synchronisation
// form goes through the emulator's own primitive, so the bounds, alignment,
// provenance, race, async-copy, proxy and warpgroup-MMA checks apply as to the
// C++ kernels. A primitive's place is the PTX file and line of the
// instruction; fault reports add the instruction's text.
//
// Selected per launch: KAVRO_EMU_EXEC=ptx runs every launch on PTX (a kernel
// without PTX is a fault, never a silent fallback), loaded from KAVRO_PTX_DIR
// (default: the build's ptx/ folder, SIM_PTX_DEFAULT_DIR). The kernel is the
// module's entry whose name is the launched function's mangled name.
//
// Address spaces as the registers hold them:
//   global   the host address (with the provenance tag the launch gave the
//            parameter record's pointers); cvta to and from generic is the identity
//   shared   the offset into the block's shared window (what cvta.to.shared gives)
//   param    the offset into the parameter record; call parameters (vprintf's)
//            live in a per-thread area from kCallParamBase
//   local    the offset into the thread's local area; cvta.local gives the
//            host address of that byte (generic addresses are only read by vprintf)

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/internal.h"
#include "sim/ptx/ptx_ir.h"
#include "sim/ptx/step.h"

#ifndef SIM_PTX_DEFAULT_DIR
#define SIM_PTX_DEFAULT_DIR ""
#endif

namespace sim {
namespace ptx {
namespace {

using impl::Block;
using impl::fmt;

constexpr uint64_t kCallParamBase = 1u << 20;

// Per-kernel layout the executor derives once from the decoded kernel.
struct Prepared {
  const Module* mod = nullptr;
  const Kernel* k = nullptr;
  const char* file = "";  // the module's file name: the places of its instructions
  std::vector<uint64_t> sym_value;  // address of each symbol, or UINT64_MAX when per block/thread
  struct Shared_sym {
    uint32_t sym;
    uint64_t size;
    uint32_t align;
  };
  std::vector<Shared_sym> statics;  // in declaration order
  std::vector<uint32_t> dynamics;   // extern .shared symbols
  std::vector<std::pair<uint32_t, uint64_t>> locals;  // symbol, offset in the local area
  uint64_t local_bytes = 0;
  std::vector<std::pair<uint32_t, uint64_t>> call_params;  // symbol, offset
  uint64_t call_param_bytes = 0;
  // Registers any mma_async reads (accumulators, A): their values at the
  // thread's wgmma.fence are kept to catch writes between fence and MMA.
  std::vector<uint32_t> mma_slots;
  std::vector<int32_t> mma_index;  // slot -> index in mma_slots, -1
  // The steps a thread runs while one of its MMAs is in flight: every other
  // instruction that names one of mma_slots is a Step::kInflight, whose
  // accesses are checked against the registers in flight (accumulators: no
  // access; A registers: no write) before its own step runs.
  // mma_uses[mma_use_begin[pc] ..]: indices into mma_slots code[pc] reads;
  // mma_defs likewise for its writes.
  std::vector<Step> inflight_steps;
  std::vector<uint32_t> mma_use_begin, mma_uses, mma_def_begin, mma_defs;
  std::vector<Step> steps;  // [pc]: the pre-decoded form of code[pc]
  // Registers some path from the kernel's entry reads before writing them
  // (read_before_write()): each thread tracks whether it has written them, and
  // the instructions that name them run checked (Step::kChecked).
  std::vector<uint32_t> unwritten;       // such register slots
  std::vector<int32_t> unwritten_index;  // slot -> index in unwritten, -1 (empty when none)
  std::vector<Step> unchecked;           // [pc]: the step of a checked instruction
  // reads_of[read_begin[pc] .. read_begin[pc + 1]): indices into unwritten
  // of the registers code[pc] reads (its guard first); writes_of likewise.
  std::vector<uint32_t> read_begin, reads_of, write_begin, writes_of;
};

// Register slots an instruction reads (uses) and writes (defs), as the
// executor and exec_alu() access them; the guard is a use.
void uses_defs(const Kernel& k, const Instr& in, std::vector<uint32_t>& uses,
               std::vector<uint32_t>& defs) {
  uses.clear();
  defs.clear();
  if (in.guard != kNoGuard) uses.push_back(in.guard);
  auto add = [&](const Operand& o, std::vector<uint32_t>& to) {
    switch (o.kind) {
      case Kind::Vec:
        for (uint16_t e = 0; e < o.count; ++e) to.push_back(k.vec[o.idx + e]);
        break;
      case Kind::RegPred:
        to.push_back(o.idx);
        to.push_back(uint32_t(o.imm));
        break;
      case Kind::Reg:
      case Kind::Addr:
        to.push_back(o.idx);
        break;
      default:  // immediates, symbols, labels: not registers
        break;
    }
  };
  // Destinations are the operands the parser marked (kDst); wgmma.mma_async
  // writes its accumulators (counted as written only: with scale-d false an
  // MMA does not read them, and whether it does is known when it runs).
  for (int i = 0; i < kMaxOperands; ++i) {
    const bool def = (in.o[i].flags & kDst) != 0 || (in.op == Op::WgmmaMma && i == 0);
    add(in.o[i], def ? defs : uses);
  }
}

}  // namespace

// The registers some path from the entry reads before any write: the live
// registers at the entry (a guarded write may not happen, so it keeps the
// register live).
std::vector<uint32_t> read_before_write(const Kernel& k) {
  const size_t n = k.code.size(), words = (size_t(k.nslots) + 63) / 64;
  std::vector<uint32_t> uses, defs;
  // live[pc]: registers live before code[pc], iterated to the fixed point
  // in reverse order (one pass per loop nesting level).
  std::vector<uint64_t> live((n + 1) * words, 0);
  std::vector<uint64_t> cur(words);
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t pc = n; pc-- > 0;) {
      const Instr& in = k.code[pc];
      const bool guarded = in.guard != kNoGuard;
      const bool ends = in.op == Op::Ret || in.op == Op::Exit;
      // after: the successors' live sets
      if (ends && !guarded) {
        std::fill(cur.begin(), cur.end(), 0);
      } else {
        const size_t next = pc + 1;
        for (size_t w = 0; w < words; ++w) cur[w] = live[next * words + w];
      }
      if (in.op == Op::Bra) {
        const size_t t = in.o[0].idx;
        if (!guarded) std::fill(cur.begin(), cur.end(), 0);
        for (size_t w = 0; w < words; ++w) cur[w] |= live[t * words + w];
      }
      uses_defs(k, in, uses, defs);
      if (!guarded)
        for (uint32_t d : defs) cur[d / 64] &= ~(uint64_t(1) << (d % 64));
      for (uint32_t u : uses) cur[u / 64] |= uint64_t(1) << (u % 64);
      for (size_t w = 0; w < words; ++w)
        if (live[pc * words + w] != cur[w]) {
          live[pc * words + w] = cur[w];
          changed = true;
        }
    }
  }
  // Slots a thread starts with: special registers, symbol addresses, `_`.
  std::vector<bool> preset(k.nslots, false);
  for (uint32_t s : k.special_slot) preset[s] = true;
  for (const Symbol& sym : k.syms) preset[sym.slot] = true;
  preset[kNspecial] = true;  // `_`
  std::vector<uint32_t> out;
  for (uint32_t s = 0; s < k.nslots; ++s)
    if ((live[s / 64] >> (s % 64) & 1) && !preset[s]) out.push_back(s);
  return out;
}

namespace {

struct Loaded_module {
  std::string path;
  std::string file;  // base name, the `file` of every place
  Module mod;
  std::vector<std::vector<uint8_t>> global_data;  // storage of module-scope .global/.const
  std::vector<std::unique_ptr<Prepared>> prepared;  // per kernel
};

struct Ptx_dir {
  std::vector<std::unique_ptr<Loaded_module>> modules;
  std::unordered_map<std::string, const Prepared*> kernels;  // mangled name -> kernel
  std::string error;  // the load failed: every launch from here faults with it
};

std::mutex g_mu;
std::unordered_map<std::string, std::unique_ptr<Ptx_dir>> g_dirs;  // guarded by g_mu
// Every loaded module, for the instruction text of fault reports.
std::vector<const Loaded_module*> g_all_modules;  // guarded by g_mu

std::string base_name(const std::string& p) {
  const size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

void prepare(Loaded_module& m, const Kernel& k) {
  auto P = std::make_unique<Prepared>();
  P->mod = &m.mod;
  P->k = &k;
  P->file = m.file.c_str();
  P->sym_value.assign(k.syms.size(), UINT64_MAX);
  for (const Param& p : k.params)
    if (p.sym >= 0) P->sym_value[size_t(p.sym)] = p.offset;
  for (uint32_t i = 0; i < k.syms.size(); ++i) {
    const Symbol& s = k.syms[i];
    if (s.global >= 0 && (s.space == Space::Global || s.space == Space::Const)) {
      P->sym_value[i] = reinterpret_cast<uintptr_t>(m.global_data[size_t(s.global)].data());
    } else if (s.space == Space::Shared) {
      if (s.is_extern)
        P->dynamics.push_back(i);
      else
        P->statics.push_back({i, s.size, std::max<uint32_t>(s.align, 1)});
    } else if (s.space == Space::Local) {
      const uint64_t a = std::max<uint32_t>(s.align, 1);
      P->local_bytes = (P->local_bytes + a - 1) / a * a;
      P->locals.push_back({i, P->local_bytes});
      P->local_bytes += s.size;
    } else if (s.space == Space::Param && s.is_call_param) {
      const uint64_t a = std::max<uint32_t>(s.align, 8);
      P->call_param_bytes = (P->call_param_bytes + a - 1) / a * a;
      P->call_params.push_back({i, P->call_param_bytes});
      P->sym_value[i] = kCallParamBase + P->call_param_bytes;
      P->call_param_bytes += std::max<uint64_t>(s.size, 8);
    }
  }
  P->steps.reserve(k.code.size());
  for (const Instr& in : k.code) P->steps.push_back(decode_step(in));
  P->unwritten = read_before_write(k);
  if (!P->unwritten.empty()) {
    P->unwritten_index.assign(k.nslots, -1);
    for (size_t i = 0; i < P->unwritten.size(); ++i)
      P->unwritten_index[P->unwritten[i]] = int32_t(i);
    P->unchecked = P->steps;
    std::vector<uint32_t> uses, defs;
    for (size_t pc = 0; pc < k.code.size(); ++pc) {
      uses_defs(k, k.code[pc], uses, defs);
      P->read_begin.push_back(uint32_t(P->reads_of.size()));
      P->write_begin.push_back(uint32_t(P->writes_of.size()));
      for (uint32_t u : uses)
        if (P->unwritten_index[u] >= 0) P->reads_of.push_back(uint32_t(P->unwritten_index[u]));
      for (uint32_t d : defs)
        if (P->unwritten_index[d] >= 0) P->writes_of.push_back(uint32_t(P->unwritten_index[d]));
      const bool names =
          P->reads_of.size() > P->read_begin.back() || P->writes_of.size() > P->write_begin.back();
      if (names) {
        P->steps[pc].code = Step::kChecked;
        P->steps[pc].guard = kNoGuard;  // the checked path reads the guard itself
      }
    }
    P->read_begin.push_back(uint32_t(P->reads_of.size()));
    P->write_begin.push_back(uint32_t(P->writes_of.size()));
  }
  P->mma_index.assign(k.nslots, -1);
  auto add_mma = [&](uint32_t slot) {
    if (P->mma_index[slot] < 0) {
      P->mma_index[slot] = int32_t(P->mma_slots.size());
      P->mma_slots.push_back(slot);
    }
  };
  for (const Instr& in : k.code) {
    if (in.op != Op::WgmmaMma) continue;
    for (uint16_t e = 0; e < in.o[0].count; ++e) add_mma(k.vec[in.o[0].idx + e]);
    if (in.o[1].kind == Kind::Vec)
      for (uint16_t e = 0; e < in.o[1].count; ++e) add_mma(k.vec[in.o[1].idx + e]);
  }
  P->inflight_steps = P->steps;
  {
    std::vector<uint32_t> uses, defs;
    for (size_t pc = 0; pc < k.code.size(); ++pc) {
      const Instr& in = k.code[pc];
      P->mma_use_begin.push_back(uint32_t(P->mma_uses.size()));
      P->mma_def_begin.push_back(uint32_t(P->mma_defs.size()));
      if (in.op == Op::WgmmaMma) continue;  // chains on its registers: wgmma_issue checks
      uses_defs(k, in, uses, defs);
      for (uint32_t u : uses)
        if (P->mma_index[u] >= 0) P->mma_uses.push_back(uint32_t(P->mma_index[u]));
      for (uint32_t d : defs)
        if (P->mma_index[d] >= 0) P->mma_defs.push_back(uint32_t(P->mma_index[d]));
      if (P->mma_uses.size() > P->mma_use_begin.back() ||
          P->mma_defs.size() > P->mma_def_begin.back()) {
        P->inflight_steps[pc].code = Step::kInflight;
        P->inflight_steps[pc].guard = kNoGuard;  // check_inflight() reads the guard
      }
    }
    P->mma_use_begin.push_back(uint32_t(P->mma_uses.size()));
    P->mma_def_begin.push_back(uint32_t(P->mma_defs.size()));
  }
  m.prepared.push_back(std::move(P));
}

// Loads every *.ptx file of `dir` (caller holds g_mu).
Ptx_dir& load_dir(const std::string& dir) {
  auto it = g_dirs.find(dir);
  if (it != g_dirs.end()) return *it->second;
  auto D = std::make_unique<Ptx_dir>();
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ptx") == 0) files.push_back(dir + "/" + n);
    }
    closedir(d);
  } else {
    D->error = "cannot open the PTX folder " + dir;
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    if (!D->error.empty()) break;
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto m = std::make_unique<Loaded_module>();
    m->path = f;
    m->file = base_name(f);
    try {
      m->mod = parse_module(ss.str(), m->file);
    } catch (const Parse_error& e) {
      D->error = std::string("PTX refused at load: ") + e.what();
      break;
    }
    for (const Global& g : m->mod.globals) {
      std::vector<uint8_t> data(std::max<uint64_t>(g.size, 1), 0);
      std::copy(g.init.begin(), g.init.begin() + std::min(g.init.size(), data.size()),
                data.begin());
      m->global_data.push_back(std::move(data));
    }
    for (const Kernel& k : m->mod.kernels) prepare(*m, k);
    for (auto& p : m->prepared) D->kernels[p->k->name] = p.get();
    g_all_modules.push_back(m.get());
    D->modules.push_back(std::move(m));
  }
  if (files.empty() && D->error.empty()) D->error = "no .ptx files in " + dir;
  return *g_dirs.emplace(dir, std::move(D)).first->second;
}

// ------------------------------------------------------------------ one thread
// Register files of a worker, per thread index of its block. A file is set
// to the kernel's initial values when it first runs that kernel; after that a
// block's thread starts with what the previous block of the same kernel left
// in its registers (the constants never change, and a read of a register
// before the thread wrote it faults: Step::kChecked). Copying the whole file
// for every thread of every block cost more than the rest of the launch.
struct Regs_file {
  const Kernel* k = nullptr;
  std::vector<uint64_t> r;
};
struct Regs_pool {
  std::vector<Regs_file> files;
};
thread_local Regs_pool tl_pool;

[[noreturn]] void local_fault(impl::Thread& t, Place p, const char* what, uint64_t addr,
                              size_t bytes, uint64_t limit) {
  impl::raise_device(kIllegalAddress, "out-of-range local access", t.tid, p,
                     fmt("%s of %zu bytes at local address 0x%llx is outside the thread's %llu "
                         "bytes of local memory",
                         what, bytes, (unsigned long long)addr, (unsigned long long)limit));
}

[[noreturn]] void misaligned(impl::Thread& t, Place p, const char* what, uint64_t addr,
                             size_t bytes) {
  impl::raise_device(kMisalignedAddress, "misaligned address", t.tid, p,
                     fmt("%s of %zu bytes at misaligned address 0x%llx", what, bytes,
                         (unsigned long long)addr));
}

struct Runner {
  const Prepared& P;
  const Kernel& k;
  const uint8_t* record;
  size_t record_bytes;
  impl::Thread& t;
  Block& b;
  uint64_t* r = nullptr;
  std::vector<uint8_t> local;
  std::vector<uint8_t> call_param;
  std::vector<uint64_t> mma_image;
  std::vector<uint8_t> written;  // [i]: this thread wrote P.unwritten[i]
  uint64_t executed = 0;
  // Registers of this thread's MMAs in flight, per index into P.mma_slots
  // (kAccInFlight: no access; kAInFlight: no write), and the steps to run:
  // P.inflight_steps while any is set (with checks on), else P.steps.
  enum : uint8_t { kAccInFlight = 1, kAInFlight = 2 };
  std::vector<uint8_t> inflight;
  std::vector<uint32_t> inflight_set;  // indices set in inflight
  const Step* active_steps = nullptr;

  Runner(const Prepared& p, const uint8_t* rec, size_t rec_bytes)
      : P(p), k(*p.k), record(rec), record_bytes(rec_bytes), t(impl::current_quiet()),
        b(impl::blk()) {}

  Place place(size_t pc) const { return Place(P.file, int(k.line[pc])); }

  uint64_t address(const Operand& o) const {
    switch (o.kind) {
      case Kind::Addr:
        return r[o.idx] + uint64_t(o.imm);
      case Kind::AddrSym:
        return r[o.idx] + uint64_t(o.imm);
      case Kind::AddrImm:
        return uint64_t(o.imm);
      case Kind::Sym:
        return r[o.idx];
      default:
        return r[o.idx];
    }
  }

  void start() {
    auto& files = tl_pool.files;
    if (files.size() <= size_t(t.tid)) files.resize(size_t(t.tid) + 1);
    Regs_file& f = files[size_t(t.tid)];
    if (f.k != &k) {
      f.r.assign(k.init.begin(), k.init.end());
      f.r.resize(k.nslots, 0);
      f.k = &k;
    }
    r = f.r.data();
    const Dim3 bd = b.L->block, gd = b.L->grid;
    const uint32_t tx = uint32_t(t.tid) % bd.x, ty = uint32_t(t.tid) / bd.x % bd.y,
                   tz = uint32_t(t.tid) / (bd.x * bd.y);
    const uint32_t sp[kNspecial] = {tx,       ty,       tz,       bd.x,     bd.y,
                                    bd.z,     b.idx.x,  b.idx.y,  b.idx.z,  gd.x,
                                    gd.y,     gd.z,     uint32_t(t.lane), uint32_t(t.warp)};
    for (int i = 0; i < kNspecial; ++i) r[k.special_slot[i]] = sp[i];
    // Shared memory: the static variables in declaration order (every thread
    // makes the same calls), then the dynamic area.
    for (const auto& s : P.statics) {
      void* p = sim::static_smem(size_t(s.size), s.align, place(0));
      r[k.syms[s.sym].slot] = uint64_t(static_cast<char*>(p) - b.smem);
    }
    if (!P.dynamics.empty()) {
      const uint64_t off = uint64_t(sim::dynamic_smem() - b.smem);
      for (uint32_t s : P.dynamics) r[k.syms[s].slot] = off;
    }
    for (uint32_t i = 0; i < k.syms.size(); ++i)
      if (P.sym_value[i] != UINT64_MAX) r[k.syms[i].slot] = P.sym_value[i];
    local.assign(size_t(P.local_bytes), 0);
    for (const auto& l : P.locals) r[k.syms[l.first].slot] = l.second;
    call_param.assign(size_t(P.call_param_bytes), 0);
    mma_image.assign(P.mma_slots.size(), 0);
    written.assign(P.unwritten.size(), 0);
    inflight.assign(P.mma_slots.size(), 0);
    inflight_set.clear();
    active_steps = P.steps.data();
  }

  // After an mma_async or a wait_group: which registers are in flight now.
  void refresh_inflight() {
    if (!b.checks) return;
    for (uint32_t i : inflight_set) inflight[i] = 0;
    inflight_set.clear();
    static thread_local std::vector<const void*> acc, a;
    impl::mma_inflight_registers(t, &acc, &a);
    auto mark = [&](const std::vector<const void*>& regs, uint8_t what) {
      for (const void* p : regs) {
        const ptrdiff_t slot = static_cast<const uint64_t*>(p) - r;
        if (slot < 0 || slot >= ptrdiff_t(k.nslots)) continue;
        const int32_t i = P.mma_index[size_t(slot)];
        if (i < 0) continue;
        if (!inflight[size_t(i)]) inflight_set.push_back(uint32_t(i));
        inflight[size_t(i)] |= what;
      }
    };
    mark(acc, kAccInFlight);
    mark(a, kAInFlight);
    active_steps = inflight_set.empty() ? P.steps.data() : P.inflight_steps.data();
  }

  // An instruction that names a register of an mma_async, while an MMA of this
  // thread is in flight (Step::kInflight): the value of an in-flight
  // accumulator is undefined until a wait_group covers its MMA (the hardware
  // writes it asynchronously), and an A register must keep its value; either
  // access faults at this instruction.
  void check_inflight(size_t pc) {
    const Instr& in = k.code[pc];
    if (in.guard != kNoGuard && (r[in.guard] & 1) == ((in.flags & kGuardNeg) ? 1u : 0u)) return;
    for (uint32_t j = P.mma_use_begin[pc]; j < P.mma_use_begin[pc + 1]; ++j)
      if (inflight[P.mma_uses[j]] & kAccInFlight) inflight_fault(pc, P.mma_uses[j], "read");
    for (uint32_t j = P.mma_def_begin[pc]; j < P.mma_def_begin[pc + 1]; ++j)
      if (inflight[P.mma_defs[j]]) inflight_fault(pc, P.mma_defs[j], "written");
  }

  [[noreturn]] __attribute__((noinline)) void inflight_fault(size_t pc, uint32_t i,
                                                             const char* how) {
    const uint32_t slot = P.mma_slots[i];
    const bool acc = inflight[i] & kAccInFlight;
    impl::current(place(pc));
    impl::raise(acc ? "wgmma accumulator hazard" : "wgmma A-operand hazard", t.tid, place(pc),
                fmt("register %s is %s while it belongs to an MMA in flight: ",
                    k.slot_name[slot].c_str(), how) +
                    impl::mma_inflight_note(t, &r[slot]) +
                    (acc ? "; its value is undefined until a wgmma.wait_group covers the MMA"
                         : "; it must keep its value until a wgmma.wait_group covers the MMA"));
  }

  // Destination and source register widths in bytes.
  int slot_bytes(uint32_t slot) const { return std::max(1, type_bits(k.slot_type[slot]) / 8); }

  void put(uint32_t slot, uint64_t raw, int elem_bytes, bool sign) {
    const int bits = elem_bytes * 8;
    uint64_t v = bits >= 64 ? raw : raw & ((uint64_t(1) << bits) - 1);
    if (sign && bits < 64 && (v >> (bits - 1) & 1)) v |= ~uint64_t(0) << bits;
    const int dbits = type_bits(k.slot_type[slot]);
    if (dbits > 0 && dbits < 64) v &= (uint64_t(1) << dbits) - 1;
    r[slot] = v;
  }

  // Element slots of a register or vector operand.
  uint32_t elem_slot(const Operand& o, int e) const {
    return o.kind == Kind::Vec ? k.vec[o.idx + uint32_t(e)] : o.idx;
  }

  // An element of 1, 2, 4 or 8 bytes, moved at its own width (a copy of a
  // variable length would write a wide value in pieces and read it back whole,
  // which stalls on the store buffer).
  static uint64_t get_bytes(const uint8_t* p, int bytes) {
    switch (bytes) {
      case 1:
        return *p;
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      default: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
      }
    }
  }
  static void put_bytes(uint8_t* p, uint64_t v, int bytes) {
    switch (bytes) {
      case 1:
        *p = uint8_t(v);
        break;
      case 2: {
        const uint16_t x = uint16_t(v);
        std::memcpy(p, &x, 2);
        break;
      }
      case 4: {
        const uint32_t x = uint32_t(v);
        std::memcpy(p, &x, 4);
        break;
      }
      default:
        std::memcpy(p, &v, 8);
        break;
    }
  }

  void load_store(const Instr& in, size_t pc) {
    const bool is_ld = in.op == Op::Ld;
    const Operand& ao = in.o[is_ld ? 1 : 0];
    const Operand& vo = in.o[is_ld ? 0 : 1];
    const int eb = type_bits(in.type) / 8;
    const int n = in.vec;
    const size_t bytes = size_t(eb) * size_t(n);
    const uint64_t addr = address(ao);
    uint8_t buf[64];
    const Place p = place(pc);
    if (!is_ld)
      for (int e = 0; e < n; ++e) put_bytes(buf + e * eb, r[elem_slot(vo, e)], eb);
    switch (in.space) {
      case Space::Global:
        if (is_ld)
          sim::ld_global(buf, reinterpret_cast<const void*>(uintptr_t(addr)), bytes, p);
        else
          sim::st_global(reinterpret_cast<void*>(uintptr_t(addr)), buf, bytes, p);
        break;
      case Space::Shared: {
        char* ptr = b.smem + uint32_t(addr);
        if (addr >> 32) ptr = b.smem + addr;  // out of the window: the check reports it
        if (is_ld)
          sim::ld_shared(buf, ptr, bytes, p);
        else
          sim::st_shared(ptr, buf, bytes, p);
        break;
      }
      case Space::Local: {
        impl::current(p);
        if (addr % bytes) misaligned(t, p, is_ld ? "ld.local" : "st.local", addr, bytes);
        if (addr + bytes > local.size() || addr + bytes < addr)
          local_fault(t, p, is_ld ? "ld.local" : "st.local", addr, bytes, local.size());
        if (is_ld)
          std::memcpy(buf, local.data() + addr, bytes);
        else
          std::memcpy(local.data() + addr, buf, bytes);
        break;
      }
      case Space::Param: {
        impl::current(p);
        if (addr % std::min<size_t>(bytes, 16))
          misaligned(t, p, is_ld ? "ld.param" : "st.param", addr, bytes);
        if (addr >= kCallParamBase) {
          const uint64_t off = addr - kCallParamBase;
          if (off + bytes > call_param.size())
            impl::raise("invalid parameter access", t.tid, p,
                        fmt("%zu bytes at call-parameter offset %llu are outside the %zu bytes "
                            "declared",
                            bytes, (unsigned long long)off, call_param.size()));
          if (is_ld)
            std::memcpy(buf, call_param.data() + off, bytes);
          else
            std::memcpy(call_param.data() + off, buf, bytes);
        } else {
          if (!is_ld)
            impl::raise("invalid parameter access", t.tid, p, "st.param to a kernel parameter");
          if (addr + bytes > record_bytes)
            impl::raise("invalid parameter access", t.tid, p,
                        fmt("ld.param of %zu bytes at offset %llu is outside the %zu-byte "
                            "parameter record",
                            bytes, (unsigned long long)addr, record_bytes));
          std::memcpy(buf, record + addr, bytes);
        }
        break;
      }
      default:
        impl::raise("unsupported PTX", t.tid, p, "state space not executed");
    }
    if (is_ld) {
      const bool sign = is_signed(in.type);
      for (int e = 0; e < n; ++e) put(elem_slot(vo, e), get_bytes(buf + e * eb, eb), eb, sign);
    }
  }

  void cvta(const Instr& in) {
    uint64_t v = r[in.o[1].idx];
    const bool to = in.sub == kCvtaTo;
    switch (in.space) {
      case Space::Local:
        v = to ? v - reinterpret_cast<uintptr_t>(local.data())
               : v + reinterpret_cast<uintptr_t>(local.data());
        break;
      case Space::Shared:
        v = to ? v - reinterpret_cast<uintptr_t>(b.smem) : v + reinterpret_cast<uintptr_t>(b.smem);
        break;
      default:  // global (and param): generic addresses are the host addresses
        break;
    }
    if (in.type == Type::U32) v &= 0xffffffffu;
    r[in.o[0].idx] = v;
  }

  void shfl(const Instr& in, size_t pc) {
    // shfl.sync with the segment rules of the PTX ISA: c = {segmask[12:8], cval[4:0]}.
    const uint32_t a = uint32_t(r[in.o[1].idx]);
    const uint32_t bval = uint32_t(r[in.o[2].idx]) & 31;
    const uint32_t c = uint32_t(r[in.o[3].idx]);
    const uint32_t mask = uint32_t(r[in.o[4].idx]);
    const uint32_t cval = c & 31, seg = (c >> 8) & 31;
    const int lane = t.lane;
    const int max_lane = int((uint32_t(lane) & seg) | (cval & ~seg));
    const int min_lane = int(uint32_t(lane) & seg);
    int j = lane;
    bool pval = true;
    switch (in.sub) {
      case kShflUp:
        j = lane - int(bval);
        pval = j >= max_lane;
        break;
      case kShflDown:
        j = lane + int(bval);
        pval = j <= max_lane;
        break;
      case kShflBfly:
        j = lane ^ int(bval);
        pval = j <= max_lane;
        break;
      default:
        j = min_lane | int(bval & ~seg);
        pval = j <= max_lane;
        break;
    }
    if (!pval) j = lane;
    const uint32_t v = sim::shfl(Shfl::Idx, mask, a, j, place(pc));
    const Operand& d = in.o[0];
    r[d.idx] = v;
    if (d.kind == Kind::RegPred) r[uint32_t(d.imm)] = pval ? 1 : 0;
  }

  void wgmma_fence(size_t pc) {
    for (size_t i = 0; i < P.mma_slots.size(); ++i) mma_image[i] = r[P.mma_slots[i]];
    sim::wgmma_fence(place(pc));
  }

  // A register an mma_async reads was written after the thread's wgmma.fence
  // when its value differs from the one there (as for the C++ kernels, a
  // write of the same value is not seen; a register in flight holds the poison
  // of its MMA, which chains on).
  void check_fenced(const Operand& o, const char* what, size_t pc) {
    if (!b.checks) return;
    for (uint16_t e = 0; e < o.count; ++e) {
      const uint32_t slot = k.vec[o.idx + e];
      const uint32_t before = uint32_t(mma_image[size_t(P.mma_index[slot])]);
      const uint32_t now = uint32_t(r[slot]);
      if (before != now && before != impl::kPoisonBits && now != impl::kPoisonBits)
        impl::raise("wgmma register hazard", t.tid, place(pc),
                    fmt("%s register %s (%s[%d]) of this wgmma.mma_async was written after the "
                        "thread's wgmma.fence (0x%08x there, 0x%08x at the MMA); register writes "
                        "must precede the fence",
                        what, k.slot_name[slot].c_str(), what[0] == 'A' ? "a" : "d", int(e),
                        before, now));
    }
  }

  void mma(const Instr& in, size_t pc) {
    const int n = int(in.sub) * 8;
    const bool rs = in.o[1].kind == Kind::Vec;
    const Place p = place(pc);
    if (t.fenced) {
      check_fenced(in.o[0], "accumulator", pc);
      if (rs) check_fenced(in.o[1], "A", pc);
    }
    float* d[128];
    for (int e = 0; e < n / 2; ++e)
      d[e] = reinterpret_cast<float*>(&r[k.vec[in.o[0].idx + uint32_t(e)]]);
    const uint32_t* a[4] = {};
    if (rs)
      for (int e = 0; e < 4; ++e)
        a[e] = reinterpret_cast<const uint32_t*>(&r[k.vec[in.o[1].idx + uint32_t(e)]]);
    const uint64_t desc_a = rs ? 0 : r[in.o[1].idx];
    const uint64_t desc_b = r[in.o[2].idx];
    const int scale_d = int(r[in.o[3].idx] & 1);
    sim::wgmma_issue(n, in.type2 == Type::BF16 ? MmaType::BF16 : MmaType::F16, rs, desc_a,
                     rs ? a : nullptr, desc_b, d, scale_d, (in.flags & kNegA) ? -1 : 1,
                     (in.flags & kNegB) ? -1 : 1, (in.flags & kTransA) ? 1 : 0,
                     (in.flags & kTransB) ? 1 : 0, p);
  }

  void call(const Instr& in, size_t pc) {
    const Place p = place(pc);
    impl::current(p);
    // vprintf(format, args): the format a generic pointer to a module
    // string, the arguments packed at their natural alignment in local memory.
    auto param = [&](int i) {
      const uint64_t off = r[in.o[i].idx] - kCallParamBase;
      uint64_t v = 0;
      if (off + 8 <= call_param.size()) std::memcpy(&v, call_param.data() + off, 8);
      return v;
    };
    if (in.nops < 3) impl::raise("invalid vprintf", t.tid, p, "vprintf without a format");
    const uint64_t fmt_addr = param(2);
    const uint64_t args = in.nops > 3 ? param(3) : 0;
    std::string fmt_str;
    if (!string_at(fmt_addr, &fmt_str))
      impl::raise_device(kIllegalAddress, "invalid vprintf", t.tid, p,
                         fmt("format pointer 0x%llx is not a string of the module",
                             (unsigned long long)fmt_addr));
    const uintptr_t lb = reinterpret_cast<uintptr_t>(local.data());
    size_t off = 0;
    auto arg = [&](size_t size, uint64_t* v) {
      off = (off + size - 1) / size * size;
      *v = 0;
      if (args < lb || args + off + size > lb + local.size())
        impl::raise_device(kIllegalAddress, "invalid vprintf", t.tid, p,
                           "argument buffer outside the thread's local memory");
      std::memcpy(v, reinterpret_cast<const void*>(uintptr_t(args + off)), size);
      off += size;
    };
    std::string out;
    for (size_t i = 0; i < fmt_str.size(); ++i) {
      if (fmt_str[i] != '%') {
        out += fmt_str[i];
        continue;
      }
      size_t j = i + 1;
      if (j < fmt_str.size() && fmt_str[j] == '%') {
        out += '%';
        i = j;
        continue;
      }
      while (j < fmt_str.size() && std::strchr("-+ #0", fmt_str[j])) ++j;
      while (j < fmt_str.size() && (std::isdigit(uint8_t(fmt_str[j])) || fmt_str[j] == '.')) ++j;
      int longs = 0;
      while (j < fmt_str.size() && std::strchr("hlLqjzt", fmt_str[j])) {
        if (std::strchr("lLqjzt", fmt_str[j])) ++longs;
        ++j;
      }
      if (j >= fmt_str.size()) break;
      const char conv = fmt_str[j];
      std::string format_flags = fmt_str.substr(i, j - i);
      format_flags.erase(std::remove_if(format_flags.begin(), format_flags.end(),
                                [](char ch) { return std::strchr("hlLqjzt", ch) != nullptr; }),
                 format_flags.end());
      char piece[512];
      uint64_t v;
      if (std::strchr("diouxXc", conv)) {
        arg(longs ? 8 : 4, &v);
        const std::string f = format_flags + (longs ? "ll" : "") + conv;
        if (longs)
          snprintf(piece, sizeof piece, f.c_str(), (long long)v);
        else
          snprintf(piece, sizeof piece, f.c_str(), int(uint32_t(v)));
      } else if (std::strchr("feEgGaA", conv)) {
        arg(8, &v);
        double dv;
        std::memcpy(&dv, &v, 8);
        snprintf(piece, sizeof piece, (format_flags + conv).c_str(), dv);
      } else if (conv == 's') {
        arg(8, &v);
        std::string s;
        if (!string_at(v, &s)) s = "(null)";
        snprintf(piece, sizeof piece, (format_flags + 's').c_str(), s.c_str());
      } else if (conv == 'p') {
        arg(8, &v);
        snprintf(piece, sizeof piece, "0x%llx", (unsigned long long)v);
      } else {
        snprintf(piece, sizeof piece, "%s", (format_flags + conv).c_str());
      }
      out += piece;
      i = j;
    }
    sim::device_printf("%s", out.c_str());
    if (in.o[0].kind == Kind::Sym) {
      const uint64_t roff = r[in.o[0].idx] - kCallParamBase;
      const uint32_t n = uint32_t(out.size());
      if (roff + 4 <= call_param.size()) std::memcpy(call_param.data() + roff, &n, 4);
    }
  }

  // The NUL-terminated string at a generic address inside a module-scope
  // variable or the thread's local memory.
  bool string_at(uint64_t addr, std::string* s) const {
    auto within = [&](const uint8_t* base, size_t size) {
      const uintptr_t lo = reinterpret_cast<uintptr_t>(base);
      if (addr < lo || addr >= lo + size) return false;
      const char* c = reinterpret_cast<const char*>(uintptr_t(addr));
      const size_t avail = size_t(lo + size - addr);
      const size_t len = strnlen(c, avail);
      s->assign(c, len);
      return true;
    };
    if (within(local.data(), local.size())) return true;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const Loaded_module* lm : g_all_modules)
      for (const auto& g : lm->global_data)
        if (within(g.data(), g.size())) return true;
    return false;
  }

  // The memory, synchronisation and call forms (the primitives may switch
  // fibers and raise faults).
  __attribute__((noinline)) void external(const Instr& in, size_t cur) {
    switch (in.op) {
      case Op::Ld:
      case Op::St:
        load_store(in, cur);
        break;
      case Op::Cvta:
        cvta(in);
        break;
      case Op::CpAsync: {
        const uint64_t dst = address(in.o[0]), src = address(in.o[1]);
        const int size = int(in.o[2].imm);
        const int src_size = in.nops > 3 ? int(uint32_t(r[in.o[3].idx])) : size;
        char* ptr = (dst >> 32) ? b.smem + dst : b.smem + uint32_t(dst);
        sim::cp_async(ptr, reinterpret_cast<const void*>(uintptr_t(src)), size, src_size,
                      place(cur));
        break;
      }
      case Op::CpAsyncCommit:
        sim::cp_async_commit(place(cur));
        break;
      case Op::CpAsyncWait:
        sim::cp_async_wait(int(r[in.o[0].idx]), place(cur));
        break;
      case Op::FenceProxyAsync:
        sim::fence_proxy_async(place(cur));
        break;
      case Op::Bar: {
        if (in.sub == kBarRedOr) {
          const int n = in.nops;
          const int id = int(uint32_t(r[in.o[1].idx]));
          const int count = n == 4 ? int(uint32_t(r[in.o[2].idx])) : -1;
          bool pred = (r[in.o[n - 1].idx] & 1) != 0;
          if (in.o[n - 1].flags & kNot) pred = !pred;
          r[in.o[0].idx] = sim::bar_red_or(id, count, pred, place(cur)) ? 1 : 0;
          break;
        }
        const int id = int(uint32_t(r[in.o[0].idx]));
        const int count = in.nops > 1 ? int(uint32_t(r[in.o[1].idx])) : -1;
        if (count == -1 && in.nops > 1) {
          impl::current(place(cur));
          impl::raise("invalid barrier", t.tid, place(cur),
                      fmt("barrier %d: thread count %d is not a positive multiple of 32", id,
                          count));
        }
        if (in.sub == kBarArrive)
          sim::bar_arrive(id, count, place(cur));
        else
          sim::bar_sync(id, count, place(cur));
        break;
      }
      case Op::BarWarpSync:
        sim::syncwarp(uint32_t(r[in.o[0].idx]), place(cur));
        break;
      case Op::Shfl:
        shfl(in, cur);
        break;
      case Op::Prefetch:
        // A hint: no effect on memory or results; its address is checked as
        // the C++ primitive checks it.
        sim::prefetch_l2(reinterpret_cast<const void*>(uintptr_t(address(in.o[0]))), place(cur));
        break;
      case Op::Vote: {
        // vote.sync.any.pred: the emulator's ballot over the member mask.
        bool pred = (r[in.o[1].idx] & 1) != 0;
        if (in.o[1].flags & kNot) pred = !pred;
        const uint32_t mask = uint32_t(r[in.o[2].idx]);
        r[in.o[0].idx] = sim::ballot(mask, pred, place(cur)) != 0 ? 1 : 0;
        break;
      }
      case Op::WgmmaFence:
        wgmma_fence(cur);
        break;
      case Op::WgmmaMma:
        mma(in, cur);
        refresh_inflight();
        break;
      case Op::WgmmaCommit:
        sim::wgmma_commit(place(cur));
        break;
      case Op::WgmmaWait:
        sim::wgmma_wait(int(r[in.o[0].idx]), place(cur));
        refresh_inflight();
        break;
      case Op::Call:
        call(in, cur);
        break;
      case Op::Trap:
        sim::trap(place(cur));
        break;
      default:
        impl::current(place(cur));
        impl::raise("unsupported PTX", t.tid, place(cur),
                    "instruction " + form_name(in) + " is not executed");
    }
  }

  [[noreturn]] __attribute__((noinline)) void unwritten_read(size_t pc, uint32_t i) {
    impl::current(place(pc));
    impl::raise("uninitialised register", t.tid, place(pc),
                fmt("register %s is read before this thread has written it (it would hold "
                    "whatever the register held before the kernel)",
                    k.slot_name[P.unwritten[i]].c_str()));
  }

  // An instruction that names a register some path reads before writing it
  // (Step::kChecked): a read of one this thread has not written faults; then
  // the instruction runs as its own step would. Returns false at ret/exit;
  // pc is the next instruction's, n the count of executed instructions.
  bool checked(size_t& pc, uint64_t& n) {
    const Step& u = P.unchecked[pc];
    const Instr& in = k.code[pc];
    const uint32_t* reads = P.reads_of.data() + P.read_begin[pc];
    const uint32_t* reads_end = P.reads_of.data() + P.read_begin[pc + 1];
    auto check = [&](uint32_t i) {
      if (!written[i]) unwritten_read(pc, i);
    };
    if (u.guard != kNoGuard) {
      const int32_t g = P.unwritten_index[u.guard];
      if (g >= 0) check(uint32_t(g));
      if ((r[u.guard] & 1) == u.guard_neg) {
        --n;  // not executed
        ++pc;
        return true;
      }
    }
    for (const uint32_t* i = reads; i != reads_end; ++i) check(*i);
    size_t next = pc + 1;
    if (exec_step(u, r)) {
    } else if (u.code == Step::kBra) {
      next = u.d;
    } else if (u.code == Step::kRet) {
      return false;
    } else if (u.code == Step::kGeneral) {
      exec_alu_general(in, r);
    } else {
      executed = n;
      external(in, pc);
    }
    for (uint32_t i = P.write_begin[pc]; i < P.write_begin[pc + 1]; ++i)
      written[P.writes_of[i]] = 1;
    pc = next;
    return true;
  }

  void run() {
    start();
    const Instr* const code = k.code.data();
    const Step* steps = active_steps;  // reloaded after every external instruction
    uint64_t* const regs = r;
    const size_t end = k.code.size();
    struct Count {
      Block& b;
      const uint64_t& n;
      ~Count() { b.counters.ptx_instructions += n; }
    } count{b, executed};
    // The loop keeps pc and the count in registers; the count is stored
    // before every call that can raise or switch fibers.
    uint64_t n = 0;
    size_t pc = 0;
    while (pc < end) {
      const Step* sp = &steps[pc];
      if (__builtin_expect(sp->code == Step::kInflight, 0)) {
        executed = n;
        check_inflight(pc);
        sp = &P.steps[pc];
      }
      const Step& s = *sp;
      if (s.guard != kNoGuard && (regs[s.guard] & 1) == s.guard_neg) {
        ++pc;
        continue;
      }
      ++n;
      if (exec_step(s, regs)) {
        ++pc;
        continue;
      }
      switch (s.code) {
        case Step::kBra:
          pc = s.d;
          continue;
        case Step::kRet:
          executed = n;
          return;
        case Step::kGeneral:
          exec_alu_general(code[pc], regs);
          ++pc;
          continue;
        case Step::kChecked: {
          // An unguarded ALU step: its reads checked here, in the loop.
          const Step& u = P.unchecked[pc];
          if (u.code >= Step::kMov32 && u.guard == kNoGuard) {
            for (uint32_t i = P.read_begin[pc]; i < P.read_begin[pc + 1]; ++i)
              if (!written[P.reads_of[i]]) {
                executed = n;
                unwritten_read(pc, P.reads_of[i]);
              }
            exec_step(u, regs);
            for (uint32_t i = P.write_begin[pc]; i < P.write_begin[pc + 1]; ++i)
              written[P.writes_of[i]] = 1;
            ++pc;
            continue;
          }
          executed = n;
          if (!checked(pc, n)) {
            executed = n;
            return;
          }
          steps = active_steps;
          continue;
        }
        default:
          executed = n;
          external(code[pc], pc);
          steps = active_steps;
          ++pc;
          continue;
      }
    }
    executed = n;
  }
};

// The mangled name of a host function of the emulated library.
std::string mangled_name(const void* func) {
  Dl_info info;
  if (func && dladdr(func, &info) && info.dli_sname && info.dli_saddr == func)
    return info.dli_sname;
  return "";
}

}  // namespace

// The kernel launch_ptx() runs (for the launch on this host thread).
thread_local const Prepared* tl_forced = nullptr;

bool exec_mode_ptx() {
  const char* e = std::getenv("KAVRO_EMU_EXEC");
  return e && std::strcmp(e, "ptx") == 0;
}

std::string ptx_dir() {
  const char* d = std::getenv("KAVRO_PTX_DIR");
  return d && *d ? d : SIM_PTX_DEFAULT_DIR;
}

}  // namespace ptx

namespace impl {

bool ptx_launch_body(const void* func, const char* name, void* record, size_t record_bytes,
                     std::function<void()>* body) {
  const ptx::Prepared* P = ptx::tl_forced;
  if (!P && !ptx::exec_mode_ptx()) return false;
  const std::string dir = P ? std::string() : ptx::ptx_dir();
  const std::string mangled = P ? P->k->name : ptx::mangled_name(func);
  if (!P) {
    std::lock_guard<std::mutex> lock(ptx::g_mu);
    ptx::Ptx_dir& D = ptx::load_dir(dir);
    if (!D.error.empty()) throw Fault(fmt("PTX load failed for %s: ", name) + D.error);
    auto it = D.kernels.find(mangled);
    if (it != D.kernels.end()) P = it->second;
  }
  if (!P)
    throw Fault(fmt("no PTX for kernel %s (entry '%s') in %s", name, mangled.c_str(),
                    dir.c_str()));
  if (record_bytes != P->k->param_bytes)
    throw Fault(fmt("parameter record of kernel %s has %zu bytes, its PTX declares %u", name,
                    record_bytes, P->k->param_bytes));
  const uint8_t* rec = static_cast<const uint8_t*>(record);
  *body = [P, rec, record_bytes] {
    ptx::Runner run(*P, rec, record_bytes);
    run.run();
  };
  return true;
}

const char* ptx_instruction_text(Place p) {
  std::lock_guard<std::mutex> lock(ptx::g_mu);
  for (const ptx::Loaded_module* m : ptx::g_all_modules) {
    if (m->file.c_str() != p.file) continue;
    for (const ptx::Kernel& k : m->mod.kernels)
      for (size_t i = 0; i < k.line.size(); ++i)
        if (int(k.line[i]) == p.line) return k.text[i].c_str();
  }
  return nullptr;
}

}  // namespace impl

void launch_ptx(const std::string& text, const char* module_name, const char* kernel, Dim3 grid,
                Dim3 block, size_t dynamic_smem_bytes, void* record, size_t record_bytes) {
  const ptx::Prepared* P = nullptr;
  {
    std::lock_guard<std::mutex> lock(ptx::g_mu);
    static std::vector<std::unique_ptr<ptx::Loaded_module>> kept;  // alive for the process
    auto m = std::make_unique<ptx::Loaded_module>();
    m->file = module_name;
    try {
      m->mod = ptx::parse_module(text, m->file);
    } catch (const ptx::Parse_error& e) {
      throw Fault(std::string("PTX refused at load: ") + e.what());
    }
    for (const ptx::Global& g : m->mod.globals) {
      std::vector<uint8_t> data(std::max<uint64_t>(g.size, 1), 0);
      std::copy(g.init.begin(), g.init.begin() + std::min(g.init.size(), data.size()),
                data.begin());
      m->global_data.push_back(std::move(data));
    }
    for (const ptx::Kernel& k : m->mod.kernels) ptx::prepare(*m, k);
    for (auto& p : m->prepared)
      if (p->k->name == kernel) P = p.get();
    ptx::g_all_modules.push_back(m.get());
    kept.push_back(std::move(m));
  }
  if (!P) throw Fault(impl::fmt("no kernel %s in the PTX module %s", kernel, module_name));
  static const int key = 0;
  ptx::tl_forced = P;
  struct Reset {
    ~Reset() { ptx::tl_forced = nullptr; }
  } reset;
  launch(&key, kernel, grid, block, dynamic_smem_bytes, [] {}, record, record_bytes);
}

}  // namespace sim
