/*
 * Opens the groups and datasets under a parent GroupHandle and builds the slash-joined path that
 * each message names. The file length is passed on to every child. Every open first asks for the
 * link kind. A missing name gives an empty result, and any other kind must pass policy::check_link
 * before the library opens it; datasets then also go through policy::open_dataset. The required
 * forms reuse the optional ones.
 */
#include <string>

#include "codec/open.hpp"
#include "korvalin/text.hpp"
#include "policy.hpp"

namespace korvalin::codec {

namespace {

std::string child_path(std::string_view parent, std::string_view name) {
    // The root's path is empty, so its children get no leading slash; a parent of "channels" and a
    // name of "speed" give "channels/speed".
    if (parent.empty()) return std::string(name);
    std::string path(parent);
    path += '/';
    path += name;
    return path;
}

}  // namespace

std::string dataset_path(std::string_view group_path, std::string_view name) { return child_path(group_path, name); }

std::expected<std::optional<GroupHandle>, SdkError> open_optional_group(const GroupHandle& parent,
                                                                         std::string_view name) {
    auto kind = parent.group.link_kind(name);
    if (!kind) return std::unexpected(kind.error());
    // Only Missing counts as absent; an error from the link lookup itself is passed up unchanged.
    if (*kind == h5::LinkKind::Missing) return std::optional<GroupHandle>();
    // The link is checked before open_group, so a refused kind is never followed.
    if (auto ok = policy::check_link(child_path(parent.path, name), *kind); !ok) return std::unexpected(ok.error());
    auto group = parent.group.open_group(name);
    if (!group) return std::unexpected(group.error());
    return std::optional<GroupHandle>(GroupHandle{std::move(*group), child_path(parent.path, name), parent.file_len});
}

std::expected<GroupHandle, SdkError> open_required_group(const GroupHandle& parent, std::string_view name) {
    auto group = open_optional_group(parent, name);
    if (!group) return std::unexpected(group.error());
    if (*group) return std::move(**group);
    // Missing: the library's own "not found" text tells the caller why.
    auto opened = parent.group.open_group(name);
    if (!opened) return std::unexpected(opened.error());
    return GroupHandle{std::move(*opened), child_path(parent.path, name), parent.file_len};
}

std::expected<std::optional<h5::Dataset>, SdkError> open_optional_dataset(const GroupHandle& group,
                                                                           std::string_view name) {
    auto kind = group.group.link_kind(name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == h5::LinkKind::Missing) return std::optional<h5::Dataset>();
    const std::string path = dataset_path(group.path, name);
    if (auto ok = policy::check_link(path, *kind); !ok) return std::unexpected(ok.error());
    // The path feeds the messages, and file_len feeds the size guard that runs before the data is
    // read.
    auto dataset = policy::open_dataset(group.group, name, path, group.file_len);
    if (!dataset) return std::unexpected(dataset.error());
    return std::optional<h5::Dataset>(std::move(*dataset));
}

std::expected<h5::Dataset, SdkError> open_required_dataset(const GroupHandle& group, std::string_view name) {
    auto dataset = open_optional_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    if (*dataset) return std::move(**dataset);
    // Missing: the library's own "not found" text tells the caller why (a
    // name that appeared between the two looks still passes every check).
    return policy::open_dataset(group.group, name, dataset_path(group.path, name), group.file_len);
}

std::expected<void, SdkError> charge_records(const GroupHandle& group, u128 bytes) {
    // The charge is labelled with the quoted group path, so a budget failure names the group whose
    // records went over it.
    return group.group.budget().charge(bytes, "the records of group " + quoted(group.path));
}

}  // namespace korvalin::codec
