// Scratch space of one dataset's read, counted against the decode's memory
// budget for as long as the read runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "hdf5/handle.hpp"
#include "korvalin/errors.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

class Scratch {
public:
    explicit Scratch(policy::Budget& budget, std::string what) noexcept : budget_(budget), what_(std::move(what)) {}
    ~Scratch() { budget_.release(counted_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // A buffer of at least `size` bytes, its contents undefined.
    std::expected<std::uint8_t*, SdkError> buffer(std::size_t which, std::size_t size) {
        Slot& slot = slots_[which];
        if (slot.size >= size) return slot.data.get();
        if (auto ok = budget_.charge(size, what_); !ok) return std::unexpected(ok.error());
        counted_ += size;
        budget_.release(slot.size);
        counted_ -= slot.size;
        slot.data.reset(new (std::nothrow) std::uint8_t[size]);
        slot.size = slot.data ? size : 0;
        if (!slot.data) return std::unexpected(out_of_memory());
        return slot.data.get();
    }

    // Counts `bytes` held elsewhere for as long as the read runs.
    std::expected<void, SdkError> count(u128 bytes) {
        if (auto ok = budget_.charge(bytes, what_); !ok) return std::unexpected(ok.error());
        counted_ += bytes;
        return {};
    }

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };
    policy::Budget& budget_;
    std::string what_;
    Slot slots_[3];
    u128 counted_ = 0;
};

}  // namespace korvalin::h5
