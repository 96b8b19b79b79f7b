/*
 * Words the failure for a code that overlaps the kind bits, and prints both identifier forms as
 * text.
 */
#include "fendry3d/shape/feature_id.hpp"

#include <ostream>
#include <string>

#include "fendry3d/panic.hpp"

namespace fendry3d {

void panic_feature_code_has_kind_bits(std::uint32_t top_bits) {
    // Printed in decimal: vertex(0x40000005) reports left as 1073741824.
    panic("assertion `left == right` failed\n  left: " + std::to_string(top_bits) + "\n right: 0");
}

std::ostream& operator<<(std::ostream& out, const FeatureId& feature) {
    switch (feature.kind) {
        case FeatureId::Kind::Vertex: return out << "Vertex(" << feature.id << ")";
        case FeatureId::Kind::Edge: return out << "Edge(" << feature.id << ")";
        case FeatureId::Kind::Face: return out << "Face(" << feature.id << ")";
        case FeatureId::Kind::Unknown: break;
    }
    // The id is left out, even if nonzero.
    return out << "Unknown";
}

std::ostream& operator<<(std::ostream& out, const PackedFeatureId& id) {
    // Hex is sticky, so without std::dec later integers on this stream would print in hex too.
    return out << "PackedFeatureId(0x" << std::hex << id.value << std::dec << ")";
}

}  // namespace fendry3d
