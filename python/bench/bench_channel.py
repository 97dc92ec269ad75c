"""Channel construction from a million samples, timed side by side in one run
with the plainest Python pass over the same times: `[t.timestamp() for t in
times]`. The goal is a Channel at most 1.5 times that pass.

Run with the installed wheel (or PYTHONPATH pointing at a build):
    python python/bench/bench_channel.py [samples]
"""

import datetime as dt
import sys
import time

import _korvalin_sdk as k

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))
GOAL = 1.5


def best(fn, repeat=5):
    """The least disturbed of several runs, in seconds."""
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - start)
    return min(runs)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    start = dt.datetime(2024, 5, 1, tzinfo=UTC)
    times = [start + dt.timedelta(microseconds=100_000 * i) for i in range(n)]
    local = [t.astimezone(PLUS2) for t in times]
    values = [float(i % 1000) * 0.25 for i in range(n)]
    vector = values * 3

    def per_sample(seconds):
        return seconds / n * 1e9

    baseline = best(lambda: [t.timestamp() for t in times])
    channel = best(lambda: k.Channel("speed", times, values, unit="km/h"))
    print(f"{n} samples, ns per sample (best of 5)")
    print(f"  [t.timestamp() for t in times]      {per_sample(baseline):7.1f}")
    print(f"  Channel(name, times, values)        {per_sample(channel):7.1f}   ratio {channel / baseline:.2f}"
          f" (goal <= {GOAL})")

    # Where the time goes: each list converted alone (the value count check
    # then refuses the channel, after the conversions), and other inputs.
    def refused(*args):
        try:
            k.Channel(*args)
        except ValueError:
            pass

    times_only = best(lambda: refused("speed", times, []))
    values_only = best(lambda: refused("speed", [], values))
    print(f"  times alone (datetime conversion)   {per_sample(times_only):7.1f}")
    print(f"  values alone (float conversion)     {per_sample(values_only):7.1f}")
    local_channel = best(lambda: k.Channel("speed", local, values))
    print(f"  Channel, times at +02:00            {per_sample(local_channel):7.1f}   ratio "
          f"{local_channel / baseline:.2f}")
    tuples = best(lambda: k.Channel("speed", tuple(times), tuple(values)))
    print(f"  Channel, tuples (incl. the copies)  {per_sample(tuples):7.1f}")
    vec = best(lambda: k.Channel("accel", times, vector, components=["x", "y", "z"]))
    print(f"  Channel, 3 components               {per_sample(vec):7.1f}")
    empty = best(lambda: k.Channel("speed", [], []), repeat=3)
    print(f"  Channel, no samples (per call)      {empty * 1e9:7.1f}")
    c = k.Channel("speed", times, values)
    read_times = best(lambda: c.times, repeat=3)
    read_values = best(lambda: c.values, repeat=3)
    print(f"  Channel.times read back             {per_sample(read_times):7.1f}")
    print(f"  Channel.values read back            {per_sample(read_values):7.1f}")


if __name__ == "__main__":
    main()
