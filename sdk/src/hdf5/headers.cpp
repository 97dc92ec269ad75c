#include "hdf5/headers.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "korvalin/text.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

namespace {

using policy::refusal;

// Where the header of an open object lies in the file, as the library found
// it; absent when the library cannot tell (the call that follows then
// fails with its own text).
std::optional<std::uint64_t> header_address(hid_t object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Oget_info3(object, &info, H5O_INFO_BASIC) < 0 || H5VLnative_token_to_addr(object, info.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5O_info_t info;
    if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.addr;
#endif
}

// The messages of the header at `address`, or a refusal naming `object`.
std::expected<std::vector<raw::Message>, SdkError> messages_of(const raw::Image& image, std::uint64_t address,
                                                               const std::string& object) {
    auto messages = raw::header_messages(image, address);
    if (!messages) return std::unexpected(refusal("the object header of " + object + " " + messages.error()));
    return std::move(*messages);
}

// Messages of a header kept elsewhere, in the file's table of shared
// messages or another object's header, which the library follows as it
// decodes them.
std::expected<void, SdkError> check_shared_messages(const std::vector<raw::Message>& messages,
                                                    const raw::Image& image, const std::string& text) {
    for (const raw::Message& message : messages) {
        if ((message.flags & raw::kMessageShared) == 0) continue;
        if (auto ok = raw::check_shared_reference(image, message.body); !ok)
            return std::unexpected(refusal(text + " has a message that " + ok.error()));
    }
    return {};
}

// The structures of a group's header the library reads to look a name up in
// the group or list it: its link info (newer groups) or symbol table (older
// ones), looked at before any lookup.
std::expected<void, SdkError> check_group_header(const std::vector<raw::Message>& messages, const raw::Image& image,
                                                 const std::string& text) {
    if (auto ok = check_shared_messages(messages, image, text); !ok) return ok;
    for (const raw::Message& message : messages) {
        if (message.type == raw::kLinkInfoMessage) {
            if (auto ok = raw::check_storage_info_message(image, message.type, message.body); !ok)
                return std::unexpected(refusal(text + " has a link info message that " + ok.error()));
        } else if (message.type == raw::kSymbolTableMessage) {
            if (auto ok = raw::check_symbol_table_message(image, message.body); !ok)
                return std::unexpected(refusal(text + " has a symbol table message that " + ok.error()));
        }
    }
    return {};
}

// The bytes of one element of a dataset whose datatype message is
// `message`; a shared one is the committed datatype's, in the header it
// names. Absent when it cannot be told.
std::optional<std::uint64_t> dataset_element_size(const raw::Message& message, const raw::Image& image) {
    if ((message.flags & raw::kMessageShared) == 0) return raw::element_size(image, message.body);
    const auto address = raw::shared_header_address(image, message.body);
    if (!address) return std::nullopt;
    auto committed = raw::header_messages(image, *address);
    if (!committed) return std::nullopt;
    for (const raw::Message& m : *committed)
        if (m.type == raw::kDatatypeMessage && (m.flags & raw::kMessageShared) == 0)
            return raw::element_size(image, m.body);
    return std::nullopt;
}

// The messages of a dataset's header the library decodes as it opens the
// dataset: its dataspace, datatype, fill value and layout, with the chunk
// index the layout names. What the library would refuse only once it has
// started to open the dataset is refused here too: a failed open keeps
// memory of the library's for good.
std::expected<void, SdkError> check_dataset_header(const std::vector<raw::Message>& messages,
                                                   const raw::Image& image, const std::string& shown) {
    if (auto ok = check_shared_messages(messages, image, shown); !ok) return ok;
    std::span<const std::uint8_t> dataspace;
    std::optional<std::uint64_t> element;
    for (const raw::Message& message : messages) {
        if (message.type == raw::kDatatypeMessage) element = dataset_element_size(message, image);
        if ((message.flags & raw::kMessageShared) != 0) continue;
        if (message.type == raw::kDataspaceMessage) {
            if (auto ok = raw::check_dataspace(image, message.body); !ok)
                return std::unexpected(refusal(shown + ": " + ok.error()));
            if (auto ok = raw::check_dataset_extent(image, message.body); !ok)
                return std::unexpected(refusal(shown + ": " + ok.error()));
            dataspace = message.body;
        } else if (message.type == raw::kDatatypeMessage) {
            if (auto ok = raw::check_datatype(message.body); !ok)
                return std::unexpected(refusal(shown + " has a datatype message that " + ok.error()));
        } else if (message.type == raw::kFillValueMessage || message.type == raw::kOldFillValueMessage) {
            if (auto ok = raw::check_fill_value_message(message.type, message.body); !ok)
                return std::unexpected(refusal(shown + " has a fill value message that " + ok.error()));
        }
    }
    // The library fails to open a dataset without any of these only once it
    // has set the dataset up, and keeps what it set up.
    for (const auto& [type, name] : {std::pair{raw::kDataspaceMessage, "dataspace"},
                                     std::pair{raw::kDatatypeMessage, "datatype"},
                                     std::pair{raw::kLayoutMessage, "layout"}}) {
        const bool found = std::any_of(messages.begin(), messages.end(),
                                       [type = type](const raw::Message& m) { return m.type == type; });
        if (!found) return std::unexpected(refusal(shown + " has no " + name + " message"));
    }
    for (const raw::Message& message : messages) {
        if (message.type != raw::kLayoutMessage) continue;
        if (auto ok = raw::check_layout_message(image, message.body); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
        if (auto ok = raw::check_chunk_shape(image, message.body, dataspace, element); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
        if (auto ok = raw::check_compact_size(image, message.body, dataspace, element); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
        if (auto ok = raw::check_chunk_index(image, message.body, dataspace); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
    }
    return {};
}

}  // namespace

std::string group_text(const std::string& path) { return path.empty() ? "the root group" : "group " + quoted(path); }

std::optional<std::uint64_t> dataset_address(hid_t group, const std::string& name, hid_t lapl) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Oget_info_by_name3(group, name.c_str(), &info, H5O_INFO_BASIC, lapl) < 0 || info.type != H5O_TYPE_DATASET ||
        H5VLnative_token_to_addr(group, info.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5O_info_t info;
    if (H5Oget_info_by_name2(group, name.c_str(), &info, H5O_INFO_BASIC, lapl) < 0 || info.type != H5O_TYPE_DATASET) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.addr;
#endif
}

std::optional<std::uint64_t> link_target(hid_t group, const std::string& name, hid_t lapl) {
#if H5_VERSION_GE(1, 12, 0)
    H5L_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Lget_info2(group, name.c_str(), &info, lapl) < 0 || info.type != H5L_TYPE_HARD ||
        H5VLnative_token_to_addr(group, info.u.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5L_info_t info;
    if (H5Lget_info(group, name.c_str(), &info, lapl) < 0 || info.type != H5L_TYPE_HARD) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.u.address;
#endif
}

std::expected<void, SdkError> check_group(const raw::Image& image, std::optional<std::uint64_t> address, hid_t group,
                                          const std::string& text) {
    if (!address) address = header_address(group);
    if (!address) return {};
    auto messages = messages_of(image, *address, text);
    if (!messages) return std::unexpected(messages.error());
    return check_group_header(*messages, image, text);
}

std::expected<void, SdkError> check_opening_headers(const raw::Image& image, const raw::Superblock& superblock) {
    // The library refuses a file shorter than its superblock says before it
    // loads any header.
    if (superblock.truncated) return {};
    if (auto root = messages_of(image, superblock.root, group_text("")); !root) return std::unexpected(root.error());
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    if (superblock.extension != kNone)
        if (auto extension = messages_of(image, superblock.extension, "the superblock extension"); !extension)
            return std::unexpected(extension.error());
    return {};
}

std::expected<void, SdkError> check_dataset(const raw::Image& image, std::uint64_t address, const std::string& shown) {
    auto messages = messages_of(image, address, shown);
    if (!messages) return std::unexpected(messages.error());
    return check_dataset_header(*messages, image, shown);
}

// HDF5 1.10 reads an attribute's data past the end of its message when the
// sizes in it disagree, and a message that fails to decode while the
// library builds its table of an object's attributes leaves entries it then
// frees without having filled them.
std::expected<void, SdkError> check_attribute_messages(hid_t object, const raw::Image& image,
                                                       const std::string& owner) {
    const auto address = header_address(object);
    if (!address) return {};
    auto messages = messages_of(image, *address, owner);
    if (!messages) return std::unexpected(messages.error());
    for (const raw::Message& message : *messages) {
        if (message.type == raw::kAttributeInfoMessage) {
            if (auto ok = raw::check_storage_info_message(image, message.type, message.body); !ok)
                return std::unexpected(refusal(owner + " has an attribute info message that " + ok.error()));
            continue;
        }
        if (message.type != raw::kAttributeMessage) continue;
        if ((message.flags & raw::kMessageShared) != 0) {
            if (auto ok = raw::check_shared_reference(image, message.body); !ok)
                return std::unexpected(refusal(owner + " has an attribute message that " + ok.error()));
            continue;
        }
        if (auto ok = raw::check_attribute_message(image, message.body, owner); !ok)
            return std::unexpected(refusal(ok.error()));
    }
    return {};
}

// The links of a newer group are messages of its header, which the library
// decodes into a table to list them; when one fails to decode, HDF5 1.10
// frees entries of that table it never filled.
std::expected<void, SdkError> check_link_messages(hid_t group, const raw::Image& image, const std::string& text) {
    const auto address = header_address(group);
    if (!address) return {};
    auto messages = messages_of(image, *address, text);
    if (!messages) return std::unexpected(messages.error());
    for (const raw::Message& message : *messages) {
        if (message.type != raw::kLinkMessage) continue;
        if (auto ok = raw::check_link_message(image, message.body); !ok)
            return std::unexpected(refusal(text + " has a link message that " + ok.error()));
    }
    return {};
}

}  // namespace korvalin::h5
