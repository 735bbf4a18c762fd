// The operators' argument checks: the helpers the check table's expressions
// call, and the generated checks themselves (from torch-ext/kavro_mla/_checks.py,
// written into the build tree by cmake/kavro_checks_gen.py). Each helper is
// one question about a tensor; the fakes answer the same questions in
// _tracing.py (_HELPERS).
#include <torch/types.h>

#include <cfloat>
#include <cmath>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_mla_params.h"
#include "kavro_mla/kavro_mla_validation.h"
#include "kavro_mla/kavro_platform.h"

namespace kavro {
namespace checks {
namespace {

// Largest extent and product the 32-bit record fields and grids hold.
constexpr int64_t kMaxInt32 = INT32_MAX;
// The split grid's y extent is the key-head count.
constexpr int64_t kMaxGridY = 65535;
// softmax_scale x log2(e) stays finite in float32 up to this magnitude.
constexpr double kScaleLimit = FLT_MAX / M_LOG2E;

// How Python prints an element type (torch.float8_e5m2fnuz, torch.uint64),
// so that the operators and the fakes word a refused type alike.
std::string python_dtype_name(at::ScalarType type) {
  switch (type) {
    case at::kByte:
      return "torch.uint8";
    case at::kChar:
      return "torch.int8";
    case at::kShort:
      return "torch.int16";
    case at::kInt:
      return "torch.int32";
    case at::kLong:
      return "torch.int64";
    case at::kHalf:
      return "torch.float16";
    case at::kFloat:
      return "torch.float32";
    case at::kDouble:
      return "torch.float64";
    case at::kComplexHalf:
      return "torch.complex32";
    case at::kComplexFloat:
      return "torch.complex64";
    case at::kComplexDouble:
      return "torch.complex128";
    default:
      break;
  }
  // The others are the enumerator's name in lower case (Float8_e5m2fnuz,
  // UInt64, BFloat16, Bool, QInt8, Bits16, ...).
  std::string name = c10::toString(type);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "torch." + name;
}

// Refusals carry the callers' name for the host unit and the line of the
// check's entry in the table.
[[noreturn]] void fail(const char* op, int line, const std::string& message) {
  ::c10::detail::torchCheckFail(op, kCheckUnit, static_cast<uint32_t>(line), message);
}

// The helpers the generated checks call (qualified, so that PyTorch's own
// functions of the same names are never found by argument-dependent lookup).
namespace helpers {
bool given(const at::Tensor& t) { return t.defined(); }
int64_t dim(const at::Tensor& t) { return t.dim(); }
int64_t size(const at::Tensor& t, int64_t d) { return t.size(d); }
int64_t stride(const at::Tensor& t, int64_t d) { return t.stride(d); }
int64_t numel(const at::Tensor& t) { return t.numel(); }
int64_t element_size(const at::Tensor& t) { return static_cast<int64_t>(t.element_size()); }
at::IntArrayRef sizes(const at::Tensor& t) { return t.sizes(); }
bool sizes_are(const at::Tensor& t, std::initializer_list<int64_t> shape) {
  return t.sizes() == at::IntArrayRef(shape);
}
at::ScalarType dtype(const at::Tensor& t) { return t.scalar_type(); }
std::string dtype_name(const at::Tensor& t) { return python_dtype_name(t.scalar_type()); }
bool contiguous(const at::Tensor& t) { return t.is_contiguous(); }
// The reference (the fakes' meta rule) does not matter on the host.
bool on_device(const at::Tensor& t, const at::Tensor&) { return platform::is_device_tensor(t); }
std::string device(const at::Tensor& t) { return platform::device_name(t); }
bool same_device(const at::Tensor& a, const at::Tensor& b) { return platform::same_device(a, b); }

bool extents_fit_int32(const at::Tensor& t) {
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (t.size(d) > kMaxInt32) return false;
  }
  return true;
}

// Host only: the data pointer (a fake sees the storage offset alone).
bool aligned(const at::Tensor& t, int64_t bytes) {
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % static_cast<uintptr_t>(bytes) == 0;
}

bool strides_16b(at::IntArrayRef strides, int64_t element_bytes) {
  const int64_t per_16b = 16 / element_bytes;
  for (size_t d = 0; d + 1 < strides.size(); ++d) {
    if (strides[d] % per_16b != 0) return false;
  }
  return true;
}

// Rows read with 16-byte copies: data at a 16-byte boundary, every stride but
// the last a multiple of 16 bytes.
bool rows_aligned(const at::Tensor& t) {
  return aligned(t, 16) && strides_16b(t.strides(), element_size(t));
}

// The query as the kernels read it, regrouped over `num_heads_k` key heads
// (kavro_mla_forward.cu: a view where the strides allow, else a fresh copy),
// worked out on a meta stand-in so that the check allocates nothing.
bool query_rows_aligned(const at::Tensor& q, int64_t num_heads_k) {
  const at::Tensor stand_in =
      at::empty_strided(q.sizes(), q.strides(), q.options().device(at::kMeta));
  const at::Tensor rows = regroup_query(stand_in, num_heads_k);
  if (!rows.is_alias_of(stand_in)) return true;  // a copy: a new, aligned allocation
  // The stand-in starts at offset 0: the view's offset is from q's data.
  const uintptr_t address =
      reinterpret_cast<uintptr_t>(q.data_ptr()) + rows.storage_offset() * q.element_size();
  return address % 16 == 0 && strides_16b(rows.strides(), element_size(q));
}

bool scale_finite(double scale) {
  return std::isfinite(scale) && std::isfinite(static_cast<float>(scale)) &&
         std::isfinite(static_cast<float>(scale * M_LOG2E));
}

bool same_data_start(const at::Tensor& a, const at::Tensor& b) {
  return a.data_ptr() == b.data_ptr();
}

bool same_head_strides(const at::Tensor& a, const at::Tensor& b) {
  return a.stride(0) == b.stride(0) && a.stride(1) == b.stride(1) && a.stride(2) == b.stride(2);
}

// [first, last] byte of a non-empty tensor, from its storage's start.
std::pair<int64_t, int64_t> byte_extent(const at::Tensor& t) {
  const int64_t bytes = element_size(t);
  int64_t first = t.storage_offset() * bytes, last = first;
  for (int64_t d = 0; d < t.dim(); ++d) {
    const int64_t reach = (t.size(d) - 1) * t.stride(d) * bytes;
    (reach < 0 ? first : last) += reach;
  }
  return {first, last + bytes - 1};
}

// Whether two tensors share a byte: the same storage with intersecting
// extents, or (storages over foreign memory) intersecting address ranges.
bool overlap(const at::Tensor& a, const at::Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0 || !a.has_storage() || !b.has_storage()) return false;
  const auto [a_first, a_last] = byte_extent(a);
  const auto [b_first, b_last] = byte_extent(b);
  int64_t a_base = 0, b_base = 0;
  if (!a.storage().is_alias_of(b.storage())) {
    a_base = reinterpret_cast<intptr_t>(a.storage().data());
    b_base = reinterpret_cast<intptr_t>(b.storage().data());
    if (a_base == 0 || b_base == 0) return false;
  }
  return a_base + a_first <= b_base + b_last && b_base + b_first <= a_base + a_last;
}

int64_t workspace_size(int64_t batch_size, int64_t query_len, int64_t num_heads_q,
                       int64_t num_heads_k, int64_t num_partitions, int64_t head_size_v) {
  return mha_fwd_kvcache_mla_workspace_size(batch_size, query_len, num_heads_q, num_heads_k,
                                            num_partitions, head_size_v);
}

// The current device runs the kernels (the operator's guard made the query's
// device current).
bool is_sm90(const at::Tensor&) {
  const auto props = platform::current_device_props();
  return props.major == 9 && props.minor == 0;
}

int64_t multiprocessor_count(const at::Tensor&) {
  return platform::current_device_props().multiprocessor_count;
}

int64_t head_groups(int64_t num_heads_per_head_k) {
  return (num_heads_per_head_k + kHeadsPerGroup - 1) / kHeadsPerGroup;
}

int64_t num_partitions(int64_t sm_count, int64_t num_heads_per_head_k, int64_t num_heads_k) {
  const int64_t groups = head_groups(num_heads_per_head_k);
  const int64_t per_head = num_heads_k == 0 ? 0 : sm_count / num_heads_k;
  return groups == 0 ? 0 : per_head / groups;
}
}  // namespace helpers

}  // namespace

int64_t num_partitions(int64_t sm_count, int64_t num_heads_per_head_k, int64_t num_heads_k) {
  return helpers::num_partitions(sm_count, num_heads_per_head_k, num_heads_k);
}

#define KAVRO_CHECK_BODIES
#include "kavro_mla/kavro_checks_table.inc"

}  // namespace checks
}  // namespace kavro
