// Prints the Python module of the shared constants (_constants.py) from their
// one source, kavro_mla/kavro_mla_params.h. Compiled and run at configure
// time (cmake/kavro_constants.cmake).
#include <cstdio>

#include "kavro_mla/kavro_mla_params.h"

int main() {
  std::printf(
      "# Generated at configure time from kavro_mla/kavro_mla_params.h "
      "(cmake/kavro_constants.cpp).\n");
  const struct {
    const char* name;
    int value;
    const char* what;
  } constants[] = {
      {"HEAD_SIZE_QK", kHeadSizeQK, "columns of a query or key row"},
      {"HEAD_SIZE_V", kHeadSizeV, "columns of a value (the first of a key row)"},
      {"TOKENS_PER_BLOCK", kTokensPerBlock, "keys per key block = tokens per cache page"},
      {"KEY_PREFETCH_BLOCKS", kKeyPrefetchBlocks, "key blocks the 16-bit loader asks L2 ahead"},
      {"QUERY_TILE_ROWS", kQueryTileRows, "regrouped query rows per split-kernel block"},
      {"HEADS_PER_GROUP", kHeadsPerGroup, "query heads per group of the partition count"},
      {"SPLIT_THREADS", kSplitThreads, "threads of a split-kernel block"},
      {"COMBINE_THREADS", kCombineThreads, "threads of a combine-kernel block"},
      {"PLANNER_THREADS", kPlannerThreads, "threads of the metadata kernel's one block"},
      {"SPLIT_SHARED_BYTES", kSplitSharedBytes, "dynamic shared memory of a split block"},
      {"TILE_SCHEDULER_METADATA_SIZE", TileSchedulerMetaDataSize, "int32 slots per plan row"},
      {"MAX_BATCH_SIZE", MaxBatchSize, "a batch holds fewer sequences"},
      {"OVERHEAD_BLOCKS", kOverheadBlocks, "plan cost of one piece, in key blocks"},
      {"MAX_PARTITIONS", kMaxPartitions, "partitions of a plan at most (largest bucket)"},
  };
  for (const auto& c : constants) std::printf("%s = %d  # %s\n", c.name, c.value, c.what);
  std::printf("# The combine kernel's variants: the largest split count each accepts.\n");
  std::printf("COMBINE_BUCKETS = (");
  for (int i = 0; i < kNumCombineBuckets; ++i)
    std::printf("%s%d", i ? ", " : "", kCombineBuckets[i]);
  std::printf(")\n");
  return 0;
}
