#include "brandor/src/locks.hpp"

#include "fendry3d/panic.hpp"

namespace vlx_brandor {

namespace {

// The ranks the calling thread holds, one bit per rank.
thread_local std::uint32_t HELD_RANKS = 0;

std::uint32_t bit(LockRank rank) { return std::uint32_t{1} << static_cast<unsigned>(rank); }

}  // namespace

RankHold::RankHold(LockRank rank) : rank_(rank) {
    // Any held bit at this rank or above it means the order would be broken.
    if ((HELD_RANKS & ~(bit(rank) - 1)) != 0) fendry3d::panic("lock order violated");
    HELD_RANKS |= bit(rank);
}

RankHold::~RankHold() {
    if (active_) HELD_RANKS &= ~bit(rank_);
}

}  // namespace vlx_brandor
