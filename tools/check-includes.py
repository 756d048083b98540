#!/usr/bin/env python3
"""Fails when a file includes from a place its library may not use.

Each area of src/ is declared in its CMakeLists.txt by a tarvo_area(<name> ...)
call whose USES line names the areas below it; a file may include from its own
area and from everything those areas use, in turn. On top of that:
- tests (*_test.cpp) may also include from any testing area and from tests/support;
- testing areas (.../testing) may include from tests/support;
- nothing under src/ includes from tests/ otherwise, and nothing outside bench/
  and fuzz/ includes from them;
- a subsystem never reaches up to one above it, whatever its USES lines say:
  the device clients (src/clients) sit below playback, so no file of theirs,
  tests included, includes from playback/ and no clients area uses a playback one.
Prints one line per offending include and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
AREA_CALL = re.compile(r"tarvo_area\(\s*(\w+)(.*?)\)", re.S)
KEYWORDS = {"SOURCES", "USES", "DEPS"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Subsystem -> the subsystems above it, which it may never include from.
ABOVE = {"clients": {"playback"}}


def declared_areas():
    """Area name -> the areas its USES line names."""
    areas = {}
    for cmake in (ROOT / "src").rglob("CMakeLists.txt"):
        for name, body in AREA_CALL.findall(cmake.read_text()):
            uses, section = [], None
            for word in body.split():
                if word in KEYWORDS:
                    section = word
                elif section == "USES":
                    uses.append(word)
            areas[name] = uses
    return areas


def closure(areas, name):
    seen, todo = set(), [name]
    while todo:
        area = todo.pop()
        if area in seen:
            continue
        if area not in areas:
            raise SystemExit(f"check-includes: USES names an undeclared area '{area}'")
        seen.add(area)
        todo.extend(areas[area])
    return seen


def area_of_include(path, areas):
    """The declared area an include such as "foundation/net/x.h" lands in."""
    parts = pathlib.PurePosixPath(path).parts[:-1]
    for depth in range(len(parts), 0, -1):
        name = "_".join(parts[:depth])
        if name in areas:
            return name
    return None


def check_src_file(file, areas, problems):
    rel = file.relative_to(ROOT / "src")
    own = area_of_include(rel.as_posix(), areas)
    if own is None:
        problems.append(f"{file.relative_to(ROOT)}: lies in no declared area")
        return
    is_test = file.name.endswith("_test.cpp")
    is_testing = own.endswith("testing")
    allowed = closure(areas, own)
    above = ABOVE.get(rel.parts[0], set())
    for include in INCLUDE.findall(file.read_text()):
        top = include.split("/", 1)[0]
        if top == "platform":
            continue
        if top in above:
            problems.append(f"{file.relative_to(ROOT)}: includes {include}, a layer above")
            continue
        if top in ("bench", "fuzz", "tools"):
            problems.append(f"{file.relative_to(ROOT)}: includes {include}")
            continue
        if top == "tests":
            if not (is_test or is_testing):
                problems.append(f"{file.relative_to(ROOT)}: includes test fixture {include}")
            continue
        target = area_of_include(include, areas)
        if target is None:
            if "/" in include:
                problems.append(f"{file.relative_to(ROOT)}: {include} lies in no declared area")
            continue
        if target in allowed or (is_test and target.endswith("testing")):
            continue
        problems.append(
            f"{file.relative_to(ROOT)}: area {own} may not include {include} (area {target})")


def check_outside_src(problems):
    for folder, may in (("tests", {"tests"}), ("platform", set()), ("bench", {"bench", "tests"}),
                        ("fuzz", {"fuzz"})):
        for file in (ROOT / folder).rglob("*"):
            if file.suffix not in (".h", ".cpp") or "node_modules" in file.parts:
                continue
            for include in INCLUDE.findall(file.read_text()):
                top = include.split("/", 1)[0]
                if top in ("bench", "fuzz", "tests", "tools") and top not in may:
                    problems.append(f"{file.relative_to(ROOT)}: includes {include}")


def check_area_uses(areas, problems):
    for name in sorted(areas):
        above = ABOVE.get(name.split("_", 1)[0], set())
        for used in sorted(closure(areas, name)):
            if used.split("_", 1)[0] in above:
                problems.append(f"area {name} uses {used}, a layer above")


def main():
    areas = declared_areas()
    problems = []
    check_area_uses(areas, problems)
    for file in sorted((ROOT / "src").rglob("*")):
        if file.suffix in (".h", ".cpp"):
            check_src_file(file, areas, problems)
    check_outside_src(problems)
    for line in problems:
        print(line)
    if problems:
        print(f"check-includes: {len(problems)} include(s) cross a layer", file=sys.stderr)
        return 1
    print(f"check-includes: {len(areas)} areas, every include within its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
