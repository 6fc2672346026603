#!/usr/bin/env python3
"""Lists the includes between the source folders of src/ and fails on any that
looks up: a folder may include only its own layer and the layers below it, in
the order QORVEX_LAYERS gives in src/CMakeLists.txt. The build enforces the
same rule through per-layer include paths; this check names the offending
lines and also sees folders that have no library yet."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = os.path.join(top, "src")
m = re.search(r"set\(QORVEX_LAYERS\s+([^)]*)\)", open(os.path.join(src, "CMakeLists.txt")).read())
if not m:
    sys.exit("check-layers: no QORVEX_LAYERS in src/CMakeLists.txt")
layers = m.group(1).split()
rank = {name: i for i, name in enumerate(layers)}
include = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"')

counts, upward = {}, []
for folder in sorted(os.listdir(src)):
    path = os.path.join(src, folder)
    if not os.path.isdir(path):
        continue
    if folder not in rank:
        upward.append(f"src/{folder}: a folder that is not a layer in QORVEX_LAYERS")
        continue
    for dirpath, _, names in os.walk(path):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".y")):
                continue
            file = os.path.join(dirpath, name)
            for n, line in enumerate(open(file, errors="replace"), 1):
                hit = include.match(line)
                if not hit or hit.group(1) not in rank or hit.group(1) == folder:
                    continue
                target = hit.group(1)
                counts[(folder, target)] = counts.get((folder, target), 0) + 1
                if rank[target] > rank[folder]:
                    upward.append(f"{os.path.relpath(file, top)}:{n}: {folder} includes {target}, a layer above it")

print("layers, bottom first: " + " < ".join(layers))
for folder in layers:
    outs = [f"{t} ({c})" for (f, t), c in sorted(counts.items(), key=lambda kv: rank[kv[0][1]]) if f == folder]
    print(f"  {folder:<9} -> {', '.join(outs) or 'nothing'}")
for line in upward:
    print(line, file=sys.stderr)
sys.exit(1 if upward else 0)
