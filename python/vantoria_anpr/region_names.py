"""Region words typed by a person to API region codes and reader group tokens."""

from ._native import region_names as _impl

normalize_region_alias = _impl.normalize_region_alias
to_internal_region = _impl.to_internal_region
to_api_region = _impl.to_api_region
_normalize_key = _impl._normalize_key
_ALIAS_TO_API_REGION = _impl._ALIAS_TO_API_REGION
_API_TO_INTERNAL_REGION = _impl._API_TO_INTERNAL_REGION

__all__ = ["normalize_region_alias", "to_internal_region", "to_api_region"]
