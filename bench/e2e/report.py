#!/usr/bin/env python3
"""Turns the end-to-end benchmark's records into JSON and a table.

  report.py RECORDS MODE OUT.json OUT.txt
RECORDS: tab-separated lines "set tool step seconds bytes files peak_rss_kb"; the service's peak
memory comes as tool "service", step "peak". Rates are over the whole set (bytes and files of the
data), so an incremental's MB/s says how fast the set was brought up to date.
"""
import json
import sys


def main(records, mode, out_json, out_txt):
    sets = {}
    for line in open(records):
        name, tool, step, seconds, size, files, rss = line.rstrip("\n").split("\t")
        s = sets.setdefault(name, {"set": name, "steps": []})
        if tool == "service":
            s["service_peak_rss_kb"] = int(rss or 0)
            continue
        s["bytes"], s["files"] = int(size), int(files)
        t = float(seconds)
        s["steps"].append({
            "tool": tool, "step": step, "seconds": round(t, 3),
            "mb_per_s": round(int(size) / 1e6 / t, 1) if t > 0 else None,
            "files_per_s": round(int(files) / t, 1) if t > 0 else None,
            "peak_rss_kb": int(rss or 0),
        })
    for s in sets.values():
        agent = {x["step"]: x["seconds"] for x in s["steps"] if x["tool"] == "agent"}
        for x in s["steps"]:
            base = agent.get(x["step"])
            x["vs_agent"] = round(x["seconds"] / base, 2) if base else None
    doc = {"mode": mode, "sets": list(sets.values())}
    with open(out_json, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    rows = []
    for s in doc["sets"]:
        rows.append("set %s: %d files, %.1f MB; service peak RSS %.1f MB" % (
            s["set"], s.get("files", 0), s.get("bytes", 0) / 1e6,
            s.get("service_peak_rss_kb", 0) / 1024))
        rows.append("  %-7s %-12s %9s %9s %10s %9s %8s" % (
            "tool", "step", "seconds", "MB/s", "files/s", "RSS MB", "x agent"))
        for x in s["steps"]:
            rows.append("  %-7s %-12s %9.3f %9s %10s %9.1f %8s" % (
                x["tool"], x["step"], x["seconds"], x["mb_per_s"], x["files_per_s"],
                x["peak_rss_kb"] / 1024, "" if x["vs_agent"] is None else x["vs_agent"]))
    with open(out_txt, "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
