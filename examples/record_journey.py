"""Records a short drive with every kind of data a .kvd file holds, writes
it to a file, opens the file again and prints what it read."""

import math
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from pathlib import Path

from _korvalin_sdk import (Annotation, Channel, EventMarker, EventMarkerStyle, Meta, NavFile, NavFileBuilder,
                           NavFix, Satellite, SatelliteReport, Unit, mps_from_kmh)
from korvalin_sdk.enums import Constellation, MarkerIcon, TravelMode

START = datetime(2024, 5, 1, 7, 30, tzinfo=timezone.utc)
# The recorder's own clock runs 0.25 s behind the receiver's.
CLOCK_LAG = timedelta(milliseconds=250)


def record(directory):
    # Speeds that pick up to 36 km/h and slow down again at the end.
    speeds = [mps_from_kmh(36.0 if 10 <= second <= 100 else 3.6 * min(second, 120 - second) / 10)
              for second in range(121)]

    builder = (
        NavFileBuilder()
        .with_meta(Meta(title="Morning drive", device="dashboard unit 7", identity="car-42",
                        travel_mode=TravelMode.CAR))
        .with_notes("recorded in light rain")
    )

    # One fix a second for two minutes, heading north-east, with both
    # clocks; a satellite report every fifth second.
    for second in range(121):
        gps_time = START + timedelta(seconds=second)
        builder.add(NavFix(51.5 + second * 0.00007, -0.1 + second * 0.0001, gps_time=gps_time,
                           sys_time=gps_time - CLOCK_LAG, heading=45.0, speed_mps=speeds[second], eph_m=3.5))
        if second % 5 == 0:
            builder.add(SatelliteReport(
                [Satellite(Constellation.GPS, prn, in_fix=True, elevation=30.0 + prn, azimuth=10.0 * prn,
                           snr=38.0 + prn / 2) for prn in (3, 7, 12, 19)]
                + [Satellite(Constellation.GALILEO, 11, elevation=12.5, azimuth=250.0, snr=29.0)],
                gps_time=gps_time))

    # Places the driver marked on the map.
    builder.add(Annotation(START + timedelta(seconds=2), label="Home", icon=MarkerIcon.PIN))
    builder.add(Annotation(START + timedelta(seconds=118), label="Bakery", icon=MarkerIcon.CHECK))

    # Events the dashboard unit raised, stamped by the recorder's clock, and
    # how a viewer should draw each kind.
    for second, variant_path, note in [(1, "engine/start", None), (47, "stop/traffic_light", "red for 40 s"),
                                       (119, "engine/stop", None)]:
        builder.add(EventMarker(variant_path, START + timedelta(seconds=second), annotation=note))
    builder.add_event_marker_style(EventMarkerStyle("engine/start", icon=MarkerIcon.LIGHTNING, color="#2E7D32"))
    builder.add_event_marker_style(EventMarkerStyle("engine/stop", icon=MarkerIcon.LIGHTNING, color="#C62828"))
    builder.add_event_marker_style(EventMarkerStyle("stop/traffic_light", icon=MarkerIcon.WARNING))

    # Sensor channels at their own rates: the wheel speed (a scalar) and the
    # accelerometer (a vector of three components).
    wheel_times = [START + timedelta(seconds=i / 2) for i in range(241)]
    wheel_kmh = [speeds[i // 2] * 3.6 for i in range(241)]
    builder.add(Channel("wheel_speed", wheel_times, wheel_kmh, unit=Unit.KM_PER_H,
                        description="from the ABS sensor"))
    accel_times = [START + timedelta(seconds=i / 10) for i in range(1201)]
    accel_xyz = []  # row-major: x, y and z of each sample in turn
    for i in range(len(accel_times)):
        accel_xyz += [0.2 * math.sin(i / 7), 0.05 * math.cos(i / 3), 9.81]
    builder.add(Channel("accel", accel_times, accel_xyz, unit="m/s2", components=["x", "y", "z"]))

    builder.finish().write_to_file(directory / "journey")  # writes journey.kvd


def summarise(path):
    nav_file = NavFile.open(path)
    meta = nav_file.meta
    print(f"{Path(path).name}: {meta.title!r} from {meta.device!r} ({meta.travel_mode.name.lower()}), "
          f"{meta.notes}")
    print(f"written by SDK {meta.sdk_version}")

    points = nav_file.points
    with_report = [p for p in points if p.satellites is not None]
    print(f"{len(points)} nav points from {points[0].gps_time:%H:%M:%S} to {points[-1].gps_time:%H:%M:%S}, "
          f"{len(with_report)} with a satellite report")
    report = with_report[0].satellites
    print(f"  first report: {len(report.tracked)} satellites, "
          f"{sum(s.in_fix for s in report.tracked)} in the fix, "
          f"best SNR {max(s.snr for s in report.tracked):.1f} dB-Hz")
    lats = points.latitudes()
    speeds = points.speeds_mps()
    print(f"  latitude {min(lats):.5f} to {max(lats):.5f}, top speed {max(speeds) * 3.6:.1f} km/h")

    for marker in nav_file.markers:
        print(f"marker {marker.annotation.label!r} ({marker.annotation.icon.name.lower()}) "
              f"at {marker.lat:.5f}, {marker.lon:.5f}")
    styles = {s.variant_path: s for s in nav_file.event_marker_styles}
    for event in nav_file.event_markers:
        style = styles[event.variant_path]
        print(f"event {event.variant_path} at {event.sys_time:%H:%M:%S}: {event.lat:.5f}, {event.lon:.5f} "
              f"drawn as {style.icon_name} {style.color or '(default colour)'}"
              + (f", {event.annotation!r}" if event.annotation else ""))
    for channel in nav_file.channels:
        shape = f"{len(channel.components)} components {channel.components}" if channel.components else "scalar"
        print(f"channel {channel.name}: {len(channel.times)} samples, {shape}, unit {channel.unit.label}")


def main():
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        record(directory)
        summarise(directory / "journey.kvd")
    return 0


if __name__ == "__main__":
    sys.exit(main())
