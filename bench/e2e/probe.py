#!/usr/bin/env python3
"""Readings of running processes for the end-to-end benchmark.

  probe.py threads PID OUT.json [STOPFILE]
      samples the CPU time of every thread of PID and of its descendants every 0.1 s until PID
      ends or STOPFILE exists, and writes each thread's CPU seconds during that time (largest
      first) to OUT.json; a thread that starts and ends between two samples is missed
  probe.py logtime LOG TEXT N
      the time (seconds since the epoch) on the Nth line of the agent's LOG holding TEXT
  probe.py cpu PID
      "USER SYS": the CPU seconds PID has used so far, ended threads included
"""
import datetime
import json
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    """(name, user ticks, system ticks) from a /proc stat file."""
    with open(path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    return name, int(rest[11]), int(rest[12])


def tree(pid):
    """pid and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def threads(pid, out, stop=None):
    first, last = {}, {}
    while os.path.exists("/proc/%d" % pid) and not (stop and os.path.exists(stop)):
        for p in tree(pid):
            try:
                tids = os.listdir("/proc/%d/task" % p)
            except OSError:
                continue
            for t in tids:
                try:
                    name, user, system = stat_fields("/proc/%d/task/%s/stat" % (p, t))
                except (OSError, ValueError):
                    continue
                key = "%d/%s" % (p, t)
                first.setdefault(key, user + system)
                last[key] = (name, user + system)
        # A zombie stays in /proc until its parent reaps it.
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.1)
    rows = sorted(((k, n, (c - first[k]) / TICK) for k, (n, c) in last.items()),
                  key=lambda r: -r[2])
    with open(out, "w") as f:
        json.dump({"threads": [{"thread": k, "name": n, "cpu_s": round(c, 2)}
                               for k, n, c in rows if c > 0],
                   "sampled_cpu_s": round(sum(r[2] for r in rows), 2)}, f)


def logtime(log, text, n):
    seen = 0
    for line in open(log, errors="replace"):
        if text in line:
            seen += 1
            if seen == n:
                stamp = line.split(" ", 1)[0].removeprefix("time=")
                print("%.3f" % datetime.datetime.fromisoformat(stamp).timestamp())
                return
    sys.exit("no line %d with %r in %s" % (n, text, log))


def cpu(pid):
    _, user, system = stat_fields("/proc/%d/stat" % pid)
    print("%.2f %.2f" % (user / TICK, system / TICK))


if __name__ == "__main__":
    a = sys.argv[1:]
    if len(a) in (3, 4) and a[0] == "threads":
        threads(int(a[1]), a[2], a[3] if len(a) == 4 else None)
    elif len(a) == 4 and a[0] == "logtime":
        logtime(a[1], a[2], int(a[3]))
    elif len(a) == 2 and a[0] == "cpu":
        cpu(int(a[1]))
    else:
        sys.exit(__doc__)
