#!/usr/bin/env python3
"""Turns the end-to-end benchmark's records into JSON and a table.

  report.py RECORDS MODE OUT.json OUT.txt [THREADS_DIR]
RECORDS: tab-separated lines "set tool step seconds bytes files peak_rss_kb sent user_s sys_s
fsync_agent fsync_service flush_s load_before load_after" (the last eight may be missing or empty);
the service's peak memory comes as tool "service", step "peak". flush_s is the time a flush of the
tool's store took right after a backup step; load_* the machine's one-minute load average around
the step. "sent" is what crossed loopback for the agent's steps and
the repository's growth for restic and borg. Rates are over the whole set (bytes and files of the
data), so an incremental's MB/s says how fast the set was brought up to date. "x agent" is a
step's time over the agent's for the same step, "+flush" the same with each side's flush added. THREADS_DIR holds
SET-TOOL-STEP.json files of per-thread CPU time (probe.py threads); the JSON keeps the busiest
threads of each step.
"""
import json
import os
import sys


def num(text, kind=float):
    return kind(text) if text not in ("", None) else None


def main(records, mode, out_json, out_txt, threads_dir=None):
    sets = {}
    for line in open(records):
        f = line.rstrip("\n").split("\t")
        f += [""] * (15 - len(f))
        (name, tool, step, seconds, size, files, rss, sent, user, system, fa, fs, flush, load0,
         load1) = f[:15]
        s = sets.setdefault(name, {"set": name, "steps": []})
        if tool == "service":
            s["service_peak_rss_kb"] = int(rss or 0)
            continue
        s["bytes"], s["files"] = int(size), int(files)
        t = float(seconds)
        x = {
            "tool": tool, "step": step, "seconds": round(t, 3),
            "mb_per_s": round(int(size) / 1e6 / t, 1) if t > 0 else None,
            "files_per_s": round(int(files) / t, 1) if t > 0 else None,
            "peak_rss_kb": int(rss or 0),
            "sent_bytes": num(sent, int),
            "cpu_user_s": num(user), "cpu_sys_s": num(system),
            "fsync_agent": num(fa, int), "fsync_service": num(fs, int),
            "flush_s": num(flush), "load_before": num(load0), "load_after": num(load1),
        }
        path = threads_dir and os.path.join(threads_dir, "%s-%s-%s.json" % (name, tool, step))
        if path and os.path.exists(path):
            th = json.load(open(path))
            x["threads_cpu_s"] = [t["cpu_s"] for t in th["threads"][:8]]
            x["threads_seen"] = len(th["threads"])
        # Which of the tools that took this step went first (1), second, ...
        x["turn"] = 1 + sum(1 for y in s["steps"] if y["step"] == x["step"] and
                            y["tool"] in ("agent", "restic", "borg"))
        s["steps"].append(x)
    for s in sets.values():
        agent = {x["step"]: x for x in s["steps"] if x["tool"] == "agent"}
        for x in s["steps"]:
            base = agent.get(x["step"])
            x["vs_agent"] = round(x["seconds"] / base["seconds"], 2) if base else None
            x["vs_agent_flush"] = None
            if base and x["flush_s"] is not None and base["flush_s"] is not None:
                x["vs_agent_flush"] = round(
                    (x["seconds"] + x["flush_s"]) / (base["seconds"] + base["flush_s"]), 2)
    doc = {"mode": mode, "sets": list(sets.values())}
    with open(out_json, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")

    def cell(v, fmt):
        return "" if v is None else fmt % v

    rows = []
    tools = ["cat", "md5sum", "tls", "agent", "restic", "borg"]
    for s in doc["sets"]:
        steps = []
        for x in s["steps"]:
            if x["step"] not in steps:
                steps.append(x["step"])
        # Grouped by step, the tools in a fixed order; "#" tells which went first.
        ordered = sorted(s["steps"], key=lambda x: (
            x["tool"].startswith("agent-"), steps.index(x["step"]),
            tools.index(x["tool"]) if x["tool"] in tools else len(tools)))
        rows.append("set %s: %d files, %.1f MB; service peak RSS %.1f MB" % (
            s["set"], s.get("files", 0), s.get("bytes", 0) / 1e6,
            s.get("service_peak_rss_kb", 0) / 1024))
        rows.append("  %-12s %-13s %2s %9s %8s %8s %9s %7s %9s %7s %11s %7s %7s %11s   %s" % (
            "tool", "step", "#", "seconds", "flush s", "MB/s", "files/s", "RSS MB", "sent MB", "CPU s",
            "fsync a/s", "x agent", "+flush", "load", "busiest threads, CPU s"))
        for x in ordered:
            cpu = None
            if x["cpu_user_s"] is not None:
                cpu = x["cpu_user_s"] + (x["cpu_sys_s"] or 0)
            fsync = "" if x["fsync_agent"] is None else "%d/%d" % (
                x["fsync_agent"], x["fsync_service"] or 0)
            load = "" if x["load_before"] is None else "%.1f-%.1f" % (
                x["load_before"], x["load_after"] or 0)
            turn = x["turn"] if x["tool"] in ("agent", "restic", "borg") else ""
            rows.append("  %-12s %-13s %2s %9.3f %8s %8s %9s %7.1f %9s %7s %11s %7s %7s %11s   %s" % (
                x["tool"], x["step"], turn, x["seconds"], cell(x["flush_s"], "%.3f"), x["mb_per_s"],
                x["files_per_s"], x["peak_rss_kb"] / 1024,
                cell(x["sent_bytes"] and x["sent_bytes"] / 1e6, "%.1f"), cell(cpu, "%.1f"), fsync,
                cell(x["vs_agent"], "%.2f"), cell(x["vs_agent_flush"], "%.2f"), load,
                " ".join("%.1f" % c for c in x.get("threads_cpu_s", [])[:5])))
    rows.append("agent: the backup and restore entry points; agent-proc: the whole agent program "
                "with tasks from the service (timed from its log); agent-strace: the entry points "
                "under strace (slower), counting fsync-like calls of the agent and the service "
                "(fsync a/s)")
    rows.append("flush s: a syncfs of the tool's store (test storage's data folder, restic's or "
                "borg's repository) right after its backup step; +flush: x agent with each side's "
                "flush added; load: the one-minute load average before and after the step; #: the "
                "order in which agent, restic and borg took the step (they take turns at going "
                "first)")
    rows.append("sent MB: bytes that crossed loopback (IP packets, both directions; agent-proc "
                "passes its storage connection through its own relay on loopback, so those bytes "
                "count twice) or the repository's growth (restic, borg)")
    with open(out_txt, "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    main(*sys.argv[1:])
