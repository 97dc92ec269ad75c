"""A large file, timed against h5py and plain Python doing the same work.

The file: 1,000,000 nav points (both clocks, heading, speed and accuracy),
500,000 satellite reports of 12 satellites each (every value present),
10,000 map markers, 10,000 event markers and three channels of 1,000,000
samples each.

Side by side, in one run:
- building it from Python (constructing and adding every object, then
  finish()) against constructing the same objects alone; goal: the builder
  and finish add at most half again;
- NavFile.to_bytes() against h5py writing the same arrays with the same
  chunks and filters into memory; goal: faster;
- NavFile.from_bytes() against h5py reading every dataset of the same bytes
  into numpy arrays; goal: at most 0.6 times h5py's time; peak memory of
  from_bytes at most h5py's, each measured in a fresh process of its own;
- points.latitudes() against ndarray.tolist() on the same column; goal: at
  most 1.5 times the time per element;
- points.gps_times() against datetime.fromtimestamp() over the stored
  microsecond counts; goal: faster.

Run with the installed wheel (or PYTHONPATH pointing at a Release build),
with h5py and numpy installed:
    python python/bench/bench_file.py            # about a minute, 3 GB
    python python/bench/bench_file.py --small    # a tenth of every size
"""

import gc
import io
import random
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

import h5py
import numpy as np

from _korvalin_sdk import (Annotation, Channel, EventMarker, NavFile, NavFileBuilder, NavFix, Satellite,
                           SatelliteReport)
from korvalin_sdk.enums import Constellation, MarkerIcon

SCALE = 10 if "--small" in sys.argv else 1
N_POINTS = 1_000_000 // SCALE
N_REPORTS = 500_000 // SCALE
N_SATS = 12
N_MARKERS = 10_000 // SCALE
N_EVENTS = 10_000 // SCALE
N_SAMPLES = 1_000_000 // SCALE
CHANNELS = ["accel_x", "accel_y", "baro"]

START = datetime(2024, 5, 1, 6, 0, tzinfo=timezone.utc)
STEP = timedelta(milliseconds=200)
LAG = timedelta(milliseconds=3)
CONSTELLATIONS = list(Constellation)


def best_of(rounds, fn):
    """The shortest of `rounds` timings of `fn()`, and its last result."""
    best, result = float("inf"), None
    for _ in range(rounds):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def inputs():
    """Every argument of every object, made beforehand so that neither
    variant of the build pays for making them. Values carry noise, as
    recorded ones do, so that they compress as a real file's would."""
    rng = random.Random(42)
    gps = [START + i * STEP for i in range(N_POINTS)]
    sys_ = [g - LAG + timedelta(microseconds=rng.randrange(1000)) for g in gps]
    lat, lon = [], []
    y, x = 48.0, 11.0
    for _ in range(N_POINTS):
        y += rng.gauss(0.0, 2e-5)
        x += rng.gauss(0.0, 3e-5)
        lat.append(y)
        lon.append(x)
    heading = [rng.uniform(0.0, 360.0) for _ in range(N_POINTS)]
    speed = [rng.uniform(0.0, 30.0) for _ in range(N_POINTS)]
    eph = [rng.uniform(1.0, 15.0) for _ in range(N_POINTS)]
    # Reports at every second fix, so each pairs with it; PRNs inside each
    # constellation's numbering, so that finish finds nothing to warn about.
    report_times = gps[::2][:N_REPORTS]
    sats = [(CONSTELLATIONS[j % 6], 1 + j // 6 + 3 * (j % 2), j % 3 != 0, round(rng.uniform(5.0, 85.0), 1),
             round(rng.uniform(0.0, 359.0), 1), round(rng.uniform(15.0, 50.0), 1)) for j in range(N_SATS)]
    span = (N_POINTS - 1) * STEP
    marker_times = [START + span * (i + 0.5) / N_MARKERS for i in range(N_MARKERS)]
    event_times = [START - LAG + span * (i + 0.5) / N_EVENTS for i in range(N_EVENTS)]
    sample_times = [START + span * i / N_SAMPLES for i in range(N_SAMPLES)]
    values = [[rng.gauss(0.0, 1.0) * (c + 1) for _ in range(N_SAMPLES)] for c in range(len(CHANNELS))]
    return dict(gps=gps, sys=sys_, lat=lat, lon=lon, heading=heading, speed=speed, eph=eph,
                report_times=report_times, sats=sats, marker_times=marker_times, event_times=event_times,
                sample_times=sample_times, values=values)


def make_objects(d, sink):
    """Constructs every object of the file and hands each to `sink`."""
    for g, s, la, lo, h, v, e in zip(d["gps"], d["sys"], d["lat"], d["lon"], d["heading"], d["speed"], d["eph"]):
        sink(NavFix(la, lo, gps_time=g, sys_time=s, heading=h, speed_mps=v, eph_m=e))
    sats = d["sats"]
    for rt in d["report_times"]:
        sink(SatelliteReport([Satellite(c, p, in_fix=f, elevation=el, azimuth=az, snr=snr)
                              for c, p, f, el, az, snr in sats], gps_time=rt, sys_time=rt - LAG))
    for i, mt in enumerate(d["marker_times"]):
        sink(Annotation(mt, label=f"marker {i}", icon=MarkerIcon.PIN))
    for i, et in enumerate(d["event_times"]):
        sink(EventMarker("sensor/threshold" if i % 2 else "user/tap", et, annotation=f"event {i}"))
    for name, vals in zip(CHANNELS, d["values"]):
        sink(Channel(name, d["sample_times"], vals, unit="m/s2"))


def construct_alone(d):
    make_objects(d, lambda obj: None)


def build(d):
    builder = NavFileBuilder().with_title("benchmark")
    make_objects(d, builder.add)
    return builder.finish()


def h5_datasets(data):
    """Every dataset of the file as (path, array, creation options), and the
    attributes of every object, read by h5py."""
    datasets, attrs = [], []
    with h5py.File(io.BytesIO(data), "r") as f:
        def visit(name, obj):
            attrs.append((name, dict(obj.attrs)))
            if isinstance(obj, h5py.Dataset):
                datasets.append((name, obj[()], dict(chunks=obj.chunks, compression=obj.compression,
                                                      compression_opts=obj.compression_opts,
                                                      shuffle=obj.shuffle)))
        attrs.append(("/", dict(f.attrs)))
        f.visititems(visit)
    return datasets, attrs


def h5_read_all(data):
    arrays = []
    with h5py.File(io.BytesIO(data), "r") as f:
        f.visititems(lambda name, obj: arrays.append(obj[()]) if isinstance(obj, h5py.Dataset) else None)
    return arrays


def h5_write_all(datasets, attrs):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        for name, array, options in datasets:
            if any(c > n for c, n in zip(options["chunks"], array.shape)):
                # h5py refuses a chunk larger than a fixed dimension.
                options = dict(options, maxshape=(None,) * array.ndim)
            f.create_dataset(name, data=array, **options)
        for name, values in attrs:
            obj = f[name]
            for key, value in values.items():
                obj.attrs[key] = value
    return buffer.getvalue()


def memory_child(path, reader):
    """Runs in a fresh process: the peak and the retained growth of the
    resident size around reading the file at `path` with `reader`
    ("korvalin": NavFile.from_bytes; "h5py": every dataset into numpy).
    Both children have imported the same modules before they measure."""
    with open(path, "rb") as handle:
        data = handle.read()
    read = (lambda b: NavFile.from_bytes(b).points) if reader == "korvalin" else h5_read_all

    def status(key):
        with open("/proc/self/status") as s:
            for line in s:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(key)

    gc.collect()
    with open("/proc/self/clear_refs", "w") as c:
        c.write("5")  # resets the peak resident size to the current one
    base = status("VmRSS")
    result = read(data)
    peak = status("VmHWM") - base
    retained = status("VmRSS") - base
    print(len(data), peak, retained, len(result))


def mib(n):
    return f"{n / 2**20:8.1f} MiB"


def verdict(ok):
    return "goal met" if ok else "GOAL MISSED"


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], sys.argv[3])
        return
    print(f"file: {N_POINTS:,} nav points, {N_REPORTS:,} satellite reports x {N_SATS}, {N_MARKERS:,} markers, "
          f"{N_EVENTS:,} event markers, {len(CHANNELS)} channels x {N_SAMPLES:,} samples")
    d = inputs()
    gc.freeze()  # the inputs are long-lived: keep the collector from walking them

    t_alone, _ = best_of(2, lambda: construct_alone(d))
    t_build, nav_file = best_of(2, lambda: build(d))
    del d
    gc.unfreeze()
    gc.collect()
    assert len(nav_file.points) == N_POINTS
    ratio = t_build / t_alone
    print(f"\nbuild from Python:   construct alone {t_alone:7.3f} s   construct + add + finish {t_build:7.3f} s   "
          f"ratio {ratio:.2f} (goal <= 1.50: {verdict(ratio <= 1.5)})")

    t_ours_w, data = best_of(3, nav_file.to_bytes)
    datasets, attrs = h5_datasets(data)
    t_h5_w, h5_bytes = best_of(3, lambda: h5_write_all(datasets, attrs))
    print(f"write to bytes:      NavFile.to_bytes {t_ours_w:7.3f} s   h5py same arrays/chunks/filters "
          f"{t_h5_w:7.3f} s   ratio {t_ours_w / t_h5_w:.2f} (goal < 1: {verdict(t_ours_w < t_h5_w)})")
    print(f"                     sizes: ours {mib(len(data))}, h5py {mib(len(h5_bytes))}; "
          f"{len(datasets)} datasets")
    del h5_bytes

    t_ours_r, read = best_of(3, lambda: NavFile.from_bytes(data))
    t_h5_r, arrays = best_of(3, lambda: h5_read_all(data))
    ratio = t_ours_r / t_h5_r
    print(f"read from bytes:     NavFile.from_bytes {t_ours_r:7.3f} s   h5py every dataset to numpy "
          f"{t_h5_r:7.3f} s   ratio {ratio:.2f} (goal <= 0.60: {verdict(ratio <= 0.6)})")
    del arrays

    def child_memory(reader):
        with tempfile.NamedTemporaryFile(suffix=".kvd") as handle:
            handle.write(data)
            handle.flush()
            out = subprocess.run([sys.executable, __file__, "--memory-child", handle.name, reader], check=True,
                                 capture_output=True, text=True).stdout.split()
        return [int(x) for x in out[:3]]

    size, peak, retained = child_memory("korvalin")
    _, h5_peak, h5_retained = child_memory("h5py")
    print(f"read memory:         NavFile.from_bytes peak growth {mib(peak)}, in-memory file {mib(retained)}   "
          f"h5py peak growth {mib(h5_peak)}, arrays {mib(h5_retained)}   file {mib(size)}")
    print(f"                     peak ratio {peak / h5_peak:.2f} (goal <= 1: {verdict(peak <= h5_peak)})")

    points = read.points
    columns = {name: array for name, array, _ in datasets}
    n = len(points)
    lat_array = columns["nav_points/lat"]
    t_lat, lats = best_of(5, points.latitudes)
    t_tolist, _ = best_of(5, lat_array.tolist)
    assert lats == lat_array.tolist()
    print(f"latitudes():         {t_lat / n * 1e9:6.1f} ns/point   ndarray.tolist() {t_tolist / n * 1e9:6.1f} ns/point"
          f"   ratio {t_lat / t_tolist:.2f} (goal <= 1.50: {verdict(t_lat <= 1.5 * t_tolist)})")

    us_column = columns["nav_points/gps_time_us"].astype(np.int64).tolist()
    t_times, times = best_of(3, points.gps_times)
    t_py, py_times = best_of(3, lambda: [datetime.fromtimestamp(us / 1e6, timezone.utc) for us in us_column])
    assert times[:1000] == py_times[:1000]
    print(f"gps_times():         {t_times / n * 1e9:6.1f} ns/point   datetime.fromtimestamp loop "
          f"{t_py / n * 1e9:6.1f} ns/point   ratio {t_times / t_py:.2f} (goal < 1: {verdict(t_times < t_py)})")


if __name__ == "__main__":
    main()
