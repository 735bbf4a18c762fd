"""The CPU kernels of kavro_mla (wheel `kavro-mla-cpu`).

This folder holds `_kavro_mla_9e4c0d2_cpu.so`, the emulated build of the
product's sources under the product's operator namespace. Nothing is to be
imported from here: `import kavro_mla` finds the library in this folder and
loads it (kavro_mla._cpu), after the product library where that loads; then
the same `kavro_mla` calls run on CPU tensors (`kavro_mla.set_cpu_mode`:
"checked", the default, or "fast"). See docs/cpu.md and docs/install.md.
"""
