#!/usr/bin/env python3
"""The include figures of the source tree: include lines between each pair of folders,
and the largest include circle: the largest set of modules (a header with its source file)
that all reach each other through their includes.

    python3 tools/tree_figures.py [SOURCE_DIR]
"""
import os
import sys

ROOTS = ["support", "pkgs", "init", "zynq", "net", "services", "web", "rx", "extensions"]
# Folders counted apart from the one they lie in: the floors and libraries inside another.
UNITS = ["extensions/DRM/duzaz", "rx/dsp", "support/dsp", "init/startup"]


def unit_of(rel):
    if rel == "main.cpp":
        return "main"
    if rel.startswith("init/startup"):
        return "startup"
    for u in UNITS:
        if rel.startswith(u + "/"):
            return u
    return rel.split("/")[0]


def sources(top):
    out = ["main.cpp"] if os.path.exists(os.path.join(top, "main.cpp")) else []
    for r in ROOTS:
        for d, dirs, files in os.walk(os.path.join(top, r)):
            dirs[:] = [x for x in dirs if x != "client"]
            for f in files:
                if f.endswith((".h", ".cpp")):
                    out.append(os.path.relpath(os.path.join(d, f), top))
    return sorted(out)


def includes(top, rel):
    res = []
    with open(os.path.join(top, rel), errors="replace") as f:
        for line in f:
            s = line.strip()
            if s.startswith('#include "'):
                inc = s[10:s.index('"', 10)]
                if "/" not in inc:  # beside the including file
                    inc = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                res.append(inc)
    return res


def largest_circle(graph):
    # Tarjan's strongly connected components, iteratively.
    index, low, on, stack, comps, n = {}, {}, set(), [], [], [0]
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = n[0]; n[0] += 1; stack.append(root); on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        x = stack.pop(); on.discard(x); comp.append(x)
                        if x == v:
                            break
                    comps.append(comp)
            elif w not in index:
                index[w] = low[w] = n[0]; n[0] += 1; stack.append(w); on.add(w)
                work.append((w, iter(graph[w])))
            elif w in on:
                low[v] = min(low[v], index[w])
    return max(comps, key=len)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    files = sources(top)
    known = set(files)
    mod = lambda f: os.path.splitext(f)[0]
    graph = {mod(f): set() for f in files}
    pairs = {}
    for f in files:
        for inc in includes(top, f):
            if inc not in known:
                continue
            if mod(inc) != mod(f):
                graph[mod(f)].add(mod(inc))
            a, b = unit_of(f), unit_of(inc)
            if a != b:
                pairs[(a, b)] = pairs.get((a, b), 0) + 1
    print("include lines between folders (from -> to: lines)")
    for (a, b), c in sorted(pairs.items()):
        both = " (both ways)" if (b, a) in pairs else ""
        print(f"  {a} -> {b}: {c}{both}")
    circle = set(largest_circle({k: sorted(v) for k, v in graph.items()}))
    in_circle = [f for f in files if mod(f) in circle]
    print(f"largest include circle: {len(circle)} modules, {len(in_circle)} files")
    folders = {}
    for f in in_circle:
        folders[unit_of(f)] = folders.get(unit_of(f), 0) + 1
    print("  " + ", ".join(f"{k} {v}" for k, v in sorted(folders.items())))


if __name__ == "__main__":
    main()
