#pragma once
// The walk of a split-kernel block over its plan row and the validation of
// the device data it reads (lengths, split counts, plan rows, pages).

#include <cstdint>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_mla_params.h"

namespace kavro {
namespace detail {

// ---------------------------------------------------------------- work items
// Lengths, block-table entries, plan rows and split counts live in device
// memory the host does not read. Each value is checked where the kernels read
// it, before it addresses memory. A work item whose data is inconsistent reads
// no key and comes back flagged: NaN output rows and NaN log-sum-exp. The
// other items of the batch are unaffected.

// Quiet NaN, the flag value of rows.
KAVRO_DEVICE float nan_flag() { return dev::bit_cast<float>(0x7fc00000u); }

// Blocks of kBlockN keys that cover `len` keys: 0 for len <= 0, no overflow
// near INT_MAX.
template <int kBlockN>
KAVRO_DEVICE int key_blocks(int len) {
  return len > 0 ? (len - 1) / kBlockN + 1 : 0;
}

KAVRO_DEVICE const Plan_row* plan_row_ptr(const Kavro_fwd_mla_params& params, int p) {
  return reinterpret_cast<const Plan_row*>(params.tile_scheduler_metadata_ptr) + p;
}

// Slots 0 to 3 as one 16-byte load; first_split only when asked for (-1
// otherwise); the reserved slots are not read.
KAVRO_DEVICE Plan_row load_plan_row(const Kavro_fwd_mla_params& params, int p,
                                    bool with_split = false) {
  const Plan_row* row = plan_row_ptr(params, p);
  const dev::I32x4 v = dev::ld_global(reinterpret_cast<const dev::I32x4*>(row));
  Plan_row plan{};
  plan.first_seq = v.x;
  plan.first_pos = v.y;
  plan.last_seq = v.z;
  plan.last_pos_end = v.w;
  plan.first_split = with_split ? dev::ld_global(&row->first_split) : -1;
  return plan;
}

KAVRO_DEVICE bool row_has_work(const Plan_row& row, int batch_size) {
  return row.first_seq < batch_size && row.first_seq <= row.last_seq;
}

// Where the walk over the plan stands after a row: the sequence, key
// position and piece index the next row must start with. Before row 0 it
// stands at (0, 0, 0); a row without work leaves it at the end of the batch;
// a row that names a sequence outside the batch (first or last) leaves it
// nowhere (-1): such a row covers nothing, so the row after it must not
// continue a sequence as if the pieces before had been computed.
struct Plan_cursor {
  int seq, pos, piece;
};

// Row p is `row` (slots 0 to 3).
KAVRO_DEVICE Plan_cursor cursor_after(const Kavro_fwd_mla_params& params, const Plan_row& row,
                                      int p) {
  if (!row_has_work(row, params.batch_size)) return {params.batch_size, 0, 0};
  if (row.first_seq < 0 || row.last_seq >= params.batch_size) return {-1, 0, 0};
  const int seqlen_k = dev::ld_global(params.seqlens_k_ptr + row.last_seq);
  if (row.last_pos_end == seqlen_k) return {row.last_seq + 1, 0, 0};
  const int last_piece =
      row.first_seq == row.last_seq ? dev::ld_global(&plan_row_ptr(params, p)->first_split) : 0;
  return {row.last_seq, row.last_pos_end, int(uint32_t(last_piece) + 1u)};  // wraps, never UB
}

// Where the rows up to row q leave the walk: after the last of them with
// work, or at (0, 0, 0) when none has work. Only a plan with an empty row
// between rows with work gets here; the scan is serial but uniform, so it
// costs nothing to the code of valid plans.
KAVRO_DEVICE Plan_cursor cursor_after_rows(const Kavro_fwd_mla_params& params, int q) {
  for (int r = q; r >= 0; --r) {
    const Plan_row prev = load_plan_row(params, r);
    if (row_has_work(prev, params.batch_size)) return cursor_after(params, prev, r);
  }
  return {0, 0, 0};
}

// The sequences a block walks: the plan row's own, preceded by those the plan
// leaves uncovered since the previous row with work and, in the last row,
// followed by those after it; uncovered sequences are only flagged. A row
// that names sequences outside the batch covers nothing of its own; it flags
// the sequences between the previous row and the next one.
struct Block_plan {
  Plan_row row;
  Plan_cursor from;  // where the rows before this one leave the walk
  bool row_ok;       // the row names sequences inside the batch
  bool own_items;    // the row has work of its own
  bool last_row;
  int item_lo, item_hi;  // sequences walked; none when item_lo > item_hi
};

KAVRO_DEVICE Block_plan make_block_plan(const Kavro_fwd_mla_params& params, int partition_idx) {
  Block_plan bp{};
  bp.item_lo = 1;
  bp.item_hi = 0;  // nothing to walk unless set below
  bp.row = load_plan_row(params, partition_idx);
  const bool has_work = row_has_work(bp.row, params.batch_size);
  if (has_work)
    bp.row.first_split = dev::ld_global(&plan_row_ptr(params, partition_idx)->first_split);
  bp.last_row = partition_idx == params.num_partitions - 1;
  bp.from = {0, 0, 0};
  if (partition_idx > 0) {
    const Plan_row prev = load_plan_row(params, partition_idx - 1);
    if (row_has_work(prev, params.batch_size)) {
      bp.from = cursor_after(params, prev, partition_idx - 1);
    } else if (has_work) {
      bp.from = cursor_after_rows(params, partition_idx - 2);
    } else {
      return bp;  // an empty row after an empty row
    }
  }
  // An empty row before a row with work: that row takes over the walk.
  if (!has_work && !bp.last_row &&
      row_has_work(load_plan_row(params, partition_idx + 1), params.batch_size))
    return bp;
  bp.row_ok = bp.row.first_seq >= 0 && bp.row.last_seq < params.batch_size;
  bp.own_items = has_work && bp.row_ok;
  const int own_lo = bp.own_items ? bp.row.first_seq : params.batch_size;
  int own_hi = bp.own_items ? bp.row.last_seq : params.batch_size - 1;
  if (has_work && !bp.row_ok && !bp.last_row) {
    const Plan_row next = load_plan_row(params, partition_idx + 1);
    own_hi = row_has_work(next, params.batch_size) && next.first_seq >= 0 ? next.first_seq - 1
                                                                          : params.batch_size - 1;
  }
  bp.item_lo = bp.from.seq >= 0 && bp.from.seq < own_lo ? bp.from.seq : own_lo;
  bp.item_hi = bp.last_row ? params.batch_size - 1 : own_hi;
  return bp;
}

// What the block does for one sequence of its walk.
struct Work_item {
  int batch_idx;
  int seqlen_k;
  int block_begin, block_end;  // key blocks processed, [block_begin, block_end)
  bool valid;                  // false: nothing is read, the rows are flagged NaN
  bool partial;                // the result goes to partial-buffer slot split_slot
  bool writes;  // false: the split counts place the result nowhere (the combine kernel flags it)
  int split_slot;
};

// Work item of sequence b. With in_row, b is one of the sequences of the plan
// row; otherwise the plan leaves b uncovered (between the end `from` of the
// previous row and this row, or after the last row) and the item only flags
// it. A valid piece k of the sequence's n pieces (split counts) starts at 0
// when k = 0 and at a block boundary after 0 otherwise, ends at the length
// when k = n - 1 and at a block boundary before it otherwise (where its row
// stops and a later row goes on), and the row's first piece continues the
// previous row exactly.
template <typename Kernel_traits>
KAVRO_DEVICE Work_item make_work_item(const Kavro_fwd_mla_params& params, const Block_plan& bp,
                                      int b) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const Plan_row& row = bp.row;
  const Plan_cursor& from = bp.from;
  const bool in_row = bp.own_items && b >= row.first_seq && b <= row.last_seq;
  const int seqlen_k = dev::ld_global(params.seqlens_k_ptr + b);
  const int split_begin = dev::ld_global(params.num_splits_ptr + b);
  const int split_end = dev::ld_global(params.num_splits_ptr + b + 1);
  const int64_t num_pieces = int64_t(split_end) - split_begin;
  const bool splits_ok =
      split_begin >= 0 && num_pieces >= 1 && split_end <= params.batch_size + params.num_partitions;

  const bool is_first = in_row && b == row.first_seq;
  const bool is_last = in_row && b == row.last_seq;
  const int start = is_first ? row.first_pos : 0;
  const int end = is_last ? row.last_pos_end : seqlen_k;
  const int piece = in_row ? (is_first ? row.first_split : 0) : (b == from.seq ? from.piece : 0);

  const bool length_ok = seqlen_k >= 0 &&
                         key_blocks<kBlockN>(seqlen_k) <= params.max_num_blocks_per_seq &&
                         (seqlen_k == 0 || params.num_blocks > 0);
  const bool piece_ok = piece >= 0 && piece < num_pieces;
  const bool start_ok = piece == 0 ? start == 0 : start > 0 && start < end && start % kBlockN == 0;
  const bool end_ok = piece == num_pieces - 1 ? end == seqlen_k
                                              : is_last && !bp.last_row && end > start &&
                                                    end < seqlen_k && end % kBlockN == 0;
  const bool chain_ok = !is_first || (from.seq == b ? start == from.pos && piece == from.piece
                                                    : from.seq >= 0 && from.seq < b && piece == 0);
  const bool valid =
      in_row && bp.row_ok && splits_ok && length_ok && piece_ok && start_ok && end_ok && chain_ok;

  Work_item item;
  item.batch_idx = b;
  item.seqlen_k = seqlen_k;
  item.valid = valid;
  item.block_begin = valid ? start / kBlockN : 0;
  item.block_end = valid ? key_blocks<kBlockN>(end) : 0;
  item.partial = num_pieces != 1;
  item.writes = num_pieces == 1 || splits_ok;
  // Slot of the piece, or of the nearest piece when its index is out of range.
  const int last = splits_ok ? int(num_pieces - 1) : 0;
  item.split_slot = splits_ok ? split_begin + (piece < 0 ? 0 : piece > last ? last : piece) : 0;
  return item;
}

// ---------------------------------------------------------------- the walk, read once
// Another stream may write the lengths, split counts and plan rows while a
// kernel runs. What decides a block's loop bounds and barrier passages is
// therefore read by one thread (thread 0) and handed to every thread through
// shared memory, so all warps walk the same items and pass the same barriers
// whatever the memory holds. Words of Walk_words (the rescale slots, free
// between work items: SharedStorageMLA::Main::walk):
//   [0, 1]   the block's sequences item_lo, item_hi
//   [2]      the key format's scales of the work item (split kernel's publish_scales)
//   [3]      flags of the work item: valid | partial << 1 | writes << 2
//   [4, 8)   its block_begin, block_end, seqlen_k, split_slot
//   [8, 16)  per warp: the split counts it read never decrease
struct Walk_words {
  static constexpr int kWords = 16;
  static constexpr int kWarps = 8;
};

KAVRO_DEVICE void publish_item(int* words, const Work_item& item) {
  dev::st_shared(words + 3, int(item.valid) | int(item.partial) << 1 | int(item.writes) << 2);
  dev::st_shared(reinterpret_cast<dev::I32x4*>(words + 4),
                 dev::I32x4{item.block_begin, item.block_end, item.seqlen_k, item.split_slot});
}

KAVRO_DEVICE void publish_walk(int* words, const Block_plan& bp) {
  dev::st_shared(words + 0, bp.item_lo);
  dev::st_shared(words + 1, bp.item_hi);
}

// Split counts that decrease somewhere let the slot ranges of different
// sequences overlap (a sequence of negative range, flagged itself, between
// them). Each warp checks its share of the batch, entries i and i + 1 for i
// = thread, thread + kThreads, ...; the block's verdict is the AND of the
// warps' (counts_ordered).
template <int kThreads>
KAVRO_DEVICE void publish_counts_order(const Kavro_fwd_mla_params& params, int* words, int tidx) {
  int ok = 1;
  // Four passes in flight: a batch of 4096 costs four round trips.
#pragma unroll 4
  for (int i = tidx; i < params.batch_size; i += kThreads)
    ok &= int(dev::ld_global(params.num_splits_ptr + i) <=
              dev::ld_global(params.num_splits_ptr + i + 1));
#pragma unroll
  for (int offset = 16; offset >= 1; offset /= 2) ok &= dev::shfl_xor(ok, offset);
  if (tidx % 32 == 0) dev::st_shared(words + 8 + tidx / 32, ok);
}

KAVRO_DEVICE bool counts_ordered(const int* words) {
  static_assert(Walk_words::kWarps == 8, "two 16-byte words of warp verdicts");
  const dev::I32x4 a = dev::ld_shared(reinterpret_cast<const dev::I32x4*>(words + 8));
  const dev::I32x4 b = dev::ld_shared(reinterpret_cast<const dev::I32x4*>(words + 12));
  return (a.x & a.y & a.z & a.w & b.x & b.y & b.z & b.w) != 0;
}

// The work item of sequence b as thread 0 published it. With split counts
// that decrease somewhere, a sequence cut into pieces is flagged (its slot
// range may be another's; every sequence that writes slots then writes NaN
// rows, so no merge of the combine kernel is finite and wrong); sequences of
// one piece write no slot and stay as they are.
KAVRO_DEVICE Work_item receive_item(const int* words, int b, bool ordered) {
  const int flags = dev::ld_shared(words + 3);
  const dev::I32x4 v = dev::ld_shared(reinterpret_cast<const dev::I32x4*>(words + 4));
  Work_item item;
  item.batch_idx = b;
  item.partial = (flags & 2) != 0;
  item.writes = (flags & 4) != 0;
  item.valid = (flags & 1) != 0 && (ordered || !item.partial);
  item.block_begin = item.valid ? v.x : 0;
  item.block_end = item.valid ? v.y : 0;
  item.seqlen_k = v.z;
  item.split_slot = v.w;
  return item;
}

// Cache page of key block n of a block-table row. A page outside the cache
// is replaced by page 0 (read, never used) and sets `bad`.
KAVRO_DEVICE int checked_page(const int* block_table_row, int n, int num_blocks, int& bad) {
  const int page = dev::ld_global(block_table_row + n);
  const bool ok = uint32_t(page) < uint32_t(num_blocks);
  bad |= int(!ok);
  return ok ? page : 0;
}

// Flags a thread's rows of a work item: NaN output and log-sum-exp.
template <int kRegs>
KAVRO_DEVICE void flag_rows(float (&acc_o)[kRegs], float (&lse)[2]) {
#pragma unroll
  for (int i = 0; i < kRegs; ++i) acc_o[i] = nan_flag();
  lse[0] = lse[1] = nan_flag();
}

}  // namespace detail
}  // namespace kavro
