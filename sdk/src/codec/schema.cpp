/*
 * Supplies the two functions the schema header declares: an attribute's text, where a code list is
 * built from an enumeration's code table on first use and kept in a function-local static, and a
 * dataset's "group/name" path.
 */
#include "codec/schema.hpp"

#include <string>

#include "korvalin/enums.hpp"

namespace korvalin::codec::schema {

namespace {

// "code=name" for each code of a table in ascending order, joined by ",".
template <class Member>
std::string code_list(std::size_t count, std::optional<Member> (*from_code)(std::uint8_t) noexcept,
                      std::string_view (*name_of)(Member) noexcept) {
    std::string text;
    for (std::size_t code = 0; code < count; ++code) {
        const auto member = from_code(static_cast<std::uint8_t>(code));
        // Codes with no member are skipped without leaving a gap in the text: with members only at
        // 0 and 2, the list holds two pairs.
        if (!member) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(code);
        text += '=';
        text += name_of(*member);
    }
    return text;
}

}  // namespace

std::string_view text_of(const Attribute& attribute) {
    switch (attribute.codes) {
        case CodeList::None: break;
        case CodeList::Constellation: {
            // Built on the first call only; the static outlives every caller, so the returned view
            // stays valid.
            static const std::string text =
                code_list(kConstellationCount, constellation_from_code, constellation_display);
            return text;
        }
        case CodeList::MarkerIcon: {
            static const std::string text = code_list(kMarkerIconCount, marker_icon_from_code, marker_icon_name);
            return text;
        }
    }
    // CodeList::None uses the spelled text.
    return attribute.text;
}

std::string path_of(const Dataset& dataset) {
    std::string path(dataset.group);
    path += '/';
    path += dataset.name;
    return path;
}

}  // namespace korvalin::codec::schema
