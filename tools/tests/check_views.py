#!/usr/bin/env python3
"""Runs mirelc end to end and checks what it writes by parsing it: the SVG memory map has one
rectangle per allocation of the chosen tile, the timeline has one track per tile with events in
phase order, written files read back and lower to the same bytes, and planning is repeatable."""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

MIRELC, INPUTS, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
SVG = "{http://www.w3.org/2000/svg}"


def run(*args):
    result = subprocess.run([MIRELC, *args], cwd=WORK, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"mirelc {' '.join(args)} failed with {result.returncode}:\n{result.stderr}")
    return result.stdout


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def read_input(name):
    with open(os.path.join(INPUTS, name), "rb") as f:
        return f.read()


def expect(condition, message):
    if not condition:
        sys.exit(message)


def check_svg(path, schedule, tile):
    root = ET.parse(os.path.join(WORK, path)).getroot()
    expect(root.tag == SVG + "svg", f"{path}: root is {root.tag}")
    rects = [r for r in root.iter(SVG + "rect") if r.get("class", "").startswith("allocation")]
    mine = [a for a in schedule["allocations"] if a["tile"] == tile]
    expect(len(rects) == len(mine), f"{path}: {len(rects)} rectangles, {len(mine)} allocations")
    kinds = {"Home", "HomeAlias", "ExchangeStaging"}
    for rect, allocation in zip(rects, mine):
        kind = rect.get("class").split()[1]
        expect(kind in kinds and kind == allocation["kind"]["kind"], f"{path}: kind {kind}")
        expect(int(rect.get("data-tensor")) == allocation["tensor"], f"{path}: tensor label")
        expect(f"tensor {allocation['tensor']}" in rect.find(SVG + "title").text, f"{path}: title")
    # Address ticks fall on multiples of one power-of-two step and cover every allocation.
    ticks = [int(t.text, 16) for t in root.iter(SVG + "text") if t.get("class") == "address"]
    expect(len(ticks) >= 2, f"{path}: {len(ticks)} address ticks")
    step = ticks[1] - ticks[0]
    expect(step > 0 and step & (step - 1) == 0, f"{path}: tick step {step:#x}")
    expect(all(b - a == step and a % step == 0 for a, b in zip(ticks, ticks[1:])),
           f"{path}: ticks {[hex(t) for t in ticks]}")
    expect(all(ticks[0] <= a["address"] and a["address"] + a["size"] <= ticks[-1] for a in mine),
           f"{path}: allocations outside the ticks")
    # The fixed regions are shaded exactly where they meet the drawn range.
    regions = {r.get("data-name") for r in root.iter(SVG + "rect") if r.get("class") == "region"}
    for name, base, limit in (("exchange window", 0x50000, 0x58000),
                              ("interleaved", 0x80000, 0x88000)):
        inside = base < ticks[-1] and ticks[0] < limit
        expect((name in regions) == inside, f"{path}: region {name} shown {name in regions}")


def check_timeline(path, schedule):
    trace = json.loads(read(path))
    events = trace["traceEvents"]
    tracks = [e for e in events if e["ph"] == "M" and e["name"] == "thread_name"]
    tiles = schedule["tile_count"]
    expect(sorted(e["tid"] for e in tracks) == list(range(tiles)), f"{path}: tracks {len(tracks)}")
    last = {}
    for event in events:
        if event["ph"] != "X":
            continue
        key = event["pid"]
        phase = event["args"]["phase"]
        previous = last.get(key, (-1, -1))
        expect((phase, event["ts"]) >= previous, f"{path}: tile {key} out of phase order")
        last[key] = (phase, event["ts"])
        expect(event["dur"] > 0, f"{path}: empty event")
        if event.get("cat") == "compute":
            expect(event["dur"] == 1000 and "fixed 1000 cycles" in event["args"]["duration"],
                   f"{path}: compute event does not state its fixed duration")
    kinds = {e.get("cat") for e in events if e["ph"] == "X"}
    expect(kinds == {"compute", "exchange"}, f"{path}: event kinds {kinds}")
    expect(any(e["ph"] == "C" for e in events), f"{path}: no SRAM counter")


os.makedirs(WORK, exist_ok=True)

# A planned GEMM: chosen tile and busiest tile.
run("plan", "gemm", os.path.join(INPUTS, "gemm.json"), "-o", "gemm.json")
plan = json.loads(read("gemm.json"))
schedule = plan["schedule"]
run("view", "gemm.json", "--timeline", "timeline.json", "--memory", "tile3.svg", "--tile", "3")
check_svg("tile3.svg", schedule, 3)
check_timeline("timeline.json", schedule)
run("view", "gemm.json", "--memory", "busiest.svg")
title = ET.parse(os.path.join(WORK, "busiest.svg")).getroot().find(SVG + "title").text
busiest = int(title.split()[1])
check_svg("busiest.svg", schedule, busiest)

# A tile without allocations is drawn empty: no address range, no ticks, no rectangles.
small = json.loads(read_input("small.json"))
small["tile_count"] = 3
with open(os.path.join(WORK, "three_tiles.json"), "w") as f:
    json.dump(small, f)
run("view", "three_tiles.json", "--memory", "empty.svg", "--tile", "2")
empty = ET.parse(os.path.join(WORK, "empty.svg")).getroot()
texts = [t.text for t in empty.iter(SVG + "text")]
expect("tile 2: no allocations, 2 phases" in texts, f"empty.svg: {texts[:2]}")
expect(not [t for t in empty.iter(SVG + "text") if t.get("class") == "address"],
       "empty.svg: address ticks")
expect(not [r for r in empty.iter(SVG + "rect") if r.get("class", "").startswith("allocation")],
       "empty.svg: allocations drawn")

# A layer's memory map names each step at the phase where it begins.
out = run("layer", "--sequence", "48", "--hidden", "128", "--heads", "2", "--feed-forward", "256",
          "--tiles", "16", "--out", "layer", "--json", "--views", "--quiet")
steps = [line.split() for line in out.splitlines() if line.startswith("  ") and ".." in line]
expect(len(steps) == 12, f"layer summary: {len(steps)} steps")
marks = [(t.text, t.get("data-phase")) for t in
         ET.parse(os.path.join(WORK, "layer/memory.svg")).getroot().iter(SVG + "text")
         if t.get("class") == "step"]
expect(marks == [(f"{name} ({span.split('..')[0]})", span.split("..")[0])
                 for name, span, *_ in steps], f"layer/memory.svg: step marks {marks}")
layer = json.loads(read("layer/schedule.json"))
title = ET.parse(os.path.join(WORK, "layer/memory.svg")).getroot().find(SVG + "title").text
check_svg("layer/memory.svg", layer, int(title.split()[1]))

# Planning is repeatable to the byte.
run("plan", "gemm", os.path.join(INPUTS, "gemm.json"), "-o", "gemm-again.json")
expect(read("gemm.json") == read("gemm-again.json"), "planning twice differs")

# Every planner's document reads back as a schedule that validates, verifies and lowers.
for kind in ("gemm", "attention", "layer-norm", "mlp"):
    config = kind.replace("-", "_") + ".json"
    run("plan", kind, os.path.join(INPUTS, config), "-o", f"{kind}-plan.json")
    run("validate", f"{kind}-plan.json")
    run("verify", f"{kind}-plan.json")
    run("lower", f"{kind}-plan.json")

# The encoder's files: lowering the written schedule gives the written lowering.
run("encoder", "--out", "encoder", "--json", "--views")
for name in ("schedule.json", "exchanges.json", "programs.json", "timeline.json", "memory.svg"):
    expect(os.path.getsize(os.path.join(WORK, "encoder", name)) > 0, f"encoder/{name} empty")
summary = json.loads(read("encoder/summary.json"))
expect(summary["image_bytes"] == os.path.getsize(os.path.join(WORK, "encoder", "program.mimg")),
       "summary.json does not give program.mimg's size")
expect(summary["segments"][0]["phase_count"] == summary["phase_count"], "summary phase counts")
run("lower", "encoder/schedule.json", "--exchanges", "exchanges.json", "--programs", "programs.json")
expect(read("exchanges.json") == read("encoder/exchanges.json"), "exchanges differ")
expect(read("programs.json") == read("encoder/programs.json"), "programs differ")
encoder = json.loads(read("encoder/schedule.json"))
check_timeline("encoder/timeline.json", encoder)
title = ET.parse(os.path.join(WORK, "encoder/memory.svg")).getroot().find(SVG + "title").text
check_svg("encoder/memory.svg", encoder, int(title.split()[1]))
print("view checks passed")
