"""Korvalin SDK: build, write and read ``.kvd`` navigation track files.

The classes and functions live in the extension module ``_korvalin_sdk``;
this package supplies the enumerations it converts to and from
(:mod:`korvalin_sdk.enums`) and the event marker skip sentinel
(:mod:`korvalin_sdk.event_kind`).
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("korvalin-sdk")
except PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

del PackageNotFoundError, version
