#!/usr/bin/env python3
"""Loopback transfer benchmark: two kestro-cli processes, one batch at a time.

Runs inside a private network namespace (it re-executes itself through
scripts/netns-run when it is not in one). Each case gets fresh data roots
for a sender and a receiver, paired with --yes; the receiver is one
long-running `listen`, each send is one `kestro-cli send` process.

Cases (each run several times, the median is printed):
  1  one large random file, fresh           (default 1 GiB)
  2  the same file again: instant transfer
  3  many small random files in one batch    (default 1000 x 16 KiB)
  4  one random file with the GM suite       (default 256 MiB)

It also measures the bound on this machine: single-core throughput of
reading and writing through the page cache, SHA-256, SM3, AES-256-GCM and
SM4-GCM (bench_crypto) and the chunker (bench_chunk), and prints each
transfer's time against the time the necessary work alone would take.
Only the Python 3 standard library is used.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20
BLOCK = 256 * 1024

GNU_TIME = "/usr/bin/time"  # Debian package "time"

EV_LISTENING, EV_FILE_DONE, EV_BATCH_DONE, EV_ERROR, EV_POLICY = 1, 5, 6, 7, 17


def die(msg):
    print("transfer: " + msg, file=sys.stderr)
    sys.exit(1)


# ---- processes ----------------------------------------------------------------


class Listener:
    """`kestro-cli listen` with JSON events, read on a thread and time-stamped."""

    def __init__(self, cli, root, env):
        self.proc = subprocess.Popen(
            [cli, "--data-root", root, "--yes", "--json", "listen", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.events = []  # (monotonic time, event dict)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_err, daemon=True).start()
        ev = self.wait_for(lambda e: e["kind"] == EV_LISTENING, 0, 30)
        self.port = ev["value1"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append((time.monotonic(), ev))
                self.cond.notify_all()

    def _drain_err(self):
        for _ in self.proc.stderr:
            pass

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait_for(self, pred, start, timeout):
        """The first event at index >= start that satisfies pred, with its time."""
        deadline = time.monotonic() + timeout
        i = start
        with self.cond:
            while True:
                while i < len(self.events):
                    t, ev = self.events[i]
                    i += 1
                    if ev["kind"] in (EV_ERROR,) and not pred(ev):
                        die("receiver reported an error: " + ev["text"])
                    if pred(ev):
                        ev = dict(ev)
                        ev["_t"] = t
                        return ev
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    die("receiver did not report the expected event in time")
                self.cond.wait(min(left, 0.5))

    def events_since(self, start):
        with self.cond:
            return [ev for _, ev in self.events[start:]]

    def reset_peak(self):
        # Writing 5 to clear_refs resets the peak resident set (VmHWM).
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def status(self):
        """(VmHWM in KiB, CPU seconds) of the listener."""
        hwm = 0
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / ticks
        return hwm, cpu

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_cli(cli, args, env, timeout=120):
    r = subprocess.run([cli] + args, env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        die("kestro-cli %s failed (%d): %s" % (" ".join(args[:4]), r.returncode, r.stderr.strip()))
    return r.stdout


def timed_send(cli, root, target, paths, env):
    """Runs one `send` under GNU time; gives (start, end, peak RSS KiB, CPU
    seconds, events). GNU time is small, so the peak it reports is the
    sender's own (a child forked from this Python process would carry the
    interpreter's resident set into its peak)."""
    base = os.path.dirname(root)
    out_path = os.path.join(base, "send.out")
    time_path = os.path.join(base, "send.time")
    with open(out_path, "w") as out:
        t0 = time.monotonic()
        code = subprocess.call([GNU_TIME, "-o", time_path, "-f", "%M %U %S", cli, "--data-root", root, "--json",
                                "send", target] + paths, stdout=out, stderr=subprocess.STDOUT, env=env)
        t1 = time.monotonic()
    with open(out_path) as f:
        text = f.read()
    if code != 0:
        die("send failed (%d): %s" % (code, text[-2000:]))
    with open(time_path) as f:
        rss, user, system = f.read().split()[-3:]
    events = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
    return t0, t1, int(rss), float(user) + float(system), events


def lo_bytes():
    """Bytes sent on this namespace's loopback so far."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                return int(rest.split()[8])
    return 0


# ---- data -----------------------------------------------------------------------


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


def clear_received(root):
    """Removes every received file (and the dedup index) from a data root,
    keeping identity, friends and chat log."""
    for name in os.listdir(root):
        p = os.path.join(root, name)
        if name == ".kestro":
            idx = os.path.join(p, "index")
            if os.path.isdir(idx):
                shutil.rmtree(idx)
        elif os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


# ---- the bound ------------------------------------------------------------------


def gbench(path, flt, extra=()):
    """Runs a Google Benchmark program; bytes per second by benchmark name (CPU time)."""
    r = subprocess.run([path, "--benchmark_filter=" + flt, "--benchmark_format=json",
                        "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"] + list(extra),
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        die("%s failed: %s" % (path, r.stderr[-500:]))
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["bytes_per_second"]
    return out


def page_cache_rates(workdir, size=256 * MiB):
    """Single-thread pwrite into a new file and pread of a cached file, 256 KiB
    at a time, in bytes per CPU second."""
    path = os.path.join(workdir, "rate.bin")
    block = os.urandom(BLOCK)
    best_w = best_r = 0.0
    for _ in range(3):
        if os.path.exists(path):
            os.unlink(path)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        c0 = time.thread_time()
        for off in range(0, size, BLOCK):
            os.pwrite(fd, block, off)
        c1 = time.thread_time()
        buf = bytearray(BLOCK)
        for off in range(0, size, BLOCK):
            os.preadv(fd, [buf], off)
        c2 = time.thread_time()
        os.close(fd)
        best_w = max(best_w, size / max(c1 - c0, 1e-9))
        best_r = max(best_r, size / max(c2 - c1, 1e-9))
    os.unlink(path)
    return best_w, best_r


def measure_bound(build, workdir):
    crypto = gbench(os.path.join(build, "bench", "bench_crypto"),
                    "BM_Seal/[01]/262144|BM_Open/[01]/262144|BM_Digest")
    chunk = gbench(os.path.join(build, "bench", "bench_chunk"), "BM_Split")
    write, read = page_cache_rates(workdir)

    def pick(d, prefix):
        for k, v in d.items():
            if k.startswith(prefix):
                return v
        die("no figure for " + prefix)

    return {
        "sha256": pick(crypto, "BM_Digest/0"),
        "sm3": pick(crypto, "BM_Digest/1"),
        "aes_seal": pick(crypto, "BM_Seal/0/"),
        "aes_open": pick(crypto, "BM_Open/0/"),
        "sm4_seal": pick(crypto, "BM_Seal/1/"),
        "sm4_open": pick(crypto, "BM_Open/1/"),
        "chunk": pick(chunk, "BM_Split"),
        "read": read,
        "write": write,
    }


def bound_seconds(b, size, gm=False):
    """Critical path of the necessary work for one file of `size` bytes.

    sender pass 1   S1 = read + chunk + SHA-256             (before the manifest)
    sender pass 2   S2 = chunk + seal                        } on the two cores
    receiver        R1 = open + write                        } at the same time
    receiver after  R2 = read + SHA-256 + chunk + SHA-256    (after FileComplete)
    bound = S1 + max(S2, R1) + R2
    """
    seal = b["sm4_seal"] if gm else b["aes_seal"]
    opn = b["sm4_open"] if gm else b["aes_open"]
    s1 = size / b["read"] + size / b["chunk"] + size / b["sha256"]
    s2 = size / b["chunk"] + size / seal
    r1 = size / opn + size / b["write"]
    r2 = size / b["read"] + 2 * size / b["sha256"] + size / b["chunk"]
    return s1 + max(s2, r1) + r2, {"S1": s1, "S2": s2, "R1": r1, "R2": r2, "work": s1 + s2 + r1 + r2}


# ---- cases ----------------------------------------------------------------------


class Pair:
    """A sender and a receiver data root, paired, with the receiver listening."""

    def __init__(self, cli, workdir, tag, gm):
        self.cli = cli
        self.env = dict(os.environ)
        self.env.pop("KESTRO_DATA_ROOT", None)
        if gm:
            self.env["KESTRO_CRYPTO_SUITE"] = "GM"
        else:
            self.env.pop("KESTRO_CRYPTO_SUITE", None)
        self.a = os.path.join(workdir, tag, "sender")
        self.b = os.path.join(workdir, tag, "receiver")
        self.src = os.path.join(workdir, tag, "src")
        for d in (self.a, self.b, self.src):
            os.makedirs(d, exist_ok=True)
        run_cli(cli, ["--data-root", self.a, "name", "bench-a"], self.env)
        run_cli(cli, ["--data-root", self.b, "name", "bench-b"], self.env)
        self.listener = Listener(cli, self.b, self.env)
        run_cli(cli, ["--data-root", self.a, "--yes", "pair", "127.0.0.1:%d" % self.listener.port], self.env)
        me = json.loads(run_cli(cli, ["--data-root", self.b, "--json", "id"], self.env))
        self.b_id = me["device_id"]
        self.suite = me["suite"]
        if gm != ("SM4" in self.suite):
            die("unexpected suite " + self.suite)

    def send(self, paths, expect_files):
        """One batch; gives a dict of the run's figures."""
        # The data this script just wrote or deleted is flushed first, so
        # that its writeback does not land inside the measured time.
        os.sync()
        mark = self.listener.mark()
        self.listener.reset_peak()
        _, cpu_before = self.listener.status()
        wire0 = lo_bytes()
        t0, t_exit, rss_a, cpu_a, events = timed_send(self.cli, self.a, self.b_id, paths, self.env)
        done = self.listener.wait_for(lambda e: e["kind"] == EV_BATCH_DONE, mark, 3600)
        rss_b, cpu_after = self.listener.status()
        wire = lo_bytes() - wire0
        recv_events = self.listener.events_since(mark)
        sent_done = [e for e in events if e["kind"] == EV_FILE_DONE]
        recv_done = [e for e in recv_events if e["kind"] == EV_FILE_DONE]
        if len(sent_done) != expect_files or len(recv_done) != expect_files:
            die("expected %d files, sender reported %d, receiver %d" % (expect_files, len(sent_done), len(recv_done)))
        return {
            "seconds": max(t_exit, done["_t"]) - t0,
            "sender_exit": t_exit - t0,
            "rss_a": rss_a,
            "rss_b": rss_b,
            "cpu_a": cpu_a,
            "cpu_b": cpu_after - cpu_before,
            "wire": wire,
            "chunk_bytes": sum(e["value1"] for e in sent_done),
            "instant": sum(1 for e in sent_done if e["value2"] == 1),
        }

    def close(self):
        self.listener.stop()


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def fmt_rss(kib):
    return "%.1f MiB" % (kib / 1024.0)


def report(title, runs, size, count, bound=None, extra="", work=None):
    secs = median_of(runs, "seconds")
    line = "%-34s %7.3f s" % (title, secs)
    if count > 1:
        line += "  %8.1f files/s" % (count / secs)
    line += "  %8.1f MB/s" % (size / secs / 1e6)
    line += "  peak RSS sender %s, receiver %s" % (fmt_rss(max(r["rss_a"] for r in runs)),
                                                  fmt_rss(max(r["rss_b"] for r in runs)))
    print(line)
    print("%-34s runs: %s" % ("", " ".join("%.3f" % r["seconds"] for r in runs)))
    print("%-34s CPU s (median): sender %.3f, receiver %.3f; loopback bytes %d; chunk bytes sent %d"
          % ("", median_of(runs, "cpu_a"), median_of(runs, "cpu_b"), int(median_of(runs, "wire")),
             int(median_of(runs, "chunk_bytes"))))
    if bound is not None:
        print("%-34s bound %.3f s -> ratio %.2f%s" % ("", bound, secs / bound, extra))
    if work:
        cpu = median_of(runs, "cpu_a") + median_of(runs, "cpu_b")
        print("%-34s CPU of both processes %.3f s against the work alone %.3f s -> %.2f"
              % ("", cpu, work, cpu / work))
    print("%-34s load average %s" % ("", " ".join(open("/proc/loadavg").read().split()[:3])))
    return secs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=None, help="build folder (default: build-perf, else build)")
    ap.add_argument("--runs", type=int, default=5, help="runs per case (default 5)")
    ap.add_argument("--cases", default="1,2,3,4", help="comma-separated case numbers (default 1,2,3,4)")
    ap.add_argument("--big-mib", type=int, default=1024, help="size of case 1's file in MiB (default 1024)")
    ap.add_argument("--gm-mib", type=int, default=256, help="size of case 4's file in MiB (default 256)")
    ap.add_argument("--files", type=int, default=1000, help="file count of case 3 (default 1000)")
    ap.add_argument("--file-kib", type=int, default=16, help="file size of case 3 in KiB (default 16)")
    ap.add_argument("--workdir", default=None, help="where data roots and files go (default: a temp folder)")
    ap.add_argument("--no-bound", action="store_true", help="skip the throughput measurements")
    args = ap.parse_args()

    if os.environ.get("KESTRO_IN_NETNS") != "1":
        os.execv(os.path.join(REPO, "scripts", "netns-run"),
                 [os.path.join(REPO, "scripts", "netns-run"), sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    build = args.build or next((os.path.join(REPO, d) for d in ("build-perf", "build")
                                if os.path.exists(os.path.join(REPO, d, "tools", "kestro-cli"))), None)
    if build is None:
        die("no build folder with tools/kestro-cli; pass --build")
    cli = os.path.join(build, "tools", "kestro-cli")
    cases = {int(c) for c in args.cases.split(",") if c.strip()}
    workdir = tempfile.mkdtemp(prefix="kestro-bench-", dir=args.workdir)

    print("kestro transfer benchmark: %s, %d runs per case, load average %s"
          % (cli, args.runs, " ".join(open("/proc/loadavg").read().split()[:3])))
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print("machine: %s, %d cores" % (cpu, os.cpu_count()))

    def bound_now():
        """The throughputs, measured right before a case: other load on a
        shared machine shifts them from one minute to the next."""
        if args.no_bound:
            return None
        b = measure_bound(build, workdir)
        print("single-core throughput (MB/s, CPU time): "
              + ", ".join("%s %.0f" % (k, v / 1e6) for k, v in b.items()))
        return b

    pairs = []
    try:
        big = args.big_mib * MiB
        if cases & {1, 2}:
            b = bound_now()
            p = Pair(cli, workdir, "intl", gm=False)
            pairs.append(p)
            path = os.path.join(p.src, "big.bin")
            runs = []
            for r in range(args.runs if 1 in cases else 1):
                write_random(path, big)
                runs.append(p.send([path], 1))
                if r + 1 < (args.runs if 1 in cases else 1):
                    clear_received(p.b)
            if 1 in cases:
                bound, parts = (bound_seconds(b, big) if b else (None, None))
                report("1: %d MiB fresh" % args.big_mib, runs, big, 1, bound,
                       " (S1 %.2f, S2 %.2f, R1 %.2f, R2 %.2f)" % tuple(parts[k] for k in ("S1", "S2", "R1", "R2"))
                       if parts else "", parts["work"] if parts else None)
            if 2 in cases:
                runs = [p.send([path], 1) for _ in range(args.runs)]
                if any(r["instant"] != 1 or r["chunk_bytes"] != 0 for r in runs):
                    die("case 2 was not an instant transfer")
                limit = None
                extra = ""
                if b:
                    read_hash = big / b["read"] + big / b["sha256"]
                    limit = read_hash
                    extra = " (read+hash %.3f s; goal < %.3f s)" % (read_hash, read_hash + 0.2)
                report("2: %d MiB again (instant)" % args.big_mib, runs, big, 1, limit, extra)
            p.close()
            clear_received(p.b)

        if 3 in cases:
            b = bound_now()
            p = Pair(cli, workdir, "small", gm=False)
            pairs.append(p)
            size = args.file_kib * 1024
            paths = [os.path.join(p.src, "f%04d.bin" % i) for i in range(args.files)]
            runs = []
            for r in range(args.runs):
                for path in paths:
                    with open(path, "wb") as f:
                        f.write(os.urandom(size))
                # The received files stay (later runs land beside them under
                # free names, as a data root in use fills up): deleting a
                # thousand files just before creating a thousand makes this
                # file system search past the recently freed inodes, which no
                # real transfer would pay.
                runs.append(p.send(paths, args.files))
            total = size * args.files
            bound = None
            if b:
                bound, _ = bound_seconds(b, total)
            report("3: %d x %d KiB fresh" % (args.files, args.file_kib), runs, total, args.files, bound,
                   " (byte work only; per-file costs excluded)")
            p.close()

        if 4 in cases:
            b = bound_now()
            p = Pair(cli, workdir, "gm", gm=True)
            pairs.append(p)
            size = args.gm_mib * MiB
            path = os.path.join(p.src, "gm.bin")
            runs = []
            for r in range(args.runs):
                write_random(path, size)
                runs.append(p.send([path], 1))
                clear_received(p.b)
            bound, parts = (bound_seconds(b, size, gm=True) if b else (None, None))
            report("4: %d MiB fresh, GM suite" % args.gm_mib, runs, size, 1, bound,
                   " (S1 %.2f, S2 %.2f, R1 %.2f, R2 %.2f)" % tuple(parts[k] for k in ("S1", "S2", "R1", "R2"))
                   if parts else "", parts["work"] if parts else None)
            p.close()
    finally:
        for p in pairs:
            p.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
