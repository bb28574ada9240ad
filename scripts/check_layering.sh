#!/usr/bin/env bash
# Checks the include structure of src/ against the targets in CMakeLists.txt
# and cmake/*.cmake.
# Exits 1 and names the file, the line and the include for every fault.
#
# Who owns a file: the target that builds its folder.
#   - A component is a velmora_component(name [DIRS ...] DEPS ...) call; it owns
#     the files directly in its folders (src/<name>/ unless DIRS says otherwise).
#     Its declared dependencies are the velmora_* names in DEPS and PRIVATE_DEPS.
#   - A stand-in program is a velmora_sim_program(target output SOURCES ... LIBS ...)
#     call; it owns the folders of its SOURCES and depends on the velmora_* LIBS.
#   - Any other add_library/add_executable with sources under src/ (the test host,
#     the core stand-in) owns their folders and depends on the velmora_*
#     libraries of its target_link_libraries.
#   A file in a folder no target owns is a fault.
#
# What a file may include, by the first folder of a quoted include ("xray/..."):
#   - its own folder's component (the first folder of its own path) and the
#     components its owner depends on; nothing else. Stand-in programs live in
#     src/platform/sim/programs/, so platform/ is their own.
#   - platform/sim/... only from files under src/platform/sim/ and from test code;
#   - testing/... only from test code;
#   - test code only from test code.
# Test code is every file under src/testing/ and src/testhost/ (the host of the
# page's tests, never part of the product), every *_test.cpp, *_bench.cpp and
# *_fuzz.cpp, and every header whose name has "test" as one of its
# underscore-separated words (x_test_util.h, sim_test_util.h).
# Test code may include what its owner may, plus testing/, platform/sim/ and
# the backend-neutral test root platform/test_root.h;
# the tests of a stand-in program may also include winutil/, through which they
# start the program as the product does.
#
# Also a fault:
#   - a component that declares a velmora_* dependency none of its files
#     includes (declared dependencies are exactly what the code includes);
#   - a cycle among the components' declared dependencies;
#   - an include cycle between files, where a .h/.cpp pair counts as one file
#     (a.cpp including b.h while b.cpp includes a.h is a cycle), and so does a
#     header x_impl.h beside x.h (the template half that x.h includes at its end).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import glob
import os
import re
import sys
from collections import defaultdict, deque

SRC = "src"
faults = []

# ---- who owns which folder, and what it declares --------------------------------
cmake_files = ["CMakeLists.txt"] + sorted(glob.glob("cmake/*.cmake"))
cmake = "\n".join(line.split("#", 1)[0] for f in cmake_files for line in open(f, encoding="utf-8"))
# Folders named through a variable (src/platform/${VELMORA_PLATFORM}) stand for
# every value the build files set it to.
values = defaultdict(set)
for m in re.finditer(r"\bset\s*\(\s*(VELMORA_\w+)\s+([\w./-]+)\s*\)", cmake):
    values[m.group(1)].add(m.group(2))


def expand(args):
    out = []
    for a in args:
        m = re.search(r"\$\{(VELMORA_\w+)\}", a)
        if m and values[m.group(1)]:
            out += expand([a.replace(m.group(0), v) for v in sorted(values[m.group(1)])])
        else:
            out.append(a)
    return out


CALL = r"\b(velmora_component|velmora_sim_program|add_library|add_executable|target_link_libraries)"
calls = [(m.group(1), m.group(2).split())
         for m in re.finditer(CALL + r"\s*\(([^()]*)\)", cmake)]


def after(args, keyword, keywords):
    """The arguments after `keyword` up to the next of `keywords`."""
    out, on = [], False
    for a in args:
        if a in keywords:
            on = a == keyword
        elif on:
            out.append(a)
    return out


def velmora(names):
    return [n for n in names if n.startswith("velmora_")]


owner_of = {}  # folder -> owner name
kind, links = {}, defaultdict(list)  # owner -> "component"/"program"/"target", linked names
components, target_dirs = set(), defaultdict(set)
linked = defaultdict(list)
for name, args in calls:
    if name == "target_link_libraries" and args:
        linked[args[0]] += velmora(args[1:])


def own(owner, what, folders, deps):
    for folder in folders:
        folder = os.path.normpath(folder)
        # A library and its program built from one folder make one owner.
        first = owner_of.setdefault(folder, owner)
        kind.setdefault(first, what)
        links[first] += deps


for name, args in calls:
    if not args or "$" in args[0]:
        continue
    if name == "velmora_component":
        keys = {"DIRS", "DEPS", "PRIVATE_DEPS"}
        components.add(args[0])
        deps = velmora(after(args, "DEPS", keys) + after(args, "PRIVATE_DEPS", keys))
        own(args[0], "component", expand(after(args, "DIRS", keys)) or [f"{SRC}/{args[0]}"], deps)
    elif name == "velmora_sim_program":
        folders = {os.path.dirname(a) for a in after(args, "SOURCES", {"SOURCES", "LIBS"})}
        target_dirs[args[0]] = folders
        own(args[0], "program", folders, velmora(after(args, "LIBS", {"SOURCES", "LIBS"})))
    elif name in ("add_library", "add_executable"):
        folders = {os.path.dirname(a) for a in args[1:] if a.startswith(SRC + "/")}
        if folders:
            target_dirs[args[0]] = folders
            own(args[0], "target", folders, linked[args[0]])


def top(path):
    return path.split("/", 1)[0]


def component_of(link):
    """The include folder a linked velmora_* name stands for."""
    if link[len("velmora_"):] in components:
        return link[len("velmora_"):]
    dirs = sorted(target_dirs.get(link, ()))
    return top(os.path.relpath(dirs[0], SRC)) if dirs else None


# ---- the files and their includes -------------------------------------------------
def is_test_code(rel):
    base, (stem, ext) = os.path.basename(rel), os.path.splitext(os.path.basename(rel))
    return (rel.startswith(("testing/", "testhost/")) or base.endswith(("_test.cpp", "_bench.cpp", "_fuzz.cpp"))
            or (ext == ".h" and "test" in stem.split("_")))


files = sorted(os.path.relpath(os.path.join(d, n), SRC)
               for d, _, names in os.walk(SRC) for n in names if n.endswith((".h", ".cpp", ".inc")))
folders = {p for p in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, p))}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
includes = {}  # file -> [(line, include as written, the file it names or None)]
for rel in files:
    includes[rel] = []
    with open(os.path.join(SRC, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if m := INCLUDE.match(line):
                name = m.group(1)
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), name))
                found = next((p for p in (os.path.normpath(name), beside)
                              if os.path.isfile(os.path.join(SRC, p))), None)
                includes[rel].append((number, name, found))

used = defaultdict(set)  # owner -> include folders its files need a dependency for
for rel in files:
    owner = owner_of.get(os.path.normpath(os.path.join(SRC, os.path.dirname(rel))))
    if owner is None:
        faults.append(f"src/{rel}: no target in CMakeLists.txt builds its folder")
        continue
    test = is_test_code(rel)
    allowed = {top(rel)} | {c for c in map(component_of, links[owner]) if c}
    if test and kind[owner] == "program":
        allowed.add("winutil")
    for number, name, found in includes[rel]:
        where = f'src/{rel}:{number}: includes "{name}"'
        path = found or name
        first = top(path)
        if first not in folders:
            continue  # a library's header
        sim = path.startswith("platform/sim/")
        if sim and not (test or rel.startswith("platform/sim/")):
            faults.append(f"{where}: platform/sim/ is for the sim backend and tests only")
        elif first == "testing" and not test:
            faults.append(f"{where}: testing/ is for tests only")
        elif found and is_test_code(found) and not test:
            faults.append(f"{where}: product code includes test code")
        elif not (test and (sim or first == "testing" or path == "platform/test_root.h")):
            used[owner].add(first)
            if first not in allowed:
                others = ", ".join(sorted(allowed - {top(rel)})) or "none"
                faults.append(f"{where}: {first} is not a dependency of the {kind[owner]} "
                              f"{owner} in CMakeLists.txt (it may include: {others})")

for owner in sorted(components & set(links)):
    for link in links[owner]:
        if component_of(link) not in used[owner] | {owner, None}:
            faults.append(f"CMakeLists.txt: velmora_component({owner}) declares {link}, "
                          f"which none of its files includes")


# ---- cycles -------------------------------------------------------------------------
def cycles(nodes, edges):
    """One shortest cycle for each group of nodes that reach each other."""
    def reach(start):
        prev, queue = {start: None}, deque([start])
        while queue:
            node = queue.popleft()
            for nxt in sorted(edges[node]):
                if nxt == start:
                    path = [node]
                    while prev[path[-1]] is not None:
                        path.append(prev[path[-1]])
                    return path[::-1] + [start]
                if nxt not in prev:
                    prev[nxt] = node
                    queue.append(nxt)
        return None
    seen = set()
    for node in sorted(nodes):
        cycle = None if node in seen else reach(node)
        if cycle:
            seen.update(cycle)
            yield cycle


component_edges = defaultdict(set)
for c in components:
    component_edges[c] = {d for d in map(component_of, links[c]) if d and d != c}
for cycle in cycles(components, component_edges):
    faults.append("CMakeLists.txt: the components' dependencies form a cycle: " + " -> ".join(cycle))


def node_of(rel):
    stem, ext = os.path.splitext(rel)
    if ext == ".h" and stem.endswith("_impl") and os.path.isfile(os.path.join(SRC, stem[:-5] + ".h")):
        return stem[:-5]  # the template half of x.h, included at its end
    return stem if ext in (".h", ".cpp") else rel


file_edges, why = defaultdict(set), {}
for rel in files:
    for number, name, found in includes[rel]:
        a, b = node_of(rel), found and node_of(found)
        if b and a != b:
            file_edges[a].add(b)
            why.setdefault((a, b), f'src/{rel}:{number} includes "{name}"')
for cycle in cycles({node_of(r) for r in files}, file_edges):
    faults.append("include cycle (a .h/.cpp pair counts as one file):\n" +
                  "\n".join(f"  {why[(a, b)]}" for a, b in zip(cycle, cycle[1:])))

if faults:
    print("layering check failed:", *faults, sep="\n", file=sys.stderr)
    sys.exit(1)
print(f"layering check: {len(files)} files, {sum(map(len, includes.values()))} includes, no fault")
PY
