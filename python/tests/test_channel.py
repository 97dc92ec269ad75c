"""The class Channel: construction, unit resolution, validation, getters,
representation and equality."""

import array
import datetime as dt
import math
import operator
import zoneinfo

import pytest

from _korvalin_sdk import Channel, ChannelUnit, Unit

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))
T0 = dt.datetime(2024, 5, 1, 10, 0, 0, tzinfo=UTC)


def times(n, start=T0):
    return [start + dt.timedelta(seconds=i) for i in range(n)]


def scalar(**kw):
    """A valid scalar channel of three samples, with `kw` overriding."""
    args = {"name": "speed", "times": times(3), "values": [1.0, 2.0, 3.0]}
    args.update(kw)
    return Channel(**args)


def raised(exc_type, fn):
    with pytest.raises(exc_type) as info:
        fn()
    return info.value


# ---- construction and getters -------------------------------------------------


def test_empty_channel_is_valid():
    c = Channel("empty", [], [])
    assert repr(c) == 'Channel(name="empty", samples=0, components=0)'
    assert c.times == [] and c.values == []
    assert c.unit is None and c.period_deg is None and c.description is None
    assert c.components == [] and c.is_vector is False


def test_scalar_channel_reads_back():
    ts = times(3)
    c = Channel("speed", ts, [1.5, -2, 3], unit="km/h", period_deg=None, description="wheel speed")
    assert repr(c) == 'Channel(name="speed", samples=3, components=0)'
    assert str(c) == repr(c)
    assert c.name == "speed"
    assert c.times == ts
    assert all(t.tzinfo is UTC for t in c.times)
    assert c.values == [1.5, -2.0, 3.0]
    assert all(type(v) is float for v in c.values)
    assert c.unit == ChannelUnit.recognized("km/h")
    assert type(c.unit) is ChannelUnit
    assert c.description == "wheel speed"
    assert c.components == [] and c.is_vector is False


def test_vector_channel_reads_back():
    c = Channel("accel", times(2), [1, 2, 3, 4, 5, 6], components=["x", "y", "z"], unit=Unit.M_PER_S2)
    assert repr(c) == 'Channel(name="accel", samples=2, components=3)'
    assert c.values == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert c.components == ["x", "y", "z"]
    assert c.is_vector is True


def test_times_with_an_offset_read_back_in_utc():
    local = [dt.datetime(2024, 5, 1, 12, 0, s, 250_000, tzinfo=PLUS2) for s in range(2)]
    c = Channel("speed", local, [1, 2])
    assert c.times == [dt.datetime(2024, 5, 1, 10, 0, s, 250_000, tzinfo=UTC) for s in range(2)]
    assert [t.hour for t in c.times] == [10, 10]
    assert all(t.tzinfo is UTC for t in c.times)


def test_getters_build_new_lists_on_every_read():
    c = scalar(components=None)
    assert c.times is not c.times
    assert c.values is not c.values
    assert c.components is not c.components
    c.values.append(99.0)
    c.times.clear()
    assert c.values == [1.0, 2.0, 3.0] and len(c.times) == 3


def test_unit_getter_makes_a_new_object_holding_a_copy():
    c = scalar(unit=ChannelUnit.custom("furlongs"))
    assert c.unit is not c.unit
    assert c.unit == ChannelUnit.custom("furlongs")
    assert c.unit.is_custom is True and c.unit.label == "furlongs"


def test_empty_description_stays_empty():
    assert scalar(description="").description == ""


@pytest.mark.parametrize(
    "value",
    [float("nan"), float("inf"), float("-inf"), -0.0, 5e-324, 1.7976931348623157e308],
    ids=["nan", "inf", "-inf", "-0", "subnormal", "max"],
)
def test_special_values_are_stored(value):
    c = Channel("x", times(1), [value])
    (back,) = c.values
    if math.isnan(value):
        assert math.isnan(back)
    else:
        assert back == value and math.copysign(1, back) == math.copysign(1, value)


def test_nan_channel_is_not_equal_to_itself():
    c = Channel("x", times(1), [float("nan")])
    assert c != c
    assert not (c == c)


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((1.5, 2.5, 3.5), [1.5, 2.5, 3.5]),
        (range(3), [0.0, 1.0, 2.0]),
        (array.array("d", [1, 2, 3]), [1.0, 2.0, 3.0]),
        ([True, False, Indexable(7)], [1.0, 0.0, 7.0]),
        ([Floaty(), 2**53, -(2**60)], [2.5, 9007199254740992.0, -1.152921504606847e18]),
    ],
    ids=["ints", "tuple", "range", "array", "bool-and-index", "float-protocol"],
)
def test_values_accept_any_float_convertible_sequence(values, expected):
    assert Channel("x", times(3), values).values == expected


def test_values_accept_a_numpy_array():
    np = pytest.importorskip("numpy")
    assert Channel("x", times(3), np.array([1.0, 2.0, 3.0])).values == [1.0, 2.0, 3.0]
    assert Channel("x", times(3), np.arange(3, dtype=np.int32)).values == [0.0, 1.0, 2.0]


def test_times_accept_a_tuple_and_a_list_subclass():
    class TimeList(list):
        pass

    ts = times(2)
    assert Channel("x", tuple(ts), [1, 2]).times == ts
    assert Channel("x", TimeList(ts), [1, 2]).times == ts


def test_datetime_subclass_is_accepted():
    class MyDatetime(dt.datetime):
        pass

    t = MyDatetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)
    (back,) = Channel("x", [t], [0]).times
    assert back == t and type(back) is dt.datetime


class Seq:
    """A sequence that reports `length` but yields `items`."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "length",
    [0, 1, 2**40, RuntimeError("no length")],
    ids=["short", "shorter", "huge", "raising"],
)
def test_reported_length_only_sizes_the_buffer(length):
    c = Channel("x", Seq(times(3), length), Seq([1.0, 2.0, 3.0], length))
    assert c.values == [1.0, 2.0, 3.0] and len(c.times) == 3


def test_list_changed_by_an_item_conversion_is_read_as_iteration_reads_it():
    values = []

    class Shrinking:
        def __float__(self):
            values.clear()
            return 4.0

    values.extend([Shrinking(), object(), object()])
    assert Channel("x", times(1), values).values == [4.0]


def test_list_grown_by_an_item_conversion_is_read_to_its_new_end():
    values = []

    class Growing:
        def __float__(self):
            values.append(6.0)
            return 5.0

    values.append(Growing())
    assert Channel("x", times(2), values).values == [5.0, 6.0]


def test_arguments_bind_by_position_or_keyword():
    ts = times(1)
    a = Channel("x", ts, [1])
    b = Channel(name="x", times=ts, values=[1])
    c = Channel("x", values=[1], times=ts)
    assert a == b == c


@pytest.mark.parametrize(
    "call",
    [
        lambda: Channel("x", [], [], None),
        lambda: Channel("x", []),
        lambda: Channel(),
        lambda: Channel("x", [], [], colour="red"),
        lambda: Channel("x", [], [], name="y"),
    ],
    ids=["unit-positional", "missing-values", "no-arguments", "unknown-keyword", "name-twice"],
)
def test_binding_errors_are_type_errors(call):
    raised(TypeError, call)


# ---- the unit argument -----------------------------------------------------


@pytest.mark.parametrize(
    "unit",
    ["km/h", "kph", " kph ", "kmph", "kmh", Unit.KM_PER_H, ChannelUnit.recognized("km/h")],
    ids=["label", "alias", "alias-spaced", "alias-kmph", "base-kmh", "Unit", "ChannelUnit"],
)
def test_unit_forms_give_equal_channels(unit):
    c = scalar(unit=unit)
    assert c == scalar(unit=Unit.KM_PER_H)
    assert c.unit == ChannelUnit.recognized("km/h")
    assert c.unit.label == "km/h" and c.unit.is_custom is False


def test_custom_unit_is_kept():
    c = scalar(unit=ChannelUnit.custom("  furlongs "))
    assert c.unit.label == "furlongs"
    assert c != scalar(unit=None)


@pytest.mark.parametrize(
    "label, shown",
    [
        ("furlongs", '"furlongs"'),
        ("", '""'),
        ("   ", '"   "'),
        ("KPH", '"KPH"'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("tab\there\n", '"tab\\there\\n"'),
        ("nul\0", '"nul\\0"'),
        ("bell\x07", '"bell\\u{7}"'),
        ("m/s/s/s", '"m/s/s/s"'),
    ],
    ids=["word", "empty", "blank", "capitals", "quote-backslash", "tab-newline", "nul", "control", "three-slashes"],
)
def test_unit_label_outside_the_catalog_raises(label, shown):
    err = raised(ValueError, lambda: scalar(unit=label))
    assert str(err) == f"unrecognized channel unit {shown}; use ChannelUnit::custom for a display-only unit"
    assert getattr(err, "__notes__", None) is None


@pytest.mark.parametrize(
    "unit",
    [5, 1.0, b"km/h", ["km/h"], Unit, ChannelUnit, object(), True],
    ids=["int", "float", "bytes", "list", "Unit-class", "ChannelUnit-class", "object", "bool"],
)
def test_unit_of_another_type_raises_value_error(unit):
    err = raised(ValueError, lambda: scalar(unit=unit))
    assert str(err) == "unit must be a recognized string or ChannelUnit.custom(...)"
    assert getattr(err, "__notes__", None) is None


def test_unit_str_subclass_is_a_label():
    class Label(str):
        pass

    assert scalar(unit=Label("kph")).unit == ChannelUnit.recognized("km/h")


def test_unit_with_unpaired_surrogate_raises_the_encoding_error():
    raised(UnicodeEncodeError, lambda: scalar(unit="\ud800"))


# ---- validation ---------------------------------------------------------------


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"name": "Speed"}, 'invalid channel name "Speed": must be a lowercase identifier (a lowercase letter or '
         "underscore, then lowercase letters, digits, or underscores)"),
        ({"name": "1x"}, 'invalid channel name "1x": must be a lowercase identifier (a lowercase letter or '
         "underscore, then lowercase letters, digits, or underscores)"),
        ({"name": ""}, 'invalid channel name "": must be a lowercase identifier (a lowercase letter or '
         "underscore, then lowercase letters, digits, or underscores)"),
        ({"name": "sp\u00e9ed"}, 'invalid channel name "sp\u00e9ed": must be a lowercase identifier (a lowercase '
         "letter or underscore, then lowercase letters, digits, or underscores)"),
        ({"description": "ab\0cd\0"}, 'channel "speed": the description has a nul byte at offset 2'),
        ({"components": []}, 'channel "speed": a vector channel needs at least one component'),
        ({"components": ()}, 'channel "speed": a vector channel needs at least one component'),
        ({"components": ["x", "Y"], "values": [0] * 6},
         'channel "speed": invalid component label "Y": must be a lowercase identifier'),
        ({"components": ["x", "y", "x"], "values": [0] * 9}, 'channel "speed": duplicate component label "x"'),
        ({"components": ["x", "Y", "x"], "values": [0] * 9},
         'channel "speed": invalid component label "Y": must be a lowercase identifier'),
        ({"components": ["x", "x", ""], "values": [0] * 9}, 'channel "speed": duplicate component label "x"'),
        ({"values": [1, 2]}, 'channel "speed": expected 3 values but got 2'),
        ({"components": ["x", "y"]}, 'channel "speed": expected 6 values but got 3'),
        ({"period_deg": 0.0, "unit": Unit.DEG}, 'channel "speed": wrap period must be finite and positive'),
        ({"period_deg": -360, "unit": Unit.DEG}, 'channel "speed": wrap period must be finite and positive'),
        ({"period_deg": float("nan"), "unit": Unit.DEG}, 'channel "speed": wrap period must be finite and positive'),
        ({"period_deg": float("inf"), "unit": Unit.DEG}, 'channel "speed": wrap period must be finite and positive'),
        ({"period_deg": 0}, 'channel "speed": wrap period must be finite and positive'),
        ({"period_deg": 360}, 'channel "speed": wrap period requires a recognized angular unit'),
        ({"period_deg": 360, "unit": Unit.M}, 'channel "speed": wrap period requires a recognized angular unit'),
        ({"period_deg": 360, "unit": ChannelUnit.custom("bearing")},
         'channel "speed": wrap period requires a recognized angular unit'),
        # The first failing rule wins.
        ({"name": "Speed", "values": [1]}, 'invalid channel name "Speed": must be a lowercase identifier (a '
         "lowercase letter or underscore, then lowercase letters, digits, or underscores)"),
        ({"description": "\0", "components": []}, 'channel "speed": the description has a nul byte at offset 0'),
        ({"components": [], "values": [1]}, 'channel "speed": a vector channel needs at least one component'),
        ({"values": [1], "period_deg": 0}, 'channel "speed": expected 3 values but got 1'),
    ],
    ids=lambda v: None if isinstance(v, dict) else "",
)
def test_validation_failures(kw, message):
    err = raised(ValueError, lambda: scalar(**kw))
    assert str(err) == message
    assert getattr(err, "__notes__", None) is None


@pytest.mark.parametrize(
    "kw",
    [
        {"name": "_a1"},
        {"name": "a" * 300},
        {"period_deg": 360, "unit": Unit.DEG},
        {"period_deg": 5e-324, "unit": "degrees"},
        {"description": "caf\u00e9 \U0001F600"},
        {"components": ["x"]},
        {"components": ["_0", "a_b"], "values": [0] * 6},
    ],
    ids=["underscore-name", "long-name", "period-deg", "subnormal-period", "unicode-description", "one-component",
         "identifier-components"],
)
def test_valid_channels(kw):
    c = scalar(**kw)
    for key, value in kw.items():
        if key == "unit":
            continue
        assert getattr(c, key) == value


def test_unordered_and_duplicate_times_are_kept():
    ts = [T0, T0, T0 - dt.timedelta(days=1)]
    assert scalar(times=ts).times == ts


@pytest.mark.parametrize(
    "t, year",
    [(dt.datetime(9999, 12, 31, 23, 30, tzinfo=dt.timezone(dt.timedelta(hours=-1))), 10000),
     (dt.datetime(1, 1, 1, 0, 0, tzinfo=dt.timezone(dt.timedelta(minutes=1))), 0)],
    ids=["year-10000", "year-0"],
)
def test_instant_outside_python_years_is_kept_and_raises_on_read(t, year):
    c = Channel("x", [T0, t], [1, 2])
    with pytest.raises(ValueError, match=f"year {year} is out of range"):
        c.times
    assert c.values == [1.0, 2.0] and repr(c) == 'Channel(name="x", samples=2, components=0)'
    assert c == Channel("x", [T0, t], [1, 2])


# ---- conversion errors ---------------------------------------------------------------

NAIVE = dt.datetime(2024, 5, 1, 10, 0)
BERLIN = dt.datetime(2024, 5, 1, 10, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin"))


class DayOffset(dt.tzinfo):
    def utcoffset(self, _):
        return dt.timedelta(hours=24)


class BadSequence:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("broken sequence")
        return T0


@pytest.mark.parametrize(
    "kw, exc_type, message, param",
    [
        ({"name": 5}, TypeError, None, "name"),
        ({"name": b"speed"}, TypeError, None, "name"),
        ({"name": None}, TypeError, None, "name"),
        ({"times": "abc"}, TypeError, None, "times"),
        ({"times": {T0}}, TypeError, None, "times"),
        ({"times": {0: T0}}, TypeError, None, "times"),
        ({"times": (t for t in [T0])}, TypeError, None, "times"),
        ({"times": None}, TypeError, None, "times"),
        ({"times": [T0, NAIVE, 5]}, TypeError, "expected a datetime with non-None tzinfo", "times"),
        ({"times": [T0, 5]}, TypeError, None, "times"),
        ({"times": [dt.date(2024, 5, 1)]}, TypeError, None, "times"),
        ({"times": [BERLIN]}, TypeError, "zoneinfo.ZoneInfo(key='Europe/Berlin') is not a fixed offset timezone",
         "times"),
        ({"times": [dt.datetime(2024, 1, 1, tzinfo=DayOffset())]}, ValueError, "fixed offset out of bounds", "times"),
        ({"times": BadSequence()}, KeyError, None, "times"),
        ({"values": "123"}, TypeError, None, "values"),
        ({"values": [1, "2", 3]}, TypeError, None, "values"),
        ({"values": [1, None, 3]}, TypeError, None, "values"),
        ({"values": [1, 2, 2**1024]}, OverflowError, None, "values"),
        ({"values": 3}, TypeError, None, "values"),
        ({"period_deg": "360"}, TypeError, None, "period_deg"),
        ({"description": 5}, TypeError, None, "description"),
        ({"description": b"x"}, TypeError, None, "description"),
        ({"components": "xyz"}, TypeError, None, "components"),
        ({"components": ["x", 1]}, TypeError, None, "components"),
        ({"components": {"x"}}, TypeError, None, "components"),
        # Conversions run in the order name, times, values, period_deg,
        # description, components; the unit is resolved after all of them.
        ({"name": 5, "times": "abc"}, TypeError, None, "name"),
        ({"times": [NAIVE], "values": "x"}, TypeError, "expected a datetime with non-None tzinfo", "times"),
        ({"values": "x", "period_deg": "x"}, TypeError, None, "values"),
        ({"period_deg": "x", "unit": 5}, TypeError, None, "period_deg"),
        ({"description": 5, "components": "x"}, TypeError, None, "description"),
        ({"components": "x", "unit": "furlongs"}, TypeError, None, "components"),
    ],
    ids=lambda v: None if isinstance(v, dict) else "",
)
def test_conversion_errors_carry_the_parameter_note(kw, exc_type, message, param):
    err = raised(exc_type, lambda: scalar(**kw))
    assert type(err) is exc_type
    if message is not None:
        assert str(err) == message
    assert err.__notes__ == [f"while processing '{param}'"]


def test_unit_is_resolved_before_validation():
    err = raised(ValueError, lambda: scalar(name="Bad", unit="furlongs"))
    assert str(err).startswith("unrecognized channel unit")


def test_text_with_unpaired_surrogate_raises_with_the_note():
    err = raised(UnicodeEncodeError, lambda: scalar(name="\udc80"))
    assert err.__notes__ == ["while processing 'name'"]


# ---- equality, hashing, class properties ----------------------------------------------


@pytest.mark.parametrize(
    "kw",
    [
        {"name": "speed2"},
        {"unit": "km/h"},
        {"unit": ChannelUnit.custom("km per h")},
        {"description": "x"},
        {"description": ""},
        {"times": times(3, T0 + dt.timedelta(microseconds=1))},
        {"values": [1.0, 2.0, 3.5]},
        {"components": ["x"]},
    ],
    ids=lambda kw: next(iter(kw)),
)
def test_channels_differing_in_one_field_are_not_equal(kw):
    base = scalar()
    other = scalar(**kw)
    assert base != other and other != base
    assert not (base == other)


def test_period_takes_part_in_equality():
    a = scalar(unit=Unit.DEG, period_deg=360)
    assert a == scalar(unit="deg", period_deg=360.0)
    assert a != scalar(unit=Unit.DEG, period_deg=180)
    assert a != scalar(unit=Unit.DEG)


def test_vector_channels_compare_component_order():
    a = Channel("v", times(1), [1, 2], components=["x", "y"])
    assert a == Channel("v", times(1), [1, 2], components=["x", "y"])
    assert a != Channel("v", times(1), [1, 2], components=["y", "x"])


def test_zero_equals_negative_zero():
    assert Channel("x", times(1), [0.0]) == Channel("x", times(1), [-0.0])


def test_equal_instants_from_different_offsets_are_equal():
    local = [t.astimezone(PLUS2) for t in times(3)]
    assert scalar(times=local) == scalar()


@pytest.mark.parametrize("other", [0, "speed", None, Unit.M, object()], ids=repr)
def test_comparison_with_another_type(other):
    c = scalar()
    assert (c == other) is False
    assert (c != other) is True


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge], ids=lambda op: op.__name__)
def test_ordering_raises(op):
    raised(TypeError, lambda: op(scalar(), scalar()))


def test_channel_is_unhashable():
    assert Channel.__hash__ is None
    raised(TypeError, lambda: hash(scalar()))
    raised(TypeError, lambda: {scalar()})


def test_channel_in_a_list_compares_by_value():
    assert scalar() in [scalar()]


def test_class_properties():
    assert Channel.__name__ == "Channel" and Channel.__module__ == "builtins"
    assert Channel.__text_signature__ == (
        "(name, times, values, *, unit=None, period_deg=None, description=None, components=None)"
    )
    assert Channel.__doc__.startswith("A named scalar or vector sensor channel sampled at its own rate.\n\n")
    assert Channel.__doc__.endswith("neither a catalog unit nor wrapped in `ChannelUnit.custom` raises\n`ValueError`.")
    assert '`["x", "y", "z"]`' in Channel.__doc__


@pytest.mark.parametrize(
    "prop, doc",
    [
        ("name", "The channel's identifier, referenced as `@name` in queries."),
        ("unit", "The declared unit as a :class:`ChannelUnit`, or `None`."),
        ("period_deg", "The wrap period in degrees for an angular channel, or `None` if linear.\n\n"
         "A `deg` channel without a period holds an unbounded angle."),
        ("description", "A human description of what the channel records, or `None`."),
        ("components", "The vector component labels, or an empty list for a scalar channel."),
        ("is_vector", "Whether this is a vector channel (has named components)."),
        ("times", "The sample timestamps, one per row of `values`."),
        ("values", "The sample values, row-major: `len(times)` rows by component count."),
    ],
)
def test_property_docs_and_read_only(prop, doc):
    assert getattr(Channel, prop).__doc__ == doc
    c = scalar()
    raised(AttributeError, lambda: setattr(c, prop, None))


def test_no_new_attributes_and_no_subclass():
    c = scalar()
    raised(AttributeError, lambda: setattr(c, "extra", 1))
    with pytest.raises(TypeError):

        class Mine(Channel):
            pass


# ---- channels read from a file: records no constructor makes --------------------------


@pytest.fixture
def kvd():
    pytest.importorskip("h5py")
    import kvd_h5

    return kvd_h5


MAX_PY_US = 253402300799999999  # 9999-12-31T23:59:59.999999Z
MIN_PY_US = -62135596800000000  # 0001-01-01T00:00:00Z


@pytest.mark.parametrize(
    "label, shown",
    [(" furlongs", '" furlongs"'), ("furlongs ", '"furlongs "'), ("", '""'), ("   ", '"   "'), ("a\tb", '"a\\tb"'),
     ("\u00e9\x85", '"\u00e9\\u{85}"')],
    ids=["leading-space", "trailing-space", "empty", "blank", "tab", "c1-control"],
)
def test_legacy_unit_of_a_read_channel(kvd, label, shown):
    c = kvd.channel_of(unit=label)
    assert c.unit.label == label and str(c.unit) == label
    assert c.unit.is_custom is True
    assert repr(c.unit) == f"ChannelUnit({shown})"
    assert c.unit != ChannelUnit.custom("furlongs")
    assert c == kvd.channel_of(unit=label)
    assert c != kvd.channel_of(unit=label + "x")
    # A legacy unit is carried, never written anew.
    err = raised(ValueError, lambda: Channel("speed", [], [], unit=c.unit))
    assert str(err) == f'channel "speed": legacy unit metadata {shown} is not valid writer input'


def test_legacy_unit_is_refused_after_the_earlier_rules(kvd):
    legacy = kvd.channel_of(unit=" x").unit
    err = raised(ValueError, lambda: Channel("Bad", [], [], unit=legacy))
    assert str(err).startswith('invalid channel name "Bad"')
    err = raised(ValueError, lambda: Channel("ok", [], [], unit=legacy, description="\0", components=[]))
    assert str(err) == 'channel "ok": the description has a nul byte at offset 0'
    err = raised(ValueError, lambda: Channel("ok", [], [], unit=legacy, components=[]))
    assert str(err) == 'channel "ok": legacy unit metadata " x" is not valid writer input'


@pytest.mark.parametrize(
    "label, expected",
    [("furlongs", ChannelUnit.custom("furlongs")), ("kph", ChannelUnit.recognized("km/h")),
     (" m/s ", ChannelUnit.recognized("m/s"))],
    ids=["custom", "alias", "spaced-catalog"],
)
def test_custom_and_catalog_units_of_a_read_channel(kvd, label, expected):
    c = kvd.channel_of(unit=label)
    assert c.unit == expected
    assert Channel("speed", c.times, c.values, unit=c.unit) == c


def test_read_channel_equals_the_channel_constructed_alike(kvd):
    c = kvd.channel_of("accel", time=[0, 1_000_000], value=[1, 2, 3, 4], unit="m/s2", components=["x", "y"],
                       description="imu")
    epoch = dt.datetime(1970, 1, 1, tzinfo=UTC)
    built = Channel("accel", [epoch, epoch + dt.timedelta(seconds=1)], [1, 2, 3, 4], unit=Unit.M_PER_S2,
                    components=["x", "y"], description="imu")
    assert c == built and built == c
    assert repr(c) == 'Channel(name="accel", samples=2, components=2)'


def test_read_channel_breaking_the_constructor_rules(kvd):
    c = kvd.channel_of("Speed Max", time=[-1, -1, 5], value=[1, float("nan"), 3, 4, 5, 6],
                       unit="furlongs", components=["x", "x"], period_deg=360.0, description="a\0b")
    assert repr(c) == 'Channel(name="Speed Max", samples=3, components=2)'
    assert c.name == "Speed Max"
    assert c.components == ["x", "x"] and c.is_vector is True
    assert c.period_deg == 360.0
    assert c.description == "a\0b"
    assert c.unit == ChannelUnit.custom("furlongs")
    assert c.times == [dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)] * 2 + [
        dt.datetime(1970, 1, 1, 0, 0, 0, 5, tzinfo=UTC)]
    assert c.values[0] == 1.0 and math.isnan(c.values[1])
    assert c != c
    # Its own fields handed back to the constructor meet the rules.
    err = raised(ValueError, lambda: Channel(c.name, c.times, c.values, components=c.components))
    assert str(err).startswith('invalid channel name "Speed Max"')


@pytest.mark.parametrize("count", [MAX_PY_US + 1, MIN_PY_US - 1, -(2**62)], ids=["year-10000", "year-0", "far-past"])
def test_time_outside_python_years_raises_on_read_only(kvd, count):
    c = kvd.channel_of("speed", time=[0, count], value=[1.0, 2.0], unit="km/h", description="d")
    with pytest.raises(ValueError, match="out of range"):
        c.times
    with pytest.raises(ValueError):
        c.times
    assert c.name == "speed" and c.values == [1.0, 2.0] and c.description == "d"
    assert c.unit == ChannelUnit.recognized("km/h") and c.components == [] and c.period_deg is None
    assert repr(c) == 'Channel(name="speed", samples=2, components=0)'
    assert c == c
    assert c != kvd.channel_of("speed", time=[0, count - 1], value=[1.0, 2.0], unit="km/h", description="d")


def test_times_at_the_edges_of_python_years(kvd):
    c = kvd.channel_of("speed", time=[MIN_PY_US, MAX_PY_US], value=[1, 2])
    assert c.times == [dt.datetime.min.replace(tzinfo=UTC), dt.datetime.max.replace(tzinfo=UTC)]
