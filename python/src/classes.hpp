// The module's class table: each class's name and the function that makes
// its type object. A family of classes lives in a file of its own and
// defines its makers; the table in classes.cpp lists them in registration
// order.
#pragma once

#include <array>

#include "frame.hpp"

namespace kpy {

struct ClassEntry {
    ClassId id;
    const char* name;
    Fallible<Ref> (*make)();  // null for a class this build does not have yet
};

const std::array<ClassEntry, kClassCount>& class_table() noexcept;

// units.cpp
Fallible<Ref> make_unit_type();
Fallible<Ref> make_channel_unit_type();

// points.cpp
Fallible<Ref> make_nav_point_type();
Fallible<Ref> make_marker_type();
Fallible<Ref> make_event_marker_point_type();

// sequences.cpp
Fallible<Ref> make_nav_point_sequence_type();
Fallible<Ref> make_nav_point_iterator_type();
Fallible<Ref> make_marker_sequence_type();
Fallible<Ref> make_marker_iterator_type();
Fallible<Ref> make_event_marker_point_sequence_type();
Fallible<Ref> make_event_marker_point_iterator_type();
Fallible<Ref> make_channel_sequence_type();
Fallible<Ref> make_channel_iterator_type();
Fallible<Ref> make_event_marker_style_sequence_type();
Fallible<Ref> make_event_marker_style_iterator_type();

// navfile.cpp
Fallible<Ref> make_nav_file_type();

// track.cpp
Fallible<Ref> make_satellite_type();
Fallible<Ref> make_satellite_report_type();
Fallible<Ref> make_nav_fix_type();
Fallible<Ref> make_annotation_type();

// builder.cpp
Fallible<Ref> make_nav_file_builder_type();

// channel.cpp
Fallible<Ref> make_channel_type();

// meta_events.cpp
Fallible<Ref> make_meta_type();
Fallible<Ref> make_event_marker_type();
Fallible<Ref> make_event_marker_style_type();

}  // namespace kpy
