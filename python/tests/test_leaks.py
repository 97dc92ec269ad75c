"""Construction, conversion and failure paths, repeated many times, leave
neither Python objects nor native memory behind.

Each case is one callable; a case may raise (its failure path is what is
measured). Every class family adds its constructors, conversions and
failures to CASES."""

import pytest

import _korvalin_sdk as k
from leakcheck import assert_no_leak


def recognized_then_str():
    str(k.ChannelUnit.recognized("kph"))


CASES = {
    # module functions
    "kmh_from_mps": lambda: k.kmh_from_mps(12.5),
    "kmh_from_mps-keyword": lambda: k.kmh_from_mps(mps=12.5),
    "kmh_from_mps-wrong-type": lambda: k.kmh_from_mps("x"),
    "kmh_from_mps-binding-error": lambda: k.kmh_from_mps(1.0, mps=2.0),
    "kmh_from_mps-unknown-keyword": lambda: k.kmh_from_mps(speed=2.0),
    "snr_is_no_data_sentinel": lambda: k.snr_is_no_data_sentinel(99.2),
    "constellation_from_name": lambda: k.constellation_from_name("beidou"),
    "constellation_from_name-unknown": lambda: k.constellation_from_name("BeiDou"),
    "marker_icon_from_name": lambda: k.marker_icon_from_name("satellite_lost"),
    "marker_icon_from_name-wrong-type": lambda: k.marker_icon_from_name(b"pin"),
    "_rust_sdk_enum_members": lambda: k._rust_sdk_enum_members(),
    # units
    "ChannelUnit.recognized": recognized_then_str,
    "ChannelUnit.recognized-unknown": lambda: k.ChannelUnit.recognized("furlongs"),
    "ChannelUnit.custom": lambda: repr(k.ChannelUnit.custom(" dB-Hz ")),
    "ChannelUnit.custom-refused": lambda: k.ChannelUnit.custom("km/h"),
    "ChannelUnit-hash-eq": lambda: hash(k.ChannelUnit.custom("a")) + (k.ChannelUnit.custom("a") == k.Unit.M),
    "Unit-repr-hash": lambda: (repr(k.Unit.KM_PER_H), hash(k.Unit.KM_PER_H), k.Unit.M != k.Unit.MM),
    "Unit-instantiation-refused": lambda: k.Unit(),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_no_leak(name):
    assert_no_leak(CASES[name])
