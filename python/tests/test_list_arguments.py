"""Every list-valued argument of the module (`SatelliteReport`'s `tracked`,
`Channel`'s `times`, `values` and `components`) is taken by iteration: the
length a sequence reports only sizes the buffer, whatever it claims, and a
length query that fails is ignored, unless it is an interruption."""

import datetime as dt

import pytest

from _korvalin_sdk import Channel, Satellite, SatelliteReport
from korvalin_sdk.enums import Constellation

T0 = dt.datetime(2024, 5, 1, 10, 0, tzinfo=dt.timezone.utc)
TIMES = [T0 + dt.timedelta(seconds=i) for i in range(3)]
SATS = [Satellite(Constellation.GPS, 1), Satellite(Constellation.GALILEO, 2, in_fix=True, snr=41.5),
        Satellite(Constellation.QZSS, 3)]


# name: (make an object from the argument, three valid items, read them back)
ARGUMENTS = {
    "tracked": (lambda arg: SatelliteReport(arg, gps_time=T0), SATS, lambda r: r.tracked),
    "times": (lambda arg: Channel("x", arg, [1.0, 2.0, 3.0]), TIMES, lambda c: c.times),
    "values": (lambda arg: Channel("x", TIMES, arg), [1.0, -2.5, 3.0], lambda c: c.values),
    "components": (lambda arg: Channel("x", TIMES[:1], [1.0, 2.0, 3.0], components=arg), ["x", "y", "z"],
                   lambda c: c.components),
}


class Lying:
    """A sequence that yields `items` and reports `length` (an exception
    instance is raised by `__len__` instead)."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class LyingList(list):
    """A real list whose `__len__` lies; iterating over it is the list's own."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


LENGTHS = [
    (0, "0"),
    (1, "1"),
    (2**40, "2**40"),
    (2**62, "2**62"),
    (2**63 - 1, "2**63-1"),
    (2**63, "2**63-overflows"),  # len() raises OverflowError
    (-1, "negative"),  # len() raises ValueError
    ("three", "not-an-int"),  # len() raises TypeError
    (RuntimeError("no length"), "raising"),
]


@pytest.mark.parametrize("kind", [Lying, LyingList], ids=["sequence", "list-subclass"])
@pytest.mark.parametrize("length", [v for v, _ in LENGTHS], ids=[i for _, i in LENGTHS])
@pytest.mark.parametrize("param", list(ARGUMENTS))
def test_a_reported_length_only_sizes_the_buffer(param, length, kind):
    make, items, read = ARGUMENTS[param]
    made = make(kind(items, length))
    assert read(made) == items
    assert made == make(list(items))


class HugeRange:
    """A sequence of 10**12 items, like `range(10**12)`, whose items are texts."""

    def __len__(self):
        return 10**12

    def __getitem__(self, i):
        if i >= 10**12:
            raise IndexError(i)
        return str(i)


# name: (a huge sequence whose first item does not convert, its TypeError)
HUGE = {
    "tracked": (range(10**12), "'int' object cannot be converted to 'Satellite'"),
    "times": (range(10**12), "'int' object cannot be converted to 'PyDateTime'"),
    # every item of a range converts to a float
    "values": (HugeRange(), "must be real number, not str"),
    "components": (range(10**12), "'int' object cannot be converted to 'PyString'"),
}


@pytest.mark.parametrize("param", list(ARGUMENTS))
def test_a_huge_sequence_fails_at_its_first_item(param):
    make, _, _ = ARGUMENTS[param]
    huge, message = HUGE[param]
    with pytest.raises(TypeError) as info:
        make(huge)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("kind", [Lying, LyingList], ids=["sequence", "list-subclass"])
@pytest.mark.parametrize("param", list(ARGUMENTS))
def test_an_interruption_of_the_length_query_is_raised(param, kind):
    make, items, _ = ARGUMENTS[param]
    with pytest.raises(KeyboardInterrupt) as info:
        make(kind(items, KeyboardInterrupt()))
    assert info.value.__notes__ == [f"while processing '{param}'"]
