"""The decoding grid against the product library on a compute capability 9.0
GPU. Skipped (reported as not run) where there is none."""

import pytest
import torch

from test_forward import GRID, check_case

pytestmark = pytest.mark.hopper


@pytest.fixture(scope="module")
def ops(product_lib, hopper):
    torch.cuda.set_device(hopper)
    return torch.ops._kavro_mla_9e4c0d2


@pytest.mark.parametrize("dtype, heads_per_k, query_len, causal, heads_k", GRID)
def test_decode_matches_reference(ops, hopper, dtype, heads_per_k, query_len, causal, heads_k):
    seqlens = [0, 1, 63, 64, 65, 129, 700, 64 * 40 + 1]
    out, lse, meta, splits = check_case(ops, seqlens, query_len, heads_per_k, causal, dtype, heads_k,
                                        seed=heads_per_k + query_len, device=hopper)
    assert out.device == hopper and lse.device == hopper


def test_long_causal_query_and_many_splits(ops, hopper):
    check_case(ops, [40, 330, 64 * 300 + 7], 100, 1, True, torch.bfloat16, seed=7, device=hopper)


def test_results_are_on_the_current_stream(ops, hopper):
    stream = torch.cuda.Stream(hopper)
    with torch.cuda.stream(stream):
        out, lse, _, _ = check_case(ops, [300, 5], 2, 64, False, torch.float16, seed=1, device=hopper)
