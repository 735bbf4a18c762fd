// The host functions called from C++ as an engine calls them, on the emulated
// library: the same tensors handed to several calls stay as they were, and
// every call's results match the float64 reference.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_mla_params.h"

namespace {

constexpr int64_t kPage = kTokensPerBlock;
constexpr int64_t kHeadSize = kHeadSizeQK;

struct Inputs {
  at::Tensor q;            // (batch, query_len, heads_k * heads_per_k, 576) bf16
  at::Tensor kcache;       // (pages, 64, heads_k, 576) bf16, pages shuffled
  at::Tensor block_table;  // (batch, width) int32, a view with a wider row stride
  at::Tensor seqlens_k;    // (batch) int32
  double scale;
};

Inputs make_inputs(const std::vector<int>& seqlens, int64_t query_len, int64_t heads_per_k,
                   int64_t heads_k, uint64_t seed) {
  at::manual_seed(seed);
  const int64_t batch = int64_t(seqlens.size());
  int64_t num_pages = 3, width = 1;
  for (int n : seqlens) {
    num_pages += (n + kPage - 1) / kPage;
    width = std::max(width, (n + kPage - 1) / kPage);
  }
  width += 2;
  const at::Tensor perm = at::randperm(num_pages, at::kInt);
  at::Tensor wide = at::full({batch, width + 5}, -7, at::kInt);
  int64_t used = 0;
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t m = (seqlens[i] + kPage - 1) / kPage;
    wide[i].slice(0, 0, m).copy_(perm.slice(0, used, used + m));
    used += m;
  }
  Inputs in;
  in.block_table = wide.slice(1, 0, width);
  in.kcache = at::randn({num_pages, kPage, heads_k, kHeadSize}).to(at::kBFloat16);
  in.q = at::randn({batch, query_len, heads_k * heads_per_k, kHeadSize}).to(at::kBFloat16);
  in.seqlens_k = at::tensor(std::vector<int>(seqlens), at::kInt);
  in.scale = 1.0 / std::sqrt(double(kHeadSize));
  return in;
}

// Attention of every query row over the keys of its sequence, in float64:
// out (batch, query_len, heads, 512), lse (batch, heads, query_len).
std::pair<at::Tensor, at::Tensor> reference(const Inputs& in, bool causal) {
  const int64_t b = in.q.size(0), s_q = in.q.size(1), h_q = in.q.size(2);
  const int64_t h_k = in.kcache.size(2), group = h_q / h_k;
  at::Tensor out = at::zeros({b, s_q, h_q, kHeadSizeV}, at::kDouble);
  at::Tensor lse = at::full({b, h_q, s_q}, -INFINITY, at::kDouble);
  for (int64_t i = 0; i < b; ++i) {
    const int64_t n = in.seqlens_k[i].item<int>();
    if (n == 0) continue;
    const at::Tensor pages = in.block_table[i].slice(0, 0, (n + kPage - 1) / kPage).to(at::kLong);
    const at::Tensor keys = in.kcache.index_select(0, pages)
                                .to(at::kDouble)
                                .reshape({-1, h_k, kHeadSize})
                                .slice(0, 0, n);
    for (int64_t hk = 0; hk < h_k; ++hk) {
      const at::Tensor k = keys.select(1, hk);  // n x 576
      const at::Tensor qh = in.q[i].slice(1, hk * group, (hk + 1) * group).to(at::kDouble);
      at::Tensor scores = at::einsum("sgd,nd->sgn", {qh, k}) * in.scale;  // s_q x g x n
      if (causal && s_q > 1) {
        // Query position s sees keys 0 .. n - s_q + s.
        const at::Tensor limit = at::arange(s_q, at::kLong) + (n - s_q);
        const at::Tensor visible = at::arange(n, at::kLong).unsqueeze(0) <= limit.unsqueeze(1);
        scores = scores.masked_fill(visible.logical_not().unsqueeze(1), -INFINITY);
      }
      const at::Tensor row_lse = at::logsumexp(scores, {-1});  // s_q x g
      const at::Tensor p = at::exp(scores - row_lse.unsqueeze(-1)).nan_to_num(0.0);
      out[i]
          .slice(1, hk * group, (hk + 1) * group)
          .copy_(at::einsum("sgn,nd->sgd", {p, k.slice(1, 0, kHeadSizeV)}));
      lse[i].slice(0, hk * group, (hk + 1) * group).copy_(row_lse.transpose(0, 1));
    }
  }
  return {out, lse};
}

// Tolerances of the Python suite (tests/mla_reference.py): 2^-7 of the largest
// value magnitude for bfloat16 outputs, 2e-3 for the log-sum-exp.
void expect_close(const at::Tensor& out, const at::Tensor& lse, const at::Tensor& ref_out,
                  const at::Tensor& ref_lse, double vmax) {
  ASSERT_EQ(out.sizes(), ref_out.sizes());
  ASSERT_EQ(lse.sizes(), ref_lse.sizes());
  EXPECT_EQ(out.scalar_type(), at::kBFloat16);
  EXPECT_EQ(lse.scalar_type(), at::kFloat);
  const double out_err = (out.to(at::kDouble) - ref_out).abs().max().item<double>();
  EXPECT_LE(out_err, std::ldexp(1.0, -7) * vmax);
  const at::Tensor finite = at::isfinite(ref_lse);
  ASSERT_TRUE(at::equal(at::isfinite(lse), finite));
  const double lse_err = (lse.to(at::kDouble).masked_select(finite) - ref_lse.masked_select(finite))
                             .abs()
                             .max()
                             .item<double>();
  EXPECT_LE(lse_err, 2e-3);
}

struct Case {
  int64_t query_len;
  int64_t heads_k;
  bool causal;
};

class SameTensorsTwice : public ::testing::TestWithParam<Case> {};

// The regrouping of the query used to rebind the caller's tensor: the second
// call saw (batch, 16, 1, 576) for (batch, 1, 16, 576) and returned an output
// of that shape, and causal calls computed wrong values.
TEST_P(SameTensorsTwice, MatchesTheReferenceAndLeavesItsInputs) {
  const Case c = GetParam();
  Inputs in = make_inputs({100, 130, 70}, c.query_len, 16, c.heads_k, 11);
  const at::Tensor q_before = in.q.clone();
  const std::vector<int64_t> q_sizes = in.q.sizes().vec(), q_strides = in.q.strides().vec();
  const void* q_data = in.q.data_ptr();
  const at::Tensor seqlens_before = in.seqlens_k.clone();

  const std::vector<at::Tensor> plan = get_mla_metadata(in.seqlens_k, 16, c.heads_k);
  ASSERT_EQ(plan.size(), 2u);
  const auto [ref_out, ref_lse] = reference(in, c.causal);
  const double vmax = in.kcache.slice(3, 0, kHeadSizeV).to(at::kFloat).abs().max().item<double>();
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const std::vector<at::Tensor> res =
        mha_fwd_kvcache_mla(in.q, in.kcache, std::nullopt, kHeadSizeV, in.seqlens_k, in.block_table,
                            in.scale, c.causal, plan[0], plan[1]);
    ASSERT_EQ(res.size(), 2u);
    expect_close(res[0], res[1], ref_out, ref_lse, vmax);
    EXPECT_EQ(in.q.sizes().vec(), q_sizes);
    EXPECT_EQ(in.q.strides().vec(), q_strides);
    EXPECT_EQ(in.q.data_ptr(), q_data);
    EXPECT_TRUE(at::equal(in.q, q_before));
    EXPECT_TRUE(at::equal(in.seqlens_k, seqlens_before));
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, SameTensorsTwice,
                         ::testing::Values(Case{1, 1, false}, Case{1, 1, true}, Case{2, 1, true},
                                           Case{2, 2, false}, Case{2, 2, true}));

// The FP8 operator into an engine's own buffers, from C++: with its own
// workspace or without, the allocating call's results bit for bit in the
// given tensors, and the reference's over the dequantised codes.
TEST(Fp8OutVariant, WritesTheAllocatingResultsIntoTheCallersBuffers) {
  Inputs in = make_inputs({100, 700, 0}, 2, 16, 1, 5);  // staged: 16 heads, query length 2
  const at::Tensor codes = in.kcache.to(at::kFloat8_e4m3fn);
  const at::Tensor k_scale = at::full({1}, 0.5f, at::kFloat);
  in.kcache = codes.to(at::kDouble).mul(0.5).to(at::kBFloat16);  // exact: the dequantised cache
  const std::vector<at::Tensor> plan = get_mla_metadata(in.seqlens_k, 32, 1);
  const std::vector<at::Tensor> want =
      mha_fwd_kvcache_mla_fp8(in.q, codes, kHeadSizeV, in.seqlens_k, in.block_table, in.scale, true,
                              plan[0], plan[1], k_scale);
  const auto [ref_out, ref_lse] = reference(in, true);
  const double vmax = in.kcache.slice(3, 0, kHeadSizeV).to(at::kFloat).abs().max().item<double>();
  expect_close(want[0], want[1], ref_out, ref_lse, vmax);
  const int64_t size = mha_fwd_kvcache_mla_workspace_size(3, 2, 16, 1, plan[0].size(0), kHeadSizeV);
  for (const bool own_workspace : {true, false}) {
    SCOPED_TRACE(own_workspace);
    const at::Tensor out = at::full_like(want[0], 7.0);
    const at::Tensor lse = at::full_like(want[1], 7.0);
    const std::optional<at::Tensor> workspace =
        own_workspace ? std::optional<at::Tensor>(at::full({size}, NAN, at::kFloat)) : std::nullopt;
    mha_fwd_kvcache_mla_fp8_out(in.q, codes, kHeadSizeV, in.seqlens_k, in.block_table, in.scale,
                                true, plan[0], plan[1], k_scale, out, lse, workspace);
    EXPECT_TRUE(at::equal(out, want[0]));
    EXPECT_TRUE(at::equal(lse, want[1]));
  }
}

// A refused call raises PyTorch's error, which a C++ caller catches; the
// process goes on.
TEST(HostErrors, AreCatchableAsPyTorchErrors) {
  Inputs in = make_inputs({100}, 1, 16, 1, 3);
  const std::vector<at::Tensor> plan = get_mla_metadata(in.seqlens_k, 16, 1);
  try {
    mha_fwd_kvcache_mla(in.q, in.kcache, std::nullopt, kHeadSizeV, in.seqlens_k, in.block_table,
                        1e39, false, plan[0], plan[1]);
    FAIL() << "a softmax_scale beyond float32 was accepted";
  } catch (const c10::Error& e) {
    EXPECT_NE(std::string(e.what_without_backtrace()).find("softmax_scale must be finite"),
              std::string::npos)
        << e.what_without_backtrace();
  }
  // An undefined tensor (what None is in C++) is named.
  try {
    get_mla_metadata(at::Tensor(), 16, 1);
    FAIL() << "an undefined seqlens_k was accepted";
  } catch (const c10::Error& e) {
    EXPECT_EQ(std::string(e.msg()), "seqlens_k must be a tensor, got None (an undefined tensor)");
  }
}

}  // namespace
