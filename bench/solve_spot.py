#!/usr/bin/env python3
"""Whole-solve benchmark of a spot script through the quandrel binary.

Runs each variant (threads, compression level, iteration limit) of the spot
in a fresh process, prints wall time, iterations, final exploitability, the
values of calc_results and the peak resident memory of the process (ru_maxrss
from wait4). With --old, the same variants run through a second binary too,
alternating old and new run by run, and the ratios new/old of the best times
and of the peaks are printed.

  bench/solve_spot.py [--new BIN] [--old BIN] [--spot FILE] [--runs N]
                      [--variants t8,t1,l0,l3,l4]

Variants:
  t8   8 threads, default level, solve to the spot's accuracy target
  t1   1 thread, default level, 30 iterations
  l0   8 threads, level 0, solve to the target
  l3   8 threads, level 3, solve to the target
  l4   8 threads, level 4, solve to the target
  d8   8 threads, 100 iterations, calc_results only (for comparing results)
  d1   1 thread, 100 iterations, calc_results only
  r3   8 threads, level 3, 100 iterations, calc_results only
  r4   8 threads, level 4, 100 iterations, calc_results only
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

VARIANTS = {
    # name: (threads, level or None for the default, go command)
    "t8": (8, None, "go 0 block"),
    "t1": (1, None, "go 30 steps block"),
    "l0": (8, 0, "go 0 block"),
    "l3": (8, 3, "go 0 block"),
    "l4": (8, 4, "go 0 block"),
    "d8": (8, None, "go 100 steps block"),
    "d1": (1, None, "go 100 steps block"),
    "r3": (8, 3, "go 100 steps block"),
    "r4": (8, 4, "go 100 steps block"),
}


# Variables set by calc_results, printed by get_value after it.
RESULT_NAMES = ["solver_iterations", "solver_exploitability", "solver_ev_oop", "solver_ev_ip"]


def make_script(spot_path, threads, level, go):
    with open(spot_path) as f:
        lines = [line.rstrip("\n") for line in f]
    out = []
    for line in lines:
        if line.strip() == "build_tree":
            out.append("set_threads %d" % threads)
            if level is not None:
                out.append("set_compression %d" % level)
            out.append(line)
            out.append(go)
            out.append("calc_results")
            for name in RESULT_NAMES:
                out.append("get_value " + name)
            out.append("exit")
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def run_once(binary, script_text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(script_text)
        path = f.name
    try:
        start = time.monotonic()
        proc = subprocess.Popen([binary, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        output = proc.stdout.read().decode("utf-8", "replace")
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        proc.returncode = status
    finally:
        os.unlink(path)
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime, output


def summarize(output):
    """The values of RESULT_NAMES as get_value printed them."""
    values = {}
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in RESULT_NAMES:
            values[parts[0]] = parts[1]
    return ["%s=%s" % (name.replace("solver_", ""), values.get(name, "?")) for name in RESULT_NAMES]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--new", default=os.path.join(ROOT, "build", "quandrel"))
    parser.add_argument("--old", default=None)
    parser.add_argument("--spot", default=os.path.join(HERE, "spots", "spot-r.txt"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--variants", default="t8,t1,l0,l3,l4")
    parser.add_argument("--show", action="store_true", help="print the whole output of every run")
    args = parser.parse_args()

    binaries = [("new", args.new)]
    if args.old:
        binaries = [("old", args.old), ("new", args.new)]
    variants = args.variants.split(",")
    best = {}
    for variant in variants:
        threads, level, go = VARIANTS[variant]
        script = make_script(args.spot, threads, level, go)
        for run in range(args.runs):
            order = binaries if run % 2 == 0 else list(reversed(binaries))
            for label, binary in order:
                wall, peak, cpu, output = run_once(binary, script)
                if args.show:
                    print(output)
                values = summarize(output)
                print("%-3s %-3s run %d  %7.2f s  cpu %7.2f s  peak %6.0f MB  calc_results %s" %
                      (variant, label, run + 1, wall, cpu, peak, " ".join(values)), flush=True)
                key = (variant, label)
                previous = best.get(key)
                if previous is None or wall < previous[0]:
                    best[key] = (wall, max(peak, previous[1]) if previous else peak, values)
                else:
                    best[key] = (previous[0], max(peak, previous[1]), previous[2])
    print()
    print("best of %d runs (peak: largest over the runs)" % args.runs)
    for variant in variants:
        line = "%-3s" % variant
        for label, _ in binaries:
            wall, peak, values = best[(variant, label)]
            line += "  %s %7.2f s %6.0f MB" % (label, wall, peak)
        if args.old:
            o, n = best[(variant, "old")], best[(variant, "new")]
            line += "  time x%.3f  peak x%.3f" % (n[0] / o[0], n[1] / o[1])
        print(line)


if __name__ == "__main__":
    main()
