#!/usr/bin/env python3
"""Reports include cycles between modules: a header and its source (same path, .hpp/.cpp) are one module.

Usage: include_cycles.py [DIR ...]   (default: brandor/src dovrak/src engine fendry3d scenes)
Exits 1 when a cycle is found, printing each strongly connected group of modules.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def modules(roots):
    graph = {}
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.normpath(os.path.join(folder, name))
                node = os.path.splitext(path)[0]
                edges = graph.setdefault(node, set())
                with open(path, encoding="utf-8") as source:
                    for line in source:
                        match = INCLUDE.match(line)
                        if match:
                            target = os.path.splitext(os.path.normpath(match.group(1)))[0]
                            if target != node:
                                edges.add(target)
    return graph


def strongly_connected(graph):
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, ()):
            if target not in graph:
                continue
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def main():
    roots = sys.argv[1:] or ["brandor/src", "dovrak/src", "engine", "fendry3d", "scenes"]
    groups = strongly_connected(modules([r for r in roots if os.path.isdir(r)]))
    for group in groups:
        print("include cycle: " + " -> ".join(group))
    if not groups:
        print("no include cycle between modules")
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main())
