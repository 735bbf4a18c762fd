#pragma once
// Split-KV MLA decoding: the split-KV attention kernel, the split combine
// kernel and their launcher. This header is the kernel's table of contents;
// each part lives in its own header, included here in reading order.
//
// One block of the split kernel handles one 64-row query tile of one head for
// one partition of the tile-scheduler plan. Warpgroup 0 computes scores and
// the masked online softmax; warpgroup 1 streams the query tile and the paged
// key blocks into shared memory with async copies. Both accumulate P x V, on
// output columns 0-255 and 256-511. The values are the first 512 columns of
// the key tile already in shared memory, so each cached key row is read once.
//
// Words, used in this sense only:
//  key block     64 consecutive keys of a sequence (kBlockN); key block n holds
//                keys 64 n to 64 n + 63. One key block is one cache page.
//  cache page    one 64-token entry of the paged key cache (num_blocks of them),
//                named by a block-table entry: entry n of a sequence's row is
//                the page of its key block n.
//  thread block  one block of a kernel's grid ("block" in the launch code);
//                in the split kernel one (query tile, head, plan row).
//  query tile    64 regrouped query rows (m_block).
//  plan row      the work of one partition (tile-scheduler metadata row).
//  work item     one sequence of a thread block's walk over its plan row.
//  piece         the key range of one sequence that one plan row covers; a
//                sequence cut into n pieces has split count n, its piece k is
//                split k and writes split slot num_splits[b] + k of the
//                partial buffers.
//  role          what a warpgroup does: Role::kScore (warpgroup 0) or
//                Role::kLoad (warpgroup 1).
//
//  kavro_fwd_mla_traits.h        tile shapes and layouts; shared storage (who
//                                writes and reads each region)
//  kavro_fwd_mla_protocol.h      named barriers and their passages, fragments,
//                                the warpgroup hand-off
//  kavro_fwd_mla_plan_walk.h     the walk over the plan row and the validation
//                                of device data (lengths, splits, plan, pages)
//  kavro_fwd_mla_mainloop.h      the 16-bit key loader (Tile_loader: query
//                                and key tiles by async copies), the
//                                products, the mask, the online softmax, the
//                                scorer
//  kavro_fwd_mla_epilogue.h      writing results (staging, output, partials)
//  kavro_fwd_mla_split_kernel.h  the split kernel, once for every key format:
//                                role dispatch and barriers; the key loader
//                                policy it takes (what a loader supplies);
//                                the 16-bit entry point
//  kavro_fwd_mla_combine.h       the split combine kernel
//  kavro_fwd_mla_launcher.h      kernel names, combine buckets, launch checks
//                                (one launcher for every key format)
//
// The FP8 (e4m3) key loader (Fp8_loader: codes loaded and widened into the
// key tiles, k_scale) and the split kernel's entry point over an FP8 cache
// are kavro_fwd_mla_fp8_kernel.h (its own units, kavro_fwd_mla_fp8_*_sm90).
//
// Where to change what:
//  a new key format (cache layout,    a key loader (the policy at the top of
//    gathered rows, scales)             kavro_fwd_mla_split_kernel.h; Tile_loader
//                                       and Fp8_loader are the examples), an entry
//                                       point and a Cache_* record beside it, its
//                                       units *_sm90.cu
//  a barrier or what it publishes     kavro_fwd_mla_protocol.h (Barrier,
//                                       Split_sync); bench/check_machine_code.py
//                                       rule barriers lists the ids
//  tile shapes, shared regions        kavro_fwd_mla_traits.h (Layout_check)
//  plan or device-data validation     kavro_fwd_mla_plan_walk.h
//  mask, softmax, products            kavro_fwd_mla_mainloop.h
//  output, partial results            kavro_fwd_mla_epilogue.h, combine.h
//  launch checks, kernel names        kavro_fwd_mla_launcher.h (fixed places:
//                                       tests/test_fatal_paths.py)
//
// Diagnostics name each part by its own path and line; only the launcher's
// launch checks print fixed places of this unit, kavro_mla/kavro_fwd_mla_kernel
// (tests/test_diagnostics.py).
#include "kavro_mla/kavro_fwd_mla_traits.h"
#include "kavro_mla/kavro_fwd_mla_protocol.h"
#include "kavro_mla/kavro_fwd_mla_plan_walk.h"
#include "kavro_mla/kavro_fwd_mla_mainloop.h"
#include "kavro_mla/kavro_fwd_mla_epilogue.h"
#include "kavro_mla/kavro_fwd_mla_split_kernel.h"
#include "kavro_mla/kavro_fwd_mla_combine.h"
#include "kavro_mla/kavro_fwd_mla_launcher.h"
