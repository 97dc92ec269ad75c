"""What a program sees of the Python code that a call into the module runs
on its behalf: logging calls made for the SDK's log records (the handlers,
`isEnabledFor`, `makeRecord`, `handle`) and the warnings machinery.

- An interruption, any exception that is not an `Exception`
  (`KeyboardInterrupt`, `SystemExit`), raised there is raised by the call
  when it returns: its result is dropped, a builder's `finish()` leaves the
  builder consumed, and no more handlers run for that call.
- An ordinary exception of a logging call is reported as unraisable and the
  call goes on.
- Records of an SDK call made inside a handler are forwarded like any other;
  a handler that does so without end meets the recursion limit, whose
  `RecursionError` is reported like any ordinary exception of a logging call.
"""

import datetime as dt
import logging
import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import _korvalin_sdk as k
from korvalin_sdk.enums import Constellation

T0 = dt.datetime(2024, 5, 1, 10, 0, tzinfo=dt.timezone.utc)
CONSUMED = "builder already consumed by finish()"

# A file whose travel mode this build does not know: reading it logs one
# warning on `korvalin_sdk.read`.
UNKNOWN_MODE = k.NavFileBuilder().with_meta(k.Meta(travel_mode="hovercraft")).finish().to_bytes()
MODE_WARNING = 'unknown meta_travel_mode value "hovercraft", preserving it as-is'
PRN0 = "1 satellite(s) with PRN 0 - PRN 0 is reserved and undefined in NMEA"
SNR99 = ("1 satellite(s) with SNR \u2248 99 dB-Hz - common firmware sentinel for unavailable signal strength; omit "
         "the SNR field when no measurement is available")


def t(seconds):
    return T0 + dt.timedelta(seconds=seconds)


def fix(seconds):
    return k.NavFix(0.0, 0.0, gps_time=t(seconds))


def report(seconds, *satellites):
    return k.SatelliteReport(list(satellites), gps_time=t(seconds))


def anomalous_builder():
    """A builder whose finish logs one warning (PRN0) and succeeds."""
    return k.NavFileBuilder().add(fix(0)).add(fix(1)).add(report(0, k.Satellite(Constellation.GPS, 0)))


def assert_consumed(builder):
    with pytest.raises(RuntimeError) as info:
        builder.finish()
    assert str(info.value) == CONSUMED


class Recording(logging.Handler):
    def __init__(self, action=None):
        super().__init__(level=1)
        self.messages = []
        self.action = action

    def emit(self, record):
        self.messages.append(record.getMessage())
        if self.action is not None:
            self.action(record)


@pytest.fixture
def loggers():
    """attach(name, handler): the logger `name` at DEBUG, not propagating,
    with `handler` added; everything is put back afterwards, attributes a
    test set on the logger included."""
    saved = {}

    def attach(name, handler=None):
        logger = logging.getLogger(name)
        if name not in saved:
            saved[name] = (logger, logger.level, logger.propagate, list(logger.handlers))
            logger.setLevel(logging.DEBUG)
            logger.propagate = False
        if handler is not None:
            logger.addHandler(handler)
        return logger

    yield attach
    for logger, level, propagate, handlers in saved.values():
        logger.handlers[:] = handlers
        logger.setLevel(level)
        logger.propagate = propagate
        for name in ("isEnabledFor", "makeRecord", "handle"):
            logger.__dict__.pop(name, None)


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions reported as unraisable during the test."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    return reported


class Stop(BaseException):
    """An interruption of the program's own."""


def raiser(exc):
    def fail(*args, **kwargs):
        raise exc

    return fail


# The logging call that raises: (name, how to make it raise on `logger`).
PLACES = [
    ("handler", lambda logger, exc: logger.addHandler(Recording(raiser(exc)))),
    ("isEnabledFor", lambda logger, exc: setattr(logger, "isEnabledFor", raiser(exc))),
    ("makeRecord", lambda logger, exc: setattr(logger, "makeRecord", raiser(exc))),
    ("handle", lambda logger, exc: setattr(logger, "handle", raiser(exc))),
]

# The call into the module that logs: (name, logger, the call).
CALLS = [
    ("finish", "korvalin_sdk.builder", anomalous_builder),
    ("from_bytes", "korvalin_sdk.read", None),
]

INTERRUPTIONS = [
    ("KeyboardInterrupt", lambda: KeyboardInterrupt("stop")),
    ("SystemExit", lambda: SystemExit(3)),
    ("BaseException-subclass", lambda: Stop("stop")),
]


def run_call(name):
    """Runs the call; for `finish`, also returns the builder."""
    if name == "finish":
        builder = anomalous_builder()
        return builder, lambda: builder.finish()
    return None, lambda: k.NavFile.from_bytes(UNKNOWN_MODE)


@pytest.mark.parametrize("make_exc", [m for _, m in INTERRUPTIONS], ids=[n for n, _ in INTERRUPTIONS])
@pytest.mark.parametrize("place", [p for _, p in PLACES], ids=[n for n, _ in PLACES])
@pytest.mark.parametrize("call, logger_name", [(c, n) for c, n, _ in CALLS], ids=[c for c, *_ in CALLS])
def test_an_interruption_in_a_logging_call_is_raised_by_the_call(loggers, unraisable, call, logger_name, place,
                                                                  make_exc):
    exc = make_exc()
    place(loggers(logger_name), exc)
    builder, run = run_call(call)
    with pytest.raises(BaseException) as info:
        run()
    assert info.value is exc
    assert unraisable == []
    if builder is not None:
        assert_consumed(builder)


@pytest.mark.parametrize("place", [p for _, p in PLACES], ids=[n for n, _ in PLACES])
@pytest.mark.parametrize("call, logger_name", [(c, n) for c, n, _ in CALLS], ids=[c for c, *_ in CALLS])
def test_an_ordinary_exception_in_a_logging_call_is_reported_and_the_call_goes_on(loggers, unraisable, call,
                                                                                   logger_name, place):
    exc = RuntimeError("logging broke")
    place(loggers(logger_name), exc)
    _, run = run_call(call)
    result = run()
    assert type(result) is k.NavFile and len(result.points) == (2 if call == "finish" else 0)
    assert unraisable == [exc]


def test_after_an_interruption_no_handler_runs_for_that_call_and_the_next_call_is_whole(loggers, unraisable):
    def interrupt_once(record):
        if len(handler.messages) == 1:
            raise KeyboardInterrupt

    handler = Recording(interrupt_once)
    loggers("korvalin_sdk.builder", handler)

    def two_findings():
        return k.NavFileBuilder().add(fix(0)).add(report(0, k.Satellite(Constellation.GPS, 0),
                                                         k.Satellite(Constellation.GPS, 5, snr=99.2)))

    with pytest.raises(KeyboardInterrupt):
        two_findings().finish()
    assert handler.messages == [PRN0]
    f = two_findings().finish()
    assert len(f.points) == 1
    assert handler.messages == [PRN0, PRN0, SNR99]
    assert unraisable == []


def interrupt_while_handling(record):
    try:
        raise LookupError("handled")
    except LookupError:
        raise KeyboardInterrupt("stop")


def test_an_interruption_during_a_failing_finish_is_raised_with_the_failure_as_its_context(loggers):
    handler = Recording(raiser(KeyboardInterrupt("stop")))
    loggers("korvalin_sdk.builder", handler)
    b = k.NavFileBuilder().add(report(0, k.Satellite(Constellation.GPS, 0)))
    with pytest.raises(KeyboardInterrupt) as info:
        b.finish()
    context = info.value.__context__
    assert type(context) is ValueError
    assert str(context) == ("1 satellite report(s) have no nav fix to take a position from: at least one nav fix is "
                            "required")
    assert_consumed(b)
    # An interruption that has a context of its own keeps it.
    handler.action = interrupt_while_handling
    with pytest.raises(KeyboardInterrupt) as info:
        k.NavFileBuilder().add(report(0, k.Satellite(Constellation.GPS, 0))).finish()
    context = info.value.__context__
    assert type(context) is LookupError and str(context) == "handled"


def test_an_interruption_in_a_nested_call_reaches_the_outer_call_unless_the_handler_catches_it(loggers, unraisable):
    loggers("korvalin_sdk.read", Recording(raiser(KeyboardInterrupt("inner"))))
    caught = []

    def open_another(record):
        k.NavFile.from_bytes(UNKNOWN_MODE)

    def open_another_catching(record):
        try:
            k.NavFile.from_bytes(UNKNOWN_MODE)
        except KeyboardInterrupt as exc:
            caught.append(exc)

    outer = Recording(open_another)
    loggers("korvalin_sdk.builder", outer)
    with pytest.raises(KeyboardInterrupt) as info:
        anomalous_builder().finish()
    assert str(info.value) == "inner"

    outer.action = open_another_catching
    f = anomalous_builder().finish()
    assert len(f.points) == 2
    assert [str(exc) for exc in caught] == ["inner"]
    assert unraisable == []


# ---- a real SIGINT ----------------------------------------------------------------

def test_a_real_sigint_during_a_long_finish_is_raised_by_finish(loggers):
    # 200,000 clamped annotations: one warning each. The signal is sent by a
    # timer thread, started by the first record so that it lands while
    # finish() runs; the interpreter delivers it at the next Python code,
    # which is the handler: it waits for the timer, so the signal cannot
    # miss the records on a slow machine.
    count = 200_000
    b = k.NavFileBuilder().with_lenient_errors().add(fix(10)).add(fix(20))
    early = k.Annotation(t(0))
    for _ in range(count):
        b.add(early)

    main = threading.get_ident()
    sent = threading.Event()
    timers = []

    def send():
        signal.pthread_kill(main, signal.SIGINT)
        sent.set()

    def on_record(record):
        if not timers:
            timers.append(threading.Timer(0.01, send))
            timers[0].start()
        sent.wait(10)

    handler = Recording(on_record)
    loggers("korvalin_sdk.builder", handler)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            b.finish()
    finally:
        for timer in timers:
            timer.join()
        signal.signal(signal.SIGINT, previous)
    assert sent.is_set()
    # Delivered in the first record's handler, or at the latest in the
    # next one's; no handler runs after it.
    assert 1 <= len(handler.messages) <= 2
    assert handler.messages[0].startswith("Annotation at 2024-05-01 10:00:00 UTC is before the first nav fix")
    assert_consumed(b)


# ---- warnings ---------------------------------------------------------------------

@pytest.fixture
def kvd():
    pytest.importorskip("h5py")
    import kvd_h5

    return kvd_h5


@pytest.fixture
def showwarning():
    """set(hook): warnings always shown, through `hook`."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")

        def install(hook):
            warnings.showwarning = hook

        yield install


def test_an_interruption_of_a_marker_warning_is_raised_by_the_read(kvd, showwarning):
    f = k.NavFile.from_bytes(kvd.write_kvd(points=[kvd.Point(0.0, 0.0, gps=0)],
                                           markers=[kvd.MarkerRow(0, 0.0, 0.0, 14, "first")]))
    showwarning(raiser(KeyboardInterrupt("stop")))
    with pytest.raises(KeyboardInterrupt):
        f.markers


LEAP = "2016-12-31T23:59:60Z"


def test_an_interruption_of_the_leap_second_warning_is_raised_by_the_read(kvd, showwarning, unraisable):
    m = kvd.meta_of(sdk_commit_time=LEAP)
    exc = SystemExit(2)
    showwarning(raiser(exc))
    with pytest.raises(SystemExit) as info:
        m.sdk_commit_time
    assert info.value is exc
    assert unraisable == []


def test_a_leap_second_warning_turned_into_an_error_is_reported_and_the_read_succeeds(kvd, unraisable):
    m = kvd.meta_of(sdk_commit_time=LEAP)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.sdk_commit_time == dt.datetime(2016, 12, 31, 23, 59, 59, tzinfo=dt.timezone.utc)
    [exc] = unraisable
    assert type(exc) is UserWarning
    assert str(exc) == "ignored leap-second, `datetime` does not support leap-seconds"


# ---- records of calls made inside a handler -------------------------------------------

def test_records_of_a_call_made_inside_a_handler_are_forwarded(loggers):
    read = Recording()
    loggers("korvalin_sdk.read", read)
    k.NavFile.from_bytes(UNKNOWN_MODE)
    assert read.messages == [MODE_WARNING]
    read.messages.clear()

    opened = []
    loggers("korvalin_sdk.builder", Recording(lambda record: opened.append(k.NavFile.from_bytes(UNKNOWN_MODE))))
    f = anomalous_builder().finish()
    assert len(f.points) == 2 and len(opened) == 1
    assert read.messages == [MODE_WARNING]


def test_records_of_calls_nested_three_deep_are_all_forwarded(loggers):
    depth = []

    def nest(record):
        if len(depth) < 3:
            depth.append(record)
            k.NavFile.from_bytes(UNKNOWN_MODE)

    read = Recording(nest)
    loggers("korvalin_sdk.read", read)
    k.NavFile.from_bytes(UNKNOWN_MODE)
    assert read.messages == [MODE_WARNING] * 4


def test_a_handler_that_recurses_without_end_meets_the_recursion_limit():
    # In a fresh interpreter, on the main thread and on threads with small
    # stacks: the outermost call returns its file, and the one RecursionError
    # is reported as unraisable, like any ordinary exception of a handler.
    code = """
        import logging, sys, threading
        import _korvalin_sdk as k
        data = k.NavFileBuilder().with_meta(k.Meta(travel_mode="hovercraft")).finish().to_bytes()
        levels = []
        class Opening(logging.Handler):
            def emit(self, record):
                levels.append(1)
                k.NavFile.from_bytes(data)
        read = logging.getLogger("korvalin_sdk.read")
        read.propagate = False
        read.addHandler(Opening())
        reported = []
        sys.unraisablehook = lambda u: reported.append(u.exc_value)
        def run(where):
            f = k.NavFile.from_bytes(data)
            print(where, type(f).__name__, len(levels) > 1, [type(e).__name__ for e in reported],
                  all(str(e).startswith("maximum recursion depth exceeded") for e in reported))
            levels.clear()
            reported.clear()
        run("main")
        for size in (64, 256, 1024):
            threading.stack_size(size * 1024)
            thread = threading.Thread(target=run, args=(size,))
            thread.start()
            thread.join()
        # With the interpreter's own report of it.
        sys.unraisablehook = sys.__unraisablehook__
        print(type(k.NavFile.from_bytes(data)).__name__)
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{where} NavFile True ['RecursionError'] True" for where in ("main", 64, 256, 1024)
    ] + ["NavFile"]
    assert "RecursionError: maximum recursion depth exceeded" in result.stderr
