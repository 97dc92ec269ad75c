"""`NavFix(lat, lon, gps_time=t)` against a plain Python class with the same
constructor that only stores its arguments, timed side by side in one run.

The goal: the SDK's constructor, which converts and checks every argument
(the aware datetime above all), takes at most 1.5 times as long as the
Python class that stores them unchecked.

Run with the installed wheel (or PYTHONPATH pointing at a build):
    python python/bench/bench_navfix.py
"""

import datetime as dt
import timeit

import _korvalin_sdk as k


class PyNavFix:
    __slots__ = ("lat", "lon", "gps_time", "sys_time", "heading", "speed_mps", "eph_m")

    def __init__(self, lat, lon, *, gps_time=None, sys_time=None, heading=None, speed_mps=None, eph_m=None):
        self.lat = lat
        self.lon = lon
        self.gps_time = gps_time
        self.sys_time = sys_time
        self.heading = heading
        self.speed_mps = speed_mps
        self.eph_m = eph_m


class SubDatetime(dt.datetime):
    pass


class FixedTz(dt.tzinfo):
    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, when):
        return self.offset


def side_by_side(ours, theirs, number, globals_, repeat=9):
    """The best of several repeats of each, the two taken in turns so that
    both see the same load of the rest of the machine."""
    a = timeit.Timer(ours, globals=globals_)
    b = timeit.Timer(theirs, globals=globals_)
    best_a = best_b = float("inf")
    for _ in range(repeat):
        best_a = min(best_a, a.timeit(number))
        best_b = min(best_b, b.timeit(number))
    return best_a / number, best_b / number


TIMES = [
    ("timezone.utc", dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=dt.timezone.utc)),
    ("timezone(+02:00)", dt.datetime(2024, 5, 1, 12, 30, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
    ("datetime subclass, +02:00", SubDatetime(2024, 5, 1, 12, 30, 0, 250000,
                                              tzinfo=dt.timezone(dt.timedelta(hours=2)))),
    ("own tzinfo class, +02:00", dt.datetime(2024, 5, 1, 12, 30, 0, 250000,
                                             tzinfo=FixedTz(dt.timedelta(hours=2)))),
]


def main():
    n = 200_000
    print(f"{'NavFix(lat, lon, gps_time=t), t in':34} {'NavFix':>9} {'Python':>9}   ratio (goal <= 1.5)")
    for name, t in TIMES:
        g = {"NavFix": k.NavFix, "PyNavFix": PyNavFix, "t": t}
        ours, theirs = side_by_side("NavFix(51.5, -0.1, gps_time=t)", "PyNavFix(51.5, -0.1, gps_time=t)", n, g)
        print(f"{name:34} {ours * 1e9:6.1f} ns {theirs * 1e9:6.1f} ns   {ours / theirs:.2f}")
    g = {"NavFix": k.NavFix, "PyNavFix": PyNavFix, "t": TIMES[1][1]}
    args = "(51.5, -0.1, gps_time=t, sys_time=t, heading=1.0, speed_mps=2.0, eph_m=3.0)"
    ours, theirs = side_by_side("NavFix" + args, "PyNavFix" + args, n, g)
    print(f"{'all seven arguments, +02:00':34} {ours * 1e9:6.1f} ns {theirs * 1e9:6.1f} ns   {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
