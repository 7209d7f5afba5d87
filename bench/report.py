#!/usr/bin/env python3
"""Turns Google Benchmark JSON results into ratios against same-run baselines.

Naming convention for benchmarks:
  <group>/baseline            the yardstick (raw I/O, memcpy, recvmmsg ...)
  <group>/<subject>           compared with the baseline of its group
A benchmark's rate is bytes_per_second when it reports bytes, else
items_per_second. Counters whose name ends in "_ratio" (for example a rate
against the sensor's real-time rate) are printed as they are, and so is a
benchmark's label (what a benchmark has to say about its result).
"""
import json
import sys


def rate(b):
    for key in ("bytes_per_second", "items_per_second"):
        if key in b:
            return key, float(b[key])
    return None, None


def main(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        benches = [b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]
        baselines = {}
        for b in benches:
            group, _, leaf = b["name"].partition("/")
            if leaf.split("/")[0] == "baseline":
                baselines[group] = b
        for b in benches:
            group, _, leaf = b["name"].partition("/")
            key, value = rate(b)
            base = baselines.get(group)
            if base is not None and b is not base and key is not None:
                bkey, bvalue = rate(base)
                if bkey == key and bvalue:
                    rows.append((b["name"], f"{value / bvalue:.2f} x baseline ({key})"))
            for counter, cvalue in b.items():
                if counter.endswith("_ratio"):
                    rows.append((b["name"], f"{counter} = {cvalue:.2f}"))
            if b.get("label"):
                rows.append((b["name"], b["label"]))
    width = max((len(r[0]) for r in rows), default=10)
    print("\nRatios against same-run baselines")
    for name, text in rows:
        print(f"  {name:<{width}}  {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
