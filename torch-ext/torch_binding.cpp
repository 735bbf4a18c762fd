#include <Python.h>
#include <torch/library.h>
#include "kavro_mla/kavro_mla_api.h"
#include "torch-ext/registration.h"
// The operator block records this unit as torch-ext/torch_binding, line 6.
#line 6 "torch-ext/torch_binding"
KAVRO_TORCH_LIBRARY(KAVRO_OPS_NAMESPACE, ops) {
#if !defined(KAVRO_EMULATED)
  // Where the tracing rules (fakes, functional twins) live: the package
  // registers them on import, also for a copy of the library loaded before
  // it; PyTorch names this module when a traced call finds no fake.
  ops.set_python_module("kavro_mla._tracing", "import kavro_mla");
#endif
  ops.def(
      "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  ops.impl("get_mla_metadata", KAVRO_OPS_DISPATCH_KEY, &get_mla_metadata);
  ops.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! "
      "seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! "
      "tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_kvcache_mla);
  // Beside them: the same operators writing into caller-owned tensors (plans
  // and results of CUDA graphs, reused buffers), each written tensor marked.
  ops.def(
      "get_mla_metadata_out(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k, "
      "Tensor(a!) tile_scheduler_metadata, Tensor(b!) num_splits) -> ()");
  ops.impl("get_mla_metadata_out", KAVRO_OPS_DISPATCH_KEY, &get_mla_metadata_out);
  ops.def(
      "mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor "
      "seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, Tensor "
      "tile_scheduler_metadata, Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse, "
      "Tensor(c!)? workspace) -> ()");
  ops.impl("mha_fwd_kvcache_mla_out", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_kvcache_mla_out);
  ops.def(
      "mha_fwd_kvcache_mla_workspace_size(int batch_size, int query_len, int num_heads_q, int "
      "num_heads_k, int num_partitions, int head_size_v=512) -> int",
      &mha_fwd_kvcache_mla_workspace_size);
  // Over an FP8 (e4m3) key cache with one scale per tensor (k_scale, on the device).
  ops.def(
      "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, Tensor "
      "block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, Tensor k_scale) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla_fp8", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_kvcache_mla_fp8);
  ops.def(
      "mha_fwd_kvcache_mla_fp8_out(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor k_scale, Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? "
      "workspace) -> ()");
  ops.impl("mha_fwd_kvcache_mla_fp8_out", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_kvcache_mla_fp8_out);
  // Sparse decoding: attention over the cache rows each query token's index list names.
  ops.def(
      "mha_fwd_sparse_mla(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, int "
      "head_size_v, float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits) -> "
      "Tensor[]");
  ops.impl("mha_fwd_sparse_mla", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_sparse_mla);
  ops.def(
      "mha_fwd_sparse_mla_out(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, int "
      "head_size_v, float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits, "
      "Tensor(a!) out, Tensor(b!) softmax_lse, Tensor(c!)? workspace) -> ()");
  ops.impl("mha_fwd_sparse_mla_out", KAVRO_OPS_DISPATCH_KEY, &mha_fwd_sparse_mla_out);
  // The emulated library routes tensors of another device (meta) to the host
  // functions only on request (emulator_ops.cpp), so that fake
  // implementations can be registered for tracing as for the product.
}

#if !defined(KAVRO_EMULATED)
// The Python module only loads the library: it has no functions of its own.
static PyModuleDef kavro_module = {
    PyModuleDef_HEAD_INIT,
    "_kavro_mla_9e4c0d2",  // name
    nullptr,               // documentation
    0,                     // per-module state
    nullptr,               // methods
    nullptr,               // slots
    nullptr,               // traverse
    nullptr,               // clear
    nullptr,               // free
};

PyMODINIT_FUNC PyInit__kavro_mla_9e4c0d2(void) { return PyModule_Create2(&kavro_module, 3); }
#endif
