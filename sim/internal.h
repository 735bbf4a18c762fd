#pragma once
// Internal state of the emulator: fibers, blocks, launches, and the functions
// its sources share. Not part of the interface; only sim/*.cpp include it.

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/sim.h"

#if defined(SIM_FORCE_UCONTEXT) || (!defined(__x86_64__) && !defined(__aarch64__))
#include <ucontext.h>
#define SIM_UCONTEXT 1
#endif

namespace sim {
namespace impl {

constexpr int kMaxThreads = 1024;
constexpr size_t kSmemLimit = 232448;  // sm_90 per-block shared memory
constexpr size_t kSmemWindow = 256 * 1024;
constexpr size_t kDefaultMaxDynamicSmem = 48 * 1024;
constexpr uint32_t kPoisonBits = 0x7fdead5au;  // quiet NaN left in in-flight accumulators

// ------------------------------------------------------------------ fibers
struct Stack {
  char* map = nullptr;  // mapping start (guard page)
  size_t map_size = 0;
  char* top = nullptr;  // highest usable address, 16-aligned
};
Stack stack_alloc(size_t usable_bytes);
void stack_free(Stack& s);

struct Context {
#if defined(SIM_UCONTEXT)
  ucontext_t uc;
#else
  void* sp = nullptr;
#endif
};
// Prepares `ctx` to run fn(arg) on `stack` when first switched to. fn must not return.
void context_make(Context* ctx, const Stack& stack, void (*fn)(void*), void* arg);
// Saves the current context in `from` and resumes `to`.
void context_switch(Context* from, Context* to);

// Unwinds a fiber's own stack when its block is abandoned or it faults.
struct FiberAbort {};

// ------------------------------------------------------------------ per-thread state
struct AsyncCopy {
  uint32_t dst;    // smem offset
  uint8_t size;    // cp_size
  uint32_t group;  // commit-group number (the thread's commit count at issue)
  uint32_t site;
  uint8_t data[16];  // source bytes read at issue, zero filled past src_size
};

enum class WaitKind : uint8_t { None, Barrier, Warp, Mma };

struct Frag;  // in-flight accumulator fragment (wgmma.cpp)

// A registers of an in-flight RS mma_async: they must keep their values until
// the thread's wait_group that covers the instruction.
struct PendingA {
  const uint32_t* reg[4];
  uint32_t val[4];
  uint32_t group;  // the thread's commit group of the instruction
  Place place;     // the mma_async
};

struct Thread {
  int tid = 0, warp = 0, lane = 0;
  Context ctx;
  bool started = false, exited = false, blocked = false;
  // What a blocked thread waits on (for deadlock reports).
  WaitKind wait = WaitKind::None;
  int wait_id = 0, wait_count = 0;
  const char* wait_what = "";
  Place wait_place{"?", 0};
  Place last_place{"?", 0};
  // Warp collectives deposit the result here.
  uint32_t coll_result = 0;
  // The result of the thread's last bar.red.or.
  bool bar_red_result = false;
  // cp.async
  std::vector<AsyncCopy> copies;
  size_t copies_head = 0;
  uint32_t cp_groups = 0;  // committed groups
  // static smem allocation cursor
  size_t static_index = 0;
  // Proxy fences: clock of each fence.proxy.async that follows a shared write
  // of this thread (a write made when k fences were recorded is published to
  // the async proxy by fence k, once that fence is ordered before the reader).
  std::vector<uint32_t> proxy_fence_clk;
  bool proxy_dirty = false;  // shared write since the last recorded fence
  // wgmma
  bool fenced = false;
  uint32_t fences = 0, waits = 0;  // wgmma.fence / wait_group executed
  // Stack image at the last wgmma.fence: registers an mma_async reads must
  // hold the values they had there (no writes between fence and MMA).
  uintptr_t fence_lo = 0, fence_hi = 0;
  std::vector<char> fence_image;
  std::vector<PendingA> pending_a;
  uint32_t mma_issued = 0;
  uint32_t mma_groups = 0;   // committed
  std::vector<Frag*> frags;  // live accumulator fragments
  bool vc_changed = true;    // since its last join into the warpgroup's issue clock
  // site cache
  const char* site_file = nullptr;
  int site_line = -1;
  uint32_t site_id = 0;
};

// ------------------------------------------------------------------ block-level objects
struct Bar {
  int count = 0;  // 0: idle, -1: all threads (syncthreads), else threads
  int arrived = 0;
  std::vector<uint32_t> lanes;  // per warp: lanes arrived for the warp's current arrival
  std::vector<int> waiters;
  std::vector<uint32_t> join;  // vector clock join of the arrivals
  Place place{"?", 0};
  int first_tid = 0;
  // Per warp, for the warp's current arrival: the instruction its first lane
  // executed (bar is .aligned: every lane of a warp executes the same one).
  std::vector<Place> warp_place;
  std::vector<uint8_t> warp_wait;
  // bar.red.or: whether this instance reduces (every arrival must, or none)
  // and the OR of the predicates arrived so far.
  bool red = false;
  bool red_or = false;
};

enum class CollKind : uint8_t { Shfl, Ballot, SyncWarp };
struct Coll {
  bool active = false;
  CollKind kind = CollKind::Shfl;
  Shfl mode = Shfl::Idx;
  uint32_t mask = 0, arrived = 0;
  Place place{"?", 0};
  uint32_t value[32];
  int arg[32];
};

// Shadow state of one shared-memory byte (FastTrack-style epochs).
struct Cell {
  uint32_t w_clk, w_site, r_clk, r_site;
  uint16_t w_tid, r_tid;
  uint32_t rset;    // 1 + index of a read set when reads are concurrent, else 0
  uint32_t w_fseq;  // writer's recorded proxy fences at the write
};
struct ReadEntry {
  uint32_t clk, site;
  uint16_t tid;
};
// Concurrent reads of one cell: a short list of epochs, or a full read vector
// (clock and site per thread) once many threads read concurrently.
struct ReadSet {
  std::vector<ReadEntry> list;
  std::vector<uint32_t> clk, site;  // full form when clk is not empty
};

// The k-th execution of one .sync.aligned wgmma instruction by the threads
// of a warpgroup: all execute the same instruction (and wait count).
struct AlignedEntry {
  Place place;
  int arg;
  int first_tid;
  int seen;
};
struct AlignedSeq {
  std::vector<AlignedEntry> e;  // e[k - base]
  uint32_t base = 0;
};

struct MmaInst;
struct WarpGroup {
  std::vector<MmaInst*> insts;  // issue order; insts[k - base] is instruction k
  uint32_t base = 0;            // index of insts[0]
  uint32_t completed = 0;       // instructions [0, completed) are done
  std::vector<int> waiters;
  // The warpgroup's MMA unit is a clock of its own (id nthreads + wg): its
  // operand reads happen after the issues and before the waits that cover them.
  std::vector<uint32_t> issue_join;   // join of the issuers' clocks
  std::vector<uint32_t> group_clock;  // [g]: unit clock once groups <= g completed
  AlignedSeq fences, commits, waits;
};

struct Launch;
struct Worker;

struct Block {
  Worker* w = nullptr;
  Launch* L = nullptr;
  Dim3 idx;
  uint64_t linear = 0;
  int nthreads = 0, nwarps = 0;
  int nclk = 0;  // vector clock length: threads, then one per warpgroup MMA unit
  bool checks = true;
  char* smem = nullptr;  // window base (1024 aligned)
  size_t static_size = 0, dyn_base = 0, dyn_size = 0, smem_size = 0;
  bool layout_frozen = false;
  size_t relayout = 0;  // static bytes a rerun with a known layout needs (0: none)
  std::vector<std::pair<size_t, size_t>> static_allocs;  // offset, bytes
  Thread* threads = nullptr;
  std::vector<uint32_t> live_lanes;  // per warp
  int live_warps = 0;
  // scheduler
  Context sched;
  std::vector<int> queue;
  size_t q_head = 0, q_size = 0;
  Thread* cur = nullptr;
  bool aborting = false;
  // sync
  Bar bars[16];
  std::vector<std::vector<Coll>> colls;  // per warp
  // race detection
  std::vector<uint32_t> vc;  // nclk x nclk
  std::vector<uint32_t> scratch;
  // Shadow state per 16-byte chunk; a chunk whose bytes diverge (partial
  // accesses) is split into per-byte cells.
  std::vector<Cell> chunk;
  std::vector<uint8_t> split;
  std::vector<Cell> shadow;      // per byte, valid in split chunks
  std::vector<uint8_t> pending;  // async-copy writes not yet landed, per byte
  std::vector<ReadSet> rsets;
  std::vector<uint32_t> rset_free;
  // Last (writer, proxy fence) seen published to MMA unit proxy_ok_unit
  // (the unit's clock only grows, so it stays published).
  int proxy_ok_unit = -1;
  uint32_t proxy_ok_tid = UINT32_MAX, proxy_ok_seq = 0;
  // wgmma
  std::vector<WarpGroup> wgs;
  // results
  Counters counters;
  std::string printf_out;
  bool failed = false;  // fault or trap recorded
  bool trapped = false;
  int device_error = 0;  // the runtime error a GPU reports for the fault (0: emulator fault)
  std::string fault;

  uint32_t* vc_of(int id) { return vc.data() + size_t(id) * nclk; }
};

struct Worker {
  std::vector<Stack> stacks;
  std::vector<Thread> threads;
  char* smem_map = nullptr;
  Block block;
  std::vector<Place> sites;
  std::unordered_map<uint64_t, uint32_t> site_index;
  // Recently used sites, direct-mapped by line: a hit skips the hash lookup.
  struct Site_hint {
    const char* file = nullptr;
    int line = 0;
    uint32_t id = 0;
  };
  static constexpr size_t kSiteHints = 1024;
  std::vector<Site_hint> site_hints = std::vector<Site_hint>(kSiteHints);
  std::vector<MmaInst*> inst_pool;
  std::vector<Frag*> frag_pool;
  ~Worker();
};

struct GlobalRange {
  uintptr_t begin, end;
};
// Provenance tag of a global pointer (see sim::launch): 1 + index of its range
// in the launch's snapshot, in the top 16 bits; 0 for an untagged pointer.
constexpr int kTagShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t(1) << kTagShift) - 1;

struct Launch {
  const void* func;
  const char* name;
  Dim3 grid, block;
  size_t dyn;
  std::atomic<size_t> static_hint{SIZE_MAX};  // static smem bytes, once known
  const std::function<void()>* body;
  bool checks;
  uint64_t nblocks;
  std::vector<GlobalRange> globals;  // sorted snapshot
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  Counters counters;
  std::vector<std::pair<uint64_t, std::string>> prints;
  uint64_t fault_block = UINT64_MAX;
  std::string fault;
  int device_error = 0;  // of fault_block
  size_t learned_static = SIZE_MAX;
  bool ptx = false;  // the blocks run the kernel's PTX (sim/ptx), not its C++ body
};

// ------------------------------------------------------------------ functions shared by the
// sources SIM_INTERNAL marks functions that were file-local before the runtime was split into
// units: hidden from the library's dynamic symbol table, so calls between the units stay direct
// calls, as they were within one file.
#define SIM_INTERNAL __attribute__((visibility("hidden")))

// ---- scheduler.cpp: blocks, fibers, barriers
// The block the calling worker runs. __thread: constant initialised, so the
// other units reach it without a TLS init check.
extern __thread Block* tl_block;

inline Block& blk() { return *tl_block; }
Thread& current(Place p);  // faults (as sim::Fault on the host) outside a kernel
Thread& current_quiet();   // the same, without recording the place

uint32_t site_of(Block& b, Thread& t, Place p);
Place site_place(Block& b, uint32_t site);

// Blocks the calling fiber until woken; throws FiberAbort if the block is abandoned.
void block_here(Thread& t);
void wake(Block& b, int tid);
// block_here, recording what the fiber waits on (`kind`, `id` and `p`; the
// caller sets wait_count or wait_what before) for deadlock reports.
inline void wait_here(Thread& t, WaitKind kind, int id, Place p) {
  t.wait = kind;
  t.wait_id = id;
  t.wait_place = p;
  block_here(t);
}

// Runs the blocks of launch L on `nworkers` workers (the caller's thread is
// one of them); returns when every worker has stopped.
SIM_INTERNAL void run_grid(Launch& L, int nworkers);

// ---- runtime.cpp: fault reports
std::string fmt(const char* f, ...);
std::string format_header(Block& b, const char* kind, int tid, Place p);
// Records a fault for thread `tid` at `p`; the caller then unwinds (throw FiberAbort).
void record_fault(Block& b, const char* kind, int tid, Place p, const std::string& detail);
[[noreturn]] void raise(const char* kind, int tid, Place p, const std::string& detail);
// A fault a GPU reports as runtime error `error` (illegal or misaligned address).
[[noreturn]] void raise_device(int error, const char* kind, int tid, Place p,
                               const std::string& detail);

// ---- race.cpp: the race detector
// Shared-memory accesses (offsets into the window); check hazards and races.
void smem_check_read(Block& b, Thread& t, uint32_t off, uint32_t len, uint32_t site, Place p,
                     bool async_check = true);
void smem_check_write(Block& b, Thread& t, uint32_t off, uint32_t len, uint32_t site, Place p);
// A read by clock `id` (a warpgroup's MMA unit); faults name thread `tid`.
void smem_check_read_as(Block& b, Thread& t, int id, uint32_t off, uint32_t len, uint32_t site,
                        Place p);
void vc_join(uint32_t* __restrict dst, const uint32_t* __restrict src, int n);

// ---- warp.cpp: warp collectives
// Thread-exit check: a lane that exits while named in a pending warp
// collective faults.
SIM_INTERNAL void warp_thread_exit(Block& b, Thread& t);

// ---- kernel_api.cpp: kernel-side primitives
// Offset into the shared window of `len` bytes at `ptr`; an access outside the
// block's shared memory is an illegal address.
uint32_t smem_offset(Block& b, const void* ptr, size_t len, Place p, int tid);
// Lands the thread's async copies of commit groups below `limit` (at a wait,
// and all of them at thread exit).
SIM_INTERNAL void land_until(Block& b, Thread& t, uint32_t limit);

// ---- global_memory.cpp: registered storage and provenance
// The registered ranges, overlapping ones merged, sorted: a launch's snapshot.
SIM_INTERNAL std::vector<GlobalRange> globals_snapshot();
// Tags the record's pointers into registered storage with their range (see
// sim::launch); `globals` is the launch's snapshot.
SIM_INTERNAL void tag_record(void* record, size_t bytes, const std::vector<GlobalRange>& globals);
// A global access of `bytes` at `ptr`, which may carry a provenance tag:
// tagged pointers must stay inside the allocation their tag names, untagged
// ones inside any registered range. Returns the address without its tag.
SIM_INTERNAL const void* check_global(Thread& t, const void* ptr, size_t bytes, const char* what,
                                      Place p);
// After an ld.global of `bytes` at `src` (untagged): runs the concurrent
// writer (sim::set_concurrent_writer) when this is the load it waits for.
SIM_INTERNAL void after_global_load(const void* src, size_t bytes);

// ---- ptx/exec.cpp: the PTX executor
// With KAVRO_EMU_EXEC=ptx, sets `body` to run the PTX of `func` (the module
// entry of its mangled name) and returns true; a kernel without PTX, a PTX
// folder that does not load or a record of another size than the kernel's
// .param declaration throw Fault. False (body untouched) otherwise.
SIM_INTERNAL bool ptx_launch_body(const void* func, const char* name, void* record,
                                  size_t record_bytes, std::function<void()>* body);
// The text of the PTX instruction at `p` when p names a loaded PTX line, else null.
SIM_INTERNAL const char* ptx_instruction_text(Place p);

// ---- wgmma.cpp: hooks of the warpgroup MMA used by the scheduler
void mma_thread_exit(Block& b, Thread& t);
// Registers of this thread's MMAs in flight (issued and not yet covered by a
// wait_group): the accumulators, and the A registers of RS instructions (kept
// with checks on). The PTX executor faults on any access to the former and on
// writes to the latter.
void mma_inflight_registers(const Thread& t, std::vector<const void*>* acc,
                            std::vector<const void*>* a);
// Which in-flight MMA register `reg` belongs to, for a fault report: "accumulator
// d[5] of the wgmma.mma_async at f.ptx:120, not yet committed ...".
std::string mma_inflight_note(const Thread& t, const void* reg);
void mma_block_reset(Block& b);
void mma_inst_free(MmaInst* i);

// Same instruction: the same source line reached through the same call chain.
inline bool same_place(Place a, Place b) {
  return a.line == b.line && a.chain == b.chain &&
         (a.file == b.file || __builtin_strcmp(a.file, b.file) == 0);
}
// " (...)" when a and b are one source line reached through different call
// chains, else "".
const char* chain_note(Place a, Place b);
// `p` with the calling thread's call chain (the return addresses from the
// primitive up to the fiber's entry); kernel code is compiled with frame
// pointers. A thread that runs PTX has no call chain: its places are PTX lines.
Place with_chain(Block& b, Thread& t, Place p);

}  // namespace impl
}  // namespace sim
