"""The device code of the built module, listed with cuobjdump (PyPI's
nvidia-cuda-cuobjdump; the toolkit on this machine has none): one image per
compute capability of the default build, each holding every grouped-GEMM
kernel and every kernel of the GPU prefill road."""

import os
import re
import subprocess
from importlib import util
from pathlib import Path

import pytest

from deadlines import deadline

DEFAULT_IMAGES = {"sm_75", "sm_80", "sm_89", "sm_90", "sm_100", "sm_120"}
# Five tile configurations x four layout variants (A and C row- or
# column-major) x two element types (bfloat16_t, half_t), all compiled for
# every image.
GROUPED_GEMMS_PER_IMAGE = 5 * 4 * 2
ROAD_KERNELS = ["compute_expert_counts_kernel", "compute_token_positions_kernel", "moe_reorder_tokens",
                "fill_padding_rows_kernel", "moe_weighted_sum_kernel", "moe_silu_fuse_kernel",
                "moe_swigluoai_fuse_kernel", "moe_relu2_fuse_kernel", "reorder_weight_kernel",
                "fp8_dequant_reorder_kernel", "wna16_dequant_reorder_kernel", "nvfp4_dequant_reorder_kernel",
                "mxfp4_dequant_reorder_kernel"]


@pytest.fixture(scope="module")
def cuobjdump():
    spec = util.find_spec("nvidia")
    assert spec is not None, "nvidia-cuda-cuobjdump (scripts/requirements.txt) is not installed"
    tools = [p / "cu13" / "bin" / "cuobjdump" for p in map(Path, spec.submodule_search_locations)]
    found = [t for t in tools if t.exists()]
    assert found, f"no cuobjdump under {tools}"
    return str(found[0])


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=deadline(300)).stdout


@pytest.fixture(scope="module")
def images(cuobjdump, so_path):
    found = set(re.findall(r"\.(sm_\d+)\.cubin", run(cuobjdump, "--list-elf", so_path)))
    if found != DEFAULT_IMAGES:
        archs = os.environ.get("ORVO_CUDA_ARCHS", "")
        if archs and {f"sm_{a.split('-')[0]}" for a in archs.split(";")} == found:
            pytest.skip(f"the module was built for ORVO_CUDA_ARCHS={archs} only; the image check needs the "
                        "default build of six images")
    return found


def test_the_module_holds_the_six_images(images):
    assert images == DEFAULT_IMAGES


@pytest.mark.parametrize("image", sorted(DEFAULT_IMAGES))
def test_each_image_holds_every_grouped_gemm_and_road_kernel(cuobjdump, so_path, images, image):
    kernels = set(re.findall(r"^\.text\.(\S+)", run(cuobjdump, "-elf", "-arch", image, so_path), re.M))
    grouped = [k for k in kernels if "GemmGrouped" in k]
    assert len(grouped) == GROUPED_GEMMS_PER_IMAGE
    assert sum("10bfloat16_t" in k for k in grouped) == sum("6half_t" in k for k in grouped) == 20
    for name in ROAD_KERNELS:
        assert any(name in k for k in kernels), name
