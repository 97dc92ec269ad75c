// SipHash-1-3 with both keys zero: the hash of the unit classes, which must
// be the same in every process and on every platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kpy {

// Streams bytes through SipHash-1-3: one compression round per full 8-byte block, and three extra
// rounds in `finish`.
class SipHasher13 {
public:
    // The shifts fix little-endian byte order, so the hash does not depend on the host: 0x0102 is
    // written as 02, 01, then six zero bytes.
    void write_u64(std::uint64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        write(bytes, 8);
    }
    void write_u8(std::uint8_t value) { write(&value, 1); }
    // Writes the bytes of the text only, with no length or terminator. "ab" then "c" hashes the
    // same as "a" then "bc".
    void write_text(std::string_view text) {
        write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

    // Works on a copy of the state, so `finish` may be called more than once, and more bytes may
    // still be written after it.
    std::uint64_t finish() const {
        State s = state_;
        // The last block puts the low byte of the total length above the pending bytes. After 10
        // bytes, 10 sits in the top byte and two bytes remain in `tail_`.
        const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
        s.v3 ^= b;
        round(s);
        s.v0 ^= b;
        s.v2 ^= 0xff;
        round(s);
        round(s);
        round(s);
        return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    }

private:
    struct State {
        // The initial words with k0 = k1 = 0.
        std::uint64_t v0 = 0x736f6d6570736575ull;
        std::uint64_t v1 = 0x646f72616e646f6dull;
        std::uint64_t v2 = 0x6c7967656e657261ull;
        std::uint64_t v3 = 0x7465646279746573ull;
    };

    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void round(State& s) {
        s.v0 += s.v1; s.v1 = rotl(s.v1, 13); s.v1 ^= s.v0; s.v0 = rotl(s.v0, 32);
        s.v2 += s.v3; s.v3 = rotl(s.v3, 16); s.v3 ^= s.v2;
        s.v0 += s.v3; s.v3 = rotl(s.v3, 21); s.v3 ^= s.v0;
        s.v2 += s.v1; s.v1 = rotl(s.v1, 17); s.v1 ^= s.v2; s.v2 = rotl(s.v2, 32);
    }

    // Bytes gather little-endian in `tail_`. Every eighth byte triggers one compression round and
    // clears the buffer.
    void write(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * ntail_);
            ++ntail_;
            if (ntail_ == 8) {
                state_.v3 ^= tail_;
                round(state_);
                state_.v0 ^= tail_;
                tail_ = 0;
                ntail_ = 0;
            }
        }
        length_ += size;
    }

    State state_;
    std::uint64_t tail_ = 0;
    unsigned ntail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace kpy
