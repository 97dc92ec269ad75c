"""Module functions and unit classes, timed side by side in one run.

Run with the installed wheel (or PYTHONPATH pointing at a build):
    python python/bench/bench_module.py
"""

import timeit

import _korvalin_sdk as k

K = 1 / 0.2777777777777778


def py_kmh_from_mps(mps):
    return mps * K


def per_call(stmt, number, globals_):
    # The best of several repeats: the least disturbed by the rest of the machine.
    return min(timeit.repeat(stmt, number=number, repeat=7, globals=globals_)) / number


def main():
    g = {"k": k, "py": py_kmh_from_mps, "x": 12.5, "Unit": k.Unit, "ChannelUnit": k.ChannelUnit}
    n = 1_000_000
    ours = per_call("k.kmh_from_mps(x)", n, g)
    theirs = per_call("py(x)", n, g)
    print(f"kmh_from_mps(x)                 {ours * 1e9:7.1f} ns   Python function {theirs * 1e9:7.1f} ns"
          f"   ratio {ours / theirs:.2f} (goal < 1)")
    recognized = per_call('ChannelUnit.recognized("km/h")', n // 4, g)
    print(f'ChannelUnit.recognized("km/h")  {recognized * 1e9:7.1f} ns per call')
    hashed = per_call("hash(Unit.M)", n, g)
    print(f"hash(Unit.M)                    {hashed * 1e9:7.1f} ns per call")


if __name__ == "__main__":
    main()
