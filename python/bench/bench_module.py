"""Module functions and unit classes, timed side by side in one run.

Run with the installed wheel (or PYTHONPATH pointing at a build):
    python python/bench/bench_module.py
"""

import timeit

K = 1 / 0.2777777777777778


def py_kmh_from_mps(mps):
    return mps * K


def per_call(stmt, number, setup):
    # The best of several repeats: the least disturbed by the rest of the machine.
    return min(timeit.repeat(stmt, setup=setup, number=number, repeat=9)) / number


# Both functions are called through a name of the timing loop, as a program
# that imports them calls them, so neither pays for an attribute lookup.
SETUP = """
from _korvalin_sdk import kmh_from_mps, ChannelUnit, Unit
from __main__ import py_kmh_from_mps
x = 12.5
m = Unit.M
"""


def main():
    n = 2_000_000
    ours = per_call("kmh_from_mps(x)", n, SETUP)
    theirs = per_call("py_kmh_from_mps(x)", n, SETUP)
    print(f"kmh_from_mps(x)                 {ours * 1e9:7.1f} ns   Python function {theirs * 1e9:7.1f} ns"
          f"   ratio {ours / theirs:.2f} (goal < 1)")
    recognized = per_call('ChannelUnit.recognized("km/h")', n // 4, SETUP)
    print(f'ChannelUnit.recognized("km/h")  {recognized * 1e9:7.1f} ns per call')
    hashed = per_call("hash(m)", n, SETUP)
    print(f"hash(Unit.M)                    {hashed * 1e9:7.1f} ns per call")


if __name__ == "__main__":
    main()
