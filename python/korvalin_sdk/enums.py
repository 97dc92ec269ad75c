"""The enumerations that the extension module takes and returns.

The extension matches members by name; the values are the codes and texts
that ``.kvd`` files store, the same ones ``_korvalin_sdk._rust_sdk_enum_members()``
reports, so the two can be compared.
"""

import enum

__all__ = ["Constellation", "MarkerIcon", "TravelMode"]


class Constellation(enum.Enum):
    """GNSS constellation of a tracked satellite."""

    GPS = 0
    GLONASS = 1
    GALILEO = 2
    BEIDOU = 3
    NAVIC = 4
    QZSS = 5


class MarkerIcon(enum.Enum):
    """Icon of a map annotation or of an event marker style."""

    PIN = 0
    CROSS = 1
    CIRCLE = 2
    LIGHTNING = 3
    WARNING = 4
    ERROR = 5
    CHECK = 6
    SATELLITE = 7
    SATELLITE_LOST = 8
    GEAR = 9
    REFRESH = 10
    DOWNLOAD = 11
    UPLOAD = 12
    WRENCH = 13


class TravelMode(str, enum.Enum):
    """How a recording was travelled; the value is the text files store."""

    CAR = "car"
    MOTORCYCLE = "motorcycle"
    BICYCLE = "bicycle"
    PEDESTRIAN = "pedestrian"
    BOAT = "boat"
    RAIL = "rail"
    AIRCRAFT = "aircraft"
