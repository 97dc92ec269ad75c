"""The sentinel that skips an event marker.

``EventMarker(event_kind.skip, t)`` builds a marker that never reaches the
builder, so a caller can map its own event kinds to variant paths and drop
some of them without a branch of its own. The extension tests with
``isinstance`` against the sentinel's type.
"""

__all__ = ["event_kind"]


class _Skip:
    """Type of ``event_kind.skip``."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "event_kind.skip"


class _EventKind:
    """Namespace of event kinds that are not variant paths."""

    __slots__ = ()

    skip = _Skip()

    def __repr__(self) -> str:
        return "event_kind"


event_kind = _EventKind()
