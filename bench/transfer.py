#!/usr/bin/env python3
"""Loopback transfer benchmark: two kestro-cli processes, one batch at a time.

Runs inside a private network namespace (it re-executes itself through
scripts/netns-run when it is not in one). Each case gets fresh data roots
for a sender and a receiver, paired with --yes; the receiver is one
long-running `listen`, each send is one `kestro-cli send` process.

Cases (each run several times, the median is printed):
  1  one large random file, fresh           (default 1 GiB)
  2  the same file again: instant transfer, first with the sender scanning
     the file, then with its digest remembered
  3  many small random files in one batch    (default 1000 x 16 KiB)
  4  one random file with the GM suite       (default 256 MiB)
  delta   the large file, then the same file with 16 bytes changed in
          the middle: time and wire bytes of the second send
  resume  the large file, the sending process killed (SIGKILL) once the
          receiver has 60 % of it, then sent again: time and wire bytes of
          the second send, and the landed file checked by SHA-256
  ssh     scp and `rsync --checksum` over ssh on the same loopback, against
          a private sshd started in this namespace (packages openssh-server
          and rsync): scp of the fresh large file, rsync of it again
          unchanged, rsync of the 16-byte change, and case 3's small files
          to an empty folder by scp -r and by rsync -a

At the end it prints every figure against its goal.

It also measures the bound on this machine: single-core throughput of
reading and writing through the page cache, SHA-256, SM3, AES-256-GCM and
SM4-GCM (bench_crypto) and the chunker (bench_chunk), and prints each
transfer's time against the time the necessary work alone would take.
Only the Python 3 standard library is used.
"""

import argparse
import getpass
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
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

EV_LISTENING, EV_PROGRESS, EV_FILE_DONE, EV_BATCH_DONE, EV_ERROR, EV_POLICY = 1, 4, 5, 6, 7, 17


def die(msg):
    print("transfer: " + msg, file=sys.stderr)
    sys.exit(1)


# ---- processes ----------------------------------------------------------------


class Listener:
    """`kestro-cli listen` with JSON events, read on a thread and time-stamped."""

    def __init__(self, cli, root, env, wrap=()):
        self.proc = subprocess.Popen(
            list(wrap) + [cli, "--data-root", root, "--yes", "--json", "listen", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        # Under a profiler the listener is the profiler's child.
        self.pid = self.proc.pid
        deadline = time.monotonic() + 10
        while wrap and self.pid == self.proc.pid and time.monotonic() < deadline:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
            if kids:
                self.pid = int(kids[0])
            else:
                time.sleep(0.01)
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

    def wait_for(self, pred, start, timeout, errors_fatal=True):
        """The first event at index >= start that satisfies pred, with its time."""
        deadline = time.monotonic() + timeout
        i = start
        with self.cond:
            while True:
                while i < len(self.events):
                    t, ev = self.events[i]
                    i += 1
                    if errors_fatal and ev["kind"] == EV_ERROR and not pred(ev):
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
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def status(self):
        """(VmHWM in KiB, CPU seconds) of the listener."""
        hwm = 0
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        return hwm, proc_cpu(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            if self.pid != self.proc.pid:
                try:
                    os.kill(self.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            else:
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


def timed_send(cli, root, target, paths, env, wrap=()):
    """Runs one `send` under GNU time; gives (start, end, peak RSS KiB, CPU
    seconds, events). GNU time is small, so the peak it reports is the
    sender's own (a child forked from this Python process would carry the
    interpreter's resident set into its peak)."""
    base = os.path.dirname(root)
    out_path = os.path.join(base, "send.out")
    time_path = os.path.join(base, "send.time")
    with open(out_path, "w") as out:
        t0 = time.monotonic()
        code = subprocess.call([GNU_TIME, "-o", time_path, "-f", "%M %U %S"] + list(wrap) + [cli, "--data-root", root, "--json",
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
    # The whole-file passes as the engine runs them: the sender's scan with
    # the file's and every chunk's digest (a file read before it is sent),
    # the streaming sender's with every chunk's digest on one hashing lane,
    # and the receiver's read-back with both digests on two lanes, each in
    # one loop.
    kernels = gbench(os.path.join(build, "bench", "bench_transfer_kernels"),
                     "BM_FirstPassWithChunkDigests|BM_StreamedPass|BM_ReadBack/1")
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
        "first_pass": pick(kernels, "BM_FirstPassWithChunkDigests"),
        "streamed_pass": pick(kernels, "BM_StreamedPass"),
        "read_back": pick(kernels, "BM_ReadBack/1"),
        "read": read,
        "write": write,
    }


def bound_seconds(b, size, gm=False):
    """Critical path of the necessary work for one file of `size` bytes.

    A protocol-2 sender streams a large file: it reads, cuts and hashes it
    (the chunks' digests only: the content is named by its identity) and
    seals each chunk in one pass, while the receiver opens, hashes and
    writes the chunks before it.

    sender          S1 = read + streamed pass                (the cut and the
                                                              chunk digests)
                    S2 = seal                                } the sender's pass,
    receiver        R1 = open + hash on arrival + write      } the receiver's,
                         (the chunk's and the file's digests,  on the two cores
                         as the read-back kernel computes them;  at the same time
                         protocol 2 reads nothing back)
    bound = max(S1 + S2, R1)

    Not counted: the disk's durable write of what was received, which a
    slow disk can make the bound by itself (the commit flushes the file).
    """
    seal = b["sm4_seal"] if gm else b["aes_seal"]
    opn = b["sm4_open"] if gm else b["aes_open"]
    s1 = size / b["read"] + size / b["streamed_pass"]
    s2 = size / seal
    r1 = size / opn + size / b["read_back"] + size / b["write"]
    return max(s1 + s2, r1), {"S1": s1, "S2": s2, "R1": r1, "work": s1 + s2 + r1}


# ---- cases ----------------------------------------------------------------------


class Pair:
    """A sender and a receiver data root, paired, with the receiver listening."""

    def __init__(self, cli, workdir, tag, gm, profile=None):
        self.cli = cli
        self.profile = profile
        self.sends = 0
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
        self.listener = Listener(cli, self.b, self.env, self.profile_wrap("receiver") if profile else ())
        run_cli(cli, ["--data-root", self.a, "--yes", "pair", "127.0.0.1:%d" % self.listener.port], self.env)
        me = json.loads(run_cli(cli, ["--data-root", self.b, "--json", "id"], self.env))
        self.b_id = me["device_id"]
        self.suite = me["suite"]
        if gm != ("SM4" in self.suite):
            die("unexpected suite " + self.suite)

    def profile_wrap(self, name):
        """The command prefix that runs a process under the profiler:
        `perf record` (CPU samples with call graphs) or `perf trace -s`
        (time in each system call, per thread)."""
        tool, prefix = self.profile
        if tool == "record":
            # SIGUSR2 to perf starts a new output file (split_profile).
            return ["perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,32768", "--switch-output=signal",
                    "-o", "%s-%s.data" % (prefix, name), "--"]
        return ["perf", "trace", "-s", "-o", "%s-%s.txt" % (prefix, name), "--"]

    def split_profile(self):
        """The receiver's samples from here on go to a new file (the files
        carry a time stamp in their names)."""
        if self.profile and self.profile[0] == "record":
            self.listener.proc.send_signal(signal.SIGUSR2)
            time.sleep(0.5)

    def send(self, paths, expect_files):
        """One batch; gives a dict of the run's figures."""
        # The data this script just wrote or deleted is flushed first, so
        # that its writeback does not land inside the measured time.
        os.sync()
        mark = self.listener.mark()
        self.listener.reset_peak()
        _, cpu_before = self.listener.status()
        self.sends += 1
        wrap = self.profile_wrap("sender%d" % self.sends) if self.profile else ()
        wire0 = lo_bytes()
        t0, t_exit, rss_a, cpu_a, events = timed_send(self.cli, self.a, self.b_id, paths, self.env, wrap)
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
            "landed": [e["detail"] for e in recv_done],
        }

    def send_killed(self, path, size, fraction):
        """Starts sending one file and kills the sending process (SIGKILL) as
        soon as the receiver reports more than `fraction` of `size` received;
        waits until the receiver has given the connection up. Gives the bytes
        the receiver had reported and the loopback bytes of the attempt."""
        os.sync()
        mark = self.listener.mark()
        wire0 = lo_bytes()
        out = open(os.path.join(os.path.dirname(self.a), "killed.out"), "w")
        proc = subprocess.Popen([self.cli, "--data-root", self.a, "--json", "send", self.b_id, path],
                                stdout=out, stderr=subprocess.STDOUT, env=self.env)
        try:
            ev = self.listener.wait_for(lambda e: e["kind"] == EV_PROGRESS and e["value1"] > fraction * size
                                        or e["kind"] in (EV_FILE_DONE, EV_BATCH_DONE), mark, 600)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            out.close()
        if ev["kind"] != EV_PROGRESS:
            die("the file was received whole before the sender could be stopped")
        # A cut connection is an error on the receiving side; it goes back to
        # listening afterwards.
        self.listener.wait_for(lambda e: e["kind"] in (EV_ERROR, EV_BATCH_DONE), mark, 180, errors_fatal=False)
        return ev["value1"], lo_bytes() - wire0

    def close(self):
        self.listener.stop()


# ---- scp and rsync over ssh --------------------------------------------------------


SSHD = "/usr/sbin/sshd"  # Debian package "openssh-server"; its service stays off


def missing_ssh_tools():
    return [n for n, path in (("openssh-server", SSHD), ("openssh-client", shutil.which("ssh") or ""),
                              ("rsync", shutil.which("rsync") or "")) if not path or not os.path.exists(path)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu(pid, children=False):
    """CPU seconds of a process (its own, or of its reaped descendants)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    i = 13 if children else 11
    return (int(fields[i]) + int(fields[i + 1])) / os.sysconf("SC_CLK_TCK")


class SshServer:
    """A private sshd on 127.0.0.1 of this namespace, with its own host key,
    one authorised client key and a client configuration, all in a temporary
    folder that goes with it. Only key login, no forwarding, no terminal."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(prefix="ssh-", dir=workdir)
        os.chmod(self.dir, 0o700)
        self.proc = None
        self.log = None
        host_key = os.path.join(self.dir, "host_ed25519")
        client_key = os.path.join(self.dir, "client_ed25519")
        for key in (host_key, client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestro-bench", "-f", key],
                           check=True, stdin=subprocess.DEVNULL)
        shutil.copyfile(client_key + ".pub", os.path.join(self.dir, "authorized_keys"))
        self.port = free_port()
        user = getpass.getuser()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.port,
                "HostKey " + host_key,
                "PidFile none",
                "AuthorizedKeysFile " + os.path.join(self.dir, "authorized_keys"),
                "AuthenticationMethods publickey",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "HostbasedAuthentication no",
                "PermitEmptyPasswords no",
                "PermitRootLogin prohibit-password",
                "AllowUsers " + user,
                "UsePAM no",
                # The key files sit in a 0700 folder of this script's, but the
                # path runs through the world-writable temp folder, which the
                # strict ownership walk would refuse.
                "StrictModes no",
                "AllowTcpForwarding no",
                "AllowStreamLocalForwarding no",
                "AllowAgentForwarding no",
                "X11Forwarding no",
                "PermitTunnel no",
                "PermitTTY no",
                "PermitUserEnvironment no",
                "PrintMotd no",
                "MaxStartups 4",
                "LogLevel ERROR",
                "Subsystem sftp /usr/lib/openssh/sftp-server",
                ""]))
        with open(os.path.join(host_key + ".pub")) as f:
            host_pub = f.read().split()
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, host_pub[0], host_pub[1]))
        self.config = os.path.join(self.dir, "ssh_config")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "Host kbench",
                "  HostName 127.0.0.1",
                "  Port %d" % self.port,
                "  User " + user,
                "  IdentityFile " + client_key,
                "  IdentitiesOnly yes",
                "  UserKnownHostsFile " + os.path.join(self.dir, "known_hosts"),
                "  GlobalKnownHostsFile /dev/null",
                "  StrictHostKeyChecking yes",
                "  BatchMode yes",
                "  PasswordAuthentication no",
                "  ForwardAgent no",
                "  ForwardX11 no",
                "  ControlMaster no",
                "  LogLevel ERROR",
                ""]))
        # sshd insists on its privilege separation folder.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = open(os.path.join(self.dir, "sshd.log"), "w")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("sshd did not start")
                time.sleep(0.05)
        try:
            self.cipher = self._cipher()
        except BaseException:
            self.stop()
            raise

    def _cipher(self):
        r = subprocess.run(["ssh", "-F", self.config, "-v", "kbench", "true"], capture_output=True, text=True,
                           timeout=30, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError("ssh login failed: " + r.stderr.strip()[-500:])
        m = re.search(r"kex: client->server cipher: (\S+)", r.stderr)
        return m.group(1) if m else "?"

    def _children_done(self):
        """Waits until sshd has reaped every connection it served, so that
        their CPU time is in its children's account."""
        path = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    if not f.read().strip():
                        return
            except OSError:
                time.sleep(0.3)
                return
            time.sleep(0.01)

    def run(self, argv):
        """Runs one client command; gives wall seconds, client and server CPU
        seconds and the loopback bytes."""
        os.sync()
        self._children_done()
        server0 = proc_cpu(self.proc.pid, children=True)
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        wire0 = lo_bytes()
        t0 = time.monotonic()
        r = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=1800)
        t1 = time.monotonic()
        if r.returncode != 0:
            die("%s failed (%d): %s" % (argv[0], r.returncode, r.stderr.strip()[-1000:]))
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self._children_done()
        wire = lo_bytes() - wire0
        return {
            "seconds": t1 - t0,
            "cpu_client": (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime),
            "cpu_server": proc_cpu(self.proc.pid, children=True) - server0,
            "wire": wire,
        }

    def scp(self, src, dst):
        return self.run(["scp", "-q", "-F", self.config, src, "kbench:" + dst])

    def rsync(self, src, dst):
        return self.run(["rsync", "--checksum", "-e", "ssh -F " + self.config, src, "kbench:" + dst])

    # A folder of files, as a person copies one: scp -r and rsync -a.
    def scp_tree(self, src, dst):
        return self.run(["scp", "-q", "-r", "-F", self.config, src, "kbench:" + dst])

    def rsync_tree(self, src, dst):
        return self.run(["rsync", "-a", "-e", "ssh -F " + self.config, src + "/", "kbench:" + dst + "/"])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def report_ssh(title, runs, size):
    secs = median_of(runs, "seconds")
    print("%-34s %7.3f s  %8.1f MB/s" % (title, secs, size / secs / 1e6))
    print("%-34s runs: %s" % ("", " ".join("%.3f" % r["seconds"] for r in runs)))
    print("%-34s CPU s (median): client %.3f, server %.3f; loopback bytes %d"
          % ("", median_of(runs, "cpu_client"), median_of(runs, "cpu_server"), int(median_of(runs, "wire"))))
    print("%-34s load average %s" % ("", " ".join(open("/proc/loadavg").read().split()[:3])))
    return secs


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(8 * MiB)
            if not b:
                return h.hexdigest()
            h.update(b)


def change_middle(path, size):
    """Overwrites 16 bytes in the middle of the file with new random bytes."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, os.urandom(16), size // 2)
    finally:
        os.close(fd)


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


ALL_CASES = ("1", "2", "3", "4", "ssh", "delta", "resume")


def goal_line(name, value, met, cpu=None):
    """One goal; `cpu` is (ours, theirs): CPU seconds of both sides, a
    comparison that other load on the machine distorts far less."""
    line = "  %-54s %-30s %-8s" % (name, value, "met" if met else "NOT MET")
    if cpu:
        line += "  CPU of both sides %.2f / %.2f s = %.2f" % (cpu[0], cpu[1], cpu[0] / cpu[1])
    print(line.rstrip())


def print_goals(f, big, files):
    """Every figure of this run against its goal (only those measured)."""
    print()
    print("goals (this run):")
    if "case1" in f and "scp" in f:
        r = f["case1"] / f["scp"]
        goal_line("fresh %d MiB: kestro / scp <= 0.45" % (big // MiB), "%.3f / %.3f s = %.2f" % (f["case1"], f["scp"], r),
                  r <= 0.45, (f["case1_cpu"], f["scp_cpu"]))
    if "case2_scan" in f and "rsync_same" in f:
        r = f["case2_scan"] / f["rsync_same"]
        goal_line("unchanged resend, sender scans: kestro / rsync -c <= 0.7", "%.3f / %.3f s = %.2f"
                  % (f["case2_scan"], f["rsync_same"], r), r <= 0.7, (f["case2_scan_cpu"], f["rsync_same_cpu"]))
    if "case2_kept" in f:
        if "rsync_same" in f:
            r = f["case2_kept"] / f["rsync_same"]
            goal_line("unchanged resend, digest remembered: / rsync -c <= 1", "%.3f / %.3f s = %.2f"
                      % (f["case2_kept"], f["rsync_same"], r), r <= 1)
        goal_line("unchanged resend, digest remembered: < 0.1 s", "%.3f s" % f["case2_kept"],
                  f["case2_kept"] < 0.1)
    if "case3" in f:
        goal_line("%d small files: >= 3000 files/s" % files, "%.0f files/s" % f["case3"], f["case3"] >= 3000)
        # Both sides' times for the same files, fresh: kestro's from its
        # files/s figure, the others' as measured.
        if "rsync_small" in f:
            secs = files / f["case3"]
            r = secs / f["rsync_small"]
            goal_line("%d small files: kestro / rsync -a <= 0.5" % files, "%.3f / %.3f s = %.2f"
                      % (secs, f["rsync_small"], r), r <= 0.5)
        if "scp_small" in f:
            secs = files / f["case3"]
            r = secs / f["scp_small"]
            print("  %-54s %s" % ("%d small files: kestro / scp -r (no goal)" % files,
                                    "%.3f / %.3f s = %.2f" % (secs, f["scp_small"], r)))
    if "case4_ratio" in f:
        goal_line("GM: time / bound <= 1.2", "%.2f" % f["case4_ratio"], f["case4_ratio"] <= 1.2)
    if "rss" in f:
        goal_line("peak RSS of either side < 64 MiB", fmt_rss(f["rss"]), f["rss"] < 64 * 1024)
    if "delta_wire" in f:
        goal_line("delta: loopback bytes < 2 MiB", "%.2f MiB" % (f["delta_wire"] / MiB),
                  f["delta_wire"] < 2 * MiB)
        if "rsync_delta" in f:
            r = f["delta"] / f["rsync_delta"]
            goal_line("delta: kestro / rsync -c of the change <= 0.8", "%.3f / %.3f s = %.2f"
                      % (f["delta"], f["rsync_delta"], r), r <= 0.8, (f["delta_cpu"], f["rsync_delta_cpu"]))
    if "resume_wire" in f:
        r = f["resume_wire"] / big
        goal_line("resume: resend's loopback bytes <= 45 % of the file", "%.1f MiB = %.0f %%"
                  % (f["resume_wire"] / MiB, 100 * r), r <= 0.45)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=None, help="build folder (default: build-perf, else build)")
    ap.add_argument("--runs", type=int, default=5, help="runs per case (default 5)")
    ap.add_argument("--cases", default=",".join(ALL_CASES),
                    help="comma-separated cases (default %s)" % ",".join(ALL_CASES))
    ap.add_argument("--big-mib", type=int, default=1024,
                    help="size of the large file of cases 1, 2, ssh, delta, resume in MiB (default 1024)")
    ap.add_argument("--gm-mib", type=int, default=256, help="size of case 4's file in MiB (default 256)")
    ap.add_argument("--files", type=int, default=1000, help="file count of case 3 (default 1000)")
    ap.add_argument("--file-kib", type=int, default=16, help="file size of case 3 in KiB (default 16)")
    ap.add_argument("--workdir", default=None, help="where data roots and files go (default: a temp folder)")
    ap.add_argument("--no-bound", action="store_true", help="skip the throughput measurements")
    ap.add_argument("--profile", choices=("record", "trace"), default=None,
                    help="cases 1 and 2, 3, delta and resume: run both processes under `perf record` (CPU samples with call graphs) "
                         "or `perf trace -s` (time in each system call, per thread); the figures then "
                         "include the profiler's cost")
    ap.add_argument("--profile-dir", default=None, help="where the profiles go: <case>-receiver (the whole case; with record, one file from "
                         "each timed delta or resume send on) and <case>-senderN (each send)")
    args = ap.parse_args()

    if os.environ.get("KESTRO_IN_NETNS") != "1":
        os.execv(os.path.join(REPO, "scripts", "netns-run"),
                 [os.path.join(REPO, "scripts", "netns-run"), sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    build = args.build or next((os.path.join(REPO, d) for d in ("build-perf", "build")
                                if os.path.exists(os.path.join(REPO, d, "tools", "kestro-cli"))), None)
    if build is None:
        die("no build folder with tools/kestro-cli; pass --build")
    cli = os.path.join(build, "tools", "kestro-cli")
    cases = {c.strip() for c in args.cases.split(",") if c.strip()}
    if cases - set(ALL_CASES):
        die("unknown case(s): " + ", ".join(sorted(cases - set(ALL_CASES))))
    if args.profile and not args.profile_dir:
        die("--profile needs --profile-dir")
    if args.profile_dir:
        os.makedirs(args.profile_dir, exist_ok=True)
    if "ssh" in cases and missing_ssh_tools():
        die("the ssh comparison needs the packages " + ", ".join(missing_ssh_tools())
            + " (or leave out the case: --cases 1,2,3,4,delta,resume)")
    workdir = tempfile.mkdtemp(prefix="kestro-bench-", dir=os.path.abspath(args.workdir) if args.workdir else None)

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

    fig = {}  # the figures the goals compare

    def profile_for(case):
        return (args.profile, os.path.join(os.path.abspath(args.profile_dir), case)) if args.profile else None

    def both_cpu(runs, a="cpu_a", b="cpu_b"):
        return median_of(runs, a) + median_of(runs, b)

    def note_rss(runs):
        fig["rss"] = max([fig.get("rss", 0)] + [max(r["rss_a"], r["rss_b"]) for r in runs])

    def timed_resend(p, path, digest):
        """The measured second send of one file, in a profile file of its
        own; the landed file must be the file sent."""
        p.split_profile()
        run = p.send([path], 1)
        p.split_profile()
        if len(run["landed"]) != 1 or sha256_file(run["landed"][0]) != digest:
            die("the landed file %s is not the file sent" % run["landed"])
        return run

    pairs = []
    ssh = None
    try:
        big = args.big_mib * MiB
        if cases & {"1", "2"}:
            b = bound_now()
            p = Pair(cli, workdir, "intl", gm=False, profile=profile_for("case1"))
            pairs.append(p)
            path = os.path.join(p.src, "big.bin")
            runs = []
            n1 = args.runs if "1" in cases else 1
            for r in range(n1):
                write_random(path, big)
                runs.append(p.send([path], 1))
                if r + 1 < n1:
                    clear_received(p.b)
            note_rss(runs)
            if "1" in cases:
                bound, parts = (bound_seconds(b, big) if b else (None, None))
                fig["case1_cpu"] = both_cpu(runs)
                fig["case1"] = report("1: %d MiB fresh" % args.big_mib, runs, big, 1, bound,
                                      " (S1 %.2f, S2 %.2f, R1 %.2f)"
                                      % tuple(parts[k] for k in ("S1", "S2", "R1"))
                                      if parts else "", parts["work"] if parts else None)
            if "2" in cases:
                # Sends that scan the file: touching its change time makes the
                # sender's remembered digest miss, as for a file it has not
                # seen settle.
                runs = []
                for _ in range(args.runs):
                    st = os.stat(path)
                    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
                    runs.append(p.send([path], 1))
                # Once the file is a few seconds old, a scan is remembered and
                # every later send of it reads nothing.
                time.sleep(max(0.0, os.stat(path).st_ctime + 3.5 - time.time()))
                runs.append(p.send([path], 1))
                kept = [p.send([path], 1) for _ in range(args.runs)]
                if any(r["instant"] != 1 or r["chunk_bytes"] != 0 for r in runs + kept):
                    die("case 2 was not an instant transfer")
                note_rss(runs + kept)
                limit = None
                extra = ""
                if b:
                    # The sender's streamed pass (read, chunk, every chunk's
                    # digest) is all a scanning send must do, and once the
                    # receiver holds the first chunks it runs on every core.
                    limit = bound_seconds(b, big)[1]["S1"] / (os.cpu_count() or 1)
                    extra = " (sender's streamed pass %.3f s; goal < %.3f s)" % (limit, limit + 0.2)
                fig["case2_scan_cpu"] = both_cpu(runs)
                fig["case2_scan"] = report("2: %d MiB again, sender scans" % args.big_mib, runs, big, 1, limit, extra)
                fig["case2_kept"] = report("2: %d MiB again, digest remembered" % args.big_mib, kept, big, 1)
            p.close()
            clear_received(p.b)

        if "3" in cases:
            b = bound_now()
            p = Pair(cli, workdir, "small", gm=False, profile=profile_for("case3"))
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
            note_rss(runs)
            total = size * args.files
            bound = None
            if b:
                bound, _ = bound_seconds(b, total)
            secs = report("3: %d x %d KiB fresh" % (args.files, args.file_kib), runs, total, args.files, bound,
                          " (byte work only; per-file costs excluded)")
            fig["case3"] = args.files / secs
            p.close()

        if "4" in cases:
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
            note_rss(runs)
            bound, parts = (bound_seconds(b, size, gm=True) if b else (None, None))
            secs = report("4: %d MiB fresh, GM suite" % args.gm_mib, runs, size, 1, bound,
                          " (S1 %.2f, S2 %.2f, R1 %.2f)" % tuple(parts[k] for k in ("S1", "S2", "R1"))
                          if parts else "", parts["work"] if parts else None)
            if bound:
                fig["case4_ratio"] = secs / bound
            p.close()

        if "ssh" in cases:
            try:
                ssh = SshServer(workdir)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                die("the ssh comparison could not start: %s" % e)
            src = os.path.join(workdir, "ssh", "src")
            dst = os.path.join(workdir, "ssh", "dst")
            os.makedirs(src)
            os.makedirs(dst)
            print("ssh comparison: %s, rsync %s, cipher %s"
                  % (subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip(),
                     subprocess.run(["rsync", "--version"], capture_output=True, text=True).stdout.split()[2],
                     ssh.cipher))
            old = os.path.join(src, "big.bin")
            new = os.path.join(src, "new.bin")
            target = os.path.join(dst, "big.bin")
            write_random(old, big)
            runs = []
            for _ in range(args.runs):
                if os.path.exists(target):
                    os.unlink(target)
                runs.append(ssh.scp(old, target))
            fig["scp_cpu"] = both_cpu(runs, "cpu_client", "cpu_server")
            fig["scp"] = report_ssh("ssh: scp %d MiB fresh" % args.big_mib, runs, big)
            runs = [ssh.rsync(old, target) for _ in range(args.runs)]
            fig["rsync_same_cpu"] = both_cpu(runs, "cpu_client", "cpu_server")
            fig["rsync_same"] = report_ssh("ssh: rsync -c %d MiB unchanged" % args.big_mib, runs, big)
            shutil.copyfile(old, new)
            change_middle(new, big)
            runs = []
            for _ in range(args.runs):
                shutil.copyfile(old, target)  # the target holds the old version
                runs.append(ssh.rsync(new, target))
            if sha256_file(target) != sha256_file(new):
                die("rsync did not produce the changed file")
            fig["rsync_delta_cpu"] = both_cpu(runs, "cpu_client", "cpu_server")
            fig["rsync_delta"] = report_ssh("ssh: rsync -c 16 bytes changed", runs, big)
            fig["rsync_delta_wire"] = median_of(runs, "wire")
            # Case 3's files (same count and size) to an empty folder each
            # time: every file is new to the receiver.
            small = os.path.join(src, "small")
            os.makedirs(small)
            size = args.file_kib * 1024
            for i in range(args.files):
                with open(os.path.join(small, "f%04d.bin" % i), "wb") as f:
                    f.write(os.urandom(size))
            total = size * args.files
            for key, title, copy in (("scp_small", "scp -r", ssh.scp_tree), ("rsync_small", "rsync -a", ssh.rsync_tree)):
                runs = []
                for _ in range(args.runs):
                    folder = os.path.join(dst, "small")
                    shutil.rmtree(folder, ignore_errors=True)
                    runs.append(copy(small, folder))
                    if len(os.listdir(folder)) != args.files:
                        die("%s did not copy every file" % title)
                fig[key + "_cpu"] = both_cpu(runs, "cpu_client", "cpu_server")
                fig[key] = report_ssh("ssh: %s %d x %d KiB" % (title, args.files, args.file_kib), runs, total)
            ssh.stop()
            ssh = None
            shutil.rmtree(os.path.join(workdir, "ssh"), ignore_errors=True)

        if "delta" in cases:
            p = Pair(cli, workdir, "delta", gm=False, profile=profile_for("delta"))
            pairs.append(p)
            path = os.path.join(p.src, "big.bin")
            runs = []
            for _ in range(args.runs):
                write_random(path, big)
                first = p.send([path], 1)
                change_middle(path, big)
                run = timed_resend(p, path, sha256_file(path))
                runs.append(run)
                note_rss([first, run])
                clear_received(p.b)
            fig["delta_cpu"] = both_cpu(runs)
            fig["delta"] = report("delta: 16 bytes changed, resent", runs, big, 1)
            fig["delta_wire"] = median_of(runs, "wire")
            p.close()

        if "resume" in cases:
            p = Pair(cli, workdir, "resume", gm=False, profile=profile_for("resume"))
            pairs.append(p)
            path = os.path.join(p.src, "big.bin")
            runs = []
            for _ in range(args.runs):
                write_random(path, big)
                digest = sha256_file(path)
                got, wire_killed = p.send_killed(path, big, 0.6)
                run = timed_resend(p, path, digest)
                run["killed_at"] = got
                run["wire_killed"] = wire_killed
                runs.append(run)
                note_rss([run])
                clear_received(p.b)
            fig["resume"] = report("resume: resent after SIGKILL", runs, big, 1)
            fig["resume_wire"] = median_of(runs, "wire")
            print("%-34s killed after %s MiB received (loopback bytes of the cut send %s MiB); landed file's SHA-256 "
                  "matches the source" % ("", "/".join("%.0f" % (r["killed_at"] / MiB) for r in runs),
                                          "/".join("%.0f" % (r["wire_killed"] / MiB) for r in runs)))
            p.close()
    finally:
        for p in pairs:
            p.close()
        if ssh is not None:
            ssh.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print_goals(fig, big, args.files)
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
