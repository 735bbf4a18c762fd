// Race detector of the SIMT emulator: shadow state of shared memory and the
// happens-before checks of every shared access.
//
// Ordering model (vector clocks, FastTrack-style epochs per shared-memory
// byte): syncthreads, bar.sync/bar.arrive (arrivals flow to the waiters of the
// instance) and syncwarp order memory. Shuffles and ballots exchange registers
// only and do not order shared-memory accesses. A warpgroup's MMA unit is a
// clock of its own; its operand reads go through the async proxy.

#include <algorithm>
#include <cstring>

#include "sim/internal.h"

namespace sim {
namespace impl {

namespace {

// Clock ids share one range: those below b.nthreads are threads and the rest are warpgroup MMA
// units, so with 256 threads id 257 is the wgmma of warpgroup 1.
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

// Reuses a freed read set before growing b.rsets. Both list and clk must be emptied, because a
// non-empty clk is what marks a set as a full read vector. Cells store the returned index plus
// one, leaving 0 for "no set".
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
  // Number of fences recorded before the write, hence the index that the writer's next fence will
  // take in proxy_fence_clk.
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

// Checks one read against the cell's last write, then records it. Reads are held in one of three
// forms: a single epoch in the cell, a short list, or a vector indexed by clock id.
template <bool kAsync>
inline void read_cell(Access& a, Cell& c, uint32_t byte) {
  Block& b = a.b;
  const uint32_t* vc = a.vc;
  // A write at clock w_clk is ordered before this reader once the reader's entry for the writer
  // has reached it: a write at clock 5 races with an entry of 4 but not with 5. A w_clk of 0 means
  // no write.
  if (c.w_clk && c.w_tid != a.me && c.w_clk > vc[c.w_tid])
    race(b, a.t, byte, a.me, c.w_tid, true, c.w_site, false, a.p);
  // proxy_ok_tid and proxy_ok_seq remember the last writer and fence index that passed, which
  // saves the lookup for following bytes of the same origin.
  if (kAsync && c.w_clk && (c.w_tid != b.proxy_ok_tid || c.w_fseq != b.proxy_ok_seq)) {
    const std::vector<uint32_t>& fences = b.threads[c.w_tid].proxy_fence_clk;
    // The first fence after the write must exist and its clock must be covered by the reader's
    // entry for the writer. Being ordered after the write alone is not enough.
    if (c.w_fseq >= fences.size() || fences[c.w_fseq] > vc[c.w_tid])
      proxy_hazard(b, a.t, byte, c, a.p);
    // Published to this reader; the next operand chunks mostly share the writer.
    b.proxy_ok_tid = c.w_tid;
    b.proxy_ok_seq = c.w_fseq;
  }
  if (c.rset == 0) {
    // The older read can be replaced when it is ordered before this one: a later write ordered
    // after this read is then ordered after the older one too.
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
  // A full vector has a slot for each clock id, so nothing is pruned; it stays in this form until
  // a write discards it.
  if (!set.clk.empty()) {  // full read vector
    set.clk[a.me] = a.clk;
    set.site[a.me] = a.site;
    return;
  }
  std::vector<ReadEntry>& rs = set.list;
  size_t k = 0;
  for (size_t j = 0; j < rs.size(); ++j) {
    const ReadEntry& e = rs[j];
    // Dropping the reader's own earlier entry also keeps each id in the list at most once.
    if (e.tid == a.me || e.clk <= vc[e.tid]) continue;  // ordered before this read
    rs[k++] = e;
  }
  rs.resize(k);
  rs.push_back({a.clk, a.site, a.me});
  // Every earlier read was ordered before this one, so the cell returns to the single epoch and
  // its set can be reused.
  if (rs.size() == 1) {
    b.rset_free.push_back(c.rset - 1);
    c.rset = 0;
    c.r_tid = a.me;
    c.r_clk = a.clk;
    c.r_site = a.site;
  } else if (rs.size() > 16) {
    // The 17th unordered reader turns the list into vectors of b.nclk entries, where clock 0 means
    // no read by that id. Emptying the list afterwards leaves one form active.
    set.clk.assign(b.nclk, 0);
    set.site.assign(b.nclk, 0);
    for (const ReadEntry& e : rs) {
      set.clk[e.tid] = e.clk;
      set.site[e.tid] = e.site;
    }
    rs.clear();
  }
}

// A write must be ordered after the last write and after every read still recorded. Once that
// holds, those reads can be forgotten, since whatever is ordered after this write is ordered after
// them too.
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

// Gives each of the 16 bytes its own copy of the chunk's cell. A read set is duplicated per byte
// because later accesses change or free each byte's set separately.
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
  // Freed only after the loop, so rset_new() cannot hand out the set still being copied.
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
  // An access at offset 24 of length 16 touches bytes 24 to 31 of chunk 1 and 32 to 39 of chunk 2.
  // Neither part is whole, so both chunks work per byte, while a whole unsplit chunk needs one
  // cell.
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
    // write_cell() has cleared every byte's read set, so the copied cell shares no set with the
    // bytes. Reads do not merge, as the bytes may still have different histories.
    if (kWrite && whole) {  // every byte now holds this write: merge the chunk
      b.chunk[ch] = b.shadow[ch * 16];
      b.split[ch] = 0;
    }
  }
}

inline bool any_pending(const Block& b, uint32_t off, uint32_t len, uint32_t* first) {
  const uint8_t* p = b.pending.data();
  // Quick exit for the 16-byte case; if something is pending, the byte loop below still has to
  // find the first offset.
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

// The clock checked is that of id, while t only names the thread in reports.
void smem_check_read_as(Block& b, Thread& t, int id, uint32_t off, uint32_t len, uint32_t site,
                        Place p) {
  uint32_t at;
  if (any_pending(b, off, len, &at))
    raise("async-copy hazard", t.tid, p,
          fmt("read of async-copy destination before cp.async.wait_group (byte offset %u)", at));
  // A fence that is visible to one unit need not be visible to another, so the remembered pair is
  // dropped when the unit changes.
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

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void vc_join(uint32_t* __restrict dst, const uint32_t* __restrict src, int n) {
  // Joins by taking the larger clock per id, eight at a time; n = 20 takes two vector rounds and
  // four single steps. The memcpy calls let dst and src have any alignment, but they must not
  // overlap.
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

}  // namespace impl
}  // namespace sim
