#!/usr/bin/env python3
"""Whole-solve benchmark of a spot script through the quandrel binary.

Runs each variant (threads, compression level, iteration limit) of the spot
in a fresh process, prints wall time, iterations, final exploitability, the
values of calc_results and the peak resident memory of the process (ru_maxrss
from wait4). With --old, the same variants run through a second binary too,
alternating old and new run by run, and the ratios new/old of the best times
and of the peaks are printed.

The distributed variant w2 runs a coordinator and two workers of the same
binary (with --old, old workers under the old coordinator), all fresh for
each run: the workers in server mode on free loopback ports, the coordinator
fed line by line through its standard input. Its time is that of the go
alone (from sending it to the marker echoed after it), not start-up, tree
building or results. Every wait is bounded (--timeout); at the end the
coordinator exits, the workers are asked to exit by an exit command frame,
and whatever has not ended within a bound is killed, so no process is left.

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
  w2   coordinator on 1 thread with 2 workers of 1 thread each on 127.0.0.1,
       60 iterations (exploitability measured only by calc_results); run it
       on a flop spot, e.g. --spot examples/flop_spot.txt --variants w2
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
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

DISTRIBUTED = {
    # name: (workers, threads of each worker, go command); the coordinator
    # takes 1 thread, so the three processes use 3 of the machine's cores.
    "w2": (2, 1, "go 60 steps block"),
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


class Process:
    """A quandrel process in its own directory, its output read by a thread
    into a buffer that wait_for searches with a deadline."""

    def __init__(self, args, directory, env=None):
        self.proc = subprocess.Popen(args, cwd=directory, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.text = ""
        self.usage = None
        self.status = None
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self.changed:
                if not chunk:
                    self.changed.notify_all()
                    return
                self.text += chunk.decode("utf-8", "replace")
                self.changed.notify_all()

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, text, timeout, start=0):
        """The position after text once the output holds it (from start on);
        raises when the process ends first or the timeout passes."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                at = self.text.find(text, start)
                if at >= 0:
                    return at + len(text)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no %r within %g s; output:\n%s" % (text, timeout, self.text[-4000:]))
                if not self.reader.is_alive():
                    raise RuntimeError("ended before %r; output:\n%s" % (text, self.text[-4000:]))
                self.changed.wait(min(left, 0.5))

    def reap(self, timeout):
        """Waits at most timeout seconds for the end; True once reaped."""
        if self.status is not None:
            return True
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.status, self.usage = status, usage
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self.reader.join(5)
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def end(self, timeout):
        """Reaped within timeout or killed (this process only, by its id)."""
        if not self.reap(timeout):
            self.proc.kill()
            self.reap(30)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask_server_to_exit(port):
    """An exit command frame (type 0, the text's length in 8 bytes little
    endian, the text) to the server on the loopback port, which then ends
    with status 0 without a reply. False when nothing took it."""
    frame = struct.pack("<BQ", 0, 4) + b"exit"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(frame)
        return True
    except OSError:
        return False


def start_worker(binary, directory, threads, timeout):
    """A worker listening on a free loopback port. The port can be taken
    between the probe and the bind; the worker then ends at once and is
    started again on another."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    for _ in range(5):
        port = free_loopback_port()
        worker = Process([binary, "-s", "-p", str(port)], directory, env)
        worker.port = port
        try:
            worker.wait_for("Listening to", timeout)
            return worker
        except RuntimeError:
            worker.end(5)
    raise RuntimeError("no worker could listen")


def spot_lines(spot_path):
    with open(spot_path) as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def run_distributed(binary, spot_path, workers, worker_threads, go, timeout):
    """One distributed solve: (go wall time, peaks in MB (coordinator,
    largest worker), CPU seconds of the three processes, coordinator
    output)."""
    directory = tempfile.mkdtemp(prefix="quandrel_w2_")
    started = []
    coordinator = None
    try:
        for _ in range(workers):
            started.append(start_worker(binary, directory, worker_threads, timeout))
        coordinator = Process([binary, "-k"], directory)
        # Before the connect, so the workers keep their own thread count and
        # the exploitability is measured only by calc_results (a fixed work).
        coordinator.send("set_threads 1")
        coordinator.send("set_info_freq 100000")
        coordinator.send("connect_to_workers " + " ".join("127.0.0.1:%d 1" % w.port for w in started))
        for line in spot_lines(spot_path):
            coordinator.send(line)
        coordinator.send("echo quandrel_bench_built")
        at = coordinator.wait_for("quandrel_bench_built\n", timeout)
        start = time.monotonic()
        coordinator.send(go)
        coordinator.send("echo quandrel_bench_solved")
        at = coordinator.wait_for("quandrel_bench_solved\n", timeout, at)
        wall = time.monotonic() - start
        coordinator.send("calc_results")
        for name in RESULT_NAMES:
            coordinator.send("get_value " + name)
        coordinator.send("echo quandrel_bench_done")
        coordinator.wait_for("quandrel_bench_done\n", timeout, at)
        coordinator.send("exit")
        if not coordinator.reap(60) or coordinator.proc.returncode != 0:
            raise RuntimeError("the coordinator did not exit with status 0")
        for w in started:
            if not ask_server_to_exit(w.port) or not w.reap(30) or w.proc.returncode != 0:
                raise RuntimeError("the worker on port %d did not exit with status 0:\n%s" % (w.port, w.text[-4000:]))
        # Any error line fails the run.
        output = coordinator.text
        if "ERROR" in output:
            raise RuntimeError("error lines:\n" + output[-4000:])
        peaks = (coordinator.usage.ru_maxrss / 1024.0, max(w.usage.ru_maxrss for w in started) / 1024.0)
        cpu = sum(p.usage.ru_utime + p.usage.ru_stime for p in [coordinator] + started)
        return wall, peaks, cpu, output
    finally:
        if coordinator is not None:
            coordinator.end(10)
        for w in started:
            if w.status is None:
                ask_server_to_exit(w.port)
            w.end(10)
        shutil.rmtree(directory, ignore_errors=True)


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
    parser.add_argument("--timeout", type=float, default=600,
                        help="bound in seconds of each wait in a distributed run")
    args = parser.parse_args()
    # The distributed runs start their processes in a temporary directory.
    args.new = os.path.abspath(args.new)
    args.old = os.path.abspath(args.old) if args.old else None
    args.spot = os.path.abspath(args.spot)

    binaries = [("new", args.new)]
    if args.old:
        binaries = [("old", args.old), ("new", args.new)]
    variants = args.variants.split(",")
    for variant in variants:
        if variant not in VARIANTS and variant not in DISTRIBUTED:
            parser.error("unknown variant " + variant)
    best = {}
    walls = {}
    for variant in variants:
        if variant in DISTRIBUTED:
            workers, worker_threads, go = DISTRIBUTED[variant]
            run = lambda binary: run_distributed(binary, args.spot, workers, worker_threads, go, args.timeout)
        else:
            threads, level, go = VARIANTS[variant]
            script = make_script(args.spot, threads, level, go)
            run = lambda binary: run_once(binary, script)
        for run_index in range(args.runs):
            order = binaries if run_index % 2 == 0 else list(reversed(binaries))
            for label, binary in order:
                wall, peak, cpu, output = run(binary)
                walls.setdefault((variant, label), []).append(wall)
                if args.show:
                    print(output)
                values = summarize(output)
                if isinstance(peak, tuple):
                    # Distributed: the coordinator's peak, the largest worker's beside it.
                    peak, worker_peak = peak
                    memory = "peak %6.0f MB (workers %4.0f MB)" % (peak, worker_peak)
                else:
                    memory = "peak %6.0f MB" % peak
                print("%-3s %-3s run %d  %7.2f s  cpu %7.2f s  %s  calc_results %s" %
                      (variant, label, run_index + 1, wall, cpu, memory, " ".join(values)), flush=True)
                key = (variant, label)
                previous = best.get(key)
                if previous is None or wall < previous[0]:
                    best[key] = (wall, max(peak, previous[1]) if previous else peak, values)
                else:
                    best[key] = (previous[0], max(peak, previous[1]), previous[2])
    print()
    print("best of %d runs (peak: largest over the runs; w2: the coordinator's)" % args.runs)
    for variant in variants:
        line = "%-3s" % variant
        for label, _ in binaries:
            wall, peak, values = best[(variant, label)]
            line += "  %s %7.2f s %6.0f MB" % (label, wall, peak)
        if args.old:
            o, n = best[(variant, "old")], best[(variant, "new")]
            line += "  time x%.3f  peak x%.3f" % (n[0] / o[0], n[1] / o[1])
        print(line)
    if args.old:
        print()
        print("mean of %d runs" % args.runs)
        for variant in variants:
            mean = {label: sum(walls[(variant, label)]) / len(walls[(variant, label)]) for label, _ in binaries}
            print("%-3s  old %7.2f s  new %7.2f s  time x%.3f" % (variant, mean["old"], mean["new"],
                                                                  mean["new"] / mean["old"]))


if __name__ == "__main__":
    main()
