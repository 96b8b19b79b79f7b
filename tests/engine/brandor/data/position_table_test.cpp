#include "engine/brandor/data/position_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace brandor {
namespace {

// Sends every key to the same few homes, so that probe runs are long, wrap around the end of
// the table and mix keys of different homes: the cases where a removal can strand an entry.
struct CrowdedHash {
    std::size_t operator()(uint32_t key) const { return key % 3 == 0 ? 15u : key % 3; }
};

// Every key of the reference map is found with its position, and no other key is.
template <typename Table>
void expect_same(const Table& table, const std::unordered_map<uint32_t, uint32_t>& reference, uint32_t key_range) {
    ASSERT_EQ(table.size(), reference.size());
    for (uint32_t key = 0; key < key_range; ++key) {
        const uint32_t* found = table.find(key);
        const auto it = reference.find(key);
        if (it == reference.end()) {
            EXPECT_EQ(found, nullptr) << "key " << key;
        } else {
            ASSERT_NE(found, nullptr) << "key " << key;
            EXPECT_EQ(*found, it->second) << "key " << key;
        }
    }
}

// Random inserts, removals and position rewrites against a standard map, with a good hash and with
// a crowded one, through several doublings of the table.
template <typename Hash>
void run_random_against_reference(uint32_t seed) {
    PositionTable<uint32_t, Hash> table;
    std::unordered_map<uint32_t, uint32_t> reference;
    std::mt19937 rng(seed);
    constexpr uint32_t KEYS = 300;
    for (int op = 0; op < 6000; ++op) {
        const uint32_t key = rng() % KEYS;
        const uint32_t roll = rng() % 10;
        if (roll < 5) {
            if (!reference.contains(key)) {
                table.insert_new(key, static_cast<uint32_t>(op));
                reference[key] = static_cast<uint32_t>(op);
            }
        } else if (roll < 9) {
            table.erase(key);
            reference.erase(key);
        } else if (uint32_t* position = table.find_mut(key)) {
            *position += 1;
            reference[key] += 1;
        }
        if (op % 500 == 0) expect_same(table, reference, KEYS);
    }
    expect_same(table, reference, KEYS);
    for (uint32_t key = 0; key < KEYS; ++key) table.erase(key);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(7), nullptr);
}

TEST(PositionTable, MatchesAStandardMapUnderRandomChanges) {
    for (uint32_t seed : {1u, 2u, 3u}) run_random_against_reference<std::hash<uint32_t>>(seed);
}

TEST(PositionTable, RemovalKeepsLaterKeysOfACrowdedRunReachable) {
    for (uint32_t seed : {4u, 5u, 6u}) run_random_against_reference<CrowdedHash>(seed);
}

TEST(PositionTable, EmptyTableFindsNothingAndIgnoresRemovals) {
    PositionTable<uint32_t> table;
    EXPECT_EQ(table.find(0), nullptr);
    table.erase(0);
    EXPECT_TRUE(table.empty());
    table.insert_new(0, 9);
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_EQ(*table.find(0), 9u);
    EXPECT_FALSE(table.contains(1));
}

}  // namespace
}  // namespace brandor
