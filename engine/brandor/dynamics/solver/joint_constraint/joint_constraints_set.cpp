#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraints_set.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"

namespace brandor {

using joint_constraint_detail::check_row_range;

namespace {

// Makes `rows` exactly `n` rows. Rows kept from an earlier solve are not cleared: every substep's
// update writes each row of a builder whole before any sweep reads it, and writeback reads only
// the rows the last update wrote, so what a row held before is never seen.
template <class Row>
void sized(std::vector<Row>& rows, std::size_t n) {
    static_assert(std::is_trivially_copyable_v<Row>, "rows are plain data");
    rows.resize(n);
}

}  // namespace

static_assert(std::is_standard_layout_v<ImpulseJoint> && std::is_trivially_copyable_v<ImpulseJoint>,
              "a joint's key is its leading bytes");

bool JointConstraintsSet::key_matches(const JointKey& kept, std::size_t index, uint64_t island_id,
                                      const RigidBodySet& bodies, std::span<const ImpulseJointGraph::Edge> joints) {
    if (index != kept.index || index >= joints.size()) return false;
    const ImpulseJoint& joint = joints[index].weight;
    // Bytes, not values: -0 and 0 (or two NaNs) compare as what they are.
    if (std::memcmp(&joint, kept.joint.data(), JOINT_KEY_BYTES) != 0) return false;
    const auto same_side = [&](const SideKey& side, RigidBodyHandle handle) {
        const RigidBody* body = bodies.get(handle);
        if (body == nullptr) return false;
        const uint32_t solver = island_solver_index(*body, island_id);
        if (solver != side.solver) return false;
        if (solver == SOLVER_INDEX_FIXED) return std::memcmp(&body->position, &side.place, sizeof(fendry3d::Pose)) == 0;
        return std::memcmp(&body->local_mass.local_center, &side.place.translation, sizeof(fendry3d::Vec3)) == 0;
    };
    return same_side(kept.side1, joint.body1) && same_side(kept.side2, joint.body2);
}

bool JointConstraintsSet::write_key(JointKey& kept, std::size_t index, uint64_t island_id, const RigidBodySet& bodies,
                                    std::span<const ImpulseJointGraph::Edge> joints) {
    if (index >= joints.size()) return false;
    const ImpulseJoint& joint = joints[index].weight;
    kept.index = index;
    std::memcpy(kept.joint.data(), &joint, JOINT_KEY_BYTES);
    // Written field by field where the key lies: a side key built aside and copied over would cost
    // a stalled reload.
    const auto write_side = [&](SideKey& side, RigidBodyHandle handle) {
        const RigidBody* body = bodies.get(handle);
        if (body == nullptr) return false;
        side.solver = island_solver_index(*body, island_id);
        if (side.solver == SOLVER_INDEX_FIXED) {
            side.place = body->position;
        } else {
            side.place.translation = body->local_mass.local_center;
        }
        return true;
    };
    return write_side(kept.side1, joint.body1) && write_side(kept.side2, joint.body2);
}

JointConstraintsSet::KeyRefresh JointConstraintsSet::refresh_setup_key(uint64_t island_id, const IslandManager& islands,
                                            const RigidBodySet& bodies,
                                            std::span<const ImpulseJointGraph::Edge> joints,
                                            std::span<const std::size_t> joint_indices) {
    const Island* island = islands.get_island(island_id);
    const bool same_build = kept_valid_ && island != nullptr && island_id == kept_island_ &&
                            island->len() == kept_island_len_ && wide_lanes_enabled() == kept_wide_ &&
                            joint_indices.size() == kept_joints_.size();
    // Whatever the key cannot hold (no such island, joint or body) is left for `init` to report.
    kept_valid_ = false;
    if (island == nullptr) return KeyRefresh::Broken;
    kept_island_ = island_id;
    kept_island_len_ = island->len();
    kept_wide_ = wide_lanes_enabled();
    kept_joints_.resize(joint_indices.size());
    std::size_t i = 0;
    if (same_build) {
        // Most calls find everything as it was: compare only, up to the first difference.
        while (i < joint_indices.size() && key_matches(kept_joints_[i], joint_indices[i], island_id, bodies, joints)) ++i;
        if (i == joint_indices.size()) {
            kept_valid_ = true;
            return KeyRefresh::Same;
        }
    }
    // From there on, the entries that differ are written anew (most of them may still match).
    for (; i < joint_indices.size(); ++i) {
        JointKey& kept = kept_joints_[i];
        if (!key_matches(kept, joint_indices[i], island_id, bodies, joints) &&
            !write_key(kept, joint_indices[i], island_id, bodies, joints)) {
            return KeyRefresh::Broken;
        }
    }
    return KeyRefresh::Rewritten;
}

void JointConstraintsSet::init(uint64_t island_id, const IslandManager& islands, const RigidBodySet& bodies,
                               std::span<const ImpulseJointGraph::Edge> joints,
                               std::span<const std::size_t> joint_indices) {
    using joint_constraint_detail::check_index;

    // What was built for the same joints, bodies and island is built again the same: keep it, as a
    // fresh build would leave it, with no rows written yet.
    const KeyRefresh key = refresh_setup_key(island_id, islands, bodies, joints, joint_indices);
    if (key == KeyRefresh::Same) {
        for (JointConstraintBuilder& builder : velocity_constraints_builder) builder.rows_written = 0;
        for (JointConstraintBuilderSimd& builder : simd_velocity_constraints_builder) builder.rows_written = 0;
        for (LaneBatch& batch : lane_batches_) batch.lanes.rows_written = 0;
        return;
    }

    two_body_interactions.clear();
    for (const std::size_t index : joint_indices) {
        check_index(index, joints.size());
        two_body_interactions.push_back(index);
    }

    velocity_constraints_builder.clear();
    interaction_groups.clear_groups();
    interaction_groups.group_joints(island_id, islands, bodies, joints, two_body_interactions);

    // One-lane builders, one per joint left out of the groups.
    std::size_t rows = 0;
    velocity_constraints_builder.reserve(interaction_groups.nongrouped_interactions.size());
    for (const std::size_t index : interaction_groups.nongrouped_interactions) {
        check_index(index, joints.size());
        const ImpulseJoint& joint = joints[index].weight;
        const RigidBody& rb1 = bodies.index(joint.body1);
        const RigidBody& rb2 = bodies.index(joint.body2);
        velocity_constraints_builder.push_back(JointConstraintBuilder::generate(joint, index, rb1, rb2, island_id, rows));
        rows += velocity_constraints_builder.back().row_count;
    }
    sized(velocity_constraints, rows);
    batch_one_lane_builders();

    // Four-lane builders, one per pack of the grouped joints (see `pack_grouped_joints`).
    std::size_t simd_rows = 0;
    pack_grouped_joints(island_id, bodies, joints);
    // Builders kept from an earlier solve are written over whole, not cleared first.
    simd_velocity_constraints_builder.resize(packs_.size());
    for (std::size_t p = 0; p < packs_.size(); ++p) {
        const Pack& pack = packs_[p];
        std::array<const ImpulseJoint*, SIMD_WIDTH> lanes{};
        std::array<uint64_t, SIMD_WIDTH> ids{};
        std::array<const RigidBody*, SIMD_WIDTH> rb1{}, rb2{};
        for (int lane = 0; lane < pack.count; ++lane) {
            const PackEntry& entry = pack_order_[pack.first + static_cast<std::size_t>(lane)];
            lanes[lane] = &joints[entry.joint].weight;
            ids[lane] = entry.joint;
            rb1[lane] = entry.rb1;
            rb2[lane] = entry.rb2;
        }
        JointConstraintBuilderSimd& builder = simd_velocity_constraints_builder[p];
        builder.generate(lanes, ids, rb1, rb2, island_id, 0, pack.count);
        builder.wave = pack.wave;
    }
    // Rows: two packs of a wave that go side by side share eight-lane rows, any other has
    // four-lane rows of its own.
    std::vector<JointConstraintBuilderSimd>& packs = simd_velocity_constraints_builder;
    std::size_t wide_rows = 0;
    [[maybe_unused]] const bool wide = wide_lanes_enabled();
    for (std::size_t k = 0; k < packs.size(); ++k) {
#if BRANDOR_SIMD_WIDE
        if (wide && k + 1 < packs.size() && solves_side_by_side(packs[k], packs[k + 1])) {
            packs[k].wide_row = wide_rows;
            wide_rows += packs[k].row_count;
            ++k;
            continue;
        }
#endif
        packs[k].constraint_id = simd_rows;
        simd_rows += packs[k].row_count;
    }
    sized(simd_velocity_constraints, simd_rows);
    sized(wide_rows_, wide_rows);

    // The leading packs that share no body with a one-lane builder, whole pairs only.
    one_lane_bodies_.clear();
    const auto mark = [&](uint32_t body) {
        if (body == SOLVER_INDEX_FIXED) return;
        if (body >= one_lane_bodies_.size()) one_lane_bodies_.resize(body + 1, 0);
        one_lane_bodies_[body] = 1;
    };
    for (const JointConstraintBuilder& builder : velocity_constraints_builder) {
        mark(builder.body1);
        mark(builder.body2);
    }
    const auto apart = [&](const JointConstraintBuilderSimd& pack) {
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            for (const uint32_t body : {pack.body1[lane], pack.body2[lane]}) {
                if (body < one_lane_bodies_.size() && one_lane_bodies_[body] != 0) return false;
            }
        }
        return true;
    };
    packs_apart_ = 0;
    while (packs_apart_ < packs.size()) {
        const bool pair = packs[packs_apart_].wide_row != JointConstraintBuilderSimd::NOT_WIDE;
        if (!apart(packs[packs_apart_]) || (pair && !apart(packs[packs_apart_ + 1]))) break;
        packs_apart_ += pair ? 2 : 1;
    }
    // Built whole from what the key now holds (a build that stops half-way leaves nothing to keep).
    kept_valid_ = key == KeyRefresh::Rewritten;
}

void JointConstraintsSet::refill_waves(uint32_t waves, uint32_t max_body) {
    constexpr uint32_t NONE = UINT32_MAX;
    constexpr std::size_t PAIR = 2 * SIMD_WIDTH;
    const auto n = static_cast<uint32_t>(pack_entries_.size());
    // Per body, the latest wave a joint before all the later joints on it may take, + 1.
    body_latest_.assign(max_body, waves);
    for (auto e = pack_entries_.rbegin(); e != pack_entries_.rend(); ++e) {
        uint32_t latest = waves;
        if (e->body1 != SOLVER_INDEX_FIXED) latest = std::min(latest, body_latest_[e->body1]);
        if (e->body2 != SOLVER_INDEX_FIXED) latest = std::min(latest, body_latest_[e->body2]);
        e->latest = latest - 1;
        if (e->body1 != SOLVER_INDEX_FIXED) body_latest_[e->body1] = e->latest;
        if (e->body2 != SOLVER_INDEX_FIXED) body_latest_[e->body2] = e->latest;
    }
    // The joints on each body form a list in the groups' order: a joint waits for the one before it
    // on each of its bodies, and lets the one after it go.
    body_last_.assign(max_body, NONE);
    next_on_body_.assign(2 * static_cast<std::size_t>(n), NONE);
    waiting_for_.assign(n, 0);
    for (uint32_t j = 0; j < n; ++j) {
        const PackEntry& e = pack_entries_[j];
        // The joint before this one on its first body: when it is also the one before on the
        // second body, it is waited for once.
        uint32_t before_first = NONE;
        const uint32_t sides[2] = {e.body1, e.body2};
        for (int k = 0; k < 2; ++k) {
            if (sides[k] == SOLVER_INDEX_FIXED || (k == 1 && sides[1] == sides[0])) continue;
            const uint32_t prev = body_last_[sides[k]];
            body_last_[sides[k]] = j;
            if (prev == NONE || prev == before_first) continue;
            if (k == 0) before_first = prev;
            ++waiting_for_[j];
            uint32_t* next = &next_on_body_[2 * static_cast<std::size_t>(prev)];
            (next[0] == NONE ? next[0] : next[1]) = j;
        }
    }
    // The joints free to go, by the latest wave they may take.
    for (uint32_t w = 0; w < waves; ++w) free_by_latest_[w].clear();
    std::size_t free_count = 0;
    for (uint32_t j = 0; j < n; ++j) {
        if (waiting_for_[j] == 0) {
            free_by_latest_[pack_entries_[j].latest].push_back(j);
            ++free_count;
        }
    }
    for (uint32_t w = 0; w < waves; ++w) {
        const std::size_t must = free_by_latest_[w].size();
        std::size_t take = w + 1 == waves ? free_count : std::max<std::size_t>((must + PAIR - 1) / PAIR, 1) * PAIR;
        take = std::min(take, free_count);
        placed_.clear();
        for (uint32_t l = w; l < waves && placed_.size() < take; ++l) {
            std::vector<uint32_t>& bucket = free_by_latest_[l];
            while (!bucket.empty() && placed_.size() < take) {
                placed_.push_back(bucket.back());
                bucket.pop_back();
            }
        }
        free_count -= placed_.size();
        for (const uint32_t j : placed_) pack_entries_[j].wave = w;
        for (const uint32_t j : placed_) {
            for (int k = 0; k < 2; ++k) {
                const uint32_t next = next_on_body_[2 * static_cast<std::size_t>(j) + static_cast<std::size_t>(k)];
                if (next != NONE && --waiting_for_[next] == 0) {
                    free_by_latest_[pack_entries_[next].latest].push_back(next);
                    ++free_count;
                }
            }
        }
    }
}

void JointConstraintsSet::pack_grouped_joints(uint64_t island_id, const RigidBodySet& bodies,
                                              std::span<const ImpulseJointGraph::Edge> joints) {
    using joint_constraint_detail::check_index;
    const std::vector<std::size_t>& grouped = interaction_groups.grouped_interactions;
    pack_entries_.clear();
    packs_.clear();
    if (grouped.empty()) return;

    // The wave of each joint, in the groups' order: one past the last wave of a joint on either of
    // its bodies, so every joint comes after all the joints before it that move one of its bodies.
    // Bodies outside the solve (fixed sides) order nothing.
    uint32_t max_body = 0;
    pack_entries_.reserve(grouped.size());
    for (const std::size_t index : grouped) {
        check_index(index, joints.size());
        const ImpulseJoint& joint = joints[index].weight;
        const RigidBody* rb1 = &bodies.index(joint.body1);
        const RigidBody* rb2 = &bodies.index(joint.body2);
        const uint32_t b1 = island_solver_index(*rb1, island_id), b2 = island_solver_index(*rb2, island_id);
        if (b1 != SOLVER_INDEX_FIXED) max_body = std::max(max_body, b1 + 1);
        if (b2 != SOLVER_INDEX_FIXED) max_body = std::max(max_body, b2 + 1);
        pack_entries_.push_back({index, rb1, rb2, b1, b2, 0, 0, joint.data.locked_axes.bits});
    }
    // Per body, one past the wave of the last joint placed on it (0: none yet).
    body_wave_.assign(max_body, 0);
    uint32_t waves = 0;
    for (PackEntry& entry : pack_entries_) {
        uint32_t wave = 0;
        if (entry.body1 != SOLVER_INDEX_FIXED) wave = std::max(wave, body_wave_[entry.body1]);
        if (entry.body2 != SOLVER_INDEX_FIXED) wave = std::max(wave, body_wave_[entry.body2]);
        entry.wave = wave;
        if (entry.body1 != SOLVER_INDEX_FIXED) body_wave_[entry.body1] = wave + 1;
        if (entry.body2 != SOLVER_INDEX_FIXED) body_wave_[entry.body2] = wave + 1;
        waves = std::max(waves, wave + 1);
    }

    // A joint may go later than that, up to the last wave its later joints leave it (a joint no
    // later joint shares a body with may go to the last wave). With one locked-axes mask and a few
    // waves, the waves are filled again one after the other, each with the joints whose earlier
    // joints are all placed: those that cannot wait, and then those that can wait least, up to a
    // whole number of pairs of packs (eight lanes); the last wave takes the rest. So fewer waves
    // end with a part-filled pair.
    if (waves > 1 && waves <= MAX_REFILLED_WAVES &&
        std::all_of(pack_entries_.begin(), pack_entries_.end(),
                    [&](const PackEntry& e) { return e.mask == pack_entries_.front().mask; })) {
        refill_waves(waves, max_body);
    }

    // Wave by wave, in the groups' order within a wave (a counting sort).
    wave_start_.assign(waves + 1, 0);
    for (const PackEntry& entry : pack_entries_) ++wave_start_[entry.wave + 1];
    for (uint32_t w = 0; w < waves; ++w) wave_start_[w + 1] += wave_start_[w];
    pack_order_.resize(pack_entries_.size());
    wave_fill_.assign(wave_start_.begin(), wave_start_.end() - 1);
    for (const PackEntry& entry : pack_entries_) pack_order_[wave_fill_[entry.wave]++] = entry;

    // The joints of a wave share no body: they go into packs of four with one locked-axes mask, the
    // last pack of a mask holding what is left.
    for (uint32_t w = 0; w < waves; ++w) {
        const auto begin = pack_order_.begin() + wave_start_[w], end = pack_order_.begin() + wave_start_[w + 1];
        const bool one_mask =
            std::all_of(begin, end, [&](const PackEntry& entry) { return entry.mask == begin->mask; });
        if (!one_mask) {
            // Mask by mask, in order within a mask (a counting sort through `mask_sorted_`).
            std::array<uint32_t, 257> at{};
            for (auto e = begin; e != end; ++e) ++at[e->mask + 1u];
            for (std::size_t m = 1; m < at.size(); ++m) at[m] += at[m - 1];
            mask_sorted_.resize(static_cast<std::size_t>(end - begin));
            for (auto e = begin; e != end; ++e) mask_sorted_[at[e->mask]++] = *e;
            std::copy(mask_sorted_.begin(), mask_sorted_.end(), begin);
        }
        for (auto run = begin; run != end;) {
            const auto run_end =
                std::find_if(run, end, [&](const PackEntry& entry) { return entry.mask != run->mask; });
            for (auto at = run; at != run_end;) {
                const auto count = std::min<std::ptrdiff_t>(SIMD_WIDTH, run_end - at);
                packs_.push_back({static_cast<std::size_t>(at - pack_order_.begin()), static_cast<int>(count), w});
                at += count;
            }
            run = run_end;
        }
    }
}

void JointConstraintsSet::batch_one_lane_builders() {
    lane_batches_.clear();
    batched_.assign(velocity_constraints_builder.size(), 0);
    // Per locked-axes mask, the batch still filling, or -1.
    std::array<int64_t, 64> open;
    open.fill(-1);
    for (std::size_t k = 0; k < velocity_constraints_builder.size(); ++k) {
        const GenericJoint& joint = velocity_constraints_builder[k].joint;
        const unsigned mask = joint.locked_axes.bits;
        if (mask == 0 || mask >= open.size() || !joint.limit_axes.is_empty() || !joint.motor_axes.is_empty()) continue;
        if (open[mask] < 0) {
            open[mask] = static_cast<int64_t>(lane_batches_.size());
            lane_batches_.emplace_back();
        }
        LaneBatch& batch = lane_batches_[static_cast<std::size_t>(open[mask])];
        batch.builders[static_cast<std::size_t>(batch.count++)] = k;
        if (batch.count == SIMD_WIDTH) open[mask] = -1;
    }
    // A joint alone is updated on its own: four lanes would only cost more.
    std::erase_if(lane_batches_, [](const LaneBatch& batch) { return batch.count < 2; });
    std::size_t rows = 0;
    for (LaneBatch& batch : lane_batches_) {
        std::array<const JointConstraintBuilder*, SIMD_WIDTH> lanes{};
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            const std::size_t k = batch.builders[static_cast<std::size_t>(lane < batch.count ? lane : 0)];
            lanes[lane] = &velocity_constraints_builder[k];
            batched_[k] = 1;
        }
        batch.lanes = JointConstraintBuilderSimd::from_one_lane(lanes);
        rows = std::max(rows, batch.lanes.row_count);
    }
    batch_rows_.resize(rows);
}

void JointConstraintsSet::update(const SubstepParameters& params, const SolverBodies& bodies) {
    for (std::size_t k = 0; k < velocity_constraints_builder.size(); ++k) {
        if (batched_[k] == 0) velocity_constraints_builder[k].update(params, bodies, velocity_constraints);
    }
    for (LaneBatch& batch : lane_batches_) {
        batch.lanes.update(params, bodies, batch_rows_, true);
        const std::size_t count = batch.lanes.rows_written;
        std::array<std::span<JointConstraint<float>>, SIMD_WIDTH> own{};
        for (int lane = 0; lane < batch.count; ++lane) {
            const std::size_t k = batch.builders[static_cast<std::size_t>(lane)];
            own[static_cast<std::size_t>(lane)] = velocity_constraints_builder[k].rows_to_write(count, velocity_constraints);
        }
        // Row by row, the four lanes at once.
        for (std::size_t r = 0; r < count; ++r) {
            std::array<JointConstraint<float>*, SIMD_WIDTH> out{};
            for (std::size_t lane = 0; lane < SIMD_WIDTH; ++lane) {
                if (r < own[lane].size()) out[lane] = &own[lane][r];
            }
            batch_rows_[r].to_lanes(out);
        }
    }
    std::vector<JointConstraintBuilderSimd>& packs = simd_velocity_constraints_builder;
    for (std::size_t k = 0; k < packs.size(); ++k) {
        JointConstraintBuilderSimd& pack = packs[k];
#if BRANDOR_SIMD_WIDE
        if (pack.wide_row != JointConstraintBuilderSimd::NOT_WIDE) {
            check_row_range(pack.wide_row, pack.row_count, wide_rows_.size());
            const std::span<JointConstraint<SimdReal8>> own =
                std::span(wide_rows_).subspan(pack.wide_row, pack.row_count);
            pack.rows_written = update_side_by_side(params, bodies, pack, packs[k + 1], own);
            for (std::size_t i = pack.rows_written; i < own.size(); ++i) own[i] = JointConstraint<SimdReal8>::inert();
            ++k;
            continue;
        }
#endif
        pack.update(params, bodies, simd_velocity_constraints);
    }
}

std::size_t JointConstraintsSet::solve_pack(std::size_t k, std::span<SolverVelRepr> vels) {
    const JointConstraintBuilderSimd& pack = simd_velocity_constraints_builder[k];
#if BRANDOR_SIMD_WIDE
    if (pack.wide_row != JointConstraintBuilderSimd::NOT_WIDE) {
        solve_side_by_side(std::span(wide_rows_).subspan(pack.wide_row, pack.rows_written), vels);
        return k + 2;
    }
#endif
    pack.solve(simd_velocity_constraints, vels);
    return k + 1;
}

void JointConstraintsSet::solve(std::span<SolverVelRepr> vels) {
    // The one-lane builders come first, each after the one before; the leading packs that share no
    // body with any of them may go in between, one pack (or pair) after each, so that their work
    // fills the waits of the one-lane rows.
    std::size_t k = 0;
    for (const JointConstraintBuilder& builder : velocity_constraints_builder) {
        builder.solve(velocity_constraints, vels);
        if (k < packs_apart_) k = solve_pack(k, vels);
    }
    while (k < simd_velocity_constraints_builder.size()) k = solve_pack(k, vels);
}

void JointConstraintsSet::remove_bias() {
    for (JointConstraint<float>& row : velocity_constraints) row.remove_bias();
    for (JointConstraint<SimdReal>& row : simd_velocity_constraints) row.remove_bias();
    for (auto& row : wide_rows_) row.remove_bias();
}

void JointConstraintsSet::writeback_impulses(JointStorage& joints) const {
    for (const JointConstraintBuilder& builder : velocity_constraints_builder) {
        builder.writeback_impulses(velocity_constraints, joints);
    }
    const std::vector<JointConstraintBuilderSimd>& packs = simd_velocity_constraints_builder;
    for (std::size_t k = 0; k < packs.size(); ++k) {
        const JointConstraintBuilderSimd& pack = packs[k];
#if BRANDOR_SIMD_WIDE
        if (pack.wide_row != JointConstraintBuilderSimd::NOT_WIDE) {
            check_row_range(pack.wide_row, pack.rows_written, wide_rows_.size());
            writeback_side_by_side(std::span(wide_rows_).subspan(pack.wide_row, pack.rows_written), pack,
                                   packs[k + 1], joints);
            ++k;
            continue;
        }
#endif
        pack.writeback_impulses(simd_velocity_constraints, joints);
    }
}

}  // namespace brandor
