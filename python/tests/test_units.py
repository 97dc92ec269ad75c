"""`Unit` (the catalog as class attributes) and `ChannelUnit`."""

import subprocess
import sys

import pytest

from _korvalin_sdk import ChannelUnit, Unit

CATALOG = [
    ("DEG", "deg"), ("M", "m"), ("NM", "nm"), ("UM", "um"), ("MM", "mm"), ("CM", "cm"), ("KM", "km"),
    ("KM_PER_H", "km/h"), ("M_PER_S", "m/s"), ("MM_PER_S", "mm/s"), ("CM_PER_S", "cm/s"), ("KN", "kn"),
    ("M_PER_S2", "m/s2"), ("MM_PER_S2", "mm/s2"), ("CM_PER_S2", "cm/s2"), ("G", "g"), ("UG", "ug"),
    ("MG", "mg"), ("KM_PER_H_PER_S", "km/h/s"), ("NS", "ns"), ("US", "us"), ("MS", "ms"), ("S", "s"),
    ("MIN", "min"), ("H", "h"), ("PERCENT", "%"), ("PER_S", "per s"), ("PER_MIN", "per min"),
    ("PER_H", "per h"),
]


def test_catalog_attributes_in_order():
    names = [name for name, value in vars(Unit).items() if isinstance(value, Unit)]
    assert names == [name for name, _ in CATALOG]


@pytest.mark.parametrize("name, label", CATALOG)
def test_catalog_unit(name, label):
    unit = getattr(Unit, name)
    assert type(unit) is Unit
    assert unit is getattr(Unit, name)
    assert unit.label == label
    assert str(unit) == label
    assert repr(unit) == f'Unit("{label}")'
    assert unit == getattr(Unit, name)
    assert not unit != getattr(Unit, name)
    assert hash(unit) == hash(getattr(Unit, name))
    # Each catalog label is recognised as the same unit.
    recognized = ChannelUnit.recognized(label)
    assert recognized.label == label and not recognized.is_custom


def test_catalog_units_differ_from_each_other():
    units = [getattr(Unit, name) for name, _ in CATALOG]
    assert len(set(units)) == len(units)
    for i, a in enumerate(units):
        for j, b in enumerate(units):
            assert (a == b) is (i == j)


@pytest.mark.parametrize("other", ["m", 1, None, ChannelUnit.recognized("m")])
def test_unit_equality_with_other_types(other):
    assert (Unit.M == other) is False
    assert (Unit.M != other) is True


@pytest.mark.parametrize("a, b", [(Unit.M, Unit.MM), (ChannelUnit.custom("x"), ChannelUnit.custom("y"))])
def test_ordering_raises(a, b):
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b")


# These values are part of the interface: identical in every process.
@pytest.mark.parametrize("make, expected", [
    (lambda: Unit.M, -1348047849355951564),
    (lambda: Unit.KM, 8931370276842600112),
    (lambda: ChannelUnit.recognized("m"), 8623054414428695895),
    (lambda: ChannelUnit.custom("dB-Hz"), -5248233389948870856),
], ids=["Unit.M", "Unit.KM", "recognized-m", "custom-dB-Hz"])
def test_hash_values(make, expected):
    assert hash(make()) == expected


def test_hash_is_the_same_in_another_process():
    code = ("from _korvalin_sdk import Unit, ChannelUnit;"
            "print(hash(Unit.MG), hash(ChannelUnit.custom('beats')), hash(ChannelUnit.recognized('kph')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONHASHSEED": "12345", **_env()}).stdout.split()
    assert out == [str(hash(Unit.MG)), str(hash(ChannelUnit.custom("beats"))),
                   str(hash(ChannelUnit.recognized("kph")))]


def _env():
    import os
    return {key: value for key, value in os.environ.items() if key != "PYTHONHASHSEED"}


def test_recognized_aliases_are_one_unit():
    kph = ChannelUnit.recognized("kph")
    assert kph.label == "km/h"
    assert kph.is_custom is False
    assert kph == ChannelUnit.recognized("km/h")
    assert len({ChannelUnit.recognized("m/s"), ChannelUnit.recognized("mps")}) == 1
    assert repr(kph) == 'ChannelUnit("km/h")'
    assert str(kph) == "km/h"


def test_channel_unit_never_equals_a_unit():
    assert ChannelUnit.recognized("m") != Unit.M
    assert hash(ChannelUnit.recognized("m")) != hash(Unit.M)


def test_custom_units_are_trimmed():
    unit = ChannelUnit.custom("  dB-Hz \t")
    assert unit.label == "dB-Hz"
    assert unit.is_custom is True
    assert unit == ChannelUnit.custom("dB-Hz")
    assert hash(unit) == hash(ChannelUnit.custom("dB-Hz"))
    assert repr(unit) == 'ChannelUnit("dB-Hz")'


def test_custom_and_recognized_never_equal():
    assert ChannelUnit.custom("beats") != ChannelUnit.recognized("m")


@pytest.mark.parametrize("label, message", [
    ("", "a custom channel unit cannot be empty"),
    ("   ", "a custom channel unit cannot be empty"),
    ("a\x01b", "a custom channel unit cannot contain control characters"),
    ("km/h", 'channel unit "km/h" is recognized; use ChannelUnit::recognized instead'),
    (" kph ", 'channel unit "kph" is recognized; use ChannelUnit::recognized instead'),
])
def test_custom_refusals(label, message):
    with pytest.raises(ValueError) as info:
        ChannelUnit.custom(label)
    assert str(info.value) == message


@pytest.mark.parametrize("label", ["dB-Hz", " furlongs ", "", "m/s/s/s"])
def test_recognized_refuses_labels_outside_the_catalog(label):
    with pytest.raises(ValueError) as info:
        ChannelUnit.recognized(label)
    quoted = '"' + label + '"'
    assert str(info.value) == f"unrecognized channel unit {quoted}; use ChannelUnit::custom for a display-only unit"


@pytest.mark.parametrize("method", [ChannelUnit.custom, ChannelUnit.recognized])
@pytest.mark.parametrize("bad", [None, b"m", 1, Unit.M])
def test_static_methods_want_a_str(method, bad):
    with pytest.raises(TypeError) as info:
        method(bad)
    assert info.value.__notes__ == ["while processing 'label'"]


@pytest.mark.parametrize("method", [ChannelUnit.custom, ChannelUnit.recognized])
def test_static_methods_bind_by_keyword(method):
    assert method(label="kph" if method is ChannelUnit.recognized else "beats").label in ("km/h", "beats")
    with pytest.raises(TypeError):
        method(name="x")
    with pytest.raises(TypeError):
        method()


def test_text_signatures_and_docstrings():
    assert ChannelUnit.custom.__text_signature__ == "(label)"
    assert ChannelUnit.recognized.__text_signature__ == "(label)"
    assert ChannelUnit.label.__doc__ == "The canonical label as stored in the file."
    assert ChannelUnit.is_custom.__doc__ == "True for a display-only custom label, false for a catalog unit."
    assert Unit.__doc__.startswith("A recognized, convertible channel unit.\n\nThe catalog is exposed")
    assert Unit.__doc__.endswith("Pass one straight to :class:`Channel`, or ``Unit.MG.label`` for its\nspelling.")
    assert ChannelUnit.__doc__.startswith("A recognized channel unit or an explicit display-only custom unit.")
    assert ChannelUnit.__doc__.endswith("older writer stored, which raises ``ValueError`` when written again.")
    assert Unit.__text_signature__ is None


def test_quoting_in_reprs():
    unit = ChannelUnit.custom('a"b\\c\u00e9\u0301')
    assert repr(unit) == 'ChannelUnit("a\\"b\\\\c\u00e9\\u{301}")'
