#!/usr/bin/env python3
"""The source folders' layers: each library under src/ includes only folders
of lower layers (or its own), and its CMake dependency list names exactly the
libraries it includes. Prints every breach (file:line or CMake list) and
exits 1 if there is one. Run by the test suite (LayerRules)."""
import pathlib
import re
import sys

# From the bottom up; a folder may include any folder of a lower layer.
LAYERS = [
    ["platform"],
    ["log", "records"],
    ["config"],
    ["reader", "linedb"],
    ["discovery", "reports"],
    ["flow", "lineserve"],
    ["chipprog", "cardtests"],
    ["engine"],
    ["io"],
    ["app"],
    ["views"],
    ["operator"],
    ["headless", "ui"],
]
TIER = {name: i for i, layer in enumerate(LAYERS) for name in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/')
SUBSYSTEM = re.compile(r"qmv_subsystem\(\s*(\w+)\s+DEPS([^)]*)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*qmv_(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)([^)]*)\)", re.S)


def main(root):
    src = root / "src"
    problems = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for name in folders:
        if name not in TIER:
            problems.append(f"src/{name}/: a folder of no layer (add it to scripts/check-layers.py)")
    for name in folders:
        if name not in TIER:
            continue
        included = set()
        for path in sorted((src / name).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or m.group(1) not in TIER or m.group(1) == name:
                    continue
                other = m.group(1)
                included.add(other)
                if TIER[other] >= TIER[name]:
                    problems.append(
                        f"src/{name}/{path.name}:{number}: includes {other}/, "
                        f"which is not below {name}/")
        cmake = (src / name / "CMakeLists.txt").read_text(encoding="utf-8")
        declared = set()
        for m in list(SUBSYSTEM.finditer(cmake)) + [
                m for m in LINK.finditer(cmake) if m.group(1) == name]:
            if m.re is SUBSYSTEM and m.group(1) != name:
                continue
            declared |= {d[4:] for d in m.group(2).split() if d.startswith("qmv_")
                         and d[4:] in TIER}
        for other in sorted(included - declared):
            problems.append(f"src/{name}/CMakeLists.txt: includes {other}/ but does not list qmv_{other}")
        for other in sorted(declared - included):
            problems.append(f"src/{name}/CMakeLists.txt: lists qmv_{other} but includes nothing of it")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                               pathlib.Path(__file__).resolve().parent.parent)))
