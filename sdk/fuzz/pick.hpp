// Small pieces the mutations share: little-endian fields of an image, and
// random choices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "fuzz.hpp"

namespace kvdfuzz {

// The field's value; bytes past the image's end read as zero.
inline std::uint64_t rd(const Bytes& b, std::size_t off, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && off + i < b.size(); ++i) v |= static_cast<std::uint64_t>(b[off + i]) << (8 * i);
    return v;
}

// Writes the field; bytes past the image's end are left out.
inline void wr(Bytes& b, std::size_t off, std::size_t width, std::uint64_t v) {
    for (std::size_t i = 0; i < width && off + i < b.size(); ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::size_t below(Rng& rng, std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }
inline bool chance(Rng& rng, unsigned percent) { return rng() % 100 < percent; }

template <class T>
T one_of(Rng& rng, std::initializer_list<T> values) {
    return *(values.begin() + below(rng, values.size()));
}

inline std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace kvdfuzz
