// Column buffers shared by the encoder and the decoder.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvalin {

// An allocator that leaves new elements of a trivial type uninitialised: a
// column buffer is about to be overwritten whole, and filling it with zeros
// first would touch every page of it twice.
template <class T>
struct DefaultInitAllocator {
    using value_type = T;
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator&) noexcept { return true; }
};

// A whole column of a table, as the encoder builds it and as the decoder
// reads it: its elements start out uninitialised.
template <class T>
using Column = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace korvalin
