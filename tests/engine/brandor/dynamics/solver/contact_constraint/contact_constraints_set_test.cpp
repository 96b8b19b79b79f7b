// The contact constraint set of an island solver is kept from solve to solve: what it keeps must
// never outlive what it was made from.

#include "engine/brandor/dynamics/solver/contact_constraint/contact_constraints_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "scenes/benchmark_scenes.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"
#include "tests/support/workers.hpp"

namespace brandor {
namespace {

using fendry3d::Pose;
using fendry3d::Vec3;
using test_support::panic_message;
using test_support::TestWorld;

// A floor with two pyramids of `layers` layers far apart, each its own island, stepped once so that
// their contacts exist; and the lists an island solve is handed: every manifold with solver
// contacts, and per pyramid the indices of its manifolds.
struct PyramidPair {
    TestWorld world;
    std::vector<RigidBodyHandle> pyramids[2];
    std::vector<ContactManifold*> manifolds;
    std::vector<std::size_t> lists[2];
    uint64_t islands[2] = {0, 0};
    // A list entry put aside for a while.
    std::size_t set_aside = 0;

    explicit PyramidPair(std::size_t layers) {
        world.islands.set_merge_size(1);
        brandor_scenes::add_floor(world);
        pyramids[0] = brandor_scenes::add_square_pyramid(world, layers, Vec3::zeros());
        pyramids[1] = brandor_scenes::add_square_pyramid(world, layers, Vec3(40.0f, 0.0f, 0.0f));
        world.step(0.05f);
        for (std::size_t e = 0; e < world.narrow_phase.contact_pair_edges().size(); ++e) {
            for (ContactManifold& m : world.narrow_phase.contact_pair_at_mut(e).manifolds) {
                if (!m.data.solver_contacts.empty()) manifolds.push_back(&m);
            }
        }
        for (int p = 0; p < 2; ++p) islands[p] = world.body(pyramids[p][0]).island_id;
        for (std::size_t j = 0; j < manifolds.size(); ++j) {
            const ContactManifoldData& d = manifolds[j]->data;
            for (const auto& side : {d.rigid_body1, d.rigid_body2}) {
                if (!side || world.body(*side).is_fixed()) continue;
                lists[world.body(*side).island_id == islands[0] ? 0 : 1].push_back(j);
                break;
            }
        }
    }
};

// What one island solve gave: every body's velocities and next pose and every listed manifold's
// impulses, as bits; and how the set laid out its constraints (the manifolds and solver bodies of
// every lane, place by place, and the colours).
struct SolveResult {
    std::vector<uint32_t> bits;
    std::vector<int64_t> layout;
};

SolveResult solve(PyramidPair& scene, IslandSolver& solver, int pyramid, const StepSettings& settings, int workers) {
    const uint64_t island = scene.islands[pyramid];
    const std::vector<std::size_t>& list = scene.lists[pyramid];
    test_support::with_workers(workers, [&] {
        solver.init_and_solve(island, settings, 0.05f, scene.world.islands, scene.world.bodies, scene.manifolds, list,
                              scene.world.impulse_joints.joint_storage_mut(), {});
    });

    SolveResult r;
    std::vector<float> values;
    for (const RigidBodyHandle handle : scene.world.islands.island(island).bodies) {
        const RigidBody& b = scene.world.body(handle);
        const Pose& next = b.next_position;
        for (const float v : {b.linear_velocity.x, b.linear_velocity.y, b.linear_velocity.z, b.angular_velocity.x,
                              b.angular_velocity.y, b.angular_velocity.z, next.translation.x, next.translation.y,
                              next.translation.z, next.rotation.x, next.rotation.y, next.rotation.z, next.rotation.w})
            values.push_back(v);
    }
    for (const std::size_t j : list) {
        for (const TrackedContact& point : scene.manifolds[j]->points) {
            const ContactData& d = point.data;
            for (const float v : {d.normal_impulse, d.start_normal_impulse, d.start_twist_impulse,
                                  d.start_friction_impulse.x, d.start_friction_impulse.y})
                values.push_back(v);
        }
    }
    r.bits = test_support::float_bits(values);

    const ContactConstraintsSet& set = solver.contact_constraints;
    for (const ContactWithTwistFriction& c : set.simd_constraints) {
        for (std::size_t k = 0; k < 4; ++k) r.layout.insert(r.layout.end(), {c.manifold_id[k], c.solver_vel1[k], c.solver_vel2[k]});
    }
    for (const ContactWithTwistFrictionOneLane& c : set.constraints) {
        r.layout.insert(r.layout.end(), {c.manifold_id[0], c.solver_vel1[0], c.solver_vel2[0]});
    }
    if (list.size() >= IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS) {
        r.layout.push_back(static_cast<int64_t>(set.colour_count()));
        for (std::size_t c = 0; c < set.colour_count(); ++c) {
            for (uint32_t k = 0; k < set.colour_size(c); ++k) r.layout.push_back(set.coloured(c, k));
            r.layout.push_back(-1);
        }
        r.layout.push_back(set.last_colour_is_serial() ? 1 : 0);
    }
    return r;
}

// Two identical scenes, one solved by a workspace kept from solve to solve, the other by a new
// workspace each time. Whatever changes between two solves (a manifold's contact count, the list's
// order or length, the manifolds' indices, the island's bodies and their order, another island in
// the same workspace, a failed solve, the number of threads, the settings, the form of the solve),
// the kept workspace must lay out and solve every island, bit for bit, as the new one does.
class KeptContactSet : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KeptContactSet, SolvesAsANewWorkspaceThroughEveryChange) {
    const std::size_t layers = GetParam();
    PyramidPair kept_scene(layers), fresh_scene(layers);
    ASSERT_NE(kept_scene.islands[0], kept_scene.islands[1]);
    ASSERT_EQ(kept_scene.lists[0].size() >= IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS, layers >= 8);
    IslandSolver kept;

    // How the next solve runs, and of which pyramid's island.
    StepSettings settings;
    int workers = 8;
    int pyramid = 0;
    // Whether the next solve must fail.
    bool fails = false;
    const auto nothing = [](PyramidPair&) {};
    // A change to both scenes alike, and one to how they are solved.
    struct Change {
        const char* name;
        std::function<void(PyramidPair&)> scene;
        std::function<void()> solve = [] {};
    };
    // Drops the last solver contact of the first manifold at or after list position `from` that has
    // two or more.
    const auto drop_a_contact = [](PyramidPair& s, std::size_t from) {
        for (std::size_t p = from; p < s.lists[0].size(); ++p) {
            std::vector<SolverContact>& contacts = s.manifolds[s.lists[0][p]]->data.solver_contacts;
            if (contacts.size() < 2) continue;
            contacts.pop_back();
            return;
        }
        FAIL() << "no manifold with two contacts";
    };
    // A contact count changes early in the list, and its last manifold is replaced by an index past
    // every manifold; then the index is put back.
    const auto break_the_list = [&](PyramidPair& s) {
        drop_a_contact(s, 2);
        s.set_aside = s.lists[0].back();
        s.lists[0].back() = s.manifolds.size();
    };
    const auto mend_the_list = [](PyramidPair& s) { s.lists[0].back() = s.set_aside; };
    const Change changes[] = {
        {"nothing", nothing},
        {"nothing again", nothing},
        {"a manifold lost a contact", [&](PyramidPair& s) { drop_a_contact(s, 5); }},
        {"the list reversed", [](PyramidPair& s) { std::reverse(s.lists[0].begin(), s.lists[0].end()); }},
        {"the same manifolds under other indices",
         [](PyramidPair& s) {
             const std::size_t n = s.manifolds.size();
             std::reverse(s.manifolds.begin(), s.manifolds.end());
             for (auto& list : s.lists) {
                 for (std::size_t& j : list) j = n - 1 - j;
             }
         }},
        {"the last manifold left out", [](PyramidPair& s) { s.lists[0].pop_back(); }},
        {"the other island solved", nothing, [&] { pyramid = 1; }},
        {"the first island again", nothing, [&] { pyramid = 0; }},
        {"the other island, its list in the first's order",
         [](PyramidPair& s) {
             // The second pyramid's manifolds body for body in the order of the first's: records
             // equal to the first's wherever the contact counts agree.
             const auto twin = [&](std::optional<RigidBodyHandle> h) {
                 const auto at = h ? std::find(s.pyramids[0].begin(), s.pyramids[0].end(), *h) : s.pyramids[0].end();
                 return at == s.pyramids[0].end() ? h : std::optional(s.pyramids[1][at - s.pyramids[0].begin()]);
             };
             std::vector<std::size_t> shaped;
             for (const std::size_t j : s.lists[0]) {
                 const ContactManifoldData& d = s.manifolds[j]->data;
                 for (const std::size_t k : s.lists[1]) {
                     const ContactManifoldData& e = s.manifolds[k]->data;
                     if (twin(d.rigid_body1) == e.rigid_body1 && twin(d.rigid_body2) == e.rigid_body2) {
                         shaped.push_back(k);
                         break;
                     }
                 }
             }
             ASSERT_GT(shaped.size(), s.lists[0].size() / 2);
             s.lists[1] = shaped;
         },
         [&] { pyramid = 1; }},
        {"the first island after the other", nothing, [&] { pyramid = 0; }},
        {"the island reordered",
         [](PyramidPair& s) {
             std::vector<RigidBodyHandle> bodies = s.world.islands.island(s.islands[0]).bodies;
             std::reverse(bodies.begin(), bodies.end());
             s.islands[0] = s.world.islands.extract_sub_island(s.world.bodies, s.islands[0], bodies, false);
         }},
        {"a body made fixed",
         [](PyramidPair& s) {
             const RigidBodyHandle h = s.pyramids[0][s.pyramids[0].size() / 3];
             s.world.bodies.index_mut_internal(h).body_type = RigidBodyType::Fixed;
             s.world.islands.update_rigid_body_membership(s.world.bodies, h);
         }},
        {"a lone box merged into the island",
         [](PyramidPair& s) {
             brandor_scenes::BoxDesc desc;
             desc.pose = Pose::from_translation(Vec3(-30.0f, 5.0f, 0.0f));
             const RigidBodyHandle box = brandor_scenes::add_box(s.world, desc);
             s.world.islands.add_rigid_body(s.world.bodies, box);
             s.world.islands.merge_islands(s.world.bodies, s.islands[0], s.world.body(box).island_id);
             s.islands[0] = s.world.body(s.pyramids[0][0]).island_id;
         }},
        {"one thread", nothing, [&] { workers = 1; }},
        // One thread gathers the records in list order: the changed one is taken before the solve
        // fails, and the mended list is as long as the failed one.
        {"a solve that fails part-way", break_the_list, [&] { fails = true; }},
        {"the list mended after the failure", mend_the_list, [&] { fails = false; }},
        {"eight threads again", nothing, [&] { workers = 8; }},
        {"a solve on eight threads that fails part-way", break_the_list, [&] { fails = true; }},
        {"the list mended again", mend_the_list, [&] { fails = false; }},
        {"more iterations", nothing, [&] { settings.pgs_iterations = 2; }},
        {"fewer substeps", nothing, [&] { settings.solver_iterations = 2; }},
        {"no warm start", nothing, [&] { settings.warm_start_factor = 0.0f; }},
        {"no stabilization", nothing, [&] { settings.stabilization_iterations = 0; }},
        {"the default settings", nothing, [&] { settings = StepSettings{}; }},
        {"the list cut short", [](PyramidPair& s) { s.lists[0].resize(s.lists[0].size() / 3); }},
        {"nothing at the end", nothing},
    };

    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.scene(kept_scene);
        change.scene(fresh_scene);
        change.solve();
        ASSERT_EQ(kept_scene.lists[pyramid], fresh_scene.lists[pyramid]);
        IslandSolver fresh;
        if (fails) {
            for (const auto& [scene, solver] : {std::pair{&kept_scene, &kept}, std::pair{&fresh_scene, &fresh}}) {
                // A lambda may not name a structured binding on every compiler: it takes copies.
                const std::string message = panic_message(
                    [&, at = scene, with = solver] { solve(*at, *with, pyramid, settings, workers); });
                EXPECT_NE(message.find("index out of bounds"), std::string::npos) << message;
            }
            continue;
        }
        const SolveResult got = solve(kept_scene, kept, pyramid, settings, workers);
        const SolveResult want = solve(fresh_scene, fresh, pyramid, settings, workers);
        EXPECT_EQ(got.layout, want.layout);
        test_support::expect_same_bits(got.bits, want.bits, change.name);
    }
}

// A coloured solve's colours, which the threads sweep a share each: every listed manifold lies in
// one lane of one constraint, and no two constraints of a colour split over the threads move one
// body.
TEST(ColouredContactSet, EveryManifoldIsSolvedOnceAndNoColourMovesABodyTwice) {
    PyramidPair scene(8);
    IslandSolver solver;
    ASSERT_GE(scene.lists[0].size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
    solve(scene, solver, 0, StepSettings{}, 8);
    const ContactConstraintsSet& set = solver.contact_constraints;
    const std::size_t body_count = scene.world.islands.island(scene.islands[0]).len();
    const std::size_t group_count = set.simd_constraints.size();

    std::vector<int> solved(scene.manifolds.size(), 0);
    ASSERT_GT(set.colour_count(), 1u);
    for (std::size_t c = 0; c < set.colour_count(); ++c) {
        std::vector<int> moved(body_count, 0);
        const bool serial = set.last_colour_is_serial() && c + 1 == set.colour_count();
        for (uint32_t k = 0; k < set.colour_size(c); ++k) {
            const uint32_t place = set.coloured(c, k);
            const auto lane = [&](int64_t manifold, uint32_t vel1, uint32_t vel2) {
                ASSERT_GE(manifold, 0);
                ASSERT_LT(static_cast<std::size_t>(manifold), solved.size());
                ++solved[static_cast<std::size_t>(manifold)];
                for (const uint32_t body : {vel1, vel2}) {
                    if (body < body_count && !serial) {
                        EXPECT_EQ(++moved[body], 1) << "colour " << c << " body " << body;
                    }
                }
            };
            if (place < group_count) {
                const ContactWithTwistFriction& g = set.simd_constraints[place];
                for (std::size_t l = 0; l < 4; ++l) lane(g.manifold_id[l], g.solver_vel1[l], g.solver_vel2[l]);
            } else {
                const ContactWithTwistFrictionOneLane& one = set.constraints[place - group_count];
                lane(one.manifold_id[0], one.solver_vel1[0], one.solver_vel2[0]);
            }
        }
    }
    for (const std::size_t j : scene.lists[0]) EXPECT_EQ(solved[j], 1) << "manifold " << j;
    EXPECT_EQ(std::count(solved.begin(), solved.end(), 1), static_cast<std::ptrdiff_t>(scene.lists[0].size()));
}

// Eight layers make an island solved colour by colour, three one swept in array order.
INSTANTIATE_TEST_SUITE_P(ColouredAndInArrayOrder, KeptContactSet, ::testing::Values(std::size_t{8}, std::size_t{3}));

}  // namespace
}  // namespace brandor
