#include "classes.hpp"

namespace kpy {

const std::array<ClassEntry, kClassCount>& class_table() noexcept {
    static constexpr std::array<ClassEntry, kClassCount> table{{
        {ClassId::Satellite, "Satellite", nullptr},
        {ClassId::SatelliteReport, "SatelliteReport", nullptr},
        {ClassId::Unit, "Unit", &make_unit_type},
        {ClassId::ChannelUnit, "ChannelUnit", &make_channel_unit_type},
        {ClassId::Channel, "Channel", nullptr},
        {ClassId::NavFix, "NavFix", nullptr},
        {ClassId::Annotation, "Annotation", nullptr},
        {ClassId::Meta, "Meta", nullptr},
        {ClassId::NavPoint, "NavPoint", nullptr},
        {ClassId::Marker, "Marker", nullptr},
        {ClassId::EventMarker, "EventMarker", nullptr},
        {ClassId::EventMarkerStyle, "EventMarkerStyle", nullptr},
        {ClassId::EventMarkerPoint, "EventMarkerPoint", nullptr},
        {ClassId::NavPointSequence, "NavPointSequence", nullptr},
        {ClassId::NavPointIterator, "NavPointIterator", nullptr},
        {ClassId::MarkerSequence, "MarkerSequence", nullptr},
        {ClassId::MarkerIterator, "MarkerIterator", nullptr},
        {ClassId::EventMarkerPointSequence, "EventMarkerPointSequence", nullptr},
        {ClassId::EventMarkerPointIterator, "EventMarkerPointIterator", nullptr},
        {ClassId::ChannelSequence, "ChannelSequence", nullptr},
        {ClassId::ChannelIterator, "ChannelIterator", nullptr},
        {ClassId::EventMarkerStyleSequence, "EventMarkerStyleSequence", nullptr},
        {ClassId::EventMarkerStyleIterator, "EventMarkerStyleIterator", nullptr},
        {ClassId::NavFile, "NavFile", nullptr},
        {ClassId::NavFileBuilder, "NavFileBuilder", nullptr},
    }};
    static_assert([] {
        for (std::size_t i = 0; i < kClassCount; ++i) {
            if (static_cast<std::size_t>(table[i].id) != i) return false;
        }
        return true;
    }());
    return table;
}

}  // namespace kpy
