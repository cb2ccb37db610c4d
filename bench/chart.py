#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the results of bench/run as an SVG bar chart (standard library only).

    bench/chart.py [RESULTS.json] [-o docs/bench.svg] [--markdown]

Each workload gets one bar per library: its speed relative to the reference
of that workload (the best peer, or the pread ceiling for file_read), on a
logarithmic axis where 1 is the reference and longer is better. A time or a
size counts as reference / value, a rate as value / reference. A tick across
davevar's bar marks its target (a row without one has none); the median and
its unit stand at each bar.
"""
import argparse
import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COLOURS = {"davevar": "#d9480f", "libuv": "#1971c2", "libevent": "#2f9e44", "asio": "#7048e8", "sync": "#868e96"}


def load_run():
    """The workload table of bench/run, imported from the script itself."""
    import importlib.machinery
    import importlib.util
    path = os.path.join(ROOT, "bench", "run")
    loader = importlib.machinery.SourceFileLoader("bench_run", path)
    found = importlib.util.spec_from_loader("bench_run", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def draw(data, run):
    machine, results = data["machine"], data["results"]
    lo, hi = 0.03, 30.0
    left, bar_w, right = 150, 520, 150
    width = left + bar_w + right
    bar_h, gap = 13, 14
    x_of = lambda rel: left + bar_w * (math.log10(min(max(rel, lo), hi)) - math.log10(lo)) / (
        math.log10(hi) - math.log10(lo))

    rows, y = [], 78
    for workload, r in results.items():
        if workload not in run.WORKLOADS:
            continue
        _, higher, against, goal, *_ = run.WORKLOADS[workload]
        medians = r["medians"]
        refs = [medians[lib] for lib in against if lib in medians]
        if not refs:
            continue
        ref = max(refs) if higher else min(refs)
        libs = [lib for lib in run.LIBRARIES if lib in medians]
        target = None
        if goal is not None:
            comparison, bound, on = goal
            if on == "ratio":
                target = bound if higher else 1 / bound
            elif on == "ideal":
                target = ref / (bound * run.IDEAL_NS[workload] / machine["cores"])
            else:
                target = ref / bound
        rows.append((workload, r["unit"], higher, ref, libs, medians, target, y))
        y += len(libs) * bar_h + gap
    height = y + 52

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="20" font-size="14" font-weight="bold">Speed relative to the reference '
           f'(1x = the best peer; longer is better)</text>',
           f'<text x="{left}" y="38" fill="#495057">{escape(machine["cores"])} cores, {escape(machine["cpu"])}, '
           f'{escape(machine["date"])}; median of {machine["rounds"]} round(s) at scale {machine["scale"]:g}</text>']
    x = left
    for lib, colour in COLOURS.items():
        out.append(f'<rect x="{x}" y="50" width="10" height="10" fill="{colour}"/>')
        out.append(f'<text x="{x + 14}" y="59">{lib}</text>')
        x += 90
    out.append(f'<text x="{x}" y="59" fill="#000">| target</text>')
    for tick in (0.03, 0.1, 0.3, 1, 3, 10, 30):
        tx = x_of(tick)
        out.append(f'<line x1="{tx:.1f}" y1="70" x2="{tx:.1f}" y2="{y}" stroke="{"#495057" if tick == 1 else "#dee2e6"}"'
                   f' stroke-width="{1.5 if tick == 1 else 1}"/>')
        out.append(f'<text x="{tx:.1f}" y="{y + 14}" text-anchor="middle" fill="#495057">{tick:g}x</text>')
    for workload, unit, higher, ref, libs, medians, target, top in rows:
        mid = top + len(libs) * bar_h / 2
        out.append(f'<text x="{left - 8}" y="{mid + 4:.1f}" text-anchor="end" font-weight="bold">{workload}</text>')
        for i, lib in enumerate(libs):
            v = medians[lib]
            rel = (v / ref if higher else ref / v) if v > 0 and ref > 0 else lo
            by = top + i * bar_h
            bx = x_of(lo)
            # A bar below the axis keeps a sliver, so it reads as tiny and not as missing.
            out.append(f'<rect x="{bx:.1f}" y="{by + 1}" width="{max(2.0, x_of(rel) - bx):.1f}" height="{bar_h - 2}" '
                       f'fill="{COLOURS.get(lib, "#000")}"/>')
            out.append(f'<text x="{x_of(hi) + 6:.1f}" y="{by + bar_h - 3}" fill="#495057">{lib} {fmt(v)} '
                       f'{escape(unit)}</text>')
            if lib == "davevar" and target is not None:
                tx = x_of(target)
                out.append(f'<line x1="{tx:.1f}" y1="{by - 1}" x2="{tx:.1f}" y2="{by + bar_h + 1}" stroke="black" '
                           f'stroke-width="2"/>')
    out.append(f'<text x="{left}" y="{height - 22}" fill="#495057">Times and bytes count as reference/value, rates '
               f'as value/reference.</text>')
    out.append(f'<text x="{left}" y="{height - 8}" fill="#495057">file_read is held against a plain pread loop, '
               f'async_coalesce against uv_async_send, pool_serial against an asio strand.</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="?", default=os.path.join(ROOT, "build-bench", "bench-results.json"))
    parser.add_argument("-o", "--output", default=os.path.join(ROOT, "docs", "bench.svg"))
    parser.add_argument("--markdown", action="store_true", help="also print the table in Markdown, for the README")
    args = parser.parse_args()
    with open(args.results) as f:
        data = json.load(f)
    run = load_run()
    if args.markdown:
        m = data["machine"]
        print(run.table(data["results"], False, markdown=True))
        print(f"\n{m['cores']} cores ({m['cpu']}), Linux {m['kernel']}, {m['date']}; "
              f"median of {m['rounds']} rounds at scale {m['scale']:g}.\n")
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w") as f:
        f.write(draw(data, run))
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
