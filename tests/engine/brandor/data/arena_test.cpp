/*
 * Checks handle-based storage from the outside: an arena that gives out slot-and-generation
 * handles, a side table addressed by the same handles, typed handle wrappers, and a queue of
 * changed objects. An arena insertion takes the head of a free list and stamps the slot with the
 * arena's current generation; a successful removal raises that generation and puts the slot back
 * at the head. A handle kept past its object's removal therefore stops matching, even once its
 * slot is reused. Expected slots and generations follow from the exact order of insertions and
 * removals in each test, so moving one such call changes the numbers after it.
 */
#include "engine/brandor/data/arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/brandor/data/coarena.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/index.hpp"
#include "engine/brandor/data/modified_objects.hpp"

namespace brandor {
namespace {

// The slots of the free list, from the head.
template <typename T>
std::vector<uint32_t> free_list(const Arena<T>& arena) {
    std::vector<uint32_t> slots;
    // Follows the links from slot to slot until one has no successor. The result is also the order
    // in which coming insertions will take the slots, which is why the tests compare it as a
    // sequence and not as a set.
    for (auto slot = arena.free_list_head(); slot; slot = arena.items()[*slot].free()->next_free)
        slots.push_back(*slot);
    return slots;
}

TEST(Arena, WithCapacityChainsFreeSlotsInOrder) {
    struct Case {
        std::size_t requested, slots;
    };
    // A request for zero slots still yields one, so an arena starts with a slot to hand out; the
    // other sizes are kept exactly.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}}) {
        const Arena<int> arena = Arena<int>::with_capacity(c.requested);
        EXPECT_EQ(arena.capacity(), c.slots);
        EXPECT_EQ(arena.len(), 0u);
        EXPECT_TRUE(arena.is_empty());
        EXPECT_EQ(arena.generation(), 0u);
        std::vector<uint32_t> expected;
        for (uint32_t s = 0; s < c.slots; ++s) expected.push_back(s);
        EXPECT_EQ(free_list(arena), expected);
    }
}

TEST(Arena, InsertTakesSlotsInOrderUnderTheCurrentGeneration) {
    Arena<std::string> arena = Arena<std::string>::with_capacity(4);
    for (uint32_t i = 0; i < 4; ++i) {
        const Index h = arena.insert("v" + std::to_string(i));
        EXPECT_EQ(h, Index(i, 0));
        EXPECT_EQ(*arena.get(h), "v" + std::to_string(i));
    }
    EXPECT_EQ(arena.len(), 4u);
    EXPECT_EQ(arena.capacity(), 4u);
    // The fourth insertion used up the last free slot without growing, so a full arena shows as an
    // empty free list. Growth waits for the next insertion.
    EXPECT_FALSE(arena.free_list_head().has_value());
}

TEST(Arena, GrowsByDoublingFromOneSlot) {
    Arena<int> arena = Arena<int>::with_capacity(0);
    // Slot counts after each insertion: the one slot first, then 2, 4, 4, 8, …
    const std::size_t expected_capacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        const Index h = arena.insert(i * 10);
        // Nothing is removed here, so the generation stays 0 and the slots run on without a gap
        // across each growth.
        EXPECT_EQ(h, Index(static_cast<uint32_t>(i), 0));
        EXPECT_EQ(arena.capacity(), expected_capacity[i]) << "after insertion " << i;
    }
    EXPECT_EQ(arena.len(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(arena[Index(static_cast<uint32_t>(i), 0)], i * 10);
}

TEST(Arena, GrowthChainsNewSlotsInFrontOfTheOldFreeList) {
    // Growth on an empty free list: the new slots end the list.
    Arena<int> arena = Arena<int>::with_capacity(2);
    // With slots 0 and 1 taken, removing slot 0 leaves the list {0}. Value 3 goes back into slot
    // 0; value 4 finds the list empty, doubles the arena to 4 slots, takes slot 2 and leaves slot
    // 3.
    const Index a = arena.insert(1);
    arena.insert(2);
    ASSERT_TRUE(arena.remove(a));
    EXPECT_EQ(free_list(arena), std::vector<uint32_t>{0});
    arena.insert(3);
    arena.insert(4);
    EXPECT_EQ(arena.capacity(), 4u);
    EXPECT_EQ(free_list(arena), std::vector<uint32_t>{3});

    // Forced growth with free slots left: slots k … 2k−1 go in front of the old list.
    Arena<int> forced = Arena<int>::with_capacity(2);
    forced.insert(1);
    // Called directly, this grows although slot 1 is still free. With k = 2 the new slots are 2
    // and 3: the value takes 2, and 3 now links to the old head 1. Dropping the old list at this
    // point would lose slot 1 for good.
    EXPECT_EQ(forced.insert_slow_path(2), Index(2, 0));
    EXPECT_EQ(forced.capacity(), 4u);
    EXPECT_EQ(free_list(forced), (std::vector<uint32_t>{3, 1}));
}

TEST(Arena, RemoveAndReinsertBumpsTheGeneration) {
    // Slots 0 to 2 get occupied and slot 3 stays free, which decides the slots expected below:
    // after slot 1 is reused, value 4 takes slot 3, and value 5 makes the arena grow and takes
    // slot 4.
    Arena<int> arena = Arena<int>::with_capacity(4);
    const Index a = arena.insert(1);
    const Index b = arena.insert(2);
    const Index c = arena.insert(3);

    EXPECT_EQ(arena.remove(b), std::optional<int>(2));
    EXPECT_EQ(arena.generation(), 1u);
    EXPECT_EQ(arena.len(), 2u);
    EXPECT_FALSE(arena.contains(b));
    EXPECT_EQ(arena.get(b), nullptr);

    // Last freed, first reused, one generation higher; the old handle still finds nothing.
    const Index b2 = arena.insert(20);
    EXPECT_EQ(b2, Index(1, 1));
    EXPECT_NE(b2, b);
    EXPECT_EQ(arena.get(b), nullptr);
    EXPECT_EQ(*arena.get(b2), 20);

    // Every insertion until the next removal carries the same generation.
    EXPECT_EQ(arena.insert(4), Index(3, 1));
    EXPECT_EQ(arena.insert(5), Index(4, 1));

    // Two removals, two reuses: LIFO order.
    arena.remove(a);
    arena.remove(c);
    // The generation counts removals over the whole arena, not per slot: one earlier removal and
    // two here make 3. Both reused slots get 3, although each was freed only once.
    EXPECT_EQ(arena.generation(), 3u);
    EXPECT_EQ(arena.insert(6), Index(2, 3));
    EXPECT_EQ(arena.insert(7), Index(0, 3));
}

TEST(Arena, DoubleRemovalAndStaleHandlesChangeNothing) {
    Arena<int> arena = Arena<int>::with_capacity(2);
    const Index a = arena.insert(1);
    ASSERT_TRUE(arena.remove(a));
    // Taken after the first removal, so that the repeated one can be seen to leave the list alone.
    // Pushing slot 0 a second time would link it to itself, and walking the list would not end.
    const auto head = arena.free_list_head();
    EXPECT_EQ(arena.remove(a), std::nullopt);
    EXPECT_EQ(arena.generation(), 1u);
    EXPECT_EQ(arena.len(), 0u);
    EXPECT_EQ(arena.free_list_head(), head);

    // Handles never issued: a wrong generation, an out-of-range slot, the invalid handle.
    const Index live = arena.insert(5);
    // The live handle is slot 0 under generation 1, so the first bad handle names an occupied slot
    // under generation 2. Matching the slot alone would wrongly remove the live value.
    for (const Index bad : {Index(live.index, live.generation + 1), Index(99, 0), Index::invalid()}) {
        EXPECT_FALSE(arena.contains(bad));
        EXPECT_EQ(arena.get_mut(bad), nullptr);
        EXPECT_EQ(arena.remove(bad), std::nullopt);
    }
    EXPECT_EQ(arena.len(), 1u);
    EXPECT_EQ(arena.generation(), 1u);
}

TEST(Arena, IndexingAStaleHandleFails) {
    Arena<int> arena = Arena<int>::with_capacity(1);
    const Index a = arena.insert(7);
    arena[a] = 8;
    EXPECT_EQ(arena.index(a), 8);
    arena.remove(a);
    // Caught by hand because the message is checked as well as the type. Indexing a stale handle
    // panics, whereas get() returns null for it.
    try {
        arena.index(a);
        FAIL() << "indexing a removed handle must fail";
    } catch (const fendry3d::Panic& e) {
        EXPECT_STREQ(e.what(), "No element at index");
    }
    EXPECT_THROW(arena.index_mut(Index(5, 0)), fendry3d::Panic);
}

TEST(Arena, IteratesOccupiedSlotsInSlotOrder) {
    Arena<int> arena = Arena<int>::with_capacity(4);
    std::vector<Index> handles;
    // Six insertions grow the four slots to eight. Iteration must then skip the two removed slots,
    // 1 and 4, and also slots 6 and 7, which were never filled.
    for (int i = 0; i < 6; ++i) handles.push_back(arena.insert(i));
    arena.remove(handles[1]);
    arena.remove(handles[4]);

    std::vector<std::pair<Index, int>> seen;
    for (auto [h, v] : arena) seen.emplace_back(h, v);
    const std::vector<std::pair<Index, int>> expected = {
        {Index(0, 0), 0}, {Index(2, 0), 2}, {Index(3, 0), 3}, {Index(5, 0), 5}};
    EXPECT_EQ(seen, expected);

    // The addition reaches the stored value, as the next check shows, so v refers into the arena
    // even though the pair itself is taken by value.
    for (auto [h, v] : arena) v += 100;
    EXPECT_EQ(arena[handles[3]], 103);

    const Arena<int>& view = arena;
    int sum = 0;
    for (auto [h, v] : view) sum += v;
    EXPECT_EQ(sum, 100 + 102 + 103 + 105);
}

TEST(Arena, HoldsMoveOnlyValues) {
    Arena<std::unique_ptr<int>> arena = Arena<std::unique_ptr<int>>::with_capacity(1);
    const Index a = arena.insert(std::make_unique<int>(3));
    arena.insert(std::make_unique<int>(4));  // grows, moving the first value
    EXPECT_EQ(**arena.get(a), 3);
    // The value is moved out to the caller, who then owns it; a unique_ptr could not be returned
    // by copy.
    std::optional<std::unique_ptr<int>> out = arena.remove(a);
    ASSERT_TRUE(out);
    EXPECT_EQ(**out, 3);
}

// A value larger than a cache line, as the bodies and colliders are.
struct Wide {
    // The 16-byte alignment keeps the value from starting before byte 16 of a slot. The members
    // take 4 + 440 = 444 bytes, which the alignment rounds up to 448.
    alignas(16) int first = 0;
    char rest[440] = {};
    bool operator==(const Wide& o) const { return first == o.first; }
};

// Values inserted under generations above 0 stay found, through their handles, after growth moves
// every slot, in a copy and in an assigned arena; their slots start where the layout says.
template <typename T>
void check_handles_survive_moves(T (*make)(int), int (*read)(const T&)) {
    // The two throwaway values raise the generation before each kept one. The value -1 takes slot
    // 0 and its removal makes the generation 1, so a is (0, 1); -2 takes slot 1 and its removal
    // makes it 2, so b is (1, 2). The arena has not grown yet.
    Arena<T> arena = Arena<T>::with_capacity(2);
    arena.remove(arena.insert(make(-1)));
    const Index a = arena.insert(make(1));
    arena.remove(arena.insert(make(-2)));
    const Index b = arena.insert(make(2));
    ASSERT_EQ(a, Index(0, 1));
    ASSERT_EQ(b, Index(1, 2));
    std::vector<Index> grown;
    // Seven more values make nine in all, so the capacity goes from 2 through 4 and 8 to 16, and a
    // and b are moved three times.
    for (int i = 3; i < 10; ++i) grown.push_back(arena.insert(make(i)));
    ASSERT_EQ(arena.capacity(), 16u);

    Arena<T> copy = arena;
    // Starts with a single slot, so the assignment has to replace its storage to hold the 16 slots
    // of the source.
    Arena<T> assigned = Arena<T>::with_capacity(1);
    assigned = copy;
    for (const Arena<T>* view : {&arena, &copy, &assigned}) {
        ASSERT_NE(view->get(a), nullptr);
        EXPECT_EQ(read(*view->get(a)), 1);
        EXPECT_EQ(read((*view)[b]), 2);
        // These are the handles of the two throwaway values. Their slots are occupied again, so it
        // is the generation, carried over into the copies, that must turn them away.
        EXPECT_EQ(view->get(Index(0, 0)), nullptr);
        EXPECT_EQ(view->get(Index(1, 1)), nullptr);
        for (int i = 3; i < 10; ++i) EXPECT_EQ(read((*view)[grown[static_cast<std::size_t>(i - 3)]]), i);
        for (std::size_t slot = 0; slot < view->capacity(); ++slot) {
            const auto& entry = view->items()[slot];
            const auto address = reinterpret_cast<std::uintptr_t>(&entry);
            EXPECT_EQ(address % Arena<T>::ENTRY_ALIGNMENT, 0u);
            // A vacant slot has no value to locate, so the offset is measured on occupied slots,
            // while the alignment is checked on all of them.
            if (entry.is_occupied()) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(entry.value()) - address, Arena<T>::VALUE_OFFSET);
            }
        }
    }
}

TEST(Arena, HandlesSurviveGrowthCopiesAndAssignment) {
    check_handles_survive_moves<int>([](int v) { return v; }, [](const int& v) { return v; });
    // Forty dots make the text longer than the usual small-string buffer, so its characters live
    // on the heap and a bytewise move or copy of the slot would show up. Reading it back works
    // because stoi stops at the first dot.
    check_handles_survive_moves<std::string>([](int v) { return std::to_string(v) + std::string(40, '.'); },
                                             [](const std::string& v) { return std::stoi(v); });
    check_handles_survive_moves<Wide>([](int v) { return Wide{v}; }, [](const Wide& v) { return v.first; });
}

TEST(Arena, WideSlotsKeepTheirHeadAndTheValueFrontOnOneLine) {
    // A slot of a line or more starts on a line; its generation and state are read from its first
    // bytes, and the value follows on the same line.
    EXPECT_EQ(Arena<Wide>::ENTRY_ALIGNMENT, Arena<Wide>::CACHE_LINE_BYTES);
    // Array elements lie one sizeof apart, so a size that is a whole number of lines keeps each
    // later slot starting on a line too.
    EXPECT_EQ(sizeof(Arena<Wide>::Entry) % Arena<Wide>::CACHE_LINE_BYTES, 0u);
    EXPECT_EQ(Arena<Wide>::VALUE_OFFSET, 16u);
    // Small slots are not padded out to a line.
    EXPECT_LE(sizeof(Arena<int>::Entry), 16u);
}

TEST(Arena, GetUnknownGenFindsTheOccupant) {
    Arena<int> arena = Arena<int>::with_capacity(2);
    const Index a = arena.insert(1);
    arena.remove(a);
    const Index b = arena.insert(2);
    // Looks up by slot number alone and returns the full handle with the value, here (0, 1) after
    // one removal. A vacant slot, such as 1, and one past the end, such as 7, both give nothing.
    auto found = arena.get_unknown_gen(0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, b);
    EXPECT_EQ(*found->second, 2);
    EXPECT_FALSE(arena.get_unknown_gen(1));
    EXPECT_FALSE(arena.get_unknown_gen(7));
}

TEST(Handles, CompareAndHashByBothFields) {
    const RigidBodyHandle a = RigidBodyHandle::from_raw_parts(3, 1);
    EXPECT_EQ(a, RigidBodyHandle(Index(3, 1)));
    EXPECT_NE(a, RigidBodyHandle::from_raw_parts(3, 2));
    EXPECT_NE(a, RigidBodyHandle::from_raw_parts(4, 1));
    // With equal slots, the generation decides the order.
    EXPECT_LT(RigidBodyHandle::from_raw_parts(3, 1), RigidBodyHandle::from_raw_parts(3, 2));

    std::unordered_set<ColliderHandle> set;
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t g = 0; g < 4; ++g) set.insert(ColliderHandle::from_raw_parts(i, g));
    EXPECT_EQ(set.size(), 16u);
    EXPECT_TRUE(set.contains(ColliderHandle::from_raw_parts(2, 3)));
    // The slot and generation do not trade places in the hash.
    EXPECT_NE(std::hash<Index>{}(Index(1, 2)), std::hash<Index>{}(Index(2, 1)));

    std::unordered_set<ImpulseJointHandle> joints{ImpulseJointHandle::from_raw_parts(0, 0)};
    EXPECT_EQ(joints.size(), 1u);
    EXPECT_EQ(ImpulseJointHandle::invalid().index(), Index(0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(Coarena, EntriesBelongToOneGeneration) {
    Coarena<int> table;
    EXPECT_EQ(table.get(Index(0, 0)), nullptr);
    // Writing slot 2 of an empty table extends it to 2 + 1 = 3 entries; slots 0 and 1 are filled
    // with the padding value -1.
    table.insert(Index(2, 5), 42, -1);
    EXPECT_EQ(table.len(), 3u);
    EXPECT_EQ(*table.get(Index(2, 5)), 42);
    EXPECT_EQ(table.get(Index(2, 6)), nullptr);
    EXPECT_EQ(table.get(Index(9, 5)), nullptr);
    // Padding entries belong to nobody, whatever their value.
    EXPECT_EQ(table.entries()[0].generation, Coarena<int>::NO_GENERATION);
    EXPECT_EQ(table.entries()[0].value, -1);

    // A removal under the wrong generation returns nothing and leaves the entry in place, so the
    // next one, with the right generation, still finds 42.
    EXPECT_EQ(table.remove(Index(2, 4), 0), std::nullopt);
    EXPECT_EQ(table.remove(Index(2, 5), 0), std::optional<int>(42));
    EXPECT_EQ(table.get(Index(2, 5)), nullptr);
}

TEST(Coarena, EnsurePairExistsGrowsAndResetsStaleEntries) {
    Coarena<int> table;
    // The table grows to hold the larger slot, 4 + 1 = 5 entries. Both results refer to entries in
    // the table, so the assignments to a and b below are stored there.
    auto [a, b] = table.ensure_pair_exists(Index(1, 0), Index(4, 0), 7);
    EXPECT_EQ(table.len(), 5u);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
    a = 10;
    b = 40;
    EXPECT_EQ(table.entries()[3].generation, 0xFFFFFFFFu);

    // Live entries are kept.
    auto [a2, b2] = table.ensure_pair_exists(Index(4, 0), Index(1, 0), 7);
    // Results come in the order of the arguments, not of the slots: slot 4 is asked for first this
    // time and holds 40.
    EXPECT_EQ(a2, 40);
    EXPECT_EQ(b2, 10);

    // Entries left by earlier objects in those slots are reset to the default.
    auto [a3, b3] = table.ensure_pair_exists(Index(1, 1), Index(4, 2), 0);
    EXPECT_EQ(a3, 0);
    EXPECT_EQ(b3, 0);
    EXPECT_EQ(table.get(Index(1, 0)), nullptr);
    EXPECT_EQ(*table.get(Index(4, 2)), 0);

    EXPECT_EQ(table.ensure_element_exists(Index(6, 3), 9), 9);
    EXPECT_EQ(table.len(), 7u);
}

TEST(Coarena, EnsurePairExistsRefusesTheSameSlot) {
    Coarena<int> table;
    try {
        // The generations differ but the slot is the same. One entry belongs to one generation at
        // a time, and the two returned references would name the same value.
        table.ensure_pair_exists(Index(2, 0), Index(2, 1), 0);
        FAIL() << "the same slot twice must fail";
    } catch (const fendry3d::Panic& e) {
        EXPECT_STREQ(e.what(), "Cannot index the same object twice.");
    }
}

// A stand-in object with change flags, as the body and collider records carry.
struct Flagged {
    uint32_t changes = 0;
};

// Bit 0x1 is the mark push_once sets and tests to tell that an object is already queued. Position
// stands for the other change bits, which must survive the queuing.
enum class TypedChanges : uint32_t { None = 0, InModifiedSet = 0x1, Position = 0x2 };
struct TypedFlagged {
    TypedChanges changes = TypedChanges::Position;
};

TEST(ModifiedObjects, EachObjectIsQueuedOnce) {
    ModifiedObjects<RigidBodyHandle, Flagged> modified;
    // One object starts without flags and one with other bits set, so the mark must be added with
    // an OR: 0x6 becomes 0x7, and the second push changes nothing.
    Flagged a, b{0x6};
    const auto ha = RigidBodyHandle::from_raw_parts(0, 0), hb = RigidBodyHandle::from_raw_parts(1, 0);
    modified.push_once(ha, a);
    modified.push_once(hb, b);
    modified.push_once(ha, a);
    modified.push_once(hb, b);
    EXPECT_EQ(modified.handles(), (std::vector<RigidBodyHandle>{ha, hb}));
    EXPECT_EQ(a.changes, 0x1u);
    EXPECT_EQ(b.changes, 0x7u);

    // An object whose flag is already set is not queued again.
    Flagged c{0x1};
    modified.push_once(RigidBodyHandle::from_raw_parts(2, 0), c);
    // Membership is decided by the flag, not by searching the list: this handle was never pushed,
    // yet its set flag keeps it out.
    EXPECT_EQ(modified.size(), 2u);

    // Taking the list leaves it empty; once the caller clears the flag the object is queued anew.
    EXPECT_EQ(modified.take().size(), 2u);
    EXPECT_TRUE(modified.empty());
    // Taking the list does not touch the objects' flags. Without this reset, a would still count
    // as queued and the next push would be dropped.
    a.changes = 0;
    modified.push_once(ha, a);
    EXPECT_EQ(modified.handles(), std::vector<RigidBodyHandle>{ha});
}

TEST(ModifiedObjects, WorksWithEnumFlags) {
    ModifiedObjects<ColliderHandle, TypedFlagged> modified;
    TypedFlagged object;
    modified.push_once(ColliderHandle::from_raw_parts(0, 0), object);
    modified.push_once(ColliderHandle::from_raw_parts(0, 0), object);
    EXPECT_EQ(modified.size(), 1u);
    // Position (0x2) is kept and the queued mark (0x1) is added, giving 0x3.
    EXPECT_EQ(static_cast<uint32_t>(object.changes), 0x3u);
}

}  // namespace
}  // namespace brandor
