"""The build folder the bench scripts and the tests read by default:
KAVRO_BUILD_DIR, else build/<default variant>, the default being the one
scripts/variants.sh names (KAVRO_DEFAULT_VARIANT)."""

import os
import re
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent


def default_variant() -> str:
    text = (REPO_ROOT / "scripts" / "variants.sh").read_text()
    return re.search(r"^KAVRO_DEFAULT_VARIANT=(\S+)$", text, re.M).group(1)


def build_dir() -> Path:
    return Path(os.environ.get("KAVRO_BUILD_DIR", REPO_ROOT / "build" / default_variant()))
