#pragma once

#include <cstdint>

namespace brandor {

// The common part of the engine's bit-flag types (change flags, locked axes, hooks, events): a word of
// bits with set operations. `Self` is the flag type itself, so flags of different types never mix.
// The conversions to and from uint32_t are explicit; modified lists read the `IN_MODIFIED_SET` bit
// through them.
template <typename Self, typename Bits>
struct FlagSet {
    Bits bits = 0;

    constexpr FlagSet() = default;
    constexpr explicit FlagSet(Bits b) : bits(b) {}
    constexpr explicit operator uint32_t() const { return static_cast<uint32_t>(bits); }

    static constexpr Self empty() { return Self(Bits(0)); }

    constexpr bool is_empty() const { return bits == 0; }
    // True when every bit of `other` is set here.
    constexpr bool contains(Self other) const { return (bits & other.bits) == other.bits; }
    // True when at least one bit of `other` is set here.
    constexpr bool intersects(Self other) const { return (bits & other.bits) != 0; }
    constexpr void insert(Self other) { bits = static_cast<Bits>(bits | other.bits); }
    constexpr void remove(Self other) { bits = static_cast<Bits>(bits & ~other.bits); }
    // Sets or clears the bits of `other`.
    constexpr void set(Self other, bool on) {
        if (on) insert(other);
        else remove(other);
    }

    friend constexpr Self operator|(Self a, Self b) { return Self(static_cast<Bits>(a.bits | b.bits)); }
    friend constexpr Self operator&(Self a, Self b) { return Self(static_cast<Bits>(a.bits & b.bits)); }
    friend constexpr Self operator~(Self a) { return Self(static_cast<Bits>(~a.bits)); }
    friend constexpr Self& operator|=(Self& a, Self b) {
        a.insert(b);
        return a;
    }
    friend constexpr Self& operator&=(Self& a, Self b) {
        a.bits = static_cast<Bits>(a.bits & b.bits);
        return a;
    }
    friend constexpr bool operator==(Self a, Self b) { return a.bits == b.bits; }
};

}  // namespace brandor
