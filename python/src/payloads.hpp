// What each class's instances hold, for the classes that other families
// read or make: the payload of a class is the core record itself wherever
// one exists, so that the builder copies records straight out of objects
// and the sequences move row copies straight into new objects.
//
//   Satellite        korvalin::Satellite
//   SatelliteReport  korvalin::SatelliteReport
//   NavFix           korvalin::NavFix
//   Annotation       korvalin::Annotation
//   Channel          korvalin::Channel
//   Meta             korvalin::Meta
//   EventMarker      EventMarkerValue (below)
//   EventMarkerStyle korvalin::EventMarkerStyle
//   NavPoint         korvalin::NavPoint
//   Marker           korvalin::Marker
//   EventMarkerPoint korvalin::EventMarkerPoint
//   NavFile          SharedNavFile
//   Unit             korvalin::Unit
//   ChannelUnit      korvalin::ChannelUnit
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "frame.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/records.hpp"

namespace kpy {

// An event marker given as skipped (`None` or `event_kind.skip`): its host
// time and its annotation exactly as the caller passed it, unvalidated.
struct SkippedEventMarker {
    korvalin::UtcDateTime sys_time;
    std::optional<std::string> annotation;
};
// An `EventMarker` object: a marker the builder takes, or a skipped one it
// drops.
using EventMarkerValue = std::variant<korvalin::EventMarker, SkippedEventMarker>;

// The immutable in-memory file, shared by a `NavFile` object and every
// sequence and iterator taken from it.
using SharedNavFile = std::shared_ptr<const korvalin::NavFile>;

// ---- object creators (each takes a record copy and makes a new object) ----

// points.cpp
Fallible<Ref> nav_point_to_py(korvalin::NavPoint point);
Fallible<Ref> marker_to_py(korvalin::Marker marker);
Fallible<Ref> event_marker_point_to_py(korvalin::EventMarkerPoint point);
Fallible<Ref> channel_to_py(korvalin::Channel channel);

// channel.cpp: a new object of `type` (the `Channel` class, or the type its
// constructor was called for) around a validated channel.
Fallible<Ref> channel_object_of_type(PyTypeObject* type, korvalin::Channel channel);

// navfile.cpp: a new `NavFile` object around a finished or decoded file.
Fallible<Ref> nav_file_to_py(SharedNavFile file);

// sequences.cpp: the five sequences over one shared file.
Fallible<Ref> nav_point_sequence(SharedNavFile file);
Fallible<Ref> marker_sequence(SharedNavFile file);
Fallible<Ref> event_marker_point_sequence(SharedNavFile file);
Fallible<Ref> event_marker_style_sequence(SharedNavFile file);
Fallible<Ref> channel_sequence(SharedNavFile file);

}  // namespace kpy
