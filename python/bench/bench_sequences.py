"""The column methods of NavPointSequence, timed side by side with plain
Python doing the same work from a ready-made column, and element reads.

Needs h5py (to write the file independently of the kit). Run with the
installed wheel (or PYTHONPATH pointing at a build, plus python/tests):
    python python/bench/bench_sequences.py [points]
"""

import array
import os
import sys
import timeit
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import _korvalin_sdk as k  # noqa: E402
from kvd_h5 import Point, write_kvd  # noqa: E402


def best(stmt, globals_, number):
    # The best of several repeats: the least disturbed by the rest of the machine.
    return min(timeit.repeat(stmt, number=number, repeat=7, globals=globals_)) / number


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    start = 1_700_000_000_000_000
    points = [
        Point(50 + i * 1e-5, 8 + i * 1e-5, gps=start + i * 100_000 + (i % 7), sys=start + i * 100_000 + 3,
              heading=float(i % 360), speed=None if i % 10 == 0 else 1.5)
        for i in range(n)
    ]
    nf = k.NavFile.from_bytes(write_kvd(points=points))
    seq = nf.points
    lats = array.array("d", [p.lat for p in points])
    gps_us = [p.gps for p in points]
    utc = timezone.utc
    g = {"seq": seq, "lats": lats, "us": gps_us, "datetime": datetime, "utc": utc}

    print(f"{n} nav points, time per element")
    ours = best("seq.latitudes()", g, 5)
    theirs = best("lats.tolist()", g, 5)
    print(f"points.latitudes()   {ours / n * 1e9:7.1f} ns   array.tolist()  {theirs / n * 1e9:7.1f} ns"
          f"   ratio {ours / theirs:.2f} (goal <= 1.5)")
    ours = best("seq.headings()", g, 5)
    print(f"points.headings()    {ours / n * 1e9:7.1f} ns")
    ours = best("seq.gps_times()", g, 3)
    theirs = best("[datetime.fromtimestamp(u / 1e6, utc) for u in us]", g, 3)
    print(f"points.gps_times()   {ours / n * 1e9:7.1f} ns   fromtimestamp list {theirs / n * 1e9:7.1f} ns"
          f"   ratio {ours / theirs:.2f} (goal < 1)")
    ours = best("seq.sys_times()", g, 3)
    print(f"points.sys_times()   {ours / n * 1e9:7.1f} ns")
    ours = best("[p.gps_time for p in seq]", g, 1)
    print(f"[p.gps_time for p in points]  {ours / n * 1e9:7.1f} ns")
    ours = best("seq[:]", g, 3)
    print(f"points[:]            {ours / n * 1e9:7.1f} ns")
    ours = best("for p in seq: pass", g, 3)
    print(f"iteration            {ours / n * 1e9:7.1f} ns")


if __name__ == "__main__":
    main()
