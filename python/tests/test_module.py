"""Start-up of `_korvalin_sdk`: its attributes, class objects, module
functions and the logging bridge's start-up warning."""

import inspect
import math
import struct
import subprocess
import sys
import textwrap
import weakref

import pytest

import _korvalin_sdk as k
from korvalin_sdk import enums

CLASS_NAMES = [
    "Satellite", "SatelliteReport", "Unit", "ChannelUnit", "Channel", "NavFix", "Annotation", "Meta",
    "NavPoint", "Marker", "EventMarker", "EventMarkerStyle", "EventMarkerPoint", "NavPointSequence",
    "NavPointIterator", "MarkerSequence", "MarkerIterator", "EventMarkerPointSequence",
    "EventMarkerPointIterator", "ChannelSequence", "ChannelIterator", "EventMarkerStyleSequence",
    "EventMarkerStyleIterator", "NavFile", "NavFileBuilder",
]
FUNCTION_NAMES = [
    "constellation_from_name", "marker_icon_from_name", "mps_from_kmh", "mps_from_knots", "kmh_from_mps",
    "knots_from_mps", "snr_is_no_data_sentinel", "_rust_sdk_enum_members",
]
BUILT_CLASSES = [name for name in CLASS_NAMES if hasattr(k, name)]
CONSTRUCTIBLE = {"Satellite", "SatelliteReport", "Channel", "NavFix", "Annotation", "Meta", "EventMarker",
                 "EventMarkerStyle", "NavFileBuilder"}


def run_python(code):
    """Runs `code` in a fresh interpreter of the same Python; its stdout."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---- the module and its __all__ ----------------------------------------------

def test_all_lists_the_classes_then_the_functions_in_registration_order():
    assert k.__all__ == BUILT_CLASSES + FUNCTION_NAMES
    # Each class is registered in its place of the full table.
    positions = [CLASS_NAMES.index(name) for name in BUILT_CLASSES]
    assert positions == sorted(positions)


def test_module_has_no_other_public_attribute():
    public = {name for name in dir(k) if not name.startswith("__")}
    assert public == set(k.__all__)


def test_module_doc_is_empty_text():
    assert k.__doc__ == ""


@pytest.mark.parametrize("name", BUILT_CLASSES)
def test_class_object_properties(name):
    cls = getattr(k, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__base__ is object
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert "__weakref__" not in cls.__dict__
    with pytest.raises(TypeError):
        type("Mine", (cls,), {})
    # Python code may set attributes on the class object itself.
    cls._korvalin_probe = 1
    del cls._korvalin_probe


@pytest.mark.parametrize("name", [n for n in BUILT_CLASSES if n not in CONSTRUCTIBLE])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(k, name)()


@pytest.mark.parametrize("obj", [k.Unit.M, k.ChannelUnit.custom("dB-Hz")], ids=["Unit", "ChannelUnit"])
def test_instances_have_no_dict_and_no_weak_references(obj):
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(AttributeError):
        obj.label = "x"
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_functions_are_builtins_of_the_module(name):
    fn = getattr(k, name)
    assert fn.__module__ == "_korvalin_sdk"
    assert fn.__name__ == name
    assert type(fn).__name__ == "builtin_function_or_method"


@pytest.mark.parametrize("name, signature", [
    ("kmh_from_mps", "(mps)"), ("mps_from_kmh", "(kmh)"), ("knots_from_mps", "(mps)"),
    ("mps_from_knots", "(knots)"), ("marker_icon_from_name", "(name)"), ("constellation_from_name", "(name)"),
    ("snr_is_no_data_sentinel", "(snr)"), ("_rust_sdk_enum_members", "()"),
])
def test_function_signatures(name, signature):
    assert str(inspect.signature(getattr(k, name))) == signature


@pytest.mark.parametrize("name, doc", [
    ("kmh_from_mps", "Convert a speed in m/s to km/h."),
    ("mps_from_kmh", "Convert a speed in km/h to m/s, the unit ``NavFix.speed_mps`` takes.\n\n"
                     "Every SDK converts ``kmh`` to the same float. ``kmh / 3.6`` differs from it\n"
                     "in the last place for some values, 23.2 among them."),
    ("knots_from_mps", "Convert a speed in m/s to knots."),
    ("mps_from_knots", "Convert a speed in knots to m/s, the unit ``NavFix.speed_mps`` takes.\n\n"
                       "Every SDK converts ``knots`` to the same float."),
    ("marker_icon_from_name", "The `MarkerIcon` member named by ``name``, e.g. ``\"satellite_lost\"``.\n\n"
                              "Raises ``ValueError`` for a name outside the set."),
    ("constellation_from_name", "The `Constellation` member named by ``name``, e.g. ``\"beidou\"``.\n\n"
                                "Raises ``ValueError`` for a name outside the set."),
])
def test_function_docstrings(name, doc):
    assert getattr(k, name).__doc__ == doc


# ---- speed conversions --------------------------------------------------------

def bits(value):
    return struct.pack("<d", value).hex()


@pytest.mark.parametrize("fn, arg, expected", [
    (k.mps_from_kmh, 23.2, 6.444444444444445),
    (k.mps_from_kmh, 36, 10.0),
    (k.mps_from_knots, 1, 0.5144444444444445),
    (k.knots_from_mps, 0.5144444444444445, 1.0),
    (k.kmh_from_mps, 10, 36.0),
    (k.kmh_from_mps, -1.0, -3.5999999999999996),  # 1 / 0.2777777777777778
    (k.kmh_from_mps, math.inf, math.inf),
    (k.mps_from_knots, -math.inf, -math.inf),
    (k.kmh_from_mps, True, 3.5999999999999996),
])
def test_speed_conversions(fn, arg, expected):
    result = fn(arg)
    assert type(result) is float
    assert bits(result) == bits(expected)


def test_speed_conversions_use_the_constants_not_3_6():
    assert k.mps_from_kmh(23.2) != 23.2 / 3.6
    assert k.mps_from_kmh(23.2) == 23.2 * 0.2777777777777778
    assert k.kmh_from_mps(7.0) == 7.0 / 0.2777777777777778
    assert k.knots_from_mps(7.0) == 7.0 / 0.5144444444444445


@pytest.mark.parametrize("fn", [k.mps_from_kmh, k.mps_from_knots, k.kmh_from_mps, k.knots_from_mps])
def test_speed_conversions_pass_nan_through(fn):
    assert math.isnan(fn(math.nan))


class HasFloat:
    def __float__(self):
        return 2.5


class HasIndex:
    def __index__(self):
        return 4


@pytest.mark.parametrize("arg, expected", [(HasFloat(), 9.0), (HasIndex(), 14.4)])
def test_speed_conversions_accept_float_protocols(arg, expected):
    assert k.kmh_from_mps(arg) == pytest.approx(expected)


@pytest.mark.parametrize("fn, param", [
    (k.kmh_from_mps, "mps"), (k.mps_from_kmh, "kmh"), (k.knots_from_mps, "mps"), (k.mps_from_knots, "knots"),
    (k.snr_is_no_data_sentinel, "snr"),
])
@pytest.mark.parametrize("bad", ["1.0", None, b"1", [1.0]])
def test_wrong_argument_type_carries_the_note(fn, param, bad):
    with pytest.raises(TypeError) as info:
        fn(bad)
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call", [
    lambda: k.kmh_from_mps(),
    lambda: k.kmh_from_mps(1.0, 2.0),
    lambda: k.kmh_from_mps(1.0, mps=2.0),
    lambda: k.kmh_from_mps(kmh=1.0),
    lambda: k.kmh_from_mps(mps=1.0, extra=2),
    lambda: k._rust_sdk_enum_members(1),
    lambda: k._rust_sdk_enum_members(x=1),
], ids=["missing", "too-many", "twice", "wrong-keyword", "extra-keyword", "noargs-positional",
        "noargs-keyword"])
def test_binding_errors_are_type_errors_without_a_note(call):
    with pytest.raises(TypeError) as info:
        call()
    assert not hasattr(info.value, "__notes__")


def test_keyword_binding_matches_positional():
    assert k.kmh_from_mps(mps=10.0) == k.kmh_from_mps(10.0)
    # A keyword name that is equal but not the interned object still binds.
    name = "".join(["m", "ps"])
    assert k.kmh_from_mps(**{name: 10.0}) == 36.0


# ---- the SNR sentinel ----------------------------------------------------------

@pytest.mark.parametrize("snr, expected", [
    (99.0, True), (99.4999, True), (98.5001, True), (99.5, False), (98.5, False), (0.0, False),
    (math.nan, False), (math.inf, False), (99, True),
    # 98.500001 rounds to the 32-bit float 98.5, which is exactly 0.5 away.
    (98.500001, False), (99.49999999, False),
])
def test_snr_sentinel(snr, expected):
    assert k.snr_is_no_data_sentinel(snr) is expected


# ---- look-ups by name and the member list -----------------------------------------

@pytest.mark.parametrize("name, member", [
    ("gps", enums.Constellation.GPS), ("glonass", enums.Constellation.GLONASS),
    ("galileo", enums.Constellation.GALILEO), ("beidou", enums.Constellation.BEIDOU),
    ("navic", enums.Constellation.NAVIC), ("qzss", enums.Constellation.QZSS),
])
def test_constellation_from_name(name, member):
    assert k.constellation_from_name(name) is member
    assert k.constellation_from_name(name=name) is member


@pytest.mark.parametrize("member", list(enums.MarkerIcon))
def test_marker_icon_from_name(member):
    assert k.marker_icon_from_name(member.name.lower()) is member


@pytest.mark.parametrize("fn, name, message", [
    (k.constellation_from_name, "BeiDou", 'unknown constellation name "BeiDou"'),
    (k.constellation_from_name, "GPS", 'unknown constellation name "GPS"'),
    (k.constellation_from_name, " gps", 'unknown constellation name " gps"'),
    (k.constellation_from_name, "", 'unknown constellation name ""'),
    (k.marker_icon_from_name, "", 'unknown marker icon name ""'),
    (k.marker_icon_from_name, "Pin", 'unknown marker icon name "Pin"'),
    (k.marker_icon_from_name, 'a"b\\c\n', 'unknown marker icon name "a\\"b\\\\c\\n"'),
    (k.marker_icon_from_name, "x\x00", 'unknown marker icon name "x\\0"'),
])
def test_unknown_names(fn, name, message):
    with pytest.raises(ValueError) as info:
        fn(name)
    assert str(info.value) == message
    assert info.value.args == (message,)


@pytest.mark.parametrize("fn", [k.constellation_from_name, k.marker_icon_from_name])
@pytest.mark.parametrize("bad", [b"gps", 1, None, enums.Constellation.GPS])
def test_lookups_want_a_str(fn, bad):
    with pytest.raises(TypeError) as info:
        fn(bad)
    assert info.value.__notes__ == ["while processing 'name'"]


def test_rust_sdk_enum_members():
    members = k._rust_sdk_enum_members()
    assert list(members) == ["Constellation", "MarkerIcon", "TravelMode"]
    for cls in (enums.Constellation, enums.MarkerIcon, enums.TravelMode):
        assert members[cls.__name__] == [(m.name, m.value) for m in cls]
        assert all(type(pair) is tuple for pair in members[cls.__name__])
    again = k._rust_sdk_enum_members()
    assert again == members and again is not members
    assert again["MarkerIcon"] is not members["MarkerIcon"]


# ---- a second import and the bridge's start-up warning ----------------------------

def test_second_import_warns_through_the_first_bridge_and_shares_the_classes():
    out = run_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger("_korvalin_sdk").addHandler(Keep())
        import _korvalin_sdk as first
        assert records == []
        del sys.modules["_korvalin_sdk"]
        import _korvalin_sdk as second
        assert second is not first
        assert second.Unit is first.Unit and second.Unit.M is first.Unit.M
        assert second.kmh_from_mps is not first.kmh_from_mps
        assert second.__all__ == first.__all__
        (record,) = records
        print(record.name, record.levelno, record.levelname)
        print(record.getMessage())
        print(type(record.pathname).__name__, type(record.lineno).__name__, record.lineno > 0)
        print(record.args, record.exc_info, record.funcName)
    """)
    assert out.splitlines() == [
        "_korvalin_sdk 30 WARNING",
        "the sdk's log records stay off python's logging: attempted to set a logger after the logging "
        "system was already initialized",
        "str int True",
        "() None None",
    ]


def test_a_logger_level_is_asked_on_every_record():
    out = run_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logger = logging.getLogger("_korvalin_sdk")
        logger.addHandler(Keep())
        import _korvalin_sdk
        logger.setLevel(40)
        del sys.modules["_korvalin_sdk"]
        import _korvalin_sdk
        print(len(records))
        logger.setLevel(30)
        del sys.modules["_korvalin_sdk"]
        import _korvalin_sdk
        print(len(records))
    """)
    assert out.split() == ["0", "1"]


def test_a_failing_handler_does_not_fail_the_import():
    out = run_python("""
        import logging, sys
        class Broken(logging.Handler):
            def emit(self, record):
                raise RuntimeError("handler broke")
            def handleError(self, record):
                raise
        logging.getLogger("_korvalin_sdk").addHandler(Broken())
        import _korvalin_sdk
        del sys.modules["_korvalin_sdk"]
        import _korvalin_sdk
        print(_korvalin_sdk.kmh_from_mps(10.0))
    """)
    assert out.split() == ["36.0"]


def test_without_logging_the_import_still_succeeds():
    out = run_python("""
        import sys
        sys.modules["logging"] = None  # makes `import logging` raise
        import _korvalin_sdk
        print(_korvalin_sdk.kmh_from_mps(10.0))
    """)
    assert out.split() == ["36.0"]
