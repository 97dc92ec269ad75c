"""`NavFileBuilder`: its three states and every transition between them,
argument and state errors, the configuration rules, what `add()` and
`add_event_marker_style()` store, the errors of `finish()`, a builder
called again from a logging handler while `finish()` runs, and the log
records of `finish()` as Python's `logging` receives them."""

import inspect
import logging
from datetime import datetime, timedelta, timezone

import pytest

import _korvalin_sdk as k
from korvalin_sdk.enums import Constellation, MarkerIcon, TravelMode
from korvalin_sdk.event_kind import event_kind

T0 = datetime(2024, 5, 1, 10, 0, 0, tzinfo=timezone.utc)

CONSUMED = "builder already consumed by finish()"


def t(seconds):
    return T0 + timedelta(seconds=seconds)


def fix(seconds, lat=0.0, lon=0.0, **kw):
    return k.NavFix(lat, lon, gps_time=t(seconds), **kw)


def report(seconds, *satellites, **kw):
    satellites = satellites or (k.Satellite(Constellation.GPS, 5),)
    if "sys_time" not in kw:
        kw["gps_time"] = t(seconds)
    return k.SatelliteReport(list(satellites), **kw)


def channel(name="speed"):
    return k.Channel(name, [t(0), t(1)], [1.0, 2.0])


def is_panic(exc):
    return type(exc).__name__ == "PanicException" and not isinstance(exc, Exception)


# ---- the three states --------------------------------------------------------

def configuring():
    return k.NavFileBuilder()


def building():
    return k.NavFileBuilder().add(fix(0))


def consumed():
    b = k.NavFileBuilder()
    b.finish()
    return b


STATES = {"configuring": configuring, "building": building, "consumed": consumed}

# Each configuring method with a valid argument.
CONFIGURING = [
    ("with_meta", lambda: (k.Meta(title="m"),)),
    ("with_title", lambda: ("t",)),
    ("with_device", lambda: ("d",)),
    ("with_notes", lambda: ("n",)),
    ("with_lenient_errors", lambda: ()),
    ("with_satellite_window", lambda: (timedelta(seconds=1),)),
]
CONFIGURING_NAMES = [name for name, _ in CONFIGURING]

# Each adding method with a valid argument.
ADDING = [
    ("add-NavFix", "add", lambda: fix(1)),
    ("add-SatelliteReport", "add", lambda: report(1)),
    ("add-Annotation", "add", lambda: k.Annotation(t(0))),
    ("add-EventMarker", "add", lambda: k.EventMarker("a/b", t(0))),
    ("add-skipped-EventMarker", "add", lambda: k.EventMarker(None, t(0))),
    ("add-Channel", "add", lambda: channel()),
    ("add_event_marker_style", "add_event_marker_style", lambda: k.EventMarkerStyle("a/b")),
]


def assert_still_configuring(b):
    # Every configuring method still works, then finish does.
    for name, args in CONFIGURING:
        assert getattr(b, name)(*args()) is b
    assert isinstance(b.finish(), k.NavFile)


def assert_still_building(b):
    # Configuring is refused, items are still taken, and finish sees them.
    with pytest.raises(RuntimeError, match=r"^with_notes\(\) must be called before adding data$"):
        b.with_notes("late")
    b.add(fix(100))
    assert t(100) in b.finish().points.gps_times()


def assert_consumed(b):
    with pytest.raises(RuntimeError) as info:
        b.finish()
    assert str(info.value) == CONSUMED


def test_new_builder_is_configuring_and_finishes_to_an_empty_file():
    b = k.NavFileBuilder()
    f = b.finish()
    assert type(f) is k.NavFile
    assert [len(f.points), len(f.markers), len(f.event_markers), len(f.event_marker_styles), len(f.channels)] == [
        0, 0, 0, 0, 0]
    m = f.meta
    assert [m.title, m.device, m.notes, m.identity, m.travel_mode] == [None] * 5
    assert m.sdk_version is not None and m.sdk_git_commit is not None
    assert_consumed(b)


@pytest.mark.parametrize("name, args", CONFIGURING, ids=CONFIGURING_NAMES)
def test_configuring_method_while_configuring_returns_the_builder_and_stays_configuring(name, args):
    b = configuring()
    assert getattr(b, name)(*args()) is b
    assert_still_configuring(b)


@pytest.mark.parametrize("name, args", CONFIGURING, ids=CONFIGURING_NAMES)
def test_configuring_method_while_building_is_refused_and_stays_building(name, args):
    b = building()
    with pytest.raises(RuntimeError) as info:
        getattr(b, name)(*args())
    assert str(info.value) == f"{name}() must be called before adding data"
    assert_still_building(b)


@pytest.mark.parametrize("name, args", CONFIGURING, ids=CONFIGURING_NAMES)
def test_configuring_method_while_consumed_is_refused_and_stays_consumed(name, args):
    b = consumed()
    with pytest.raises(RuntimeError) as info:
        getattr(b, name)(*args())
    assert str(info.value) == CONSUMED
    assert_consumed(b)


@pytest.mark.parametrize("method, item", [(m, i) for _, m, i in ADDING], ids=[n for n, _, _ in ADDING])
def test_adding_while_configuring_turns_the_builder_building(method, item):
    b = configuring()
    assert getattr(b, method)(item()) is b
    with pytest.raises(RuntimeError, match=r"^with_title\(\) must be called before adding data$"):
        b.with_title("late")
    b.add(fix(-100)).add(fix(100))
    assert isinstance(b.finish(), k.NavFile)
    assert_consumed(b)


@pytest.mark.parametrize("method, item", [(m, i) for _, m, i in ADDING], ids=[n for n, _, _ in ADDING])
def test_adding_while_building_stays_building(method, item):
    b = building()
    assert getattr(b, method)(item()) is b
    assert_still_building(b)


@pytest.mark.parametrize("method, item", [(m, i) for _, m, i in ADDING], ids=[n for n, _, _ in ADDING])
def test_adding_while_consumed_is_refused(method, item):
    b = consumed()
    with pytest.raises(RuntimeError) as info:
        getattr(b, method)(item())
    assert str(info.value) == CONSUMED
    assert_consumed(b)


def test_finish_while_building_runs_on_the_stored_record_and_consumes():
    b = k.NavFileBuilder().with_title("T").add(fix(0)).add(fix(1))
    f = b.finish()
    assert len(f.points) == 2
    assert f.meta.title == "T"
    assert_consumed(b)


def test_finish_while_configuring_keeps_the_configuration():
    f = (k.NavFileBuilder().with_title("T").with_device("D").with_notes("N")
         .with_satellite_window(timedelta(seconds=2)).with_lenient_errors().finish())
    m = f.meta
    assert (m.title, m.device, m.notes) == ("T", "D", "N")
    assert len(f.points) == 0


@pytest.mark.parametrize("state", STATES)
def test_second_finish_is_refused_and_changes_nothing(state):
    b = STATES[state]()
    if state != "consumed":
        b.finish()
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            b.finish()
        assert str(info.value) == CONSUMED


# ---- arguments are checked first ----------------------------------------------

WRONG_ARGUMENTS = [
    ("with_meta", lambda: "title", TypeError, "meta"),
    ("with_meta", lambda: None, TypeError, "meta"),
    ("with_meta", lambda: k.NavFileBuilder(), TypeError, "meta"),
    ("with_title", lambda: 1, TypeError, "title"),
    ("with_title", lambda: b"x", TypeError, "title"),
    ("with_title", lambda: None, TypeError, "title"),
    ("with_title", lambda: "\ud800", UnicodeEncodeError, "title"),
    ("with_device", lambda: 1.5, TypeError, "device"),
    ("with_notes", lambda: ["n"], TypeError, "notes"),
    ("with_satellite_window", lambda: 0.5, TypeError, "window"),
    ("with_satellite_window", lambda: None, TypeError, "window"),
    ("with_satellite_window", lambda: timedelta(microseconds=-1), ValueError, "window"),
    ("with_satellite_window", lambda: timedelta(days=-1, seconds=86399, microseconds=999999), ValueError, "window"),
    ("with_satellite_window", lambda: timedelta.min, ValueError, "window"),
    ("add", lambda: 42, TypeError, "item"),
    ("add", lambda: None, TypeError, "item"),
    ("add", lambda: k.Meta(), TypeError, "item"),
    ("add", lambda: k.EventMarkerStyle("a"), TypeError, "item"),
    ("add", lambda: k.Satellite(Constellation.GPS, 1), TypeError, "item"),
    ("add", lambda: [fix(0)], TypeError, "item"),
    ("add_event_marker_style", lambda: "a/b", TypeError, "style"),
    ("add_event_marker_style", lambda: k.EventMarker("a", t(0)), TypeError, "style"),
]


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("method, arg, error, param", WRONG_ARGUMENTS)
def test_wrong_argument_is_reported_in_every_state_and_changes_nothing(state, method, arg, error, param):
    b = STATES[state]()
    with pytest.raises(error) as info:
        getattr(b, method)(arg())
    assert info.value.__notes__ == [f"while processing '{param}'"]
    # The state is as it was.
    {"configuring": assert_still_configuring, "building": assert_still_building,
     "consumed": assert_consumed}[state](b)


def test_negative_window_message():
    with pytest.raises(ValueError) as info:
        k.NavFileBuilder().with_satellite_window(timedelta(microseconds=-1))
    assert str(info.value) == "the satellite window must be zero or longer"


def test_add_names_every_class_it_takes():
    with pytest.raises(TypeError) as info:
        k.NavFileBuilder().add(42)
    text = str(info.value)
    for name in ["NavFix", "SatelliteReport", "Annotation", "EventMarker", "Channel"]:
        assert f"'int' object cannot be converted to '{name}'" in text


def test_wrong_kind_messages_name_the_type_given():
    with pytest.raises(TypeError) as info:
        k.NavFileBuilder().with_meta("m")
    assert str(info.value) == "'str' object cannot be converted to 'Meta'"
    with pytest.raises(TypeError) as info:
        k.NavFileBuilder().add_event_marker_style(k.Meta())
    assert str(info.value) == "'Meta' object cannot be converted to 'EventMarkerStyle'"


BINDING_ERRORS = [
    ("NavFileBuilder()", lambda b: k.NavFileBuilder(1)),
    ("NavFileBuilder(x=)", lambda b: k.NavFileBuilder(x=1)),
    ("with_meta()", lambda b: b.with_meta()),
    ("with_title(a, b)", lambda b: b.with_title("a", "b")),
    ("with_title(name=)", lambda b: b.with_title(name="a")),
    ("with_title(a, title=)", lambda b: b.with_title("a", title="b")),
    ("with_lenient_errors(False)", lambda b: b.with_lenient_errors(False)),
    ("with_satellite_window()", lambda b: b.with_satellite_window()),
    ("add()", lambda b: b.add()),
    ("add(a, b)", lambda b: b.add(fix(0), fix(1))),
    ("add_event_marker_style(x=)", lambda b: b.add_event_marker_style(x=k.EventMarkerStyle("a"))),
    ("finish(1)", lambda b: b.finish(1)),
]


@pytest.mark.parametrize("call", [c for _, c in BINDING_ERRORS], ids=[n for n, _ in BINDING_ERRORS])
def test_binding_errors_raise_type_error_and_change_nothing(call):
    b = k.NavFileBuilder()
    with pytest.raises(TypeError):
        call(b)
    assert_still_configuring(b)


def test_arguments_by_keyword():
    m = k.Meta(title="m")
    b = (k.NavFileBuilder().with_meta(meta=m).with_device(device="d").with_notes(notes="n")
         .with_satellite_window(window=timedelta(0)))
    b.with_title(title="t").add(item=fix(0)).add_event_marker_style(style=k.EventMarkerStyle("a"))
    f = b.finish()
    assert (f.meta.title, f.meta.device, f.meta.notes) == ("t", "d", "n")
    assert len(f.points) == 1 and len(f.event_marker_styles) == 1


@pytest.mark.parametrize("state", ["building", "consumed"])
def test_state_is_checked_before_the_nul_rule(state):
    b = STATES[state]()
    with pytest.raises(RuntimeError) as info:
        b.with_title("a\x00b")
    assert str(info.value) == ("with_title() must be called before adding data" if state == "building" else CONSUMED)


# ---- configuration rules -------------------------------------------------------

@pytest.mark.parametrize("method, label", [("with_title", "title"), ("with_device", "device"),
                                           ("with_notes", "notes")])
@pytest.mark.parametrize("text, offset", [("a\x00b", 1), ("\u00e9\x00b", 2), ("\x00", 0), ("ab\x00c\x00", 2),
                                          ("\U0001f600\x00", 4)])
def test_nul_byte_is_refused_with_its_byte_offset(method, label, text, offset):
    b = k.NavFileBuilder().with_title("kept").with_device("kept").with_notes("kept")
    with pytest.raises(ValueError) as info:
        getattr(b, method)(text)
    assert str(info.value) == f"the {label} value has a nul byte at offset {offset}"
    assert not hasattr(info.value, "__notes__")
    m = b.finish().meta
    assert (m.title, m.device, m.notes) == ("kept", "kept", "kept")


def test_each_setter_sets_its_one_field():
    m = k.NavFileBuilder().with_title("a").with_device("b").with_notes("c").with_title("A").finish().meta
    assert (m.title, m.device, m.notes, m.identity, m.travel_mode) == ("A", "b", "c", None, None)


def test_empty_text_is_a_present_empty_value():
    m = k.NavFileBuilder().with_title("").with_notes("").finish().meta
    assert m.title == "" and m.notes == "" and m.device is None


def test_long_text_and_odd_characters_are_taken_unchanged():
    text = "\u00e9\t\n\"\\" * 10_000
    assert k.NavFileBuilder().with_device(text).finish().meta.device == text


def test_with_meta_replaces_the_fields_set_before():
    m = k.Meta(device="dev", identity="id", travel_mode=TravelMode.BOAT)
    f = k.NavFileBuilder().with_title("x").with_notes("n").with_meta(m).finish()
    got = f.meta
    assert (got.title, got.device, got.notes, got.identity, got.travel_mode) == (
        None, "dev", None, "id", TravelMode.BOAT)


def test_setters_after_with_meta_keep_its_other_fields():
    m = k.Meta(title="old", device="dev", notes="n", identity="id", travel_mode="unicycle")
    got = k.NavFileBuilder().with_meta(m).with_title("x").finish().meta
    assert (got.title, got.device, got.notes, got.identity, got.travel_mode) == ("x", "dev", "n", "id", "unicycle")


def test_the_last_with_meta_wins():
    got = k.NavFileBuilder().with_meta(k.Meta(title="a", device="d")).with_meta(k.Meta(title="b")).finish().meta
    assert (got.title, got.device) == ("b", None)


def test_meta_of_a_file_read_back_is_copied_whole_and_restamped():
    first = k.NavFileBuilder().with_meta(k.Meta(title="t", identity="i", travel_mode=TravelMode.RAIL)).finish()
    read = k.NavFile.from_bytes(first.to_bytes()).meta
    again = k.NavFileBuilder().with_meta(read).finish().meta
    assert again == first.meta
    assert (again.title, again.identity, again.travel_mode) == ("t", "i", TravelMode.RAIL)


# ---- satellite window -------------------------------------------------------------

def paired_and_ghosts(window, report_offset):
    """Finishes one fix at 10 s and one report `report_offset` later, with
    the window given (or the default): whether the fix took the report."""
    b = k.NavFileBuilder()
    if window is not None:
        b.with_satellite_window(window)
    f = b.add(fix(10)).add(report(10 + report_offset)).finish()
    points = list(f.points)
    return points[0].satellites is not None, len(points)


@pytest.mark.parametrize("window, offset, paired", [
    (None, 0.5, True),                                  # the default is 500 ms
    (None, 0.500001, False),
    (timedelta(0), 0.0, True),                          # zero pairs equal times only
    (timedelta(0), 0.000001, False),
    (timedelta(microseconds=1500), 0.0015, True),       # microseconds are kept
    (timedelta(microseconds=1500), 0.001501, False),
    (timedelta(days=2, seconds=3), 2 * 86400 + 3, True),
    (timedelta(days=2, seconds=3), 2 * 86400 + 3.000001, False),
    (timedelta.max, 3.0e8, True),                       # huge windows saturate, never wrap
    (timedelta(days=10**6), -3.0e8, True),
])
def test_window(window, offset, paired):
    took, points = paired_and_ghosts(window, offset)
    assert took is paired
    assert points == (1 if paired else 2)


def test_last_window_wins_and_stays_after_other_setters():
    b = k.NavFileBuilder().with_satellite_window(timedelta(seconds=5)).with_satellite_window(timedelta(0))
    b.with_title("x").with_lenient_errors()
    f = b.add(fix(10)).add(report(10.1)).finish()
    assert f.points[0].satellites is None


# ---- lenient errors ---------------------------------------------------------------

def test_strict_build_refuses_an_annotation_outside_the_track():
    b = k.NavFileBuilder().add(fix(10)).add(fix(20)).add(k.Annotation(t(5)))
    with pytest.raises(ValueError) as info:
        b.finish()
    assert str(info.value) == "1 annotation(s) fall outside the nav fix time range"
    assert_consumed(b)


@pytest.mark.parametrize("times", [1, 2])
def test_lenient_build_clamps_to_the_nearest_fix(times):
    b = k.NavFileBuilder()
    for _ in range(times):
        b.with_lenient_errors()
    b.add(fix(10, lat=1.0, lon=2.0)).add(fix(20, lat=3.0, lon=4.0))
    b.add(k.Annotation(t(5))).add(k.Annotation(t(25)))
    b.add(k.EventMarker("alarm/high", t(30)))
    f = b.finish()
    assert [(m.lat, m.lon) for m in f.markers] == [(1.0, 2.0), (3.0, 4.0)]
    assert [(e.lat, e.lon) for e in f.event_markers] == [(3.0, 4.0)]


# ---- what add() stores --------------------------------------------------------------

def test_every_item_reaches_its_table():
    styles = [k.EventMarkerStyle("a/b", icon=MarkerIcon.GEAR, color="#102030")]
    b = k.NavFileBuilder()
    b.add(fix(10, lat=1.0, lon=2.0, sys_time=t(9), heading=90.0, speed_mps=3.0, eph_m=4.0))
    b.add(report(10, k.Satellite(Constellation.GALILEO, 7, in_fix=True, elevation=10.0, azimuth=20.0, snr=30.0)))
    b.add(k.Annotation(t(9), label="here", icon=MarkerIcon.CHECK))
    b.add(k.EventMarker("a/b", t(9), annotation="note"))
    b.add(k.Channel("accel", [t(9), t(10)], [1.0, 2.0, 3.0, 4.0], components=["x", "y"]))
    b.add_event_marker_style(styles[0])
    f = b.finish()

    [p] = list(f.points)
    assert (p.lat, p.lon, p.gps_time, p.sys_time, p.heading, p.speed_mps, p.eph_m) == (
        1.0, 2.0, t(10), t(9), 90.0, 3.0, 4.0)
    assert p.satellites == report(10, k.Satellite(Constellation.GALILEO, 7, in_fix=True, elevation=10.0,
                                                 azimuth=20.0, snr=30.0))
    [m] = list(f.markers)
    assert m.annotation == k.Annotation(t(9), label="here", icon=MarkerIcon.CHECK)
    [e] = list(f.event_markers)
    assert (e.variant_path, e.sys_time, e.annotation) == ("a/b", t(9), "note")
    [c] = list(f.channels)
    assert c == k.Channel("accel", [t(9), t(10)], [1.0, 2.0, 3.0, 4.0], components=["x", "y"])
    [s] = list(f.event_marker_styles)
    assert (s.variant_path, s.icon, s.color) == ("a/b", MarkerIcon.GEAR, "#102030")


def test_the_same_fix_added_twice_is_stored_twice():
    x = fix(0)
    assert len(k.NavFileBuilder().add(x).add(x).finish().points) == 2


@pytest.mark.parametrize("skip", [None, event_kind.skip])
def test_skipped_event_marker_is_dropped_but_starts_building(skip):
    b = k.NavFileBuilder().add(k.EventMarker(skip, t(0), annotation="ignored\x00"))
    with pytest.raises(RuntimeError, match=r"^with_notes\(\) must be called before adding data$"):
        b.with_notes("n")
    f = b.add(k.EventMarker("kept", t(1))).add(fix(0)).add(fix(2)).finish()
    assert [e.variant_path for e in f.event_markers] == ["kept"]


def test_skipped_event_markers_alone_need_no_fix():
    f = k.NavFileBuilder().add(k.EventMarker(None, t(0))).add(k.EventMarker(event_kind.skip, t(1))).finish()
    assert len(f.event_markers) == 0


def test_event_markers_keep_the_order_added():
    b = k.NavFileBuilder().add(fix(0)).add(fix(40))
    for s in [30, 10, 20]:
        b.add(k.EventMarker(f"e{s}", t(s)))
    assert [e.variant_path for e in b.finish().event_markers] == ["e30", "e10", "e20"]


# ---- event marker styles -----------------------------------------------------------

def test_last_style_added_for_a_path_wins():
    b = k.NavFileBuilder()
    b.add_event_marker_style(k.EventMarkerStyle("alarm/high", icon=MarkerIcon.WARNING, color="#FF0000"))
    b.add_event_marker_style(k.EventMarkerStyle("alarm/high", icon=MarkerIcon.ERROR))
    [s] = list(b.finish().event_marker_styles)
    assert (s.variant_path, s.icon, s.color) == ("alarm/high", MarkerIcon.ERROR, None)


def test_styles_come_out_in_path_byte_order():
    paths = ["b", "a/b", "a", "B", "a-b", "ab", "a_b"]
    b = k.NavFileBuilder()
    for p in paths:
        b.add_event_marker_style(k.EventMarkerStyle(p))
    out = [s.variant_path for s in b.finish().event_marker_styles]
    assert out == sorted(paths, key=lambda p: p.encode())


def test_styles_need_no_fix():
    f = k.NavFileBuilder().add_event_marker_style(k.EventMarkerStyle("a")).add(channel()).finish()
    assert len(f.event_marker_styles) == 1 and len(f.channels) == 1 and len(f.points) == 0


def test_a_style_read_from_a_file_goes_back_verbatim():
    f = k.NavFileBuilder().add_event_marker_style(k.EventMarkerStyle("p", icon=MarkerIcon.PIN, color="#abcdef"))
    styles = list(k.NavFile.from_bytes(f.finish().to_bytes()).event_marker_styles)
    again = k.NavFileBuilder().add_event_marker_style(styles[0]).finish()
    [s] = list(again.event_marker_styles)
    assert (s.variant_path, s.icon_name, s.color) == ("p", "pin", "#abcdef")


# ---- build errors ------------------------------------------------------------------

BUILD_ERRORS = [
    ("annotation-without-fix", lambda b: b.add(k.Annotation(t(0))),
     "1 annotation(s) have no nav fix to take a position from: at least one nav fix is required"),
    ("everything-without-fix",
     lambda b: b.add(report(0)).add(report(1)).add(k.Annotation(t(0)))
     .add(k.EventMarker("a", t(0))).add(k.EventMarker("b", t(0))).add(k.EventMarker("c", t(0))),
     "2 satellite report(s), 1 annotation(s) and 3 event marker(s) have no nav fix to take a position from: "
     "at least one nav fix is required"),
    ("reports-and-markers-without-fix",
     lambda b: b.add(report(0)).add(report(1)).add(report(2)).add(k.EventMarker("a", t(0))),
     "3 satellite report(s) and 1 event marker(s) have no nav fix to take a position from: "
     "at least one nav fix is required"),
    ("annotations-out-of-range",
     lambda b: b.add(fix(10)).add(fix(20)).add(k.Annotation(t(9))).add(k.Annotation(t(21)))
     .add(k.Annotation(t(30))).add(k.Annotation(t(15))),
     "3 annotation(s) fall outside the nav fix time range"),
    ("event-markers-out-of-range",
     lambda b: b.add(fix(10)).add(fix(20)).add(k.EventMarker("a", t(5))).add(k.EventMarker("b", t(15))),
     "1 event marker(s) fall outside the nav fix time range"),
    ("duplicate-channel",
     lambda b: b.add(channel("speed")).add(channel("accel")).add(channel("speed")),
     'two channels share the name "speed"; channel names must be unique'),
]


@pytest.mark.parametrize("fill, message", [(f, m) for _, f, m in BUILD_ERRORS], ids=[n for n, _, _ in BUILD_ERRORS])
def test_build_error_raises_value_error_and_consumes(fill, message):
    b = k.NavFileBuilder()
    fill(b)
    with pytest.raises(ValueError) as info:
        b.finish()
    assert str(info.value) == message
    assert type(info.value) is ValueError
    assert_consumed(b)


def test_channels_come_out_by_name():
    f = k.NavFileBuilder().add(channel("b")).add(channel("a")).add(channel("ab")).finish()
    assert [c.name for c in f.channels] == ["a", "ab", "b"]


# ---- the class itself --------------------------------------------------------------

def test_class_docs_and_signatures():
    assert inspect.signature(k.NavFileBuilder) == inspect.Signature()
    assert k.NavFileBuilder.__doc__.startswith("Assembles nav fixes, satellite reports, and annotations")
    expected = {
        "with_meta": "(meta)", "with_title": "(title)", "with_device": "(device)", "with_notes": "(notes)",
        "with_lenient_errors": "()", "with_satellite_window": "(window)", "add": "(item)",
        "add_event_marker_style": "(style)", "finish": "()",
    }
    b = k.NavFileBuilder()
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(b, name))) == sig
    assert b.finish.__doc__ == (
        "Process all data and return a `NavFile`.\n\nConsumes the builder - calling `finish()` again raises "
        "`RuntimeError`.")


def test_method_table_order():
    names = [n for n in vars(k.NavFileBuilder) if not n.startswith("__")]
    assert names == ["with_meta", "with_title", "with_device", "with_notes", "with_lenient_errors",
                     "with_satellite_window", "add", "add_event_marker_style", "finish"]


def test_no_attributes_no_comparison_no_subclass():
    b = k.NavFileBuilder()
    assert repr(b).startswith("<builtins.NavFileBuilder object at ")
    with pytest.raises(AttributeError):
        b.title = "x"
    assert b != k.NavFileBuilder() and b == b
    with pytest.raises(TypeError):
        type("Mine", (k.NavFileBuilder,), {})


# ---- calls made from a logging handler while finish() runs ---------------------------

class CallingHandler(logging.Handler):
    """Runs `action` on each record and keeps what it returned or raised."""

    def __init__(self, action):
        super().__init__()
        self.action = action
        self.outcomes = []

    def emit(self, record):
        try:
            self.outcomes.append(("returned", self.action()))
        except BaseException as exc:  # PanicException derives from BaseException
            self.outcomes.append(("raised", exc))


@pytest.fixture
def builder_logger():
    logger = logging.getLogger("korvalin_sdk.builder")
    level, propagate = logger.level, logger.propagate
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    added = []

    def attach(handler):
        logger.addHandler(handler)
        added.append(handler)
        return handler

    yield attach
    for handler in added:
        logger.removeHandler(handler)
    logger.setLevel(level)
    logger.propagate = propagate


def anomalous_builder():
    """A builder whose finish logs one warning (a PRN 0 satellite) and
    otherwise succeeds with two nav points."""
    return k.NavFileBuilder().add(fix(0)).add(fix(1)).add(report(0, k.Satellite(Constellation.GPS, 0)))


REENTRY = [
    ("finish", lambda b: b.finish(), RuntimeError, "Already borrowed"),
    ("add", lambda b: b.add(fix(5)), "panic", None),
    ("add-wrong-argument", lambda b: b.add(42), TypeError, None),
    ("add_event_marker_style", lambda b: b.add_event_marker_style(k.EventMarkerStyle("a")), "panic", None),
    ("with_title", lambda b: b.with_title("x"), "panic", None),
    ("with_title-nul", lambda b: b.with_title("a\x00"), "panic", None),
    ("with_meta", lambda b: b.with_meta(k.Meta()), "panic", None),
    ("with_lenient_errors", lambda b: b.with_lenient_errors(), "panic", None),
    ("with_satellite_window", lambda b: b.with_satellite_window(timedelta(0)), "panic", None),
    ("with_satellite_window-negative", lambda b: b.with_satellite_window(timedelta(-1)), ValueError,
     "the satellite window must be zero or longer"),
]


@pytest.mark.parametrize("call, error, message", [(c, e, m) for _, c, e, m in REENTRY], ids=[n for n, *_ in REENTRY])
def test_a_call_from_a_logging_handler_during_finish_fails_cleanly(builder_logger, call, error, message):
    b = anomalous_builder()
    handler = builder_logger(CallingHandler(lambda: call(b)))
    f = b.finish()
    [(kind, exc)] = handler.outcomes
    assert kind == "raised"
    if error == "panic":
        assert is_panic(exc), repr(exc)
    else:
        assert type(exc) is error
        if message is not None:
            assert str(exc) == message
    # The finish that was running is whole, and the builder is consumed.
    assert len(f.points) == 2
    assert f.points[0].satellites is not None
    assert_consumed(b)


def test_another_builder_works_from_a_logging_handler(builder_logger):
    other = k.NavFileBuilder()
    handler = builder_logger(CallingHandler(lambda: other.add(fix(0)).finish()))
    f = anomalous_builder().finish()
    [(kind, result)] = handler.outcomes
    assert kind == "returned" and len(result.points) == 1
    assert len(f.points) == 2


def test_a_failing_finish_also_holds_its_borrow(builder_logger):
    b = k.NavFileBuilder().add(report(0, k.Satellite(Constellation.GPS, 0)))
    handler = builder_logger(CallingHandler(lambda: b.add(fix(0))))
    with pytest.raises(ValueError):
        b.finish()
    [(kind, exc)] = handler.outcomes
    assert kind == "raised" and is_panic(exc)
    assert_consumed(b)


# ---- finish's log records through the logging bridge -------------------------------

class Recording(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


PRN0 = "1 satellite(s) with PRN 0 - PRN 0 is reserved and undefined in NMEA"


def test_warning_record_fields(builder_logger):
    rec = builder_logger(Recording())
    anomalous_builder().finish()
    [r] = rec.records
    assert r.name == "korvalin_sdk.builder"
    assert (r.levelno, r.levelname) == (30, "WARNING")
    assert type(r.pathname) is str and r.pathname == "sdk/src/builder/satellite_findings.cpp"
    assert type(r.lineno) is int and r.lineno > 0
    assert r.msg == PRN0 and r.args == () and r.getMessage() == PRN0
    assert r.exc_info is None and r.funcName is None


def test_findings_are_logged_in_table_order_even_when_finish_fails(builder_logger):
    rec = builder_logger(Recording())
    b = k.NavFileBuilder().add(report(0, k.Satellite(Constellation.GPS, 99, snr=99.2),
                                      k.Satellite(Constellation.GPS, 0), k.Satellite(Constellation.GPS, 0)))
    with pytest.raises(ValueError):
        b.finish()
    assert [r.getMessage() for r in rec.records] == [
        "2 satellite(s) with PRN 0 - PRN 0 is reserved and undefined in NMEA",
        "1 GPS satellite(s) with PRN > 64 - outside the valid NMEA GPS/SBAS range (1-64); check the source data",
        "1 satellite(s) with SNR \u2248 99 dB-Hz - common firmware sentinel for unavailable signal strength; omit "
        "the SNR field when no measurement is available",
        "1 satellite report(s) with duplicate (constellation, PRN) pairs - each satellite should appear at most "
        "once per report",
    ]


def test_clamp_warnings_name_the_item(builder_logger):
    rec = builder_logger(Recording())
    b = k.NavFileBuilder().with_lenient_errors().add(fix(10)).add(fix(20))
    b.add(k.Annotation(T0 + timedelta(seconds=5, milliseconds=250))).add(k.EventMarker("alarm/high", t(25)))
    b.finish()
    assert [r.getMessage() for r in rec.records] == [
        "Annotation at 2024-05-01 10:00:05.250 UTC is before the first nav fix: clamped to the first position",
        'Event marker "alarm/high" at 2024-05-01 10:00:25 UTC is after the last nav fix: clamped to the last '
        "position",
    ]
    assert all(r.levelno == 30 for r in rec.records)


@pytest.mark.parametrize("window, ms", [(None, 500), (timedelta(microseconds=1500), 1),
                                        (timedelta(seconds=2, microseconds=999), 2000)])
def test_ghost_debug_record_prints_the_window_in_milliseconds(builder_logger, window, ms):
    rec = builder_logger(Recording())
    b = k.NavFileBuilder()
    if window is not None:
        b.with_satellite_window(window)
    b.add(fix(10)).add(report(100)).add(report(200)).finish()
    [r] = rec.records
    assert r.levelno == 10
    assert r.getMessage() == (
        f"2 ghost nav fix(es) created for satellite reports outside the {ms}ms association window")


def test_logger_level_is_asked_for_every_record(builder_logger):
    rec = builder_logger(Recording())
    logger = logging.getLogger("korvalin_sdk.builder")
    asked = []
    real = logger.isEnabledFor

    def counting(level):
        asked.append(level)
        return real(level)

    logger.isEnabledFor = counting
    try:
        logger.setLevel(40)
        anomalous_builder().finish()
        assert rec.records == []
        assert asked == [30]
        logger.setLevel(30)
        anomalous_builder().finish()
        assert [r.getMessage() for r in rec.records] == [PRN0]
        assert asked == [30, 30]
        logger.setLevel(40)
        anomalous_builder().finish()
        assert len(rec.records) == 1
    finally:
        del logger.isEnabledFor


def test_no_trace_record_reaches_a_logger_at_level_5(builder_logger):
    rec = builder_logger(Recording())
    logging.getLogger("korvalin_sdk.builder").setLevel(5)
    b = k.NavFileBuilder().with_lenient_errors().add(fix(10)).add(fix(20))
    b.add(report(0, k.Satellite(Constellation.GPS, 0))).add(report(15)).add(report(100))
    b.add(k.Annotation(t(1))).add(k.EventMarker("a", t(200)))
    b.finish()
    levels = sorted({r.levelno for r in rec.records})
    assert levels == [10, 30]
