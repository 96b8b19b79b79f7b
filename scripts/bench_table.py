#!/usr/bin/env python3
"""Turns the JSON output of brandor_scene_bench into a small Markdown table.

Usage: bench_table.py RESULTS.json [TITLE]

Every benchmark runs several times; a cell shows the median run and, in brackets, the fastest and
the slowest, so the spread caused by other load on the machine stays visible. Where the run holds
the peer engine's runs of the same scenes (bullet/<scene>), the table shows its time beside this
library's and the ratio of this library's time to the peer's at the fewest and the most workers.
"""

import json
import re
import statistics
import sys

NAME = re.compile(r"^step/(?P<scene>[a-z0-9_]+)/workers:(?P<workers>\d+)")
PEER = re.compile(r"^bullet/(?P<scene>[a-z0-9_]+)/")
PHASES = [
    ("ms_broad_phase", "broad phase"),
    ("ms_narrow_phase", "narrow phase"),
    ("ms_islands", "islands"),
    ("ms_solver", "solver"),
    ("ms_ccd", "ccd"),
    ("ms_advance", "advance"),
    ("ms_user_changes", "user changes"),
]


def load_runs(path):
    """The run's context, {scene: {workers: [run, ...]}} in the order the benchmark listed them, and
    {scene: [peer run, ...]}."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    peer = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") != "iteration":
            continue
        peer_match = PEER.match(bench["name"])
        if peer_match:
            peer.setdefault(peer_match["scene"], []).append(bench)
            continue
        match = NAME.match(bench["name"])
        if not match:
            continue
        scene = match["scene"]
        workers = int(match["workers"])
        runs.setdefault(scene, {}).setdefault(workers, []).append(bench)
    return data.get("context", {}), runs, peer


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def fmt_ms(value):
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def step_cell(runs):
    times = [r["ms_per_step"] for r in runs]
    return f"{fmt_ms(statistics.median(times))} ({fmt_ms(min(times))}–{fmt_ms(max(times))})"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    context, runs, peer = load_runs(sys.argv[1])
    title = sys.argv[2] if len(sys.argv) > 2 else "Scene benchmarks"
    worker_counts = sorted({w for by_workers in runs.values() for w in by_workers})

    out = [f"# {title}", ""]
    load = context.get("load_avg")
    machine = f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz"
    if load:
        machine += ", load average " + " / ".join(f"{x:.1f}" for x in load) + " when the run began"
    out += [
        f"Machine: {machine}; the library built by the release preset (RelWithDebInfo).",
        "",
        "Time per step of 1/60 s with the default step settings, in milliseconds: the median of the runs, "
        "fastest and slowest in brackets. Bodies never sleep during the runs; the field of pyramids is timed after 60 untimed steps, once the island optimizer has cut it into islands. Contacts are the solver "
        "contacts per step; heap is the peak heap held per dynamic body while the scene was built and stepped "
        "(counted through operator new).",
        "",
    ]
    if peer:
        out += [
            "Bullet is the peer engine, run in the same program on the same scenes: the same boxes, masses, "
            "contact friction and restitution, floor, joints and gravity, the same step of 1/60 s, "
            "10 solver iterations, on one thread, its bodies kept awake too. The ratios are this library's "
            "median time over Bullet's (below 1: this library is faster).",
            "",
        ]
    header = ["scene", "bodies", "contacts / step", "heap / body (KiB)"]
    header += [f"{w} worker{'s' if w != 1 else ''}" for w in worker_counts]
    if 1 in worker_counts and len(worker_counts) > 1:
        header.append(f"speed-up at {worker_counts[-1]}")
    ratio_workers = sorted({worker_counts[0], worker_counts[-1]}) if peer and worker_counts else []
    if peer:
        header.append("Bullet")
        header += [f"{w} worker{'s' if w != 1 else ''} / Bullet" for w in ratio_workers]
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for scene, by_workers in runs.items():
        first = next(iter(by_workers.values()))
        row = [
            scene,
            f"{first[0]['bodies']:.0f}",
            f"{median(first, 'contacts'):.0f}",
            f"{median(first, 'heap_per_body') / 1024.0:.1f}",
        ]
        row += [step_cell(by_workers[w]) if w in by_workers else "" for w in worker_counts]
        if 1 in worker_counts and len(worker_counts) > 1:
            last = worker_counts[-1]
            if 1 in by_workers and last in by_workers:
                row.append(f"{median(by_workers[1], 'ms_per_step') / median(by_workers[last], 'ms_per_step'):.2f}×")
            else:
                row.append("")
        if peer:
            peer_runs = peer.get(scene)
            row.append(step_cell(peer_runs) if peer_runs else "")
            for w in ratio_workers:
                if peer_runs and w in by_workers:
                    row.append(f"{median(by_workers[w], 'ms_per_step') / median(peer_runs, 'ms_per_step'):.2f}")
                else:
                    row.append("")
        out.append("| " + " | ".join(row) + " |")

    for workers in (worker_counts[0], worker_counts[-1]) if worker_counts else ():
        out += ["", f"Where the time goes at {workers} worker{'s' if workers != 1 else ''} (ms per step, median run):", ""]
        header = ["scene"] + [label for _, label in PHASES] + ["step"]
        out.append("| " + " | ".join(header) + " |")
        out.append("|" + "---|" * len(header))
        for scene, by_workers in runs.items():
            if workers not in by_workers:
                continue
            r = by_workers[workers]
            row = [scene] + [fmt_ms(median(r, key)) for key, _ in PHASES] + [fmt_ms(median(r, "ms_total"))]
            out.append("| " + " | ".join(row) + " |")
        if workers == worker_counts[-1]:
            break

    voxel = [(scene, by_workers) for scene, by_workers in runs.items()
             if "touching_pairs" in next(iter(by_workers.values()))[0]]
    if voxel:
        out += ["", "Scenes on blocks: touching pairs per step (manifolds with a contact: one per touching block box, "
                "or pair of block boxes between levels; on the box floor, the touching boxes), and the time per "
                "touching pair at 1 worker, of the whole step and of the narrow phase alone (µs, median run):", ""]
        header = ["scene", "touching pairs / step", "step / pair", "narrow phase / pair", "solver contacts / step"]
        out.append("| " + " | ".join(header) + " |")
        out.append("|" + "---|" * len(header))
        for scene, by_workers in voxel:
            r = by_workers[min(by_workers)]
            out.append("| " + " | ".join([scene, f"{median(r, 'touching_pairs'):.0f}", f"{median(r, 'us_per_pair'):.2f}",
                                           f"{median(r, 'us_narrow_per_pair'):.2f}",
                                           f"{median(r, 'contacts'):.0f}"]) + " |")

    print("\n".join(out))


if __name__ == "__main__":
    main()
