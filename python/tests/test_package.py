"""The installed wheel: the pure-Python package beside the extension module."""

import pathlib
import re

import _korvalin_sdk
import korvalin_sdk
from korvalin_sdk import enums
from korvalin_sdk.event_kind import event_kind

ROOT_CMAKELISTS = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def test_constellation_members():
    assert [(m.name, m.value) for m in enums.Constellation] == [
        ("GPS", 0), ("GLONASS", 1), ("GALILEO", 2), ("BEIDOU", 3), ("NAVIC", 4), ("QZSS", 5),
    ]


def test_marker_icon_members():
    assert [(m.name, m.value) for m in enums.MarkerIcon] == [
        ("PIN", 0), ("CROSS", 1), ("CIRCLE", 2), ("LIGHTNING", 3), ("WARNING", 4),
        ("ERROR", 5), ("CHECK", 6), ("SATELLITE", 7), ("SATELLITE_LOST", 8), ("GEAR", 9),
        ("REFRESH", 10), ("DOWNLOAD", 11), ("UPLOAD", 12), ("WRENCH", 13),
    ]


def test_travel_mode_members_are_their_texts():
    assert [(m.name, m.value) for m in enums.TravelMode] == [
        ("CAR", "car"), ("MOTORCYCLE", "motorcycle"), ("BICYCLE", "bicycle"),
        ("PEDESTRIAN", "pedestrian"), ("BOAT", "boat"), ("RAIL", "rail"), ("AIRCRAFT", "aircraft"),
    ]
    assert isinstance(enums.TravelMode.CAR, str)
    assert enums.TravelMode.CAR == "car"
    assert enums.TravelMode("rail") is enums.TravelMode.RAIL


def test_enums_match_the_members_the_extension_knows():
    for class_name, members in _korvalin_sdk._rust_sdk_enum_members().items():
        assert members == [(m.name, m.value) for m in getattr(enums, class_name)], class_name


def test_skip_sentinel():
    assert repr(event_kind.skip) == "event_kind.skip"
    assert isinstance(event_kind.skip, type(event_kind.skip))
    assert not isinstance("power/boot", type(event_kind.skip))
    assert not isinstance(None, type(event_kind.skip))


def test_version_is_the_cmake_project_version():
    match = re.search(r"^project\(korvalin VERSION ([0-9.]+)", ROOT_CMAKELISTS.read_text(), re.M)
    assert match, ROOT_CMAKELISTS
    assert korvalin_sdk.__version__ == match.group(1)


def test_extension_is_the_installed_abi3_module():
    assert _korvalin_sdk.__file__.endswith(".abi3.so")
    # Installed from the wheel, not picked up from the source tree.
    assert "site-packages" in pathlib.Path(korvalin_sdk.__file__).parts
    assert pathlib.Path(_korvalin_sdk.__file__).parent == pathlib.Path(korvalin_sdk.__file__).parent.parent
