/*
 * Holds the module's class table as one compile-time array, one entry per class, giving its
 * `ClassId`, its Python name and the function that makes its type object. The array is a
 * function-local `static constexpr`, so it is fixed at compile time and needs no start-up run. A
 * `static_assert` checks that each entry sits at the index equal to its `ClassId`, so a caller can
 * look a class up by casting its id to an index instead of searching.
 */
#include "classes.hpp"

namespace kpy {

// Entries are listed in registration order. Each maker comes from the file that defines that class
// family.
const std::array<ClassEntry, kClassCount>& class_table() noexcept {
    static constexpr std::array<ClassEntry, kClassCount> table{{
        {ClassId::Satellite, "Satellite", &make_satellite_type},
        {ClassId::SatelliteReport, "SatelliteReport", &make_satellite_report_type},
        {ClassId::Unit, "Unit", &make_unit_type},
        {ClassId::ChannelUnit, "ChannelUnit", &make_channel_unit_type},
        {ClassId::Channel, "Channel", &make_channel_type},
        {ClassId::NavFix, "NavFix", &make_nav_fix_type},
        {ClassId::Annotation, "Annotation", &make_annotation_type},
        {ClassId::Meta, "Meta", &make_meta_type},
        {ClassId::NavPoint, "NavPoint", &make_nav_point_type},
        {ClassId::Marker, "Marker", &make_marker_type},
        {ClassId::EventMarker, "EventMarker", &make_event_marker_type},
        {ClassId::EventMarkerStyle, "EventMarkerStyle", &make_event_marker_style_type},
        {ClassId::EventMarkerPoint, "EventMarkerPoint", &make_event_marker_point_type},
        {ClassId::NavPointSequence, "NavPointSequence", &make_nav_point_sequence_type},
        {ClassId::NavPointIterator, "NavPointIterator", &make_nav_point_iterator_type},
        {ClassId::MarkerSequence, "MarkerSequence", &make_marker_sequence_type},
        {ClassId::MarkerIterator, "MarkerIterator", &make_marker_iterator_type},
        {ClassId::EventMarkerPointSequence, "EventMarkerPointSequence", &make_event_marker_point_sequence_type},
        {ClassId::EventMarkerPointIterator, "EventMarkerPointIterator", &make_event_marker_point_iterator_type},
        {ClassId::ChannelSequence, "ChannelSequence", &make_channel_sequence_type},
        {ClassId::ChannelIterator, "ChannelIterator", &make_channel_iterator_type},
        {ClassId::EventMarkerStyleSequence, "EventMarkerStyleSequence", &make_event_marker_style_sequence_type},
        {ClassId::EventMarkerStyleIterator, "EventMarkerStyleIterator", &make_event_marker_style_iterator_type},
        {ClassId::NavFile, "NavFile", &make_nav_file_type},
        {ClassId::NavFileBuilder, "NavFileBuilder", &make_nav_file_builder_type},
    }};
    // Fails the build if an entry is out of place. For example, swapping the `Unit` and
    // `ChannelUnit` rows puts id 3 at index 2 and stops compilation, instead of letting a lookup
    // by id return the wrong class.
    static_assert([] {
        for (std::size_t i = 0; i < kClassCount; ++i) {
            if (static_cast<std::size_t>(table[i].id) != i) return false;
        }
        return true;
    }());
    return table;
}

}  // namespace kpy
