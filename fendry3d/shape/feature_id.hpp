#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

namespace fendry3d {

// Which feature of a shape a point query or a ray hit. The numbers are per shape (the cuboid's:
// faces 0, 1, 2 = +x, +y, +z and 3, 4, 5 = −x, −y, −z; an edge is (sign bits << 2) | direction axis;
// a vertex is its sign bits, a set bit meaning the negative side).
struct FeatureId {
    // The variant tags, in this order.
    enum class Kind : std::uint8_t { Vertex = 0, Edge = 1, Face = 2, Unknown = 3 };

    Kind kind = Kind::Unknown;
    // The feature's number within its shape; 0 for `Unknown`.
    std::uint32_t id = 0;

    static constexpr FeatureId vertex(std::uint32_t id) { return {Kind::Vertex, id}; }
    static constexpr FeatureId edge(std::uint32_t id) { return {Kind::Edge, id}; }
    static constexpr FeatureId face(std::uint32_t id) { return {Kind::Face, id}; }
    static constexpr FeatureId unknown() { return {}; }

    constexpr bool operator==(const FeatureId&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FeatureId& feature);

// Raised when a feature code already carries kind bits: the standard equality-assertion failure
// with the code's top bits on the left and 0 on the right.
[[noreturn]] void panic_feature_code_has_kind_bits(std::uint32_t top_bits);

// A 32-bit feature identifier of a contact point: two kind bits above a 30-bit code
// (00 unknown, 01 vertex, 10 edge, 11 face). Contacts compare these as plain integers.
struct PackedFeatureId {
    static constexpr std::uint32_t CODE_MASK = 0x3fff'ffff;
    static constexpr std::uint32_t HEADER_MASK = 0xc000'0000;
    static constexpr std::uint32_t HEADER_VERTEX = 0x4000'0000;
    static constexpr std::uint32_t HEADER_EDGE = 0x8000'0000;
    static constexpr std::uint32_t HEADER_FACE = 0xc000'0000;

    std::uint32_t value = 0;

    static constexpr PackedFeatureId unknown() { return {}; }
    // These panic when `code` already has either of the two kind bits set.
    static PackedFeatureId vertex(std::uint32_t code) { return {checked(code) | HEADER_VERTEX}; }
    static PackedFeatureId edge(std::uint32_t code) { return {checked(code) | HEADER_EDGE}; }
    static PackedFeatureId face(std::uint32_t code) { return {checked(code) | HEADER_FACE}; }
    // Four vertex (or edge) identifiers at once, each code checked like the single forms.
    static std::array<PackedFeatureId, 4> vertices(const std::array<std::uint32_t, 4>& codes) {
        return {vertex(codes[0]), vertex(codes[1]), vertex(codes[2]), vertex(codes[3])};
    }
    static std::array<PackedFeatureId, 4> edges(const std::array<std::uint32_t, 4>& codes) {
        return {edge(codes[0]), edge(codes[1]), edge(codes[2]), edge(codes[3])};
    }
    // The kind bits of the variant set on its number; `Unknown` packs to 0.
    static PackedFeatureId from(const FeatureId& feature) {
        switch (feature.kind) {
            case FeatureId::Kind::Vertex: return vertex(feature.id);
            case FeatureId::Kind::Edge: return edge(feature.id);
            case FeatureId::Kind::Face: return face(feature.id);
            case FeatureId::Kind::Unknown: break;
        }
        return unknown();
    }

    constexpr std::uint32_t header() const { return value & HEADER_MASK; }
    constexpr std::uint32_t code() const { return value & CODE_MASK; }
    constexpr bool is_unknown() const { return value == 0; }
    constexpr bool is_vertex() const { return header() == HEADER_VERTEX; }
    constexpr bool is_edge() const { return header() == HEADER_EDGE; }
    constexpr bool is_face() const { return header() == HEADER_FACE; }
    // Back to the tagged form. A word with no kind bits is `Unknown` whatever its code.
    constexpr FeatureId unpack() const {
        switch (header()) {
            case HEADER_VERTEX: return FeatureId::vertex(code());
            case HEADER_EDGE: return FeatureId::edge(code());
            case HEADER_FACE: return FeatureId::face(code());
            default: return FeatureId::unknown();
        }
    }

    constexpr bool operator==(const PackedFeatureId&) const = default;
    constexpr auto operator<=>(const PackedFeatureId&) const = default;

private:
    static std::uint32_t checked(std::uint32_t code) {
        if ((code & HEADER_MASK) != 0) panic_feature_code_has_kind_bits(code & HEADER_MASK);
        return code;
    }
};

std::ostream& operator<<(std::ostream& out, const PackedFeatureId& id);

}  // namespace fendry3d
