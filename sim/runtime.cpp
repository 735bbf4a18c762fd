// Launches, scheduling, synchronisation, warp exchange, memory, async copies,
// printf/trap and maths of the SIMT emulator.
//
// Scheduling: every thread of a block is a fiber; a fiber runs until it blocks
// (barrier, warp collective, wgmma wait) or exits, then the next runnable fiber
// in FIFO order resumes. The order is a pure function of the kernel, so a
// block's results never depend on the host.
//
// Ordering model for the race detector (vector clocks, FastTrack-style epochs
// per shared-memory byte): syncthreads, bar.sync/bar.arrive (arrivals flow to
// the waiters of the instance) and syncwarp order memory. Shuffles and ballots
// exchange registers only and do not order shared-memory accesses.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "sim/internal.h"

namespace sim {

// ------------------------------------------------------------------ errors and settings
namespace {
thread_local int tl_last_error = kSuccess;
std::atomic<bool> g_checks{true};
std::atomic<int> g_workers{0};

std::mutex g_mu;  // attributes, globals, log, worker pool
struct FuncAttr {
  int max_dynamic = int(impl::kDefaultMaxDynamicSmem);
  size_t static_bytes = SIZE_MAX;  // learned from the first launch
};
std::map<const void*, FuncAttr> g_attrs;
std::map<uintptr_t, uintptr_t> g_globals;  // begin -> end
std::vector<LaunchRecord> g_log;
std::vector<std::unique_ptr<impl::Worker>> g_free_workers;

void set_error(int e) { tl_last_error = e; }

// The emulated device's context: a device error left by a finished kernel that
// no runtime call has reported yet, and the error that, once reported, every
// call returns until the device is reset.
int g_pending_error = kSuccess;  // guarded by g_mu
std::atomic<int> g_sticky_error{kSuccess};
std::string g_device_fault;  // the emulator's account of the first device error (g_mu)

// Device printf output reaches the host's stdout, as from a GPU's printf
// buffer, at the next launch, synchronise or reset, or when the process ends.
std::string g_printf_buffer;  // guarded by g_mu

void flush_printf_locked() {
  if (g_printf_buffer.empty()) return;
  fwrite(g_printf_buffer.data(), 1, g_printf_buffer.size(), stdout);
  fflush(stdout);
  g_printf_buffer.clear();
}
void flush_printf() {
  std::lock_guard<std::mutex> lock(g_mu);
  flush_printf_locked();
}
struct Flush_printf_at_exit {
  ~Flush_printf_at_exit() { flush_printf(); }
} g_flush_printf_at_exit;

// Called by every runtime call but the last-error queries: reports a pending
// device error (it becomes the context's sticky error) and returns the sticky
// error, which the call then fails with. Takes g_mu.
int observe_device_error() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_pending_error != kSuccess) {
    g_sticky_error = g_pending_error;
    g_pending_error = kSuccess;
  }
  const int e = g_sticky_error.load();
  if (e != kSuccess) set_error(e);
  return e;
}
}  // namespace

const char* error_string(int error) {
  switch (error) {
    case kSuccess:
      return "no error";
    case kInvalidValue:
      return "invalid argument";
    case kInvalidConfiguration:
      return "invalid configuration argument";
    case kIllegalAddress:
      return "an illegal memory access was encountered";
    case kMisalignedAddress:
      return "misaligned address";
    case kLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}

int get_last_error() {
  const int sticky = g_sticky_error.load();
  if (sticky != kSuccess) return sticky;
  const int e = tl_last_error;
  tl_last_error = kSuccess;
  return e;
}
int peek_last_error() {
  const int sticky = g_sticky_error.load();
  return sticky != kSuccess ? sticky : tl_last_error;
}

int device_synchronize() {
  flush_printf();
  return observe_device_error();
}

void device_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  flush_printf_locked();
  g_pending_error = kSuccess;
  g_sticky_error = kSuccess;
  g_device_fault.clear();
  tl_last_error = kSuccess;
}

std::string device_error_detail() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_device_fault;
}

int func_set_max_dynamic_smem(const void* func, int bytes) {
  if (const int e = observe_device_error()) return e;
  std::lock_guard<std::mutex> lock(g_mu);
  FuncAttr& a = g_attrs[func];
  const size_t st = a.static_bytes == SIZE_MAX ? 0 : a.static_bytes;
  if (bytes < 0 || size_t(bytes) > impl::kSmemLimit - st) {
    set_error(kInvalidValue);
    return kInvalidValue;
  }
  a.max_dynamic = bytes;
  return kSuccess;
}

void register_global(const void* ptr, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_mu);
  const uintptr_t b = reinterpret_cast<uintptr_t>(ptr);
  g_globals[b] = std::max(g_globals.count(b) ? g_globals[b] : b, b + bytes);
}
void unregister_global(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_globals.erase(reinterpret_cast<uintptr_t>(ptr));
}
void clear_globals() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_globals.clear();
}

void set_checks(bool enabled) { g_checks = enabled; }
bool checks_enabled() { return g_checks; }
void set_worker_threads(int n) { g_workers = std::max(0, n); }  // 0: the default

std::vector<LaunchRecord> launch_log() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_log;
}
void clear_launch_log() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.clear();
}

namespace impl {

thread_local Block* tl_block = nullptr;

std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

Thread& current(Place p) {
  Block* b = tl_block;
  if (!b || !b->cur)
    throw Fault(
        fmt("invalid use at %s:%d: device primitive called outside a kernel", p.file, p.line));
  b->cur->last_place = p;
  return *b->cur;
}

Thread& current_quiet() {
  Block* b = tl_block;
  if (!b || !b->cur) throw Fault("invalid use: device primitive called outside a kernel");
  return *b->cur;
}

std::string format_header(Block& b, const char* kind, int tid, Place p) {
  return fmt("%s in %s block (%u,%u,%u) thread %d at %s:%d: ", kind, b.L->name, b.idx.x, b.idx.y,
             b.idx.z, tid, p.file, p.line);
}

void record_fault(Block& b, const char* kind, int tid, Place p, const std::string& detail) {
  if (b.failed) return;
  b.failed = true;
  b.fault = format_header(b, kind, tid, p) + detail;
}

void raise(const char* kind, int tid, Place p, const std::string& detail) {
  record_fault(blk(), kind, tid, p, detail);
  throw FiberAbort();
}

void raise_device(int error, const char* kind, int tid, Place p, const std::string& detail) {
  Block& b = blk();
  if (!b.failed) b.device_error = error;
  record_fault(b, kind, tid, p, detail);
  throw FiberAbort();
}

uint32_t site_of(Block& b, Thread& t, Place p) {
  if (t.site_file == p.file && t.site_line == p.line) return t.site_id;
  Worker& w = *b.w;
  const uint64_t key = (reinterpret_cast<uintptr_t>(p.file) << 20) ^ uint64_t(uint32_t(p.line));
  auto it = w.site_index.find(key);
  uint32_t id;
  if (it != w.site_index.end() && w.sites[it->second].file == p.file &&
      w.sites[it->second].line == p.line) {
    id = it->second;
  } else {
    id = uint32_t(w.sites.size());
    w.sites.push_back(p);
    w.site_index[key] = id;
  }
  t.site_file = p.file;
  t.site_line = p.line;
  t.site_id = id;
  return id;
}

Place site_place(Block& b, uint32_t site) {
  return site < b.w->sites.size() ? b.w->sites[site] : Place{"?", 0};
}

void block_here(Thread& t) {
  Block& b = blk();
  t.blocked = true;
  context_switch(&t.ctx, &b.sched);
  if (b.aborting) throw FiberAbort();
  t.wait = WaitKind::None;
}

void wake(Block& b, int tid) {
  Thread& t = b.threads[tid];
  if (!t.blocked || b.trapped) return;  // after a trap only the runnable fibers go on
  t.blocked = false;
  b.queue[(b.q_head + b.q_size) % b.queue.size()] = tid;
  b.q_size++;
}

// ------------------------------------------------------------------ shared-memory shadow
namespace {

std::string who(Block& b, int id) {
  if (id < b.nthreads) return fmt("thread %d", id);
  return fmt("the wgmma of warpgroup %d", id - b.nthreads);
}

[[noreturn]] void race(Block& b, Thread& t, uint32_t off, int me, int other, bool other_write,
                       uint32_t other_site, bool me_write, Place p) {
  const Place op = site_place(b, other_site);
  raise("shared-memory race", t.tid, p,
        fmt("race on byte offset %u between %s (%s at %s:%d) and %s (%s at %s:%d)", off,
            who(b, other).c_str(), other_write ? "write" : "read", op.file, op.line,
            who(b, me).c_str(), me_write ? "write" : "read", p.file, p.line));
}

uint32_t rset_new(Block& b) {
  if (!b.rset_free.empty()) {
    const uint32_t i = b.rset_free.back();
    b.rset_free.pop_back();
    b.rsets[i].list.clear();
    b.rsets[i].clk.clear();
    return i;
  }
  b.rsets.emplace_back();
  return uint32_t(b.rsets.size() - 1);
}

}  // namespace

namespace {

struct Access {
  Block& b;
  Thread& t;
  const uint32_t* vc;
  uint16_t me;
  uint32_t clk, site;
  Place p;
  uint32_t fseq;  // the writer's recorded proxy fences (writes)
};

// A read through the async proxy (wgmma operands) of a byte last written
// through the generic proxy (st.shared, landed cp.async) by thread w: the
// write is visible only if a fence.proxy.async of w after the write is ordered
// before the reader.
[[noreturn]] void proxy_hazard(Block& b, Thread& t, uint32_t byte, const Cell& c, Place p) {
  const Place wp = site_place(b, c.w_site);
  raise("async proxy hazard", t.tid, p,
        fmt("the wgmma of warpgroup %d reads byte offset %u, written through the generic proxy by "
            "thread %d at %s:%d with no fence.proxy.async of that thread between the write and "
            "the synchronisation that orders it before the wgmma.mma_async",
            t.tid / 128, byte, int(c.w_tid), wp.file, wp.line));
}

template <bool kAsync>
inline void read_cell(Access& a, Cell& c, uint32_t byte) {
  Block& b = a.b;
  const uint32_t* vc = a.vc;
  if (c.w_clk && c.w_tid != a.me && c.w_clk > vc[c.w_tid])
    race(b, a.t, byte, a.me, c.w_tid, true, c.w_site, false, a.p);
  if (kAsync && c.w_clk && (c.w_tid != b.proxy_ok_tid || c.w_fseq != b.proxy_ok_seq)) {
    const std::vector<uint32_t>& fences = b.threads[c.w_tid].proxy_fence_clk;
    if (c.w_fseq >= fences.size() || fences[c.w_fseq] > vc[c.w_tid])
      proxy_hazard(b, a.t, byte, c, a.p);
    // Published to this reader; the next operand chunks mostly share the writer.
    b.proxy_ok_tid = c.w_tid;
    b.proxy_ok_seq = c.w_fseq;
  }
  if (c.rset == 0) {
    if (c.r_clk == 0 || c.r_tid == a.me || c.r_clk <= vc[c.r_tid]) {
      c.r_tid = a.me;
      c.r_clk = a.clk;
      c.r_site = a.site;
    } else {
      const uint32_t s = rset_new(b);
      b.rsets[s].list.push_back({c.r_clk, c.r_site, c.r_tid});
      b.rsets[s].list.push_back({a.clk, a.site, a.me});
      c.rset = s + 1;
      c.r_clk = 0;
    }
    return;
  }
  ReadSet& set = b.rsets[c.rset - 1];
  if (!set.clk.empty()) {  // full read vector
    set.clk[a.me] = a.clk;
    set.site[a.me] = a.site;
    return;
  }
  std::vector<ReadEntry>& rs = set.list;
  size_t k = 0;
  for (size_t j = 0; j < rs.size(); ++j) {
    const ReadEntry& e = rs[j];
    if (e.tid == a.me || e.clk <= vc[e.tid]) continue;  // ordered before this read
    rs[k++] = e;
  }
  rs.resize(k);
  rs.push_back({a.clk, a.site, a.me});
  if (rs.size() == 1) {
    b.rset_free.push_back(c.rset - 1);
    c.rset = 0;
    c.r_tid = a.me;
    c.r_clk = a.clk;
    c.r_site = a.site;
  } else if (rs.size() > 16) {
    set.clk.assign(b.nclk, 0);
    set.site.assign(b.nclk, 0);
    for (const ReadEntry& e : rs) {
      set.clk[e.tid] = e.clk;
      set.site[e.tid] = e.site;
    }
    rs.clear();
  }
}

inline void write_cell(Access& a, Cell& c, uint32_t byte) {
  Block& b = a.b;
  const uint32_t* vc = a.vc;
  if (c.w_clk && c.w_tid != a.me && c.w_clk > vc[c.w_tid])
    race(b, a.t, byte, a.me, c.w_tid, true, c.w_site, true, a.p);
  if (c.rset == 0) {
    if (c.r_clk && c.r_tid != a.me && c.r_clk > vc[c.r_tid])
      race(b, a.t, byte, a.me, c.r_tid, false, c.r_site, true, a.p);
  } else {
    const ReadSet& set = b.rsets[c.rset - 1];
    for (const ReadEntry& e : set.list)
      if (e.tid != a.me && e.clk > vc[e.tid])
        race(b, a.t, byte, a.me, e.tid, false, e.site, true, a.p);
    for (size_t i = 0; i < set.clk.size(); ++i)
      if (set.clk[i] > vc[i] && int(i) != a.me)
        race(b, a.t, byte, a.me, int(i), false, set.site[i], true, a.p);
    b.rset_free.push_back(c.rset - 1);
    c.rset = 0;
  }
  c.w_tid = a.me;
  c.w_clk = a.clk;
  c.w_site = a.site;
  c.w_fseq = a.fseq;
  c.r_clk = 0;
}

void split_chunk(Block& b, uint32_t ch) {
  const Cell& c = b.chunk[ch];
  for (uint32_t i = 0; i < 16; ++i) {
    Cell& d = b.shadow[ch * 16 + i];
    d = c;
    if (c.rset) {
      const uint32_t s = rset_new(b);
      b.rsets[s] = b.rsets[c.rset - 1];
      d.rset = s + 1;
    }
  }
  if (c.rset) b.rset_free.push_back(c.rset - 1);
  b.split[ch] = 1;
}

template <bool kWrite, bool kAsync = false>
void check_access(Block& b, Thread& t, int id, uint32_t off, uint32_t len, uint32_t site, Place p) {
  Access a{b,
           t,
           b.vc_of(id),
           uint16_t(id),
           b.vc_of(id)[id],
           site,
           p,
           uint32_t(t.proxy_fence_clk.size())};
  const uint32_t end = off + len;
  for (uint32_t ch = off / 16; ch * 16 < end; ++ch) {
    const uint32_t lo = std::max(off, ch * 16), hi = std::min(end, ch * 16 + 16);
    const bool whole = lo == ch * 16 && hi == ch * 16 + 16;
    if (!b.split[ch]) {
      if (whole) {
        if (kWrite)
          write_cell(a, b.chunk[ch], lo);
        else
          read_cell<kAsync>(a, b.chunk[ch], lo);
        continue;
      }
      split_chunk(b, ch);
    }
    for (uint32_t i = lo; i < hi; ++i) {
      if (kWrite)
        write_cell(a, b.shadow[i], i);
      else
        read_cell<kAsync>(a, b.shadow[i], i);
    }
    if (kWrite && whole) {  // every byte now holds this write: merge the chunk
      b.chunk[ch] = b.shadow[ch * 16];
      b.split[ch] = 0;
    }
  }
}

inline bool any_pending(const Block& b, uint32_t off, uint32_t len, uint32_t* first) {
  const uint8_t* p = b.pending.data();
  if (len == 16 && off % 8 == 0) {
    uint64_t x[2];
    std::memcpy(x, p + off, 16);
    if (!(x[0] | x[1])) return false;
  }
  for (uint32_t i = off; i < off + len; ++i)
    if (p[i]) {
      *first = i;
      return true;
    }
  return false;
}

}  // namespace

void smem_check_read(Block& b, Thread& t, uint32_t off, uint32_t len, uint32_t site, Place p,
                     bool async_check) {
  if (!b.checks) return;
  uint32_t at;
  if (async_check && any_pending(b, off, len, &at))
    raise("async-copy hazard", t.tid, p,
          fmt("read of async-copy destination before cp.async.wait_group (byte offset %u)", at));
  check_access<false>(b, t, t.tid, off, len, site, p);
}

void smem_check_read_as(Block& b, Thread& t, int id, uint32_t off, uint32_t len, uint32_t site,
                        Place p) {
  uint32_t at;
  if (any_pending(b, off, len, &at))
    raise("async-copy hazard", t.tid, p,
          fmt("read of async-copy destination before cp.async.wait_group (byte offset %u)", at));
  if (b.proxy_ok_unit != id) {
    b.proxy_ok_unit = id;
    b.proxy_ok_tid = UINT32_MAX;
  }
  check_access<false, true>(b, t, id, off, len, site, p);
}

void smem_check_write(Block& b, Thread& t, uint32_t off, uint32_t len, uint32_t site, Place p) {
  if (!b.checks) return;
  uint32_t at;
  if (any_pending(b, off, len, &at))
    raise("async-copy hazard", t.tid, p,
          fmt("write to async-copy destination before cp.async.wait_group (byte offset %u)", at));
  check_access<true>(b, t, t.tid, off, len, site, p);
  t.proxy_dirty = true;
}

uint32_t smem_offset(Block& b, const void* ptr, size_t len, Place p, int tid) {
  const intptr_t off = static_cast<const char*>(ptr) - b.smem;
  const size_t limit = b.layout_frozen ? b.smem_size : b.static_size;
  if (off < 0 || size_t(off) + len > limit)
    raise_device(
        kIllegalAddress, "out-of-range shared access", tid, p,
        fmt("%zu bytes at %p are outside the block's %zu bytes of shared memory", len, ptr, limit));
  return uint32_t(off);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void vc_join(uint32_t* __restrict dst, const uint32_t* __restrict src, int n) {
  typedef uint32_t vu8 __attribute__((vector_size(32)));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    vu8 d, v;
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&v, src + i, sizeof v);
    d = d > v ? d : v;
    std::memcpy(dst + i, &d, sizeof d);
  }
  for (; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
}

// ------------------------------------------------------------------ workers
Worker::~Worker() {
  for (Stack& s : stacks) stack_free(s);
  for (MmaInst* i : inst_pool) mma_inst_free(i);
  for (Frag* f : frag_pool) ::operator delete(static_cast<void*>(f));
  free(smem_map);
}

namespace {

constexpr size_t kStackBytes = 256 * 1024;

void fiber_main(void* arg);

// ---- barriers
void bar_complete(Block& b, Bar& r, int self) {
  for (int w : r.waiters) {
    if (b.checks) {
      vc_join(b.vc_of(w), r.join.data(), b.nclk);
      b.threads[w].vc_changed = true;
    }
    if (w != self) wake(b, w);
  }
  r.count = 0;
  r.arrived = 0;
  r.waiters.clear();
  if (b.checks) std::fill(r.join.begin(), r.join.end(), 0u);
}

bool bar_ready(Block& b, const Bar& r) {
  return r.count == -1 ? r.arrived >= b.live_warps * 32 : r.arrived >= r.count;
}

// Counts warp `w` at barrier r when every live lane of it has arrived.
void bar_count_warp(Block& b, Bar& r, int w) {
  if (r.lanes[w] && (r.lanes[w] & b.live_lanes[w]) == b.live_lanes[w]) {
    r.lanes[w] = 0;
    r.arrived += 32;
  }
}

void bar_arrive_impl(int id, int count, bool wait, Place p) {
  Thread& t = impl::current(p);
  Block& b = blk();
  if (id < 0 || id > 15) raise("invalid barrier", t.tid, p, fmt("barrier id %d is not 0..15", id));
  if (count != -1 && (count <= 0 || count % 32 != 0 || count > b.nwarps * 32))
    raise("invalid barrier", t.tid, p,
          fmt("barrier %d: thread count %d is not a positive multiple of 32 within the block's "
              "%d warps",
              id, count, b.nwarps));
  Bar& r = b.bars[id];
  auto norm = [&](int c) { return c == -1 ? b.nwarps * 32 : c; };
  if (r.count == 0) {
    r.count = count;
    r.place = p;
    r.first_tid = t.tid;
  } else if (norm(r.count) != norm(count)) {
    raise("barrier count mismatch", t.tid, p,
          fmt("barrier %d: this thread arrives with count %d, thread %d arrived at the same "
              "instance with count %d at %s:%d",
              id, norm(count), r.first_tid, norm(r.count), r.place.file, r.place.line));
  }
  const uint32_t bit = 1u << t.lane;
  if (r.lanes[t.warp] & bit)
    raise("invalid barrier", t.tid, p,
          fmt("barrier %d: lane %d arrives twice before the rest of its warp arrived", id, t.lane));
  if (r.lanes[t.warp] == 0) {
    r.warp_place[t.warp] = p;
    r.warp_wait[t.warp] = wait;
  } else if (r.warp_wait[t.warp] != uint8_t(wait) || !same_place(r.warp_place[t.warp], p)) {
    const Place& q = r.warp_place[t.warp];
    raise("divergent barrier", t.tid, p,
          fmt("lane %d executes %s %d here while lanes 0x%08x of its warp executed %s %d at "
              "%s:%d (every lane of a warp must execute the same barrier instruction)",
              t.lane, wait ? "bar.sync" : "bar.arrive", id, r.lanes[t.warp],
              r.warp_wait[t.warp] ? "bar.sync" : "bar.arrive", id, q.file, q.line));
  }
  if (b.checks) {
    uint32_t* vc = b.vc_of(t.tid);
    vc_join(r.join.data(), vc, b.nclk);
    vc[t.tid]++;
    t.vc_changed = true;
  }
  r.lanes[t.warp] |= bit;
  if (wait) r.waiters.push_back(t.tid);
  bar_count_warp(b, r, t.warp);
  if (bar_ready(b, r)) {
    bar_complete(b, r, t.tid);
    return;
  }
  if (wait) {
    t.wait = WaitKind::Barrier;
    t.wait_id = id;
    t.wait_count = norm(count);
    t.wait_place = p;
    block_here(t);
  }
}

// ---- warp collectives
const char* coll_name(CollKind k, Shfl m) {
  if (k == CollKind::Ballot) return "ballot";
  if (k == CollKind::SyncWarp) return "syncwarp";
  switch (m) {
    case Shfl::Idx:
      return "shfl.idx";
    case Shfl::Up:
      return "shfl.up";
    case Shfl::Down:
      return "shfl.down";
    case Shfl::Xor:
      return "shfl.bfly";
  }
  return "shfl";
}

uint32_t warp_coll(CollKind kind, Shfl mode, uint32_t mask, uint32_t value, int arg, Place p) {
  Thread& t = impl::current(p);
  Block& b = blk();
  const char* name = coll_name(kind, mode);
  const uint32_t bit = 1u << t.lane;
  const uint32_t warp_lanes =
      (t.warp + 1) * 32 <= b.nthreads ? 0xffffffffu : (1u << (b.nthreads - t.warp * 32)) - 1;
  if (!(mask & bit))
    raise("invalid warp collective", t.tid, p,
          fmt("%s: member mask 0x%08x does not contain the calling lane %d", name, mask, t.lane));
  if (mask & ~warp_lanes)
    raise("invalid warp collective", t.tid, p,
          fmt("%s: member mask 0x%08x names lanes that do not exist in this warp", name, mask));
  if (mask & ~b.live_lanes[t.warp])
    raise("invalid warp collective", t.tid, p,
          fmt("%s: member mask 0x%08x names exited lanes 0x%08x", name, mask,
              mask & ~b.live_lanes[t.warp]));
  std::vector<Coll>& cs = b.colls[t.warp];
  Coll* c = nullptr;
  for (Coll& x : cs)
    if (x.active && (x.mask & bit)) c = &x;
  if (c) {
    if (c->mask != mask || c->kind != kind || (kind == CollKind::Shfl && c->mode != mode) ||
        !same_place(c->place, p))
      raise("warp collective mismatch", t.tid, p,
            fmt("lane %d executes %s with mask 0x%08x while lanes 0x%08x wait in %s with mask "
                "0x%08x at %s:%d",
                t.lane, name, mask, c->arrived, coll_name(c->kind, c->mode), c->mask, c->place.file,
                c->place.line));
  } else {
    for (Coll& x : cs)
      if (x.active && (x.mask & mask))
        raise("warp collective mismatch", t.tid, p,
              fmt("lane %d executes %s with mask 0x%08x while lanes 0x%08x wait in %s with "
                  "mask 0x%08x at %s:%d",
                  t.lane, name, mask, x.arrived, coll_name(x.kind, x.mode), x.mask, x.place.file,
                  x.place.line));
    for (Coll& x : cs)
      if (!x.active) c = &x;
    if (!c) {
      cs.emplace_back();
      c = &cs.back();
    }
    c->active = true;
    c->kind = kind;
    c->mode = mode;
    c->mask = mask;
    c->arrived = 0;
    c->place = p;
  }
  c->arrived |= bit;
  c->value[t.lane] = value;
  c->arg[t.lane] = arg;
  if (c->arrived != c->mask) {
    t.wait = WaitKind::Warp;
    t.wait_what = name;
    t.wait_id = int(mask);
    t.wait_place = p;
    block_here(t);
    return t.coll_result;
  }
  // Complete: every member lane gets its result.
  const int base = t.warp * 32;
  uint32_t ballot = 0;
  if (kind == CollKind::Ballot)
    for (int l = 0; l < 32; ++l)
      if ((mask >> l & 1) && c->value[l]) ballot |= 1u << l;
  if (kind == CollKind::SyncWarp && b.checks) {
    std::vector<uint32_t>& j = b.scratch;
    j.assign(b.nclk, 0);
    for (int l = 0; l < 32; ++l)
      if (mask >> l & 1) vc_join(j.data(), b.vc_of(base + l), b.nclk);
    for (int l = 0; l < 32; ++l)
      if (mask >> l & 1) {
        uint32_t* vc = b.vc_of(base + l);
        std::copy(j.begin(), j.end(), vc);
        vc[base + l]++;
        b.threads[base + l].vc_changed = true;
      }
  }
  uint32_t mine = 0;
  for (int l = 0; l < 32; ++l) {
    if (!(mask >> l & 1)) continue;
    uint32_t r = 0;
    if (kind == CollKind::Ballot) {
      r = ballot;
    } else if (kind == CollKind::Shfl) {
      // shfl.sync with c = 0x1f (idx, down, bfly) or 0 (up): width 32.
      const int64_t bval = int64_t(uint32_t(c->arg[l]));
      int64_t j = l;
      bool pval = true;
      switch (mode) {
        case Shfl::Idx:
          j = bval & 31;
          break;
        case Shfl::Up:
          j = l - bval;
          pval = j >= 0;
          break;
        case Shfl::Down:
          j = l + bval;
          pval = j <= 31;
          break;
        case Shfl::Xor:
          j = l ^ bval;
          pval = j <= 31;
          break;
      }
      if (!pval) j = l;
      if (!(mask >> j & 1)) {
        c->active = false;
        raise("invalid warp collective", base + l, p,
              fmt("%s: lane %d reads lane %d, which is not in the member mask 0x%08x", name, l,
                  int(j), mask));
      }
      r = c->value[j];
    }
    if (l == t.lane) {
      mine = r;
    } else {
      b.threads[base + l].coll_result = r;
      wake(b, base + l);
    }
  }
  c->active = false;
  return mine;
}

// ---- cp.async landing
void land(Block& b, Thread& t, const AsyncCopy& c) {
  if (b.checks) {
    for (uint32_t i = 0; i < c.size; ++i) b.pending[c.dst + i]--;
    smem_check_write(b, t, c.dst, c.size, c.site, site_place(b, c.site));
  }
  std::memcpy(b.smem + c.dst, c.data, c.size);
}

void land_until(Block& b, Thread& t, uint32_t limit) {
  while (t.copies_head < t.copies.size() && t.copies[t.copies_head].group < limit)
    land(b, t, t.copies[t.copies_head++]);
  if (t.copies_head == t.copies.size()) {
    t.copies.clear();
    t.copies_head = 0;
  }
}

// ---- thread exit
void thread_exit(Block& b, Thread& t) {
  for (const Coll& c : b.colls[t.warp])
    if (c.active && (c.mask >> t.lane & 1))
      raise("invalid warp collective", t.tid, t.last_place,
            fmt("lane %d exits while lanes 0x%08x wait for it in %s with mask 0x%08x at %s:%d",
                t.lane, c.arrived, coll_name(c.kind, c.mode), c.mask, c.place.file, c.place.line));
  land_until(b, t, UINT32_MAX);  // outstanding copies still complete
  mma_thread_exit(b, t);
  t.exited = true;
  b.live_lanes[t.warp] &= ~(1u << t.lane);
  if (b.live_lanes[t.warp] == 0) b.live_warps--;
  for (int id = 0; id < 16; ++id) {
    Bar& r = b.bars[id];
    if (r.count == 0) continue;
    bar_count_warp(b, r, t.warp);
    if (bar_ready(b, r)) bar_complete(b, r, -1);
  }
}

void fiber_main(void* arg) {
  Thread& t = *static_cast<Thread*>(arg);
  Block& b = *tl_block;
  try {
    (*b.L->body)();
    if (!b.failed) thread_exit(b, t);
  } catch (FiberAbort&) {
  } catch (std::exception& e) {
    record_fault(b, "exception", t.tid, t.last_place, e.what());
  } catch (...) {
    record_fault(b, "exception", t.tid, t.last_place, "unknown exception");
  }
  t.exited = true;
  t.blocked = false;
  context_switch(&t.ctx, &b.sched);
  abort();  // an exited fiber is never resumed
}

std::string describe_wait(Block& b, const Thread& t) {
  switch (t.wait) {
    case WaitKind::Barrier: {
      const Bar& r = b.bars[t.wait_id];
      int arrived = r.arrived;
      for (uint32_t l : r.lanes) arrived += __builtin_popcount(l);
      return fmt("bar.sync %d (count %d, %d arrived) at %s:%d", t.wait_id, t.wait_count, arrived,
                 t.wait_place.file, t.wait_place.line);
    }
    case WaitKind::Warp:
      return fmt("%s (mask 0x%08x) at %s:%d", t.wait_what, uint32_t(t.wait_id), t.wait_place.file,
                 t.wait_place.line);
    case WaitKind::Mma:
      return fmt("wgmma.wait_group %d (%s) at %s:%d", t.wait_id, t.wait_what, t.wait_place.file,
                 t.wait_place.line);
    default:
      return "?";
  }
}

void report_deadlock(Block& b) {
  std::string detail = "every live thread is blocked;";
  int first = -1;
  for (int w = 0; w < b.nwarps; ++w) {
    // Group the warp's blocked lanes by what they wait on.
    std::vector<std::pair<std::string, uint32_t>> groups;
    for (int l = 0; l < 32 && w * 32 + l < b.nthreads; ++l) {
      const Thread& t = b.threads[w * 32 + l];
      if (t.exited) continue;
      if (first < 0) first = t.tid;
      const std::string d = describe_wait(b, t);
      auto it =
          std::find_if(groups.begin(), groups.end(),
                       [&](const std::pair<std::string, uint32_t>& g) { return g.first == d; });
      if (it == groups.end())
        groups.push_back({d, 1u << l});
      else
        it->second |= 1u << l;
    }
    for (auto& g : groups)
      detail += fmt(" warp %d lanes 0x%08x wait in ", w, g.second) + g.first + ";";
  }
  const Thread& t = b.threads[first];
  record_fault(b, "deadlock", first, t.wait_place, detail);
}

Worker* take_worker() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_free_workers.empty()) {
      Worker* w = g_free_workers.back().release();
      g_free_workers.pop_back();
      return w;
    }
  }
  Worker* w = new Worker();
  void* m = nullptr;
  if (posix_memalign(&m, 1024, kSmemWindow) != 0) throw std::bad_alloc();
  w->smem_map = static_cast<char*>(m);
  w->block.chunk.resize(kSmemWindow / 16);
  w->block.split.resize(kSmemWindow / 16);
  w->block.shadow.resize(kSmemWindow);
  w->block.pending.resize(kSmemWindow);
  return w;
}

void give_worker(Worker* w) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_free_workers.emplace_back(w);
}

void run_block_once(Worker& w, Launch& L, uint64_t linear, size_t static_hint) {
  Block& b = w.block;
  b.w = &w;
  b.L = &L;
  b.linear = linear;
  b.idx.x = unsigned(linear % L.grid.x);
  b.idx.y = unsigned(linear / L.grid.x % L.grid.y);
  b.idx.z = unsigned(linear / (uint64_t(L.grid.x) * L.grid.y));
  const int n = int(L.block.x * L.block.y * L.block.z);
  b.nthreads = n;
  b.nwarps = (n + 31) / 32;
  b.nclk = n + (n + 127) / 128;
  b.checks = L.checks;
  b.smem = w.smem_map;
  b.static_allocs.clear();
  b.dyn_size = L.dyn;
  b.relayout = 0;
  if (static_hint != SIZE_MAX) {
    b.static_size = static_hint;
    b.dyn_base = (b.static_size + 1023) / 1024 * 1024;
    b.smem_size = b.dyn_base + b.dyn_size;
    b.layout_frozen = true;
  } else {
    b.static_size = 0;
    b.dyn_base = 0;
    b.smem_size = 0;
    b.layout_frozen = false;
  }
  // Uninitialised shared memory reads as 0xff bytes (NaN in bf16/f16/f32).
  // With the layout known only the block's window needs resetting.
  const size_t used =
      b.layout_frozen ? std::min(kSmemWindow, (b.smem_size + 15) / 16 * 16) : kSmemWindow;
  std::memset(b.smem, 0xff, used);
  if (b.checks) {
    std::memset(b.chunk.data(), 0, sizeof(Cell) * (used / 16));
    std::memset(b.split.data(), 0, used / 16);
    std::memset(b.pending.data(), 0, used);
    b.rsets.clear();
    b.rset_free.clear();
    b.proxy_ok_unit = -1;
    b.proxy_ok_tid = UINT32_MAX;
    b.vc.assign(size_t(b.nclk) * b.nclk, 0);
    for (int i = 0; i < b.nclk; ++i) b.vc[size_t(i) * b.nclk + i] = 1;
  }
  for (Bar& r : b.bars) {
    r.count = 0;
    r.arrived = 0;
    r.lanes.assign(b.nwarps, 0);
    r.warp_place.assign(b.nwarps, Place{"?", 0});
    r.warp_wait.assign(b.nwarps, 0);
    r.waiters.clear();
    r.join.assign(b.checks ? b.nclk : 0, 0);
  }
  b.colls.assign(b.nwarps, {});
  b.live_lanes.assign(b.nwarps, 0);
  b.live_warps = b.nwarps;
  b.queue.assign(n, 0);
  b.q_head = 0;
  b.q_size = 0;
  b.cur = nullptr;
  b.aborting = false;
  b.counters = Counters{};
  b.printf_out.clear();
  b.failed = false;
  b.trapped = false;
  b.device_error = 0;
  b.fault.clear();
  mma_block_reset(b);

  while (w.stacks.size() < size_t(n)) w.stacks.push_back(stack_alloc(kStackBytes));
  if (w.threads.size() < size_t(n)) w.threads.resize(n);
  b.threads = w.threads.data();
  for (int i = 0; i < n; ++i) {
    Thread& t = b.threads[i];
    t.tid = i;
    t.warp = i / 32;
    t.lane = i % 32;
    t.started = t.exited = t.blocked = false;
    t.wait = WaitKind::None;
    t.copies.clear();
    t.copies_head = 0;
    t.cp_groups = 0;
    t.static_index = 0;
    t.proxy_fence_clk.clear();
    t.proxy_dirty = false;
    t.fenced = false;
    t.fences = t.waits = 0;
    t.fence_lo = t.fence_hi = 0;
    t.pending_a.clear();
    t.mma_issued = 0;
    t.mma_groups = 0;
    t.frags.clear();
    t.vc_changed = true;
    t.site_file = nullptr;
    t.site_line = -1;
    b.live_lanes[t.warp] |= 1u << t.lane;
    context_make(&t.ctx, w.stacks[i], fiber_main, &t);
    b.queue[b.q_size++] = i;
  }

  tl_block = &b;
  while (b.q_size) {
    const int id = b.queue[b.q_head];
    b.q_head = (b.q_head + 1) % b.queue.size();
    b.q_size--;
    Thread& t = b.threads[id];
    if (t.exited) continue;
    t.started = true;
    b.cur = &t;
    context_switch(&b.sched, &t.ctx);
    b.cur = nullptr;
    // A trap reaches the other threads late: the ones that can run go on to
    // their next blocking point (a warp executes the printf before its trap
    // together). Any other fault stops the block at once.
    if (b.failed && !b.trapped) break;
  }
  if (!b.failed) {
    for (int i = 0; i < n; ++i)
      if (!b.threads[i].exited) {
        report_deadlock(b);
        break;
      }
  }
  if (b.failed) {
    // Abandon the block: unwind every suspended fiber on its own stack.
    b.aborting = true;
    for (int i = 0; i < n; ++i) {
      Thread& t = b.threads[i];
      if (!t.started || t.exited) continue;
      b.cur = &t;
      context_switch(&b.sched, &t.ctx);
      b.cur = nullptr;
    }
  }
  tl_block = nullptr;
}

// A block that declares a static array after taking dynamic_smem() on a
// function's first launch runs again from the start with the static size known
// (dynamic smem must start after every static array).
void run_block(Worker& w, Launch& L, uint64_t linear) {
  size_t hint = L.static_hint.load();
  for (int attempt = 0;; ++attempt) {
    run_block_once(w, L, linear, hint);
    Block& b = w.block;
    if (!b.relayout) return;
    hint = b.relayout;
    size_t cur = L.static_hint.load();
    while ((cur == SIZE_MAX || cur < hint) && !L.static_hint.compare_exchange_weak(cur, hint)) {
    }
    if (attempt == 64) {
      b.relayout = 0;
      record_fault(b, "static shared layout", 0, Place{"?", 0}, "static shared layout unstable");
      return;
    }
  }
}

void worker_loop(Worker* w, Launch* L) {
  for (;;) {
    if (L->stop) break;
    const uint64_t i = L->next.fetch_add(1);
    if (i >= L->nblocks) break;
    run_block(*w, *L, i);
    Block& b = w->block;
    std::lock_guard<std::mutex> lock(L->mu);
    L->counters.global_load_bytes += b.counters.global_load_bytes;
    L->counters.global_store_bytes += b.counters.global_store_bytes;
    L->counters.cp_async_bytes += b.counters.cp_async_bytes;
    L->counters.mma_ops += b.counters.mma_ops;
    L->counters.mma_flops += b.counters.mma_flops;
    if (!b.printf_out.empty()) L->prints.emplace_back(i, b.printf_out);
    if (b.layout_frozen || b.static_size)
      L->learned_static = L->learned_static == SIZE_MAX
                              ? b.static_size
                              : std::max(L->learned_static, b.static_size);
    if (b.failed) {
      if (i < L->fault_block) {
        L->fault_block = i;
        L->fault = b.fault;
        L->device_error = b.device_error;
      }
      L->stop = true;
    }
  }
}

}  // namespace
}  // namespace impl

// ------------------------------------------------------------------ launch
namespace {
// Tags the record's pointers into registered storage with their range (see
// sim::launch); `globals` is the launch's sorted snapshot.
void tag_record(void* record, size_t bytes, const std::vector<impl::GlobalRange>& globals) {
  if (!record || globals.size() >= (size_t(1) << (64 - impl::kTagShift))) return;
  char* base = static_cast<char*>(record);
  const uintptr_t start = reinterpret_cast<uintptr_t>(record);
  for (size_t off = (8 - start % 8) % 8; off + 8 <= bytes; off += 8) {
    uintptr_t v;
    std::memcpy(&v, base + off, 8);
    if (v & ~impl::kAddressMask) continue;
    auto it = std::upper_bound(globals.begin(), globals.end(), v,
                               [](uintptr_t a, const impl::GlobalRange& r) { return a < r.begin; });
    if (it == globals.begin()) continue;
    --it;
    if (v >= it->end || it->end > impl::kAddressMask) continue;
    v |= uintptr_t(it - globals.begin() + 1) << impl::kTagShift;
    std::memcpy(base + off, &v, 8);
  }
}
}  // namespace

void launch(const void* func, const char* kernel_name, Dim3 grid, Dim3 block,
            size_t dynamic_smem_bytes, const std::function<void()>& body, void* record,
            size_t record_bytes) {
  using namespace impl;
  LaunchRecord rec;
  rec.kernel_name = kernel_name ? kernel_name : "?";
  rec.grid = grid;
  rec.block = block;
  rec.dynamic_smem_bytes = dynamic_smem_bytes;

  // A context with a device error runs nothing more.
  flush_printf();
  if (const int e = observe_device_error()) {
    rec.error = e;
    std::lock_guard<std::mutex> lock(g_mu);
    g_log.push_back(std::move(rec));
    return;
  }

  FuncAttr attr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_attrs.find(func);
    if (it != g_attrs.end()) attr = it->second;
  }
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  int err = kSuccess;
  if (block.x == 0 || block.y == 0 || block.z == 0 || threads > 1024 || block.x > 1024 ||
      block.y > 1024 || block.z > 64 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
      grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) {
    err = kInvalidConfiguration;
  } else if (dynamic_smem_bytes > size_t(attr.max_dynamic)) {
    err = kInvalidValue;
  }
  if (err != kSuccess) {
    set_error(err);
    rec.error = err;
    std::lock_guard<std::mutex> lock(g_mu);
    g_log.push_back(std::move(rec));
    return;
  }

  Launch L;
  L.func = func;
  L.name = rec.kernel_name.c_str();
  L.grid = grid;
  L.block = block;
  L.dyn = dynamic_smem_bytes;
  L.static_hint.store(attr.static_bytes);
  L.body = &body;
  L.checks = g_checks;
  L.nblocks = uint64_t(grid.x) * grid.y * grid.z;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Overlapping registrations (views of one storage) become one range.
    for (auto& r : g_globals) {
      if (!L.globals.empty() && r.first < L.globals.back().end)
        L.globals.back().end = std::max(L.globals.back().end, r.second);
      else
        L.globals.push_back({r.first, r.second});
    }
  }
  if (L.checks) tag_record(record, record_bytes, L.globals);

  int nw = g_workers.load();
  if (nw <= 0) nw = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  nw = int(std::min<uint64_t>(uint64_t(nw), L.nblocks));
  std::vector<Worker*> workers;
  for (int i = 0; i < nw; ++i) workers.push_back(take_worker());
  std::vector<std::thread> pool;
  for (int i = 1; i < nw; ++i) pool.emplace_back(worker_loop, workers[i], &L);
  worker_loop(workers[0], &L);
  for (std::thread& th : pool) th.join();
  for (Worker* w : workers) give_worker(w);

  std::sort(L.prints.begin(), L.prints.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& pr : L.prints) rec.printf_output += pr.second;
  rec.counters = L.counters;
  if (L.device_error != kSuccess) {
    // Reported by the next runtime call, not by this launch; the emulator's
    // own account goes to stderr now (a trap speaks through the kernel's printf).
    rec.error = L.device_error;
    rec.fault = L.fault;
    if (L.device_error != kLaunchFailure) fprintf(stderr, "%s\n", L.fault.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (L.learned_static != SIZE_MAX) {
      FuncAttr& a = g_attrs[func];
      if (a.static_bytes == SIZE_MAX || a.static_bytes < L.learned_static)
        a.static_bytes = L.learned_static;
    }
    if (L.device_error != kSuccess && g_pending_error == kSuccess && g_sticky_error == kSuccess) {
      g_pending_error = L.device_error;
      g_device_fault = L.fault;
    }
    g_printf_buffer += rec.printf_output;
    g_log.push_back(rec);
  }
  if (L.fault_block != UINT64_MAX && L.device_error == kSuccess) throw Fault(L.fault);
}

// ------------------------------------------------------------------ inside a kernel
Dim3 thread_idx() {
  impl::Thread& t = impl::current_quiet();
  const Dim3 bd = impl::blk().L->block;
  return Dim3{unsigned(t.tid % bd.x), unsigned(t.tid / bd.x % bd.y),
              unsigned(t.tid / (bd.x * bd.y))};
}
Dim3 block_idx() {
  impl::current_quiet();
  return impl::blk().idx;
}
Dim3 block_dim() {
  impl::current_quiet();
  return impl::blk().L->block;
}
Dim3 grid_dim() {
  impl::current_quiet();
  return impl::blk().L->grid;
}

void syncthreads(Place p) { impl::bar_arrive_impl(0, -1, true, p); }
void bar_sync(int id, int count, Place p) { impl::bar_arrive_impl(id, count, true, p); }
void bar_arrive(int id, int count, Place p) { impl::bar_arrive_impl(id, count, false, p); }
void syncwarp(uint32_t mask, Place p) {
  impl::warp_coll(impl::CollKind::SyncWarp, Shfl::Idx, mask, 0, 0, p);
}
uint32_t shfl(Shfl mode, uint32_t mask, uint32_t value, int lane_or_delta, Place p) {
  return impl::warp_coll(impl::CollKind::Shfl, mode, mask, value, lane_or_delta, p);
}
uint32_t ballot(uint32_t mask, bool predicate, Place p) {
  return impl::warp_coll(impl::CollKind::Ballot, Shfl::Idx, mask, predicate ? 1u : 0u, 0, p);
}

char* dynamic_smem() {
  impl::Thread& t = impl::current_quiet();
  (void)t;
  impl::Block& b = impl::blk();
  if (!b.layout_frozen) {
    b.layout_frozen = true;
    b.dyn_base = (b.static_size + 1023) / 1024 * 1024;
    b.smem_size = b.dyn_base + b.dyn_size;
    if (b.smem_size > impl::kSmemLimit)
      impl::raise("too much shared memory", t.tid, t.last_place,
                  impl::fmt("%zu bytes static + %zu dynamic exceed the %zu bytes per block",
                            b.static_size, b.dyn_size, impl::kSmemLimit));
  }
  return b.smem + b.dyn_base;
}

void* static_smem(size_t bytes, size_t align, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const size_t k = t.static_index++;
  if (k < b.static_allocs.size()) {
    if (b.static_allocs[k].second != bytes)
      impl::raise("static shared mismatch", t.tid, p,
                  impl::fmt("static shared allocation %zu has %zu bytes here but %zu in another "
                            "thread",
                            k, bytes, b.static_allocs[k].second));
    return b.smem + b.static_allocs[k].first;
  }
  if (align == 0) align = 1;
  const size_t end =
      b.static_allocs.empty() ? 0 : b.static_allocs.back().first + b.static_allocs.back().second;
  const size_t off = (end + align - 1) / align * align;
  if (b.layout_frozen && off + bytes > b.dyn_base) {
    // The dynamic area was placed too early: rerun the block with this layout.
    b.relayout = off + bytes;
    b.failed = true;
    throw impl::FiberAbort();
  }
  b.static_allocs.push_back({off, bytes});
  b.static_size = std::max(b.static_size, off + bytes);
  if (b.layout_frozen) b.smem_size = std::max(b.smem_size, b.static_size);
  if (b.static_size + b.dyn_size > impl::kSmemLimit)
    impl::raise("too much shared memory", t.tid, p,
                impl::fmt("%zu bytes static + %zu dynamic exceed the %zu bytes per block",
                          b.static_size, b.dyn_size, impl::kSmemLimit));
  return b.smem + off;
}

uint32_t smem_addr(const void* ptr, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const intptr_t off = static_cast<const char*>(ptr) - b.smem;
  if (off < 0 || size_t(off) > impl::kSmemLimit)
    impl::raise("invalid shared address", t.tid, p,
                impl::fmt("%p is not a shared-memory pointer", ptr));
  return uint32_t(off);
}

namespace {
void check_align(impl::Thread& t, const char* what, uintptr_t addr, size_t bytes, Place p) {
  if ((bytes == 2 || bytes == 4 || bytes == 8 || bytes == 16) && (addr & (bytes - 1)))
    impl::raise_device(kMisalignedAddress, "misaligned address", t.tid, p,
                       impl::fmt("%s of %zu bytes at misaligned address 0x%zx", what, bytes,
                                 size_t(addr & impl::kAddressMask)));
}

// The registered range holding address `a`, or null.
const impl::GlobalRange* range_of(const std::vector<impl::GlobalRange>& g, uintptr_t a) {
  auto it = std::upper_bound(g.begin(), g.end(), a,
                             [](uintptr_t v, const impl::GlobalRange& r) { return v < r.begin; });
  if (it == g.begin()) return nullptr;
  --it;
  return a < it->end ? &*it : nullptr;
}

// A global access of `bytes` at `ptr`, which may carry a provenance tag:
// tagged pointers must stay inside the allocation their tag names, untagged
// ones inside any registered range. Returns the address without its tag.
const void* check_global(impl::Thread& t, const void* ptr, size_t bytes, const char* what,
                         Place p) {
  const uintptr_t tagged = reinterpret_cast<uintptr_t>(ptr);
  const uintptr_t a = tagged & impl::kAddressMask;
  const void* addr = reinterpret_cast<const void*>(a);
  impl::Block& b = impl::blk();
  if (!b.checks || bytes == 0) return addr;
  const auto& g = b.L->globals;
  const size_t tag = size_t(tagged >> impl::kTagShift);
  if (tag == 0) {
    const impl::GlobalRange* r = range_of(g, a);
    if (r && a + bytes <= r->end) return addr;
    impl::raise_device(
        kIllegalAddress, "out-of-range global access", t.tid, p,
        impl::fmt("%s of %zu bytes at address %p is not inside a registered global range", what,
                  bytes, addr));
  }
  if (tag > g.size())
    impl::raise_device(
        kIllegalAddress, "out-of-range global access", t.tid, p,
        impl::fmt("%s of %zu bytes at address 0x%zx: the pointer was not derived from a kernel "
                  "parameter of this launch",
                  what, bytes, size_t(tagged)));
  const impl::GlobalRange& own = g[tag - 1];
  if (a >= own.begin && a + bytes <= own.end) return addr;
  const impl::GlobalRange* other = range_of(g, a);
  impl::raise_device(
      kIllegalAddress, "out-of-range global access", t.tid, p,
      impl::fmt("%s of %zu bytes at address %p is outside the allocation [0x%zx, 0x%zx) that its "
                "pointer was derived from%s",
                what, bytes, addr, size_t(own.begin), size_t(own.end),
                other && other != &own
                    ? impl::fmt(" (it lands inside another allocation, [0x%zx, 0x%zx))",
                                size_t(other->begin), size_t(other->end))
                          .c_str()
                    : ""));
}
}  // namespace

void ld_shared(void* dst, const void* smem_src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const uint32_t off = impl::smem_offset(b, smem_src, bytes, p, t.tid);
  check_align(t, "ld.shared", off, bytes, p);
  if (b.checks) impl::smem_check_read(b, t, off, uint32_t(bytes), impl::site_of(b, t, p), p);
  std::memcpy(dst, b.smem + off, bytes);
}

void st_shared(void* smem_dst, const void* src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const uint32_t off = impl::smem_offset(b, smem_dst, bytes, p, t.tid);
  check_align(t, "st.shared", off, bytes, p);
  if (b.checks) impl::smem_check_write(b, t, off, uint32_t(bytes), impl::site_of(b, t, p), p);
  std::memcpy(b.smem + off, src, bytes);
}

void ld_global(void* dst, const void* gmem_src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  check_align(t, "ld.global", reinterpret_cast<uintptr_t>(gmem_src), bytes, p);
  const void* src = check_global(t, gmem_src, bytes, "ld.global", p);
  impl::blk().counters.global_load_bytes += bytes;
  std::memcpy(dst, src, bytes);
}

void st_global(void* gmem_dst, const void* src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  check_align(t, "st.global", reinterpret_cast<uintptr_t>(gmem_dst), bytes, p);
  void* dst = const_cast<void*>(check_global(t, gmem_dst, bytes, "st.global", p));
  impl::blk().counters.global_store_bytes += bytes;
  std::memcpy(dst, src, bytes);
}

void cp_async(void* smem_dst, const void* gmem_src, int cp_size, int src_size, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  if (cp_size != 4 && cp_size != 8 && cp_size != 16)
    impl::raise("invalid cp.async", t.tid, p, impl::fmt("cp-size %d is not 4, 8 or 16", cp_size));
  if (src_size < 0 || src_size > cp_size)
    impl::raise("invalid cp.async", t.tid, p,
                impl::fmt("src-size %d is outside 0..%d", src_size, cp_size));
  const uint32_t off = impl::smem_offset(b, smem_dst, size_t(cp_size), p, t.tid);
  check_align(t, "cp.async destination", off, size_t(cp_size), p);
  check_align(t, "cp.async source", reinterpret_cast<uintptr_t>(gmem_src), size_t(cp_size), p);
  gmem_src = check_global(t, gmem_src, size_t(src_size), "cp.async source", p);
  impl::AsyncCopy c;
  c.dst = off;
  c.size = uint8_t(cp_size);
  c.group = t.cp_groups;
  c.site = b.checks ? impl::site_of(b, t, p) : 0;
  std::memset(c.data, 0, sizeof c.data);
  if (src_size) std::memcpy(c.data, gmem_src, size_t(src_size));
  b.counters.cp_async_bytes += uint64_t(src_size);
  if (b.checks)
    for (int i = 0; i < cp_size; ++i) b.pending[off + i]++;
  t.copies.push_back(c);
}

void cp_async_commit(Place p) { impl::current(p).cp_groups++; }

void cp_async_wait(int n, Place p) {
  impl::Thread& t = impl::current(p);
  if (n < 0) impl::raise("invalid cp.async", t.tid, p, "negative wait_group count");
  const uint32_t limit = t.cp_groups > uint32_t(n) ? t.cp_groups - uint32_t(n) : 0;
  impl::land_until(impl::blk(), t, limit);
}

void fence_proxy_async(Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  // Only a fence after a new write publishes anything new; the writes made
  // since the previous recorded fence are published at this thread's clock.
  if (!b.checks || !t.proxy_dirty) return;
  t.proxy_fence_clk.push_back(b.vc_of(t.tid)[t.tid]);
  t.proxy_dirty = false;
}

void device_printf(const char* f, ...) {
  impl::Thread& t = impl::current_quiet();
  (void)t;
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  const int len = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (len > 0) impl::blk().printf_out.append(buf, std::min<size_t>(size_t(len), sizeof buf - 1));
}

void trap(Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  if (!b.failed) {
    b.failed = true;
    b.trapped = true;
    b.device_error = kLaunchFailure;
    b.fault = impl::format_header(b, "trap", t.tid, p) + "trap instruction";
  }
  throw impl::FiberAbort();
}

// ex2.approx.f32 and lg2.approx.f32. In their normal range the results are the
// host's double-precision exp2/log2 rounded to float (correctly rounded but for
// double-rounding cases far below the hardware's own error bound).
float ex2_approx(float x) {
  if (x < -126.0f) {
    const float r = float(std::exp2(double(x) * 0.5));
    return r * r;
  }
  return float(std::exp2(double(x)));
}

float lg2_approx(float x) {
  if (x > 0.0f && x < 0x1p-126f) return float(std::log2(double(x * 0x1p24f))) - 24.0f;
  return float(std::log2(double(x)));
}

}  // namespace sim
