"""Local vehicle-attribute engine: a vision-language model served by llama-server.

``vt_anpr_mmc_local`` starts ``llama-server`` as its own child process (or attaches to a
running one with ``server_url``) and asks the model once per plate for make, model, colour,
type, plate text, plate nation and visible side. ``ensure_models``, ``find_server_bin``,
``download_server_bin``, ``remove_server_bin`` and ``remove_models`` provision and remove its
files under ``~/.vantoria``.
"""

from ._native import vantoria_anpr_mmc_local as _impl


class vt_anpr_mmc_local(_impl.vt_anpr_mmc_local):
    # No interpreter exit hook here: one would keep every engine alive. The native object stops
    # its child when it is collected, and the native exit hook stops the ones still open.
    __doc__ = _impl.vt_anpr_mmc_local.__doc__


ensure_models = _impl.ensure_models
find_server_bin = _impl.find_server_bin
_server_bin_runs = _impl._server_bin_runs
download_server_bin = _impl.download_server_bin
remove_server_bin = _impl.remove_server_bin
remove_models = _impl.remove_models
_dir_size = _impl._dir_size
_os_arch = _impl._os_arch
_gpu_present = _impl._gpu_present
_llama_asset = _impl._llama_asset
_resolve_latest_llama_tag = _impl._resolve_latest_llama_tag
_download_extract = _impl._download_extract
_find_in_tree = _impl._find_in_tree
_rm_path = _impl._rm_path

_MODEL_DIR = _impl._MODEL_DIR
_DEV_DIR = _impl._DEV_DIR
_LLM_FILE = _impl._LLM_FILE
_MMPROJ_FILE = _impl._MMPROJ_FILE
_HF_REPO = _impl._HF_REPO
_HF_REV = _impl._HF_REV
_HF_MIRROR = _impl._HF_MIRROR
_S3_BASE = _impl._S3_BASE
_FIELDS = _impl._FIELDS
_BIN_DIR = _impl._BIN_DIR
_BIN_MARKER = _impl._BIN_MARKER
_LLAMA_API_LATEST = _impl._LLAMA_API_LATEST
_LLAMA_DL_BASE = _impl._LLAMA_DL_BASE

__all__ = [
    "vt_anpr_mmc_local",
    "ensure_models",
    "find_server_bin",
    "download_server_bin",
    "remove_server_bin",
    "remove_models",
]
