// Global memory of the SIMT emulator: the registered storage kernels may
// touch, and pointer provenance (a launch's parameter record tags its pointers
// with their allocation; every access through a tagged pointer must stay
// inside that allocation).

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/internal.h"

namespace sim {

namespace {
// A registered storage: its end and how many registrations (host calls using
// it, possibly on several threads at once) hold it.
struct Registered {
  uintptr_t end;
  int users;
};
std::mutex g_globals_mu;
std::map<uintptr_t, Registered> g_globals;  // begin -> storage, guarded by g_globals_mu
}  // namespace

void register_global(const void* ptr, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_globals_mu);
  const uintptr_t b = reinterpret_cast<uintptr_t>(ptr);
  auto [it, fresh] = g_globals.try_emplace(b, Registered{b + bytes, 1});
  if (!fresh) {
    it->second.end = std::max(it->second.end, b + bytes);
    ++it->second.users;
  }
}
void unregister_global(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_globals_mu);
  auto it = g_globals.find(reinterpret_cast<uintptr_t>(ptr));
  if (it != g_globals.end() && --it->second.users == 0) g_globals.erase(it);
}
void clear_globals() {
  std::lock_guard<std::mutex> lock(g_globals_mu);
  g_globals.clear();
}

namespace {
struct Concurrent_writer {
  uintptr_t begin = 0, end = 0;
  uint64_t remaining = 0;  // loads until it writes
  std::function<void()> write;
};
std::mutex g_writer_mu;
std::atomic<bool> g_writer_armed{false};
Concurrent_writer g_writer;  // guarded by g_writer_mu
}  // namespace

void set_concurrent_writer(const void* begin, size_t bytes, uint64_t after_loads,
                           std::function<void()> write) {
  std::lock_guard<std::mutex> lock(g_writer_mu);
  const uintptr_t b = reinterpret_cast<uintptr_t>(begin);
  g_writer = {b, b + bytes, std::max<uint64_t>(after_loads, 1), std::move(write)};
  g_writer_armed = true;
}

bool clear_concurrent_writer() {
  std::lock_guard<std::mutex> lock(g_writer_mu);
  const bool waiting = g_writer_armed;
  g_writer = {};
  g_writer_armed = false;
  return waiting;
}

namespace impl {

void after_global_load(const void* src, size_t bytes) {
  if (!g_writer_armed.load(std::memory_order_relaxed)) return;
  std::function<void()> write;
  {
    std::lock_guard<std::mutex> lock(g_writer_mu);
    const uintptr_t a = reinterpret_cast<uintptr_t>(src);
    if (!g_writer_armed || a + bytes <= g_writer.begin || a >= g_writer.end) return;
    if (--g_writer.remaining != 0) return;
    write = std::move(g_writer.write);
    g_writer = {};
    g_writer_armed = false;
  }
  write();
}

std::vector<GlobalRange> globals_snapshot() {
  std::vector<GlobalRange> globals;
  std::lock_guard<std::mutex> lock(g_globals_mu);
  // Overlapping registrations (views of one storage) become one range.
  for (auto& r : g_globals) {
    if (!globals.empty() && r.first < globals.back().end)
      globals.back().end = std::max(globals.back().end, r.second.end);
    else
      globals.push_back({r.first, r.second.end});
  }
  return globals;
}

namespace {
// The registered range holding address `a`, or null.
const GlobalRange* range_of(const std::vector<GlobalRange>& g, uintptr_t a) {
  auto it = std::upper_bound(g.begin(), g.end(), a,
                             [](uintptr_t v, const GlobalRange& r) { return v < r.begin; });
  if (it == g.begin()) return nullptr;
  --it;
  return a < it->end ? &*it : nullptr;
}
}  // namespace

void tag_record(void* record, size_t bytes, const std::vector<GlobalRange>& globals) {
  if (!record || globals.size() >= (size_t(1) << (64 - kTagShift))) return;
  char* base = static_cast<char*>(record);
  const uintptr_t start = reinterpret_cast<uintptr_t>(record);
  for (size_t off = (8 - start % 8) % 8; off + 8 <= bytes; off += 8) {
    uintptr_t v;
    std::memcpy(&v, base + off, 8);
    if (v & ~kAddressMask) continue;
    const GlobalRange* r = range_of(globals, v);
    if (!r || r->end > kAddressMask) continue;
    v |= uintptr_t(r - globals.data() + 1) << kTagShift;
    std::memcpy(base + off, &v, 8);
  }
}

const void* check_global(Thread& t, const void* ptr, size_t bytes, const char* what, Place p) {
  const uintptr_t tagged = reinterpret_cast<uintptr_t>(ptr);
  const uintptr_t a = tagged & kAddressMask;
  const void* addr = reinterpret_cast<const void*>(a);
  Block& b = blk();
  // Bounds are checked with or without the emulator's other checks (the
  // fast mode of the CPU kernels keeps them); provenance tags exist only
  // with checks on.
  if (bytes == 0) return addr;
  const auto& g = b.L->globals;
  const size_t tag = size_t(tagged >> kTagShift);
  if (tag == 0) {
    const GlobalRange* r = range_of(g, a);
    if (r && a + bytes <= r->end) return addr;
    raise_device(kIllegalAddress, "out-of-range global access", t.tid, p,
                 fmt("%s of %zu bytes at address %p is not inside a registered global range", what,
                     bytes, addr));
  }
  if (tag > g.size())
    raise_device(kIllegalAddress, "out-of-range global access", t.tid, p,
                 fmt("%s of %zu bytes at address 0x%zx: the pointer was not derived from a kernel "
                     "parameter of this launch",
                     what, bytes, size_t(tagged)));
  const GlobalRange& own = g[tag - 1];
  if (a >= own.begin && a + bytes <= own.end) return addr;
  const GlobalRange* other = range_of(g, a);
  raise_device(
      kIllegalAddress, "out-of-range global access", t.tid, p,
      fmt("%s of %zu bytes at address %p is outside the allocation [0x%zx, 0x%zx) that its "
          "pointer was derived from%s",
          what, bytes, addr, size_t(own.begin), size_t(own.end),
          other && other != &own ? fmt(" (it lands inside another allocation, [0x%zx, 0x%zx))",
                                       size_t(other->begin), size_t(other->end))
                                       .c_str()
                                 : ""));
}

}  // namespace impl
}  // namespace sim
