"""pytest plugin (`-p qemu_subset`): keeps the representative subset of the
suite that CI runs on the AArch64 build under qemu-user
(scripts/test-aarch64.sh --subset), where every test costs 5 to 20 times its
native time and each fresh Python start imports torch for about 20 s, and on
the emulated-only build (scripts/test.sh --emulated-only --subset, in --all),
whose kernels the default variant's full run already tests.

The subset: every file's main paths where they are cheap; from the forward
grid, both element types, causal and not, 1 to 3 query positions, one and two
key heads, one to four query tiles; the smallest, next and largest combine
buckets; split and whole sequences; one device-side trap and one launcher
refusal among the fatal paths (each a fresh process). Patterns match node ids
(regular expressions, searched); a pattern that matches nothing is reported,
so renamed tests show up without failing the run.
"""

import re

SUBSET = [
    r"test_metadata\.py::",
    r"test_product_library\.py::",
    r"test_forward_checks\.py::",
    r"test_forward\.py::test_decode_matches_reference\[16bit-(fp16-h16-s2-causal|bf16-h128-s2-causal"
    r"|bf16-h16-s2-causal-k2|fp16-h16-s3-k2)\]",
    r"test_forward\.py::test_every_combine_bucket\[(32|33|160)\]",
    r"test_forward\.py::test_split_counts\[.*16bit\]",
    r"test_forward\.py::test_long_causal_query$",
    r"test_forward\.py::test_value_cache_forms$",
    r"test_fatal_paths\.py::test_metadata_kernel_\w*trap\w*(\[[^]]*\])?$",
    # the launcher's refusal of more splits than the largest combine bucket
    r"test_fatal_paths\.py::test_launch_plan_invariants\[512, 64, True, 161, ",
]


def pytest_collection_modifyitems(config, items):
    patterns = [re.compile(p) for p in SUBSET]
    keep, drop, used = [], [], set()
    for item in items:
        hits = [p.pattern for p in patterns if p.search(item.nodeid)]
        used.update(hits)
        (keep if hits else drop).append(item)
    # One trap case is enough: keep the first of a parametrised trap test.
    seen_trap = False
    for item in list(keep):
        if "test_metadata_kernel_" in item.nodeid and "trap" in item.nodeid:
            if seen_trap:
                keep.remove(item)
                drop.append(item)
            seen_trap = True
    if drop:
        config.hook.pytest_deselected(items=drop)
    items[:] = keep
    unused = [p.pattern for p in patterns if p.pattern not in used]
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if unused and reporter:
        reporter.write_line(f"[qemu_subset] patterns that matched no test: {unused}")
