#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "korvalin/text.hpp"
#include "korvalin/units.hpp"
#include "codec/decoder.hpp"
#include "policy.hpp"

namespace korvalin::codec {

namespace {

namespace table = schema::channels;

std::vector<std::string> components_of(const h5::AttributeMap& attributes) {
    const auto it = attributes.find(table::kComponents);
    if (it == attributes.end() || it->second.type != h5::AttributeValue::Class::String) return {};
    const h5::AttributeValue& value = it->second;
    if (value.shape == h5::AttributeValue::Shape::List) return value.strings;
    if (value.shape == h5::AttributeValue::Shape::Scalar && value.strings.size() == 1) return value.strings;
    return {};
}

std::optional<double> period_of(const h5::AttributeMap& attributes) {
    const auto it = attributes.find(table::kPeriodDeg);
    if (it == attributes.end() || it->second.type != h5::AttributeValue::Class::Float) return std::nullopt;
    const h5::AttributeValue& value = it->second;
    if (value.shape == h5::AttributeValue::Shape::Other || value.floats.size() != 1) return std::nullopt;
    return value.floats.front();
}

// A channel name the encoder could not write back as a member of
// `channels`: the empty name, one with a slash (a path, not a name), "."
// (the group itself).
bool writable_name(std::string_view name) {
    return !name.empty() && name != "." && name.find('/') == std::string_view::npos;
}

std::expected<Channel, SdkError> read_channel(const GroupHandle& channels, const h5::Member& member) {
    const std::string path = dataset_path(channels.path, member.name);
    if (auto ok = policy::check_link(path, member.kind); !ok) return std::unexpected(ok.error());
    auto subgroup = channels.group.open_member_group(member, path);
    if (!subgroup) return std::unexpected(subgroup.error());
    const GroupHandle channel{std::move(*subgroup), path, channels.file_len};

    static constexpr auto kWanted = wanted_of(table::kAttributes);
    auto attributes = channel.group.read_attributes(kWanted);
    if (!attributes) return std::unexpected(attributes.error());
    auto time = read_required(channel, table::time);
    if (!time) return std::unexpected(time.error());
    const std::uint64_t n = time->size();

    // The times are made before the values are read, so that the time
    // column is gone by then; a time out of range is reported after the
    // checks of the values, as their order has it.
    if (auto ok = channel.group.budget().charge(static_cast<u128>(n) * sizeof(UtcDateTime),
                                                "the times of channel " + quoted(path));
        !ok)
        return std::unexpected(ok.error());
    Channel result;
    result.times.reserve(time->size());
    std::optional<std::size_t> bad_time;
    for (std::size_t i = 0; i < time->size(); ++i) {
        const auto at = try_from_unix_us((*time)[i]);
        if (!at) {
            bad_time = i;
            break;
        }
        result.times.push_back(*at);
    }
    const std::int64_t bad_value = bad_time ? (*time)[*bad_time] : 0;
    *time = {};

    // A channel keeps its values in a plain vector.
    auto value = read_required(channel, table::value.name, as_f64_vector);
    if (!value) return std::unexpected(value.error());
    std::vector<std::string> components = components_of(*attributes);
    const std::uint64_t width = std::max<std::uint64_t>(1, components.size());
    const std::uint64_t expected =
        n > std::numeric_limits<std::uint64_t>::max() / width ? std::numeric_limits<std::uint64_t>::max() : n * width;
    if (value->size() != expected)
        return std::unexpected(row_count_mismatch(table::value, expected, value->size()));
    if (bad_time) {
        auto at = time_from_us(table::time, *bad_time, bad_value);
        if (!at) return std::unexpected(at.error());
    }
    if (auto unit = attribute_text(*attributes, table::kUnit)) result.unit = ChannelUnit::from_stored(*unit);
    result.period_deg = period_of(*attributes);
    result.description = attribute_text(*attributes, table::kDescription);
    result.name = member.name;
    result.values = std::move(*value);
    result.components = std::move(components);
    return result;
}

}  // namespace

std::expected<std::vector<Channel>, SdkError> read_channels(const GroupHandle& root) {
    auto group = open_optional_group(root, table::kGroup);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::vector<Channel>();
    const GroupHandle& channels = **group;

    // One pass over the group lists every member; each is then opened by
    // where its link leads.
    auto members = channels.group.members();
    if (!members) return std::unexpected(members.error());
    // Names the encoder could not write back are refused before anything
    // is read: a damaged group can list one name twice, or names no link
    // can have.
    {
        std::vector<std::string_view> names;
        names.reserve(members->size());
        for (const h5::Member& member : *members) {
            if (!writable_name(member.name))
                return std::unexpected(sdk_error::Hdf5{"group " + quoted(table::kGroup) + " has a member named " +
                                                       quoted(member.name) + ", which no channel can be named"});
            names.push_back(member.name);
        }
        std::sort(names.begin(), names.end());
        const auto twice = std::adjacent_find(names.begin(), names.end());
        if (twice != names.end())
            return std::unexpected(
                sdk_error::Hdf5{"group " + quoted(table::kGroup) + " has two members named " + quoted(*twice)});
    }
    if (auto ok = channels.group.budget().charge(static_cast<u128>(members->size()) * sizeof(Channel),
                                                 "the channel list");
        !ok)
        return std::unexpected(ok.error());
    std::vector<Channel> out;
    out.reserve(members->size());
    for (const h5::Member& member : *members) {
        auto channel = read_channel(channels, member);
        if (!channel) return std::unexpected(channel.error());
        out.push_back(std::move(*channel));
    }
    // Byte-wise order of the names (std::string compares bytes unsigned).
    std::stable_sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) { return a.name < b.name; });
    return out;
}

}  // namespace korvalin::codec
