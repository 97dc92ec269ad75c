"""Damaged `.kvd` bytes through `NavFile.from_bytes`, each decoded in a child
process so that a crash (or a hang) inside the decoder or the HDF5 library
is reported with its input instead of ending the run.

A damaged input may decode (a changed byte the format never looks at) or
raise `ValueError` or `OSError`; anything else is a failure: another
exception, a crash of the process, or no answer within the time limit.
Each failing input is saved to the output directory.

The test suite runs a few hundred cases with a fixed seed; for many more:
    python python/tests/damaged_bytes.py --cases 100000 [--seed N] [--out DIR]
(with PYTHONPATH pointing at a build and at python/, as for the tests).
The child side is this same file run with --worker.
"""

from __future__ import annotations

import argparse
import os
import random
import select
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

TIME_LIMIT = 30.0  # seconds for one case: the known library hang never answers
SELFTEST_CRASH = b"\0damaged-bytes self-test: crash"
SELFTEST_HANG = b"\0damaged-bytes self-test: hang"
T0 = 1_700_000_000_000_000


# ---- the child --------------------------------------------------------------------

def read_everything(nf) -> None:
    """Reads every value a user can reach; a getter may refuse a stored value
    it cannot convert (ValueError), nothing else."""
    import _korvalin_sdk as k

    def each(read):
        try:
            read()
        except ValueError:
            pass
        except RuntimeError as e:
            # A getter that makes an object of a class this build lacks yet.
            if not (str(e).startswith("class ") and str(e).endswith(" is not built")):
                raise

    repr(nf)
    def sample(seq):
        # A damaged size can make a table huge; its ends are enough.
        n = len(seq)
        return list(seq) if n <= 2000 else seq[:1000] + seq[-1000:]

    seq = nf.points
    for method in ("latitudes", "longitudes", "gps_times", "sys_times", "headings", "speeds_mps", "eph_m_values"):
        each(getattr(seq, method))
    getters = ["lat", "lon", "gps_time", "sys_time", "heading", "speed_mps", "eph_m"]
    if hasattr(k, "SatelliteReport"):
        getters.append("satellites")
    for p in sample(seq):
        for name in getters:
            each(lambda: getattr(p, name))
        repr(p)
    tables = {"markers": "Marker", "event_markers": "EventMarkerPoint", "event_marker_styles": "EventMarkerStyle",
              "channels": "Channel"}
    for table, cls in tables.items():
        if not hasattr(k, cls):
            len(getattr(nf, table))
            continue
        for element in sample(getattr(nf, table)):
            repr(element)
            for name in dir(element):
                if not name.startswith("_"):
                    each(lambda: getattr(element, name))
    if hasattr(k, "Meta"):
        each(lambda: nf.meta)
    each(nf.to_bytes)


def worker() -> None:
    import logging
    import resource
    import warnings

    # A crash leaves its input with the parent, not a core file in the working directory.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    import _korvalin_sdk as k

    warnings.simplefilter("ignore")
    logging.getLogger("korvalin_sdk").setLevel(logging.CRITICAL)
    stdin, stdout = sys.stdin.buffer, sys.stdout
    while True:
        head = stdin.read(8)
        if len(head) < 8:
            return
        (size,) = struct.unpack("<Q", head)
        data = stdin.read(size)
        # Inputs that stand for a crash and a hang, to show that the parent
        # reports both; no file starts with a NUL byte.
        if data == SELFTEST_CRASH:
            os.abort()
        if data == SELFTEST_HANG:
            time.sleep(3600)
        try:
            nf = k.NavFile.from_bytes(data)
            read_everything(nf)
            outcome = "ok"
        except (ValueError, OSError) as e:
            outcome = type(e).__name__
        except BaseException as e:  # noqa: BLE001 - every other outcome is the finding
            outcome = f"BAD {type(e).__module__}.{type(e).__qualname__}: {e}"[:500].replace("\n", " ")
        stdout.write(outcome + "\n")
        stdout.flush()


# ---- the parent -------------------------------------------------------------------------

def base_files() -> list[bytes]:
    """Valid files to damage: written by h5py, and the same written by the kit."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _korvalin_sdk as k
    from kvd_h5 import ChannelRow, EventRow, MarkerRow, Point, Report, Sat, StyleRow, write_kvd

    full = write_kvd(
        points=[Point(50.0 + i, 8.0 + i, gps=T0 + i * 1000, sys=T0 + i * 1000 + 5 if i % 2 else None,
                      heading=None if i % 3 else 10.0 * i, speed=1.5, eph=None if i == 2 else 4.0) for i in range(6)],
        reports=[Report(1, [Sat(0, 5, True, 45.0, 90.0, 30.0), Sat(2, 11)], gps=T0 + 1000),
                 Report(4, [Sat(5, 193, False, None, 10.0, 99.0)], sys=T0 + 4005)],
        markers=[MarkerRow(T0 + 10, 50.5, 8.5, 3, "camp"), MarkerRow(T0 + 20, 51.0, 9.0, 20, "")],
        events=[EventRow(T0 + 30, 50.2, 8.2, "power/boot", "first"), EventRow(T0 + 40, 50.3, 8.3, "net/up")],
        styles=[StyleRow("power/boot", "gear", "#FF9900"), StyleRow("net/up", "", "")],
        channels=[ChannelRow("speed", [T0, T0 + 1], [1.0, 2.0], unit="km/h", description="d"),
                  ChannelRow("acc", [T0, T0 + 1], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], unit="m/s2",
                             components=["x", "y", "z"]),
                  ChannelRow("yaw", [T0], [3.0], unit="deg", period_deg=360.0)],
        root={"sdk_version": "1.2.3", "sdk_commit_time": "2024-05-01T12:00:00Z", "meta_title": "Trip",
              "meta_travel_mode": "car"},
    )
    small = write_kvd(points=[Point(1.0, 2.0, gps=T0)])
    return [full, k.NavFile.from_bytes(full).to_bytes(), small]


def damage(rng: random.Random, data: bytes) -> bytes:
    kind = rng.random()
    if kind < 0.2:
        return data[: rng.randrange(len(data))]
    out = bytearray(data)
    if kind < 0.5:
        pos = rng.randrange(len(out))
        out[pos] ^= 1 << rng.randrange(8)
    elif kind < 0.85:
        for _ in range(rng.randint(1, 4)):
            out[rng.randrange(len(out))] = rng.randrange(256)
    else:
        # A word of extreme values, where sizes, addresses and counts live.
        pos = rng.randrange(max(1, len(out) - 8))
        width = rng.choice((1, 2, 4, 8))
        out[pos:pos + width] = rng.choice((b"\xff", b"\x00", b"\x7f", b"\x80")) * width
    return bytes(out)


@dataclass
class Failure:
    case: int
    what: str
    path: str


class Worker:
    """One child process that decodes the cases it is sent."""

    def __init__(self, log_path: str):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.log = open(log_path, "ab")  # noqa: SIM115 - kept open for the child's life
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)

    def decode(self, data: bytes, time_limit: float = TIME_LIMIT) -> str:
        """The child's answer, or "crash ..." / "hang" when it gives none."""
        try:
            self.proc.stdin.write(struct.pack("<Q", len(data)) + data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            return self.crashed()
        deadline = time.monotonic() + time_limit
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0.0, left))
            if not ready:
                self.stop()
                return f"hang: no answer within {time_limit:g} s"
            chunk = os.read(fd, 4096)
            if not chunk:
                return self.crashed()
            line += chunk
        return line.decode().strip()

    def crashed(self) -> str:
        code = self.proc.wait()
        return f"crash: the decoding process ended with {code}" + (
            f" (signal {-code})" if code < 0 else "")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def close(self) -> None:
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            pass
        self.stop()


def check_inputs(inputs, out_dir: str, name=lambda i: f"case-{i}", time_limit: float = TIME_LIMIT,
                 progress=None) -> tuple[list[Failure], dict[str, int]]:
    """Decodes each input in the child; the failures (inputs saved in
    `out_dir`) and the count of each outcome."""
    os.makedirs(out_dir, exist_ok=True)
    log_path = os.path.join(out_dir, "worker-stderr.log")
    worker = Worker(log_path)
    failures: list[Failure] = []
    counts: dict[str, int] = {}
    try:
        for i, data in enumerate(inputs):
            answer = worker.decode(data, time_limit)
            key = answer if answer in ("ok", "ValueError", "OSError") else answer.split(":")[0]
            counts[key] = counts.get(key, 0) + 1
            if answer not in ("ok", "ValueError", "OSError"):
                path = os.path.join(out_dir, name(i) + ".kvd")
                with open(path, "wb") as f:
                    f.write(data)
                with open(path + ".txt", "w") as f:
                    f.write(answer + "\n")
                failures.append(Failure(i, answer, path))
                if worker.proc.poll() is not None or answer.startswith("hang"):
                    worker.stop()
                    worker = Worker(log_path)
            if progress and (i + 1) % progress == 0:
                print(f"{i + 1} cases: {counts}", flush=True)
    finally:
        worker.close()
    return failures, counts


def damaged_inputs(cases: int, seed: int):
    rng = random.Random(seed)
    bases = base_files()
    for case in range(cases):
        yield damage(rng, bases[case % len(bases)])


def run(cases: int, seed: int, out_dir: str, progress=None) -> tuple[list[Failure], dict[str, int]]:
    """Decodes `cases` damaged inputs made with `seed`."""
    return check_inputs(damaged_inputs(cases, seed), out_dir, name=lambda i: f"case-{seed}-{i}", progress=progress)


def main() -> int:
    if "--worker" in sys.argv:
        worker()
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=random.SystemRandom().randrange(2**32))
    parser.add_argument("--out", default=None, help="where failing inputs are saved (default: a new temp dir)")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="kvd-damaged-")
    print(f"seed {args.seed}, failing inputs go to {out}", flush=True)
    failures, counts = run(args.cases, args.seed, out, progress=1000)
    print(f"outcomes: {counts}")
    for f in failures:
        print(f"case {f.case}: {f.what} -> {f.path}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
