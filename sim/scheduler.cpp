// Scheduling and barriers of the SIMT emulator: blocks on worker threads,
// threads as fibers, named barriers, thread exit and deadlock reports.
//
// Every thread of a block is a fiber; a fiber runs until it blocks (barrier,
// warp collective, wgmma wait) or exits, then the next runnable fiber in FIFO
// order resumes. The order is a pure function of the kernel, so a block's
// results never depend on the host. Barrier arrivals carry the arrivers'
// clocks to the waiters of the instance (the race detector's ordering).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/internal.h"

namespace sim {
namespace impl {

__thread Block* tl_block = nullptr;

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

uint32_t site_of(Block& b, Thread& t, Place p) {
  if (t.site_file == p.file && t.site_line == p.line) return t.site_id;
  Worker& w = *b.w;
  Worker::Site_hint& hint = w.site_hints[uint32_t(p.line) % Worker::kSiteHints];
  uint32_t id;
  if (hint.file == p.file && hint.line == p.line) {
    id = hint.id;
  } else {
    const uint64_t key = (reinterpret_cast<uintptr_t>(p.file) << 20) ^ uint64_t(uint32_t(p.line));
    auto it = w.site_index.find(key);
    if (it != w.site_index.end() && w.sites[it->second].file == p.file &&
        w.sites[it->second].line == p.line) {
      id = it->second;
    } else {
      id = uint32_t(w.sites.size());
      w.sites.push_back(p);
      w.site_index[key] = id;
    }
    hint = {p.file, p.line, id};
  }
  t.site_file = p.file;
  t.site_line = p.line;
  t.site_id = id;
  return id;
}

Place site_place(Block& b, uint32_t site) {
  return site < b.w->sites.size() ? b.w->sites[site] : Place{"?", 0};
}

__attribute__((noinline)) Place with_chain(Block& b, Thread& t, Place p) {
  // With checks off the chain is not walked: collectives then tell their
  // places apart by file and line only (a helper inlined into two branches
  // is one place), which changes no result of a correct kernel.
  if (b.L->ptx || !b.checks) return p;
  // Frame records {saved frame pointer, return address} (x86-64 and AArch64
  // alike) from this function up to the fiber's entry, whose frame pointer is
  // null; every frame lies on the thread's own stack.
  const Stack& s = b.w->stacks[size_t(t.tid)];
  const uintptr_t lo = reinterpret_cast<uintptr_t>(s.map), hi = reinterpret_cast<uintptr_t>(s.top);
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uint64_t h = 0xcbf29ce484222325ull;
  for (int depth = 0; depth < 256 && fp >= lo && fp + 16 <= hi && (fp & 7) == 0; ++depth) {
    const uintptr_t* f = reinterpret_cast<const uintptr_t*>(fp);
    h = (h ^ uint64_t(f[1])) * 0x100000001b3ull;
    if (f[0] <= fp) break;
    fp = f[0];
  }
  p.chain = uint32_t(h ^ (h >> 32));
  return p;
}

const char* chain_note(Place a, Place b) {
  return a.chain != b.chain && a.line == b.line &&
                 (a.file == b.file || std::strcmp(a.file, b.file) == 0)
             ? " (the same line reached through another call chain: a helper called from two "
               "places)"
             : "";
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
    b.threads[w].bar_red_result = r.red_or;
    if (b.checks) {
      vc_join(b.vc_of(w), r.join.data(), b.nclk);
      b.threads[w].vc_changed = true;
    }
    if (w != self) wake(b, w);
  }
  r.count = 0;
  r.arrived = 0;
  r.red = false;
  r.red_or = false;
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

void bar_arrive_impl(int id, int count, bool wait, Place p, bool red = false, bool pred = false) {
  Thread& t = impl::current(p);
  Block& b = blk();
  p = with_chain(b, t, p);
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
    r.red = red;
  } else if (r.red != red) {
    raise("barrier kind mismatch", t.tid, p,
          fmt("barrier %d: this thread arrives with %s, thread %d arrived at the same instance "
              "with %s at %s:%d (a bar.red instance takes bar.red arrivals only)",
              id, red ? "bar.red" : "bar.sync/bar.arrive", r.first_tid,
              r.red ? "bar.red" : "bar.sync/bar.arrive", r.place.file, r.place.line));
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
              "%s:%d%s (every lane of a warp must execute the same barrier instruction)",
              t.lane, wait ? "bar.sync" : "bar.arrive", id, r.lanes[t.warp],
              r.warp_wait[t.warp] ? "bar.sync" : "bar.arrive", id, q.file, q.line,
              chain_note(q, p)));
  }
  if (b.checks) {
    uint32_t* vc = b.vc_of(t.tid);
    vc_join(r.join.data(), vc, b.nclk);
    vc[t.tid]++;
    t.vc_changed = true;
  }
  r.lanes[t.warp] |= bit;
  r.red_or = r.red_or || (red && pred);
  if (wait) r.waiters.push_back(t.tid);
  bar_count_warp(b, r, t.warp);
  if (bar_ready(b, r)) {
    bar_complete(b, r, t.tid);
    return;
  }
  if (wait) {
    t.wait_count = norm(count);
    wait_here(t, WaitKind::Barrier, id, p);
  }
}

// ---- thread exit
void thread_exit(Block& b, Thread& t) {
  warp_thread_exit(b, t);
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

// ---- workers
std::mutex g_pool_mu;
std::vector<std::unique_ptr<Worker>> g_free_workers;  // guarded by g_pool_mu

Worker* take_worker() {
  {
    std::lock_guard<std::mutex> lock(g_pool_mu);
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
  std::lock_guard<std::mutex> lock(g_pool_mu);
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
    L->counters.ptx_instructions += b.counters.ptx_instructions;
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

void run_grid(Launch& L, int nworkers) {
  std::vector<Worker*> workers;
  for (int i = 0; i < nworkers; ++i) workers.push_back(take_worker());
  std::vector<std::thread> pool;
  for (int i = 1; i < nworkers; ++i) pool.emplace_back(worker_loop, workers[i], &L);
  worker_loop(workers[0], &L);
  for (std::thread& th : pool) th.join();
  for (Worker* w : workers) give_worker(w);
}

}  // namespace impl

void syncthreads(Place p) { impl::bar_arrive_impl(0, -1, true, p); }
void bar_sync(int id, int count, Place p) { impl::bar_arrive_impl(id, count, true, p); }
void bar_arrive(int id, int count, Place p) { impl::bar_arrive_impl(id, count, false, p); }
bool bar_red_or(int id, int count, bool predicate, Place p) {
  impl::bar_arrive_impl(id, count, true, p, true, predicate);
  return impl::current(p).bar_red_result;
}

}  // namespace sim
