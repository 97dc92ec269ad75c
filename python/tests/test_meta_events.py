"""The classes Meta, EventMarker and EventMarkerStyle: construction, the
skip sentinel, validation, getters, representations and comparison."""

import datetime as dt
import operator
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import types
import warnings
import zoneinfo

import pytest

import korvalin_sdk
from _korvalin_sdk import EventMarker, EventMarkerStyle, Meta
from korvalin_sdk.enums import MarkerIcon, TravelMode
from korvalin_sdk.event_kind import event_kind

UTC = dt.timezone.utc
T = dt.datetime(2024, 5, 1, 12, 30, 15, 123456, tzinfo=dt.timezone(dt.timedelta(hours=2)))
T_UTC = dt.datetime(2024, 5, 1, 10, 30, 15, 123456, tzinfo=UTC)
NAIVE = dt.datetime(2024, 5, 1, 12, 30)
BERLIN = dt.datetime(2024, 5, 1, 12, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin"))
PACKAGE_DIR = pathlib.Path(korvalin_sdk.__file__).resolve().parent


def raised(exc_type, fn):
    with pytest.raises(exc_type) as info:
        fn()
    assert type(info.value) is exc_type
    return info.value


def notes(err):
    return getattr(err, "__notes__", None)


def run_python(code, *, path_first=()):
    """Runs `code` in a fresh interpreter with this one's module path, after
    the directories `path_first`; the code asserts what it checks."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path_first), *sys.path[1:]])
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


# =============================== Meta ==========================================

META_TEXTS = ["title", "device", "notes", "identity"]


def test_meta_without_arguments():
    m = Meta()
    for name in [*META_TEXTS, "travel_mode", "sdk_version", "sdk_git_commit", "sdk_commit_time"]:
        assert getattr(m, name) is None
    assert repr(m) == "Meta(title=None)"
    assert str(m) == repr(m)


def test_meta_texts_read_back():
    m = Meta(title="Track", device="logger 3", notes="caf\u00e9 \U0001F600", identity="id-7")
    assert (m.title, m.device, m.notes, m.identity) == ("Track", "logger 3", "caf\u00e9 \U0001F600", "id-7")


@pytest.mark.parametrize("field", META_TEXTS)
def test_meta_empty_text_stays_a_text(field):
    assert getattr(Meta(**{field: ""}), field) == ""


def test_meta_str_subclass_is_a_text():
    class Text(str):
        pass

    m = Meta(title=Text("T"))
    assert m.title == "T" and type(m.title) is str


@pytest.mark.parametrize(
    "title, shown",
    [
        (None, "None"),
        ("", 'Some("")'),
        ("My Track", 'Some("My Track")'),
        ('a"b\\c', 'Some("a\\"b\\\\c")'),
        ("it's", "Some(\"it's\")"),
        ("t\tr\rn\n", 'Some("t\\tr\\rn\\n")'),
        ("bell\x07 del\x7f", 'Some("bell\\u{7} del\\u{7f}")'),
        ("e\u0301", 'Some("e\\u{301}")'),
        ("\u00e9\U0001F600", 'Some("\u00e9\U0001F600")'),
    ],
    ids=["none", "empty", "plain", "quote-backslash", "apostrophe", "controls", "other-controls", "combining",
         "non-ascii"],
)
def test_meta_repr(title, shown):
    assert repr(Meta(title=title)) == f"Meta(title={shown})"


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"title": "a\0b"}, "the title value has a nul byte at offset 1"),
        ({"device": "\0"}, "the device value has a nul byte at offset 0"),
        ({"notes": "caf\u00e9\0"}, "the notes value has a nul byte at offset 5"),
        ({"identity": "id\0\0"}, "the identity value has a nul byte at offset 2"),
        ({"travel_mode": "ca\0r"}, "the travel mode value has a nul byte at offset 2"),
        ({"title": "a\0", "notes": "\0"}, "the title value has a nul byte at offset 1"),
        ({"device": "xx\0", "notes": "\0"}, "the device value has a nul byte at offset 2"),
        ({"identity": "\0", "travel_mode": "\0"}, "the identity value has a nul byte at offset 0"),
        ({"notes": "x" * 100_000 + "\0"}, "the notes value has a nul byte at offset 100000"),
    ],
    ids=["title", "device", "notes-utf8-offset", "identity", "travel-mode", "title-before-notes",
         "device-before-notes", "identity-before-mode", "long"],
)
def test_meta_nul_bytes(kw, message):
    err = raised(ValueError, lambda: Meta(**kw))
    assert str(err) == message
    assert notes(err) is None


@pytest.mark.parametrize(
    "kw, param",
    [
        ({"title": 5}, "title"),
        ({"device": b"dev"}, "device"),
        ({"notes": ["n"]}, "notes"),
        ({"identity": 1.5}, "identity"),
        ({"title": 5, "device": 5}, "title"),
        ({"identity": 5, "travel_mode": 5}, "identity"),
        ({"travel_mode": 5}, "travel_mode"),
        ({"travel_mode": b"car"}, "travel_mode"),
        ({"travel_mode": MarkerIcon.PIN}, "travel_mode"),
        ({"travel_mode": TravelMode}, "travel_mode"),
        ({"title": "\0", "notes": 5}, "notes"),
    ],
    ids=lambda v: None if isinstance(v, dict) else "",
)
def test_meta_type_errors(kw, param):
    err = raised(TypeError, lambda: Meta(**kw))
    assert notes(err) == [f"while processing '{param}'"]


def test_meta_travel_mode_type_error_lists_both_readings():
    err = raised(TypeError, lambda: Meta(travel_mode=5))
    assert "expected a TravelMode member, got int" in str(err)


def test_meta_unpaired_surrogate_fails_the_text():
    err = raised(UnicodeEncodeError, lambda: Meta(notes="\ud800"))
    assert notes(err) == ["while processing 'notes'"]
    # Both readings of the mode fail for it: the member reading and the text.
    err = raised(TypeError, lambda: Meta(travel_mode="\ud800"))
    assert notes(err) == ["while processing 'travel_mode'"]


@pytest.mark.parametrize(
    "arguments",
    [lambda: Meta("title"), lambda: Meta(name="x"), lambda: Meta(title="a", **{"title2": "b"})],
    ids=["positional", "unknown", "unknown-extra"],
)
def test_meta_binding_errors(arguments):
    raised(TypeError, arguments)


@pytest.mark.parametrize("member", list(TravelMode), ids=lambda m: m.name)
def test_meta_travel_mode_members_and_their_texts(member):
    by_member = Meta(travel_mode=member)
    by_text = Meta(travel_mode=member.value)
    assert by_member.travel_mode is member
    assert by_text.travel_mode is member
    assert by_member == by_text


@pytest.mark.parametrize(
    "text", ["CAR", "Car", "", "spaceship", " car", "car ", "\u00e9", "aircraft\n"], ids=repr
)
def test_meta_other_travel_mode_texts_read_back_as_str(text):
    m = Meta(travel_mode=text)
    assert m.travel_mode == text and type(m.travel_mode) is str
    assert m != Meta(travel_mode=TravelMode.CAR)
    assert m == Meta(travel_mode=text)


def str_member(cls, name, value):
    """A member of `cls` that the class itself does not list, as a newer
    `korvalin_sdk.enums` would define it."""
    member = str.__new__(cls, value)
    member._name_, member._value_ = name, value
    return member


def test_meta_travel_mode_member_this_build_lacks_travels_as_its_text():
    hover = str_member(TravelMode, "HOVER", "hover")
    m = Meta(travel_mode=hover)
    assert m.travel_mode == "hover" and type(m.travel_mode) is str
    assert m == Meta(travel_mode="hover")
    # A member named like a known mode is that mode, whatever its value.
    assert Meta(travel_mode=str_member(TravelMode, "RAIL", "train")).travel_mode is TravelMode.RAIL


def test_meta_travel_mode_from_a_str_subclass():
    class Mode(str):
        pass

    assert Meta(travel_mode=Mode("rail")).travel_mode is TravelMode.RAIL
    assert Meta(travel_mode=Mode("tram")).travel_mode == "tram"


@pytest.mark.parametrize(
    "kw",
    [
        {"title": "x"},
        {"title": ""},
        {"device": "x"},
        {"notes": "x"},
        {"identity": "x"},
        {"travel_mode": "car"},
        {"travel_mode": "other"},
        {"travel_mode": ""},
    ],
    ids=lambda kw: f"{next(iter(kw))}={next(iter(kw.values()))!r}",
)
def test_meta_differing_in_one_field(kw):
    assert Meta(**kw) == Meta(**kw)
    assert Meta(**kw) != Meta()
    assert not (Meta(**kw) == Meta())


def test_meta_equality_field_by_field():
    a = Meta(title="t", device="d", notes="n", identity="i", travel_mode="rail")
    assert a == Meta(title="t", device="d", notes="n", identity="i", travel_mode=TravelMode.RAIL)
    assert a != Meta(title="t", device="d", notes="n", identity="i", travel_mode="Rail")
    assert Meta(notes="same") == Meta(notes="same")
    assert not (Meta(notes="same") != Meta(notes="same"))


@pytest.mark.parametrize("other", [0, None, "Meta(title=None)", object()], ids=repr)
def test_meta_compared_with_another_type(other):
    assert (Meta() == other) is False
    assert (Meta() != other) is True


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge], ids=lambda op: op.__name__)
def test_meta_ordering_raises(op):
    raised(TypeError, lambda: op(Meta(), Meta()))


def test_meta_is_unhashable():
    assert Meta.__hash__ is None
    raised(TypeError, lambda: hash(Meta()))


@pytest.mark.parametrize(
    "prop, doc",
    [
        ("title", "File title, or `None`."),
        ("device", "Sensor or device that produced the data, or `None`."),
        ("notes", "Free-text notes, or `None`."),
        ("identity", "Opaque producer identity string, or `None`."),
        ("travel_mode", "Platform the recording was made on: a `TravelMode`, or the raw wire\nname as `str` when it "
         "is outside the known set (preserved, never\ndropped), or `None` when absent."),
        ("sdk_version", "Version of the SDK build that wrote the file, or `None`."),
        ("sdk_git_commit", "Commit of the korvalin repository the writing SDK was built from, or\n`None`."),
        ("sdk_commit_time", "Committer timestamp of `sdk_git_commit` (timezone-aware UTC), or `None`."),
    ],
)
def test_meta_property_docs_and_read_only(prop, doc):
    assert getattr(Meta, prop).__doc__ == doc
    m = Meta()
    raised(AttributeError, lambda: setattr(m, prop, "x"))


# ============================ EventMarker ======================================


def test_skipped_marker_with_none():
    e = EventMarker(None, T)
    assert e.variant_path is None
    assert e.sys_time == T_UTC and e.sys_time.tzinfo is UTC
    assert e.annotation is None
    assert repr(e) == "EventMarker(variant_path=None)"


def test_marker_reads_back():
    e = EventMarker("power/boot", T, annotation="cold start")
    assert e.variant_path == "power/boot"
    assert e.sys_time == T_UTC and e.sys_time.tzinfo is UTC
    assert e.annotation == "cold start"
    assert repr(e) == 'EventMarker(variant_path=Some("power/boot"))'
    assert str(e) == repr(e)


@pytest.mark.parametrize(
    "annotation",
    ["", "x" * 600, "a\0b", "\0" * 3, "x" * 600 + "\0", "caf\u00e9"],
    ids=["empty", "600-bytes", "nul", "only-nuls", "long-and-nul", "non-ascii"],
)
def test_skipped_marker_keeps_its_annotation_unchecked(annotation):
    for path in (None, event_kind.skip):
        e = EventMarker(path, T, annotation=annotation)
        assert e.annotation == annotation and e.variant_path is None


def test_marker_empty_annotation_reads_back_none():
    assert EventMarker("power/boot", T, annotation="").annotation is None
    assert EventMarker("power/boot", T, annotation=None).annotation is None


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\0", "\\0") + '"'


@pytest.mark.parametrize(
    "annotation, message",
    [
        ("x" * 512, f"invalid event marker annotation: {quoted('x' * 512)} is 512 bytes, past the 511 bytes the field "
         "holds"),
        ("\u00e9" * 256, f"invalid event marker annotation: {quoted(chr(0xe9) * 256)} is 512 bytes, past the 511 "
         "bytes the field holds"),
        ("x" * 600, f"invalid event marker annotation: {quoted('x' * 600)} is 600 bytes, past the 511 bytes the field "
         "holds"),
        ("abc\0", 'invalid event marker annotation: "abc\\0" has a nul byte at offset 3'),
        ("abc\0" + "x" * 600, f"invalid event marker annotation: {quoted('abc' + chr(0) + 'x' * 600)} has a nul byte "
         "at offset 3"),
    ],
    ids=["512-bytes", "512-utf8-bytes", "600-bytes", "nul", "nul-and-too-long"],
)
def test_marker_annotation_rule(annotation, message):
    err = raised(ValueError, lambda: EventMarker("power/boot", T, annotation=annotation))
    assert str(err) == message
    assert notes(err) is None


def test_marker_annotation_of_511_bytes_passes():
    assert EventMarker("a", T, annotation="x" * 511).annotation == "x" * 511
    assert EventMarker("a", T, annotation="x" + "\u00e9" * 255).annotation == "x" + "\u00e9" * 255


PATH_PREFIX = "invalid event marker variant path "


@pytest.mark.parametrize(
    "path, message",
    [
        ("", '"": path is empty'),
        ("/boot", "\"/boot\": starts with '/'"),
        ("boot/", "\"boot/\": ends with '/'"),
        ("power//boot", "\"power//boot\": contains '//'"),
        ("a" * 256, f'"{"a" * 256}": 256 bytes, past the 255 bytes the field holds'),
        ("power boot", '"power boot": contains characters outside ASCII alphanumeric, hyphen, underscore, and slash'),
        ("p\u00f6wer", '"p\u00f6wer": contains characters outside ASCII alphanumeric, hyphen, underscore, and slash'),
        ("a.b", '"a.b": contains characters outside ASCII alphanumeric, hyphen, underscore, and slash'),
        ("a\0b", '"a\\0b": contains characters outside ASCII alphanumeric, hyphen, underscore, and slash'),
        ("/", "\"/\": starts with '/'"),
        ("/boot/", "\"/boot/\": starts with '/'"),
        ("a//b/", "\"a//b/\": ends with '/'"),
        ('/"x', "\"/\\\"x\": starts with '/'"),
        ("a//" + "b" * 300, f"\"a//{'b' * 300}\": contains '//'"),
        ("\u00e9" * 200, f'"{chr(0xe9) * 200}": 400 bytes, past the 255 bytes the field holds'),
    ],
    ids=["empty", "leading", "trailing", "empty-segment", "256-bytes", "space", "non-ascii", "dot", "nul", "slash",
         "leading-and-trailing", "segment-and-trailing", "quote", "segment-and-long", "long-utf8"],
)
def test_variant_path_rule(path, message):
    err = raised(ValueError, lambda: EventMarker(path, T))
    assert str(err) == PATH_PREFIX + message
    assert notes(err) is None
    err = raised(ValueError, lambda: EventMarkerStyle(path))
    assert str(err) == PATH_PREFIX + message


@pytest.mark.parametrize(
    "path", ["power/boot", "a" * 255, "A-z_0/9", "connectivity/agps/request", "x"], ids=["plain", "255", "mixed",
                                                                                         "three", "one"]
)
def test_variant_path_passes(path):
    assert EventMarker(path, T).variant_path == path
    assert EventMarkerStyle(path).variant_path == path


def test_path_is_checked_before_the_annotation():
    err = raised(ValueError, lambda: EventMarker("/x", T, annotation="\0"))
    assert str(err) == PATH_PREFIX + "\"/x\": starts with '/'"


def test_skip_sentinel_and_its_type_skip():
    skip_type = type(event_kind.skip)
    for path in (event_kind.skip, skip_type()):
        e = EventMarker(path, T, annotation="a")
        assert e.variant_path is None and e.annotation == "a"
        assert repr(e) == "EventMarker(variant_path=None)"


class SkipSubclass(type(event_kind.skip)):
    __slots__ = ()


def test_instance_of_a_subclass_of_the_sentinel_type_skips():
    assert EventMarker(SkipSubclass(), T).variant_path is None


@pytest.mark.parametrize(
    "path, type_name",
    [(5, "int"), (b"power/boot", "bytes"), (["a"], "list"), (event_kind, "_EventKind"), (1.5, "float"),
     (type(event_kind.skip), "type")],
    ids=["int", "bytes", "list", "namespace", "float", "sentinel-type"],
)
def test_variant_path_of_another_type(path, type_name):
    err = raised(TypeError, lambda: EventMarker(path, T))
    assert str(err) == f"variant_path must be a str, None, or event_kind.skip, not {type_name}"
    assert notes(err) is None


@pytest.mark.parametrize(
    "args, kw, exc_type, message, param",
    [
        ((5, NAIVE), {"annotation": 5}, TypeError, "expected a datetime with non-None tzinfo", "sys_time"),
        (("a", NAIVE), {}, TypeError, "expected a datetime with non-None tzinfo", "sys_time"),
        ((None, NAIVE), {}, TypeError, "expected a datetime with non-None tzinfo", "sys_time"),
        (("a", BERLIN), {}, TypeError, "zoneinfo.ZoneInfo(key='Europe/Berlin') is not a fixed offset timezone",
         "sys_time"),
        (("a", "2024-05-01"), {}, TypeError, None, "sys_time"),
        (("a", dt.date(2024, 5, 1)), {}, TypeError, None, "sys_time"),
        (("a", None), {}, TypeError, None, "sys_time"),
        ((5, T), {"annotation": 5}, TypeError, None, "annotation"),
        (("/bad", T), {"annotation": b"x"}, TypeError, None, "annotation"),
        ((None, T), {"annotation": 5}, TypeError, None, "annotation"),
        (("a\udc80", T), {}, UnicodeEncodeError, None, "variant_path"),
        (("a", T), {"annotation": "\udc80"}, UnicodeEncodeError, None, "annotation"),
    ],
    ids=["time-before-annotation-and-path", "naive", "naive-skipped", "zoneinfo", "text-time", "date", "none-time",
         "annotation-before-path", "annotation-before-path-rule", "annotation-of-skipped", "path-surrogate",
         "annotation-surrogate"],
)
def test_event_marker_conversion_errors(args, kw, exc_type, message, param):
    err = raised(exc_type, lambda: EventMarker(*args, **kw))
    if message is not None:
        assert str(err) == message
    assert notes(err) == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: EventMarker("a"),
        lambda: EventMarker(sys_time=T),
        lambda: EventMarker("a", T, "note"),
        lambda: EventMarker("a", T, label="x"),
        lambda: EventMarker("a", T, variant_path="b"),
    ],
    ids=["missing-time", "missing-path", "annotation-positional", "unknown-keyword", "path-twice"],
)
def test_event_marker_binding_errors(call):
    raised(TypeError, call)


def test_event_marker_keywords():
    e = EventMarker(sys_time=T, variant_path="a/b", annotation="n")
    assert (e.variant_path, e.sys_time, e.annotation) == ("a/b", T_UTC, "n")
    assert EventMarker(variant_path=None, sys_time=T).variant_path is None


def test_event_markers_compare_by_identity():
    a, b = EventMarker("power/boot", T), EventMarker("power/boot", T)
    assert a != b and not (a == b)
    assert a == a
    assert hash(a) != hash(b)
    assert len({a, b, a}) == 2


def test_event_marker_getters_are_read_only_and_undocumented():
    e = EventMarker("a", T)
    for prop in ("variant_path", "sys_time", "annotation"):
        assert getattr(EventMarker, prop).__doc__ is None
        raised(AttributeError, lambda: setattr(e, prop, None))


# ---- the sentinel's module: imported anew, only when needed ------------------------


def test_str_and_none_paths_never_import_the_sentinel_module():
    run_python(
        """
        import datetime as dt, sys
        import _korvalin_sdk as k
        t = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        k.EventMarker("a/b", t)
        k.EventMarker(None, t)
        try:
            k.EventMarker("/bad", t)
        except ValueError:
            pass
        assert "korvalin_sdk.event_kind" not in sys.modules, sorted(sys.modules)
        try:
            k.EventMarker(5, t)
        except TypeError:
            pass
        assert "korvalin_sdk.event_kind" in sys.modules
        """
    )


def test_sentinel_module_that_cannot_be_imported(tmp_path):
    # A copy of the package without its event_kind module, first on the path.
    package = tmp_path / "korvalin_sdk"
    package.mkdir()
    for name in ("__init__.py", "enums.py"):
        shutil.copy(PACKAGE_DIR / name, package / name)
    run_python(
        """
        import datetime as dt
        import _korvalin_sdk as k
        t = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        assert k.EventMarker("a/b", t).variant_path == "a/b"
        assert k.EventMarker(None, t, annotation="x").variant_path is None
        for _ in range(2):  # tried again on every call
            try:
                k.EventMarker(5, t)
            except ModuleNotFoundError as e:
                assert e.name == "korvalin_sdk.event_kind", e.name
                assert getattr(e, "__notes__", None) is None
            else:
                raise AssertionError("no import error")
        """,
        path_first=[tmp_path],
    )


def test_sentinel_module_is_imported_on_every_call(monkeypatch):
    class OtherSkip:
        pass

    fake = types.ModuleType("korvalin_sdk.event_kind")
    fake.event_kind = types.SimpleNamespace(skip=OtherSkip())
    monkeypatch.setitem(sys.modules, "korvalin_sdk.event_kind", fake)
    assert EventMarker(OtherSkip(), T).variant_path is None
    err = raised(TypeError, lambda: EventMarker(event_kind.skip, T))
    assert str(err) == "variant_path must be a str, None, or event_kind.skip, not _Skip"

    monkeypatch.setitem(sys.modules, "korvalin_sdk.event_kind", None)
    raised(ModuleNotFoundError, lambda: EventMarker(event_kind.skip, T))
    assert EventMarker("a", T).variant_path == "a"

    monkeypatch.undo()
    assert EventMarker(event_kind.skip, T).variant_path is None
    raised(TypeError, lambda: EventMarker(OtherSkip(), T))


class RaisingCheck(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check failed")


class CheckedSkip(metaclass=RaisingCheck):
    pass


@pytest.mark.parametrize(
    "module_attrs, exc_type",
    [
        ({}, AttributeError),
        ({"event_kind": types.SimpleNamespace()}, AttributeError),
        ({"event_kind": types.SimpleNamespace(skip=CheckedSkip())}, LookupError),
    ],
    ids=["no-event-kind", "no-skip", "instance-check-raises"],
)
def test_sentinel_lookup_errors_are_raised_unchanged(monkeypatch, module_attrs, exc_type):
    fake = types.ModuleType("korvalin_sdk.event_kind")
    for name, value in module_attrs.items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, "korvalin_sdk.event_kind", fake)
    err = raised(exc_type, lambda: EventMarker(5, T))
    assert notes(err) is None
    assert EventMarker(None, T).variant_path is None


# ========================== EventMarkerStyle ===================================


def test_style_with_path_only():
    s = EventMarkerStyle("power/boot")
    assert s.variant_path == "power/boot"
    assert s.icon is None and s.icon_name is None and s.color is None
    assert repr(s) == 'EventMarkerStyle(variant_path="power/boot")'
    assert str(s) == repr(s)


@pytest.mark.parametrize("icon", list(MarkerIcon), ids=lambda m: m.name)
def test_style_icons(icon):
    s = EventMarkerStyle("a", icon=icon)
    assert s.icon is icon
    assert s.icon_name == icon.name.lower()


def test_style_icon_gear():
    s = EventMarkerStyle(variant_path="a", icon=MarkerIcon.GEAR, color=None)
    assert s.icon is MarkerIcon.GEAR and s.icon_name == "gear"


@pytest.mark.parametrize(
    "color, back",
    [("#FF9900", "#FF9900"), ("#ff9900", "#ff9900"), ("#aBcDeF", "#aBcDeF"), ("#000000", "#000000"), ("", None),
     (None, None)],
    ids=["upper", "lower", "mixed", "zeros", "empty", "none"],
)
def test_style_colors(color, back):
    assert EventMarkerStyle("a", color=color).color == back


@pytest.mark.parametrize(
    "color, shown",
    [
        ("red", '"red"'),
        ("#12345", '"#12345"'),
        ("#1234567", '"#1234567"'),
        ("123456#", '"123456#"'),
        ("#GG0000", '"#GG0000"'),
        (" #FF9900", '" #FF9900"'),
        ("#FF990\u00e9", '"#FF990\u00e9"'),
        ("#", '"#"'),
        ("\0", '"\\0"'),
        ('"', '"\\""'),
    ],
    ids=["word", "five-digits", "seven-digits", "hash-last", "not-hex", "leading-space", "non-ascii", "hash-only",
         "nul", "quote"],
)
def test_style_color_rule(color, shown):
    err = raised(ValueError, lambda: EventMarkerStyle("a", color=color))
    assert str(err) == f"invalid event marker color {shown}: expected the #RRGGBB form"
    assert notes(err) is None


def test_style_path_error_wins_over_color_error():
    err = raised(ValueError, lambda: EventMarkerStyle("a//b", color="red"))
    assert str(err) == PATH_PREFIX + "\"a//b\": contains '//'"


@pytest.mark.parametrize(
    "args, kw, message, param",
    [
        ((None,), {}, None, "variant_path"),
        ((5,), {}, None, "variant_path"),
        ((event_kind.skip,), {}, None, "variant_path"),
        (("a",), {"icon": "gear"}, "expected a MarkerIcon member, got str", "icon"),
        (("a",), {"icon": 9}, "expected a MarkerIcon member, got int", "icon"),
        (("a",), {"icon": TravelMode.CAR}, "expected a MarkerIcon member, got TravelMode", "icon"),
        (("a",), {"color": 5}, None, "color"),
        (("a",), {"color": b"#FF9900"}, None, "color"),
        (("a//b",), {"icon": "gear", "color": "red"}, "expected a MarkerIcon member, got str", "icon"),
        ((None,), {"icon": "gear"}, None, "variant_path"),
        (("a",), {"icon": "gear", "color": 5}, "expected a MarkerIcon member, got str", "icon"),
    ],
    ids=["none-path", "int-path", "skip-path", "text-icon", "int-icon", "other-enum-icon", "int-color",
         "bytes-color", "icon-before-path-rule", "path-before-icon", "icon-before-color"],
)
def test_style_conversion_errors(args, kw, message, param):
    err = raised(TypeError, lambda: EventMarkerStyle(*args, **kw))
    if message is not None:
        assert str(err) == message
    assert notes(err) == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call",
    [lambda: EventMarkerStyle(), lambda: EventMarkerStyle("a", MarkerIcon.PIN), lambda: EventMarkerStyle("a", x=1)],
    ids=["missing-path", "icon-positional", "unknown-keyword"],
)
def test_style_binding_errors(call):
    raised(TypeError, call)


def test_styles_compare_by_identity():
    a, b = EventMarkerStyle("a", color="#FFFFFF"), EventMarkerStyle("a", color="#FFFFFF")
    assert a != b and a == a
    assert hash(a) != hash(b)


@pytest.mark.parametrize(
    "prop, doc",
    [
        ("variant_path", None),
        ("icon", "Icon shape, or ``None`` for the application default and for an icon name\nthis build does not "
         "have. :attr:`icon_name` holds such a name."),
        ("icon_name", "The stored name of :attr:`icon`, or ``None`` where the style leaves the\nicon to the "
         "application.\n\nAn icon name this build does not have is returned verbatim, and\n:attr:`icon` is "
         "``None`` for it."),
        ("color", "Fill color as ``#RRGGBB``, or ``None`` for the deterministic hash color.\n\nA file written by a "
         "newer build can hold a color in another notation.\nSuch a color reads back verbatim."),
    ],
)
def test_style_property_docs_and_read_only(prop, doc):
    assert getattr(EventMarkerStyle, prop).__doc__ == doc
    s = EventMarkerStyle("a")
    raised(AttributeError, lambda: setattr(s, prop, None))


# ============================ all three ========================================


@pytest.mark.parametrize(
    "cls, signature, doc_start, doc_end",
    [
        (Meta, "(*, title=None, device=None, notes=None, identity=None, travel_mode=None)",
         "Optional file-level metadata for a `.kvd` file.\n\n", "Raises `ValueError` for a value with a nul byte."),
        (EventMarker, "(variant_path, sys_time, *, annotation=None)", "An event marker to add to the nav track.\n\n"
         "``variant_path`` is a slash-separated hierarchy, e.g. ``\"power/boot\"`` or\n",
         "``sys_time`` must be a timezone-aware ``datetime.datetime``."),
        (EventMarkerStyle, "(variant_path, *, icon=None, color=None)",
         "Per-variant icon and color style stored in the file.\n\n", "deterministic hash color. The constructor "
         "raises ``ValueError`` for a malformed variant path\nand for any other color."),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_class_properties(cls, signature, doc_start, doc_end):
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == signature
    assert cls.__doc__.startswith(doc_start) and cls.__doc__.endswith(doc_end)
    with pytest.raises(TypeError):
        type("Mine", (cls,), {})


@pytest.mark.parametrize(
    "make", [lambda: Meta(), lambda: EventMarker(None, T), lambda: EventMarkerStyle("a")], ids=["Meta", "EventMarker",
                                                                                                "EventMarkerStyle"]
)
def test_no_new_attributes(make):
    obj = make()
    raised(AttributeError, lambda: setattr(obj, "extra", 1))


# ---- the enumeration module: members this build lacks, or no module at all ----------
#
# The classes of korvalin_sdk.enums are kept for the process once first used,
# so each case runs in a fresh interpreter that installs its own module first.

EXTENDED_ENUMS = """
    import enum, sys, types
    import korvalin_sdk
    fake = types.ModuleType("korvalin_sdk.enums")
    class MarkerIcon(enum.Enum):
        PIN = 0
        GEAR = 9
        ROCKET = 14
    class Constellation(enum.Enum):
        GPS = 0
    class TravelMode(str, enum.Enum):
        CAR = "car"
        SPACESHIP = "spaceship"
    class PlainMode(enum.Enum):
        CAR = "car"
        HOVER = "hover"
    fake.MarkerIcon, fake.Constellation, fake.TravelMode = MarkerIcon, Constellation, TravelMode
    sys.modules["korvalin_sdk.enums"] = fake
    korvalin_sdk.enums = fake
    import datetime as dt
    import _korvalin_sdk as k
"""


def test_member_this_build_lacks():
    run_python(
        EXTENDED_ENUMS
        + """
    try:
        k.EventMarkerStyle("a", icon=MarkerIcon.ROCKET)
    except ValueError as e:
        assert str(e) == "this build has no MarkerIcon.ROCKET", str(e)
        assert e.__notes__ == ["while processing 'icon'"], e.__notes__
    else:
        raise AssertionError("accepted")
    s = k.EventMarkerStyle("a", icon=MarkerIcon.GEAR)
    assert s.icon is MarkerIcon.GEAR and s.icon_name == "gear"

    # A str-valued member of a mode this build lacks travels as its text.
    m = k.Meta(travel_mode=TravelMode.SPACESHIP)
    assert m.travel_mode == "spaceship" and type(m.travel_mode) is str, repr(m.travel_mode)
    assert m == k.Meta(travel_mode="spaceship")
    assert k.Meta(travel_mode=TravelMode.CAR).travel_mode is TravelMode.CAR

    # Getters return the members of the class in use now; a known mode
    # whose member the class lacks raises the attribute error.
    assert k.Meta(travel_mode="car").travel_mode is TravelMode.CAR
    try:
        k.Meta(travel_mode="rail").travel_mode
    except AttributeError:
        pass
    else:
        raise AssertionError("no AttributeError")
    try:
        k.EventMarkerStyle("a", icon=None).icon
    except AttributeError:
        raise AssertionError("an absent icon needs no member")

    # A member of another class is no TravelMode member, and no str either.
    try:
        k.Meta(travel_mode=PlainMode.HOVER)
    except TypeError as e:
        assert "expected a TravelMode member, got PlainMode" in str(e), str(e)
        assert e.__notes__ == ["while processing 'travel_mode'"]
    else:
        raise AssertionError("accepted")
    """
    )


def test_member_of_a_non_str_class_this_build_lacks():
    run_python(
        EXTENDED_ENUMS
        + """
    fake.TravelMode = PlainMode
    assert k.Meta(travel_mode=PlainMode.CAR).travel_mode is PlainMode.CAR
    try:
        k.Meta(travel_mode=PlainMode.HOVER)
    except TypeError as e:
        assert "this build has no TravelMode.HOVER" in str(e), str(e)
        assert e.__notes__ == ["while processing 'travel_mode'"]
    else:
        raise AssertionError("accepted")
    """
    )


def test_enumeration_module_that_cannot_be_imported():
    run_python(
        """
        import sys
        sys.modules["korvalin_sdk.enums"] = None
        import _korvalin_sdk as k
        m = k.Meta(travel_mode="car")
        assert m == k.Meta(travel_mode="car")
        for _ in range(2):
            try:
                m.travel_mode
            except ModuleNotFoundError as e:
                assert e.name == "korvalin_sdk.enums", e.name
            else:
                raise AssertionError("no import error")
        assert k.Meta(travel_mode="tram").travel_mode == "tram"
        try:
            k.Meta(travel_mode=5)
        except TypeError as e:
            assert "ModuleNotFoundError" in str(e), str(e)
            assert e.__notes__ == ["while processing 'travel_mode'"]
        else:
            raise AssertionError("accepted")
        try:
            k.EventMarkerStyle("a", icon=object())
        except ModuleNotFoundError as e:
            assert e.__notes__ == ["while processing 'icon'"]
        else:
            raise AssertionError("accepted")
        assert k.EventMarkerStyle("a").icon is None

        # Once the module can be imported, the next use takes it.
        del sys.modules["korvalin_sdk.enums"]
        from korvalin_sdk.enums import TravelMode
        assert m.travel_mode is TravelMode.CAR
        """
    )


def test_travel_mode_getter_reads_the_class_attribute_anew_each_time():
    run_python(
        """
        import sys, types
        import korvalin_sdk
        class TravelMode:
            CAR = "first"
        fake = types.ModuleType("korvalin_sdk.enums")
        fake.TravelMode = TravelMode
        sys.modules["korvalin_sdk.enums"] = fake
        import _korvalin_sdk as k
        m = k.Meta(travel_mode="car")
        assert m.travel_mode == "first"
        TravelMode.CAR = "second"
        assert m.travel_mode == "second"
        del TravelMode.CAR
        try:
            m.travel_mode
        except AttributeError:
            pass
        else:
            raise AssertionError("no AttributeError")
        """
    )


# ---- records read from a file: values no constructor accepts ------------------------------


@pytest.fixture
def kvd():
    pytest.importorskip("h5py")
    import kvd_h5

    return kvd_h5


def test_meta_provenance_from_a_file(kvd):
    m = kvd.meta_of(sdk_version="0.7.0", sdk_git_commit="0123abc", sdk_commit_time="2024-05-01T12:00:00+02:00",
                    meta_title="T")
    assert m.sdk_version == "0.7.0" and m.sdk_git_commit == "0123abc"
    assert m.sdk_commit_time == dt.datetime(2024, 5, 1, 10, 0, tzinfo=UTC)
    assert m.sdk_commit_time.tzinfo is UTC
    assert m.title == "T" and repr(m) == 'Meta(title=Some("T"))'
    assert m == kvd.meta_of(sdk_version="0.7.0", sdk_git_commit="0123abc", sdk_commit_time="2024-05-01T10:00:00Z",
                            meta_title="T")


@pytest.mark.parametrize(
    "attrs",
    [{"sdk_version": "0.7.0"}, {"sdk_version": ""}, {"sdk_git_commit": "abc"},
     {"sdk_commit_time": "2024-05-01T10:00:00Z"}],
    ids=lambda a: f"{next(iter(a))}={next(iter(a.values()))!r}",
)
def test_meta_provenance_takes_part_in_equality(kvd, attrs):
    assert kvd.meta_of(meta_title="T") == Meta(title="T")
    assert kvd.meta_of(meta_title="T", **attrs) != Meta(title="T")
    assert kvd.meta_of(meta_title="T", **attrs) == kvd.meta_of(meta_title="T", **attrs)


def test_meta_commit_times_compare_by_instant(kvd):
    a = kvd.meta_of(sdk_commit_time="2024-05-01T10:00:00Z")
    assert a == kvd.meta_of(sdk_commit_time="2024-05-01T11:00:00+01:00")
    assert a != kvd.meta_of(sdk_commit_time="2024-05-01T10:00:01Z")


def test_meta_texts_from_a_file_are_carried_verbatim(kvd):
    m = kvd.meta_of(meta_title="T\0x", meta_device="", meta_notes="n\0n", meta_identity="\u00e9")
    assert (m.title, m.device, m.notes, m.identity) == ("T\0x", "", "n\0n", "\u00e9")
    assert repr(m) == 'Meta(title=Some("T\\0x"))'
    assert m == kvd.meta_of(meta_title="T\0x", meta_device="", meta_notes="n\0n", meta_identity="\u00e9")


@pytest.mark.parametrize(
    "text, expected",
    [("car", TravelMode.CAR), ("aircraft", TravelMode.AIRCRAFT), ("Car", "Car"), ("", ""), ("hovercraft", "hovercraft"),
     ("ra\0il", "ra\0il")],
    ids=repr,
)
def test_meta_travel_mode_from_a_file(kvd, text, expected):
    m = kvd.meta_of(meta_travel_mode=text)
    assert m.travel_mode == expected and type(m.travel_mode) is type(expected)
    if "\0" not in text:
        assert m == Meta(travel_mode=text)


@pytest.mark.parametrize(
    "text, year",
    [("0000-01-01T00:00:00Z", 0), ("9999-12-31T23:30:00-01:00", 10000), ("0001-01-01T00:00:00+00:01", 0)],
    ids=["year-0", "year-10000-by-offset", "year-0-by-offset"],
)
def test_meta_commit_time_outside_python_years_raises_on_read_only(kvd, text, year):
    m = kvd.meta_of(sdk_commit_time=text, sdk_version="v", meta_title="T", meta_travel_mode="boat")
    with pytest.raises(ValueError, match=f"year {year} is out of range"):
        m.sdk_commit_time
    assert (m.title, m.sdk_version, m.travel_mode) == ("T", "v", TravelMode.BOAT)
    assert repr(m) == 'Meta(title=Some("T"))'
    assert m == m


def test_meta_commit_time_in_a_leap_second(kvd):
    m = kvd.meta_of(sdk_commit_time="2016-12-31T23:59:60Z")
    with pytest.warns(UserWarning, match="ignored leap-second"):
        t = m.sdk_commit_time
    assert t == dt.datetime(2016, 12, 31, 23, 59, 59, tzinfo=UTC)


@pytest.mark.parametrize(
    "icon_name, icon, warned",
    [("", None, False), ("gear", MarkerIcon.GEAR, False), ("satellite_lost", MarkerIcon.SATELLITE_LOST, False),
     ("Gear", None, True), ("rocket", None, True), ("x" * 31, None, True), (" pin", None, True)],
    ids=["absent", "gear", "satellite_lost", "capital", "unknown", "31-bytes", "spaced"],
)
def test_style_icon_from_a_file(kvd, icon_name, icon, warned):
    data = kvd.write_kvd(styles=[kvd.StyleRow("power/boot", icon_name, "")])
    if warned:
        with pytest.warns(UserWarning, match=f'names the icon "{icon_name}"'):
            (s,) = kvd.read(data).event_marker_styles
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            (s,) = kvd.read(data).event_marker_styles
    assert s.icon is icon
    assert s.icon_name == (icon_name or None)
    assert s.color is None


@pytest.mark.parametrize(
    "color, back",
    [("", None), ("#FF9900", "#FF9900"), ("#ff99aa", "#ff99aa"), ("red", "red"), ("#ff99z", "#ff99z"),
     ("FF9900#", "FF9900#"), ("\u00e9\u00e9", "\u00e9\u00e9")],
    ids=["absent", "upper", "lower", "word", "not-hex", "hash-last", "non-ascii"],
)
def test_style_color_from_a_file_reads_back_verbatim(kvd, color, back):
    assert kvd.style_of(color=color).color == back


def test_style_path_from_a_file_is_carried_verbatim(kvd):
    s = kvd.style_of(path='a//b/"c"/', icon_name="pin", color="#000000")
    assert s.variant_path == 'a//b/"c"/'
    assert repr(s) == 'EventMarkerStyle(variant_path="a//b/\\"c\\"/")'
    assert (s.icon, s.icon_name, s.color) == (MarkerIcon.PIN, "pin", "#000000")
    # Given back to the constructor, such a path meets the rule.
    err = raised(ValueError, lambda: EventMarkerStyle(s.variant_path))
    assert str(err) == PATH_PREFIX + "\"a//b/\\\"c\\\"/\": ends with '/'"


def test_interrupt_in_the_member_reading_is_not_swallowed():
    # The text reading may only stand in for a member reading that failed
    # with an ordinary exception; an interrupt raised meanwhile propagates.
    run_python(
        """
        import sys, types
        import korvalin_sdk
        class Interrupting(type):
            def __instancecheck__(cls, obj):
                raise KeyboardInterrupt
        class TravelMode(metaclass=Interrupting):
            pass
        fake = types.ModuleType("korvalin_sdk.enums")
        fake.TravelMode = TravelMode
        sys.modules["korvalin_sdk.enums"] = fake
        import _korvalin_sdk as k
        try:
            k.Meta(travel_mode="car")
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the interrupt was swallowed")
        try:
            k.Meta(travel_mode=5)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the interrupt was swallowed")
        """
    )
