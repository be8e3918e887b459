#!/usr/bin/env python3
"""Tries the built daemon as a hostile or broken peer would, from outside: over a broker of its own and
a cloud played here (HTTP and a hand-made WebSocket, standard library only). Prints what each probe did
and what the daemon did in return; exits non-zero when the daemon crashed, stalled or lost a file.

usage: scripts/probe.py [path/to/qorva-lokmar] [probe ...]   (default build/qorva-lokmar, every probe)
probes: existing (the first round's), the budget probes: hostile-ids, wide-bus, wide-cloud,
tiny-heartbeat, list-dir, bad-config, no-broker, startup-stops ("budgets" names all of these), the
input probes: hostile-keys, own-files, silent-dns ("inputs"), and the connection probes: report-burst, pong-flood,
close-reason, upgrade-body ("lifetimes")
"""
import base64
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUDGET_PROBES = ["hostile-ids", "wide-bus", "wide-cloud", "tiny-heartbeat", "list-dir", "bad-config", "no-broker",
                 "startup-stops"]
# Inputs that must never end the daemon for good: hostile keys, and what is not a file of ours at
# the paths of its own files.
INPUT_PROBES = ["hostile-keys", "own-files", "silent-dns"]
LIFETIME_PROBES = ["report-burst", "pong-flood", "close-reason", "upgrade-body"]
_GROUPS = {"budgets": BUDGET_PROBES, "inputs": INPUT_PROBES, "lifetimes": LIFETIME_PROBES}
_NAMES = BUDGET_PROBES + INPUT_PROBES + LIFETIME_PROBES + ["existing"] + list(_GROUPS)
_args = sys.argv[1:]
DAEMON = os.path.abspath(_args.pop(0) if _args and _args[0] not in _NAMES
                         else os.path.join(ROOT, "build", "qorva-lokmar"))
SELECTED = set()
for _a in _args or ["existing", "budgets", "inputs", "lifetimes"]:
    if _a not in _NAMES:
        sys.exit(f"unknown probe {_a}: choose from existing, {', '.join(_GROUPS)}, "
                 f"{', '.join(BUDGET_PROBES + INPUT_PROBES + LIFETIME_PROBES)}")
    SELECTED.update(_GROUPS.get(_a, [_a]))
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
failures = []


def say(text):
    print(text, flush=True)


def check(what, ok, detail=""):
    say(("ok:   " if ok else "FAIL: ") + what + (f" ({detail})" if detail else ""))
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the cloud: two GETs and a WebSocket, one connection at a time ----

class Cloud:
    def __init__(self):
        self.port = free_port()
        # A small receive window, so that what the daemon sends past its own send buffer has to wait.
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.srv.bind(("127.0.0.1", self.port))
        self.srv.listen()
        self.lock = threading.Lock()
        self.conn = None          # the current WebSocket
        self.sessions = 0
        self.texts = []           # texts received from the daemon
        self.stalled = set()      # connections this peer no longer reads (their receive window fills)
        self.cv = threading.Condition(self.lock)
        self.pinging = False      # True: a ping every second, as a cloud with a heartbeat sends them
        self.key_answers = []     # bodies for the next key requests, in turn; then "probe-key"
        self.auths = []           # the Auth header of each WebSocket handshake
        self.shard_url = None     # the shard address handed out; None: this peer's own
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._ping, daemon=True).start()

    def _ping(self):
        while True:
            time.sleep(1)
            with self.lock:
                c = self.conn if self.pinging else None
            try:
                if c is not None:
                    c.sendall(b"\x89\x00")
            except OSError:
                pass

    def _accept(self):
        while True:
            c, _ = self.srv.accept()
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            request = self._read_head(c)
            if request is None:
                return c.close()
            target, headers = request
            if target.startswith("/hub/getKey"):
                with self.lock:
                    body = self.key_answers.pop(0) if self.key_answers else "probe-key"
                return self._reply(c, body)
            if target.startswith("/hub/getShardUrl"):
                return self._reply(c, self.shard_url or f"ws://127.0.0.1:{self.port}/ws")
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
            c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            with self.lock:
                self.conn = c
                self.auths.append(headers.get("auth"))
                self.sessions += 1
                self.cv.notify_all()
            self._read(c)
        except (OSError, KeyError, IndexError):
            pass

    @staticmethod
    def _read_head(c):
        """The request line's target and the headers (names lower-cased); None when the peer left."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                return None
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = head[0].split(" ")[1]
        return target, {k.strip().lower(): v.strip() for k, v in (h.split(":", 1) for h in head[1:] if ":" in h)}

    @staticmethod
    def _reply(c, body):
        body = body if isinstance(body, bytes) else body.encode()
        c.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        c.close()

    def _read(self, c):
        buf = b""
        while True:
            while c in self.stalled:
                time.sleep(0.05)
            chunk = c.recv(65536)
            if not chunk:
                break
            buf += chunk
            while True:
                frame = self._frame(buf)
                if frame is None:
                    break
                opcode, payload, used = frame
                buf = buf[used:]
                if opcode == 1:
                    with self.lock:
                        self.texts.append(payload.decode("utf-8", "replace"))
                        self.cv.notify_all()
                elif opcode == 8:
                    with self.lock:
                        self.texts.append("(close %s)" % (struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else ""))
                        self.cv.notify_all()
        with self.lock:
            if self.conn is c:
                self.conn = None
            self.cv.notify_all()

    @staticmethod
    def _frame(buf):
        if len(buf) < 2:
            return None
        opcode, n, pos = buf[0] & 0x0F, buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, pos = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, pos = struct.unpack("!Q", buf[2:10])[0], 10
        masked = buf[1] & 0x80
        mask = buf[pos:pos + 4] if masked else b""
        pos += 4 if masked else 0
        if len(buf) < pos + n:
            return None
        payload = buf[pos:pos + n]
        if masked:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return opcode, payload, pos + n

    def stall(self):
        with self.lock:
            if self.conn is not None:
                self.stalled.add(self.conn)

    def send(self, task, params, timeout=10000, pad=0, corid=None, compact=False):
        corid = corid or str(uuid.uuid4())
        message = {"task": task, "parameters": params}
        if pad:
            message["pad"] = "x" * pad
        text = json.dumps({"resp_to": corid, "timeout": timeout, "timestamp": int(time.time()),
                           "message": message}, separators=(",", ":") if compact else None).encode()
        if len(text) < 126:
            head = bytes([0x81, len(text)])
        elif len(text) < 65536:
            head = bytes([0x81, 126]) + struct.pack("!H", len(text))
        else:
            head = bytes([0x81, 127]) + struct.pack("!Q", len(text))
        with self.lock:
            c = self.conn
        if c is None:
            return None
        try:
            c.sendall(head + text)
        except OSError:
            pass  # the daemon may close before it has read the whole message
        return corid

    def wait_answer(self, corid, seconds):
        end = time.time() + seconds
        with self.lock:
            while time.time() < end:
                for t in self.texts:
                    if corid in t:
                        return t
                self.cv.wait(0.2)
        return None

    def wait_session(self, count, seconds):
        end = time.time() + seconds
        with self.lock:
            while time.time() < end and not (self.sessions >= count and self.conn is not None):
                self.cv.wait(0.2)
            return self.sessions >= count and self.conn is not None


# ---- the hub side: a broker of our own, mosquitto's own clients ----

class Hub:
    def __init__(self, work):
        self.port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", topic, "-s"], input=payload, check=True)

    def discovery_answered(self, seconds=10):
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.port), "-t", "pt:j1/mt:evt/rt:discovery", "-C", "1",
                                "-W", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        self.publish("pt:j1/mt:cmd/rt:discovery", b"{}")
        out, _ = sub.communicate()
        return b"qorva-lokmar" in out


def hub_message(mtype, serv, val_t, val, props=None):
    return json.dumps({"serv": serv, "type": mtype, "val_t": val_t, "val": val, "props": props, "tags": None,
                       "uid": str(uuid.uuid4()), "ctime": "2026-12-16T00:00:00.000+00:00"}).encode()


# ---- the daemon ----

class Daemon:
    def __init__(self, work, hub, cloud):
        self.work, self.proc = work, None
        self.log = os.path.join(work, "lokmar.log")
        os.makedirs(os.path.join(work, "data", "db", "Requests"), exist_ok=True)
        if not os.path.isdir(os.path.join(work, "defaults")):
            shutil.copytree(os.path.join(ROOT, "defaults"), os.path.join(work, "defaults"))
        cfg = json.load(open(os.path.join(ROOT, "defaults", "config.json")))
        cfg.update({"mqtt_server_uri": f"tcp://127.0.0.1:{hub.port}", "server_uri": f"http://127.0.0.1:{cloud.port}",
                    "log_file": self.log, "debug_mode": False, "poll_time_sec": 5})
        self.config = os.path.join(work, "data", "config.json")
        with open(self.config, "w") as f:
            json.dump(cfg, f)
        # The hub's identity is known already, so no cloud bridge has to answer for it.
        with open(os.path.join(work, "data", "db", "Requests", "system.json"), "w") as f:
            json.dump({"hubid": "probe-hub", "siteid": "probe-site"}, f)

    def start(self):
        out = open(os.path.join(self.work, "daemon.out"), "ab")
        self.proc = subprocess.Popen([DAEMON, "-c", self.work], stdout=out, stderr=subprocess.STDOUT)

    def alive(self):
        return self.proc.poll() is None

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_share(self, seconds):
        a = self.cpu_seconds()
        time.sleep(seconds)
        return (self.cpu_seconds() - a) / seconds

    def stop(self, sig=signal.SIGTERM, seconds=15):
        """Signals the daemon and returns how long it took to end (None: it did not)."""
        t = time.time()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(seconds)
            return time.time() - t
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def footprint(self):
        """Resident and proportional memory (KiB) and the thread count, from /proc."""
        status = dict(l.split(":", 1) for l in open(f"/proc/{self.proc.pid}/status") if ":" in l)
        pss = next((l.split()[1] for l in open(f"/proc/{self.proc.pid}/smaps_rollup") if l.startswith("Pss:")), "?")
        return f"RSS {status['VmRSS'].split()[0]} KiB, PSS {pss} KiB, {status['Threads'].strip()} threads"

    def memory(self):
        """Resident memory now and its peak since start, KiB."""
        status = dict(l.split(":", 1) for l in open(f"/proc/{self.proc.pid}/status") if ":" in l)
        return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])

    def log_count(self, text):
        try:
            return open(self.log, errors="replace").read().count(text)
        except OSError:
            return 0

    def log_has(self, text):
        try:
            return text in open(self.log, errors="replace").read()
        except OSError:
            return False


# ---- the probes ----

def deep(n):
    return "[" * n + "]" * n


def probe_bus(hub, cloud, daemon):
    say("== hostile bus messages")
    lock_topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:5_0"
    router_topic = "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1"
    cases = [
        ("props nested 30,000 deep on a lock topic", lock_topic,
         b'{"serv":"door_lock","type":"evt.lock.report","val_t":"object","val":{},"props":' + deep(30000).encode() + b"}"),
        ("val nested 100,000 deep to the router", router_topic,
         b'{"serv":"qorva-lokmar","type":"cmd.config.extended_set","val_t":"object","val":' + deep(100000).encode() + b"}"),
        ("1 MiB + 1 of padding on a lock topic", lock_topic,
         hub_message("evt.lock.report", "door_lock", "object", {"pad": "x" * (1 << 20)})),
        ("a 1e400 number in a config set", router_topic,
         b'{"serv":"qorva-lokmar","type":"cmd.config.extended_set","val_t":"object","val":{"poll_time_sec":1e400}}'),
        ("bytes that are not JSON", lock_topic, bytes(random.getrandbits(8) for _ in range(4096))),
    ]
    for what, topic, payload in cases:
        hub.publish(topic, payload)
        time.sleep(0.5)
        check(f"{what}: daemon alive and answering discovery", daemon.alive() and hub.discovery_answered())
    corid = cloud.send("cmd.system.initinfo", {"heartbeat": 0})
    check("cloud session still answers after them", cloud.wait_answer(corid, 10) is not None)
    say(f"      after them: {daemon.footprint()}")


def probe_heartbeats(cloud, daemon):
    say("== initinfo heartbeat values")
    for hb in [0, -1, 1, 2 ** 31, 18446744073709, 2 ** 63 - 1, -2 ** 63, 3600000, 3600001]:
        if not cloud.wait_session(cloud.sessions, 30):
            check(f"heartbeat {hb}: a session to send it on", False)
            continue
        corid = cloud.send("cmd.system.initinfo", {"heartbeat": hb})
        answered = cloud.wait_answer(corid, 10) is not None
        share = daemon.cpu_share(2)
        check(f"heartbeat {hb}: answered, daemon CPU {share:.0%} over 2 s", answered and daemon.alive() and share < 0.5)
    # A heartbeat of 2 s with pings from here: the session stays up, and a lost one is redialled
    # on the next tick.
    cloud.wait_session(cloud.sessions, 30)
    cloud.pinging = True
    corid = cloud.send("cmd.system.initinfo", {"heartbeat": 2000})
    check("heartbeat 2000 with pings: answered", cloud.wait_answer(corid, 10) is not None)


def probe_stalled_peer(hub, cloud, daemon):
    say("== a cloud peer that stops reading during a large log dump")
    sessions = cloud.sessions
    cloud.stall()
    # The first dump may still fit in the kernel's buffers; the dump is logged whole, so a second
    # one is as large again and cannot.
    for _ in range(2):
        cloud.send("cmd.system.dump_log", {"from": 0, "to": "", "lines": 0})
        time.sleep(3)
    t = time.time()
    check("bus discovery answered while the peer does not read", hub.discovery_answered())
    queued = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{cloud.port} )"],
                            capture_output=True, text=True).stdout.split()
    say(f"      the daemon's connection holds {queued[1] if len(queued) > 1 else '?'} bytes it could not send yet")
    # The stalled connection is never read again: the write deadline has to end it, and a new
    # session follows on a later tick.
    reconnected = cloud.wait_session(sessions + 1, 120)
    check("the daemon gave up the stalled connection and opened a new session", reconnected,
          f"after {time.time() - t:.1f} s" if reconnected else "")


def probe_oversized_cloud_message(cloud):
    say("== a cloud message over 1 MiB from a peer that then ignores the closing handshake")
    sessions = cloud.sessions
    cloud.send("cmd.lock.get", {"address": "5_0"}, pad=1 << 20)
    cloud.stall()
    t = time.time()
    reconnected = cloud.wait_session(sessions + 1, 60)
    check("the daemon dropped that connection and opened a new session", reconnected,
          f"after {time.time() - t:.1f} s" if reconnected else "none within 60 s")


def probe_stop_during_stall(hub, cloud, daemon):
    say("== SIGTERM while a large answer waits for a peer that does not read")
    cloud.stall()
    for _ in range(2):
        cloud.send("cmd.system.dump_log", {"from": 0, "to": "", "lines": 0})
        time.sleep(1)
    took = daemon.stop()
    check("the daemon ends on SIGTERM while its cloud peer is stalled", took is not None,
          f"{took:.1f} s" if took is not None else "killed after 15 s")
    # The stop is promised within 3 s in every state, a peer that never reads included.
    check("the daemon ends on SIGTERM within 3 s while its cloud peer is stalled", took is not None and took <= 3,
          f"{took:.1f} s" if took is not None else "")


def probe_sighup(daemon):
    say("== SIGHUP after the log file was moved away")
    os.rename(daemon.log, daemon.log + ".moved")
    daemon.proc.send_signal(signal.SIGHUP)
    for _ in range(50):
        if daemon.log_has("Log file reopened"):
            break
        time.sleep(0.1)
    check("SIGHUP: still running, the log reopened at its path", daemon.alive() and daemon.log_has("Log file reopened"))


def probe_kill_during_saves(hub, daemon, rounds):
    say(f"== kill -9 at random moments while configuration saves run ({rounds} rounds)")
    topic = "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1"
    bad = 0
    if daemon.proc and daemon.alive():
        daemon.stop()  # two daemons would share one client id
    for i in range(rounds):
        daemon.start()
        time.sleep(0.3 + random.random() * 0.3)
        pub = subprocess.Popen(["mosquitto_pub", "-p", str(hub.port), "-t", topic, "-l"], stdin=subprocess.PIPE)
        for n in range(200):
            pub.stdin.write(hub_message("cmd.config.extended_set", "qorva-lokmar", "object",
                                        {"poll_time_sec": 5 + n % 7, "configured_by": f"probe-{i}-{n}"}) + b"\n")
        pub.stdin.close()
        time.sleep(random.random() * 0.4)
        os.kill(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait()
        pub.wait()
        try:
            cfg = json.load(open(daemon.config))
            whole = cfg.get("mqtt_server_uri", "").startswith("tcp://") and "poll_time_sec" in cfg
        except (OSError, ValueError):
            whole = False
        bad += 0 if whole else 1
    check(f"config.json whole after every kill -9 ({rounds - bad}/{rounds})", bad == 0)
    daemon.start()
    check("the daemon starts again on the saved file and answers discovery", hub.discovery_answered(15))


def probe_damaged_files(hub, daemon):
    say("== damaged files at start-up")
    with open(daemon.config) as f:
        good = f.read()
    # A number out of every range where config.json holds its poll time: refused, exit status 2.
    with open(daemon.config, "w") as f:
        f.write(re.sub(r'"poll_time_sec":\s*', '"poll_time_sec": 1e400, "x": ', good, count=1))
    daemon.start()
    try:
        code = daemon.proc.wait(15)
    except subprocess.TimeoutExpired:
        code = None
        daemon.stop()
    check("config.json holding 1e400: the daemon refuses it with exit status 2", code == 2, f"status {code}")
    with open(daemon.config, "w") as f:
        f.write(good)
    # The identity record with a number out of range: reported, not fatal.
    requests = os.path.join(daemon.work, "data", "db", "Requests")
    system = os.path.join(requests, "system.json")
    with open(system) as f:
        identity = f.read()
    with open(system, "w") as f:
        f.write('{"hubid":1e400}')
    daemon.start()
    reported = False
    for _ in range(180):  # read once the site request has waited out
        reported = daemon.log_has("system.json: not valid JSON")
        if reported or not daemon.alive():
            break
        time.sleep(0.5)
    check("a damaged identity record is reported and the daemon runs on", reported and daemon.alive())
    daemon.stop()
    with open(system, "w") as f:
        f.write(identity)
    # The pending list as garbage: moved aside on the first sweep, and the daemon runs on.
    with open(os.path.join(requests, "list.json"), "w") as f:
        f.write('{"CmdLockSet":[' * 5000)
    daemon.start()
    aside = []
    for _ in range(240):
        aside = [n for n in os.listdir(requests) if n.startswith("list.json.corrupt-")]
        if aside or not daemon.alive():
            break
        time.sleep(0.5)
    check("a damaged pending list is moved aside and the daemon runs on",
          aside and daemon.alive() and hub.discovery_answered(), ", ".join(aside))
    daemon.stop()


# ---- budget probes: bytes, members, ticks, the list file, addresses ----
# Each prints its figures (resident memory, CPU seconds, time to the answer) and checks the bounded
# behaviour; against a daemon without those bounds they print FAIL lines and still end in bounded time.

ROUTER_TOPIC = "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1"
LOCK_TOPIC = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:5_0"


def wide_object(keys):
    """An object with `keys` distinct members, each 11 bytes or so on the wire."""
    return "{" + ",".join(f'"k{i:05d}":1' for i in range(keys)) + "}"


def wait_answer_any(cloud, corid, seconds):
    t = time.time()
    got = cloud.wait_answer(corid, seconds)
    return got, time.time() - t


def probe_hostile_ids(cloud, daemon):
    say("== 300 cmd.lock.set for a lock that never reports, each with a ~1 MiB correlation id")
    refusal = "Refused cmd.lock.set: its correlation id is over 256 bytes"
    lst = os.path.join(daemon.work, "data", "db", "Requests", "list.json")
    rss0, _ = daemon.memory()
    cpu0 = daemon.cpu_seconds()
    t0 = time.time()
    pad = "x" * ((1 << 20) - 8192)  # the whole text stays under the 1 MiB message bound
    for i in range(300):
        if cloud.send("cmd.lock.set", {"address": "9_0", "lockState": True}, timeout=600000,
                      corid=f"id{i:03d}-{pad}") is None:
            cloud.wait_session(cloud.sessions, 30)
    # Watched for at most 90 s: until every command is accounted for, or the window ends.
    peak_rss, size, peak_size = rss0, 0, 0
    end = time.time() + 90
    while time.time() < end and daemon.alive():
        rss, _ = daemon.memory()
        peak_rss = max(peak_rss, rss)
        size = os.path.getsize(lst) if os.path.isfile(lst) else 0
        peak_size = max(peak_size, size)
        if daemon.log_count(refusal) >= 300:
            break
        time.sleep(0.2)
    took = time.time() - t0
    refused = daemon.log_count(refusal)
    rss, hwm = daemon.memory() if daemon.alive() else (0, 0)
    say(f"      {refused}/300 refused with the error line within {took:.1f} s; CPU {daemon.cpu_seconds() - cpu0:.1f} s")
    say(f"      RSS before {rss0} KiB, highest sampled {max(peak_rss, rss)} KiB, peak (VmHWM) {hwm} KiB, now {rss} KiB")
    say(f"      list.json {size} bytes now, {peak_size} bytes at most")
    check("over-long correlation ids refused with the error line", refused >= 1, f"{refused}/300")
    check("list.json stays small (under 64 KiB)", peak_size < 64 * 1024, f"{peak_size} bytes")
    check("resident memory stays under 64 MiB", hwm < 64 * 1024, f"peak {hwm} KiB")


def probe_wide_bus(hub, daemon):
    say("== one ~0.98 MB bus message whose val holds 90,000 distinct keys")
    payload = (b'{"serv":"door_lock","type":"evt.lock.report","val_t":"object","val":' + wide_object(90000).encode() +
               b',"props":null,"tags":null,"uid":"wide","ctime":"2026-12-16T00:00:00.000+00:00"}')
    cpu0 = daemon.cpu_seconds()
    t0 = time.time()
    hub.publish(LOCK_TOPIC, payload)
    answered = hub.discovery_answered(120)
    took = time.time() - t0
    cpu = daemon.cpu_seconds() - cpu0
    rss, hwm = daemon.memory()
    say(f"      {len(payload)} bytes; discovery answered {took:.1f} s after it (0.3 s of that is the probe's own wait);"
        f" daemon CPU {cpu:.2f} s; RSS {rss} KiB, peak {hwm} KiB")
    check("discovery answered within 2 s of the 90,000-key message", answered and took < 2, f"{took:.1f} s")


def probe_wide_cloud(hub, cloud, daemon):
    say("== the same object in a cloud text (cmd.usercode.set with a PIN), debug logging on")
    hub.publish(ROUTER_TOPIC, b'{"serv":"qorva-lokmar","type":"cmd.log.set_level","val_t":"string","val":"debug",'
                              b'"props":null,"tags":null,"uid":"lvl"}')
    for _ in range(50):
        if daemon.log_has("Log level updated to = debug"):
            break
        time.sleep(0.1)
    check("log level set to debug over the bus", daemon.log_has("Log level updated to = debug"))
    for keys, dropped_expected in [(90000, True), (10000, False)]:
        cloud.wait_session(cloud.sessions, 30)
        text_params = {"address": "5_0", "pin": "1234", "slot": 1, "x": json.loads(wide_object(keys))}
        drops0 = daemon.log_count("<flh> Dropped a cloud message with more than 10000 members")
        cpu0 = daemon.cpu_seconds()
        t0 = time.time()
        # Compact, so that the 90,000 members fit in one message under the 1 MiB bound.
        cloud.send("cmd.usercode.set", text_params, timeout=600000, compact=True)
        corid = cloud.send("cmd.system.initinfo", {"heartbeat": 0})
        got, _ = wait_answer_any(cloud, corid, 120)
        took = time.time() - t0
        cpu = daemon.cpu_seconds() - cpu0
        dropped = daemon.log_count("<flh> Dropped a cloud message with more than 10000 members") > drops0
        rss, hwm = daemon.memory()
        size = len(json.dumps(text_params, separators=(",", ":")))
        say(f"      {keys} members ({size} bytes of parameters): the next command answered {took:.1f} s later; daemon CPU {cpu:.2f} s;"
            f" dropped with the line: {dropped}; RSS {rss} KiB, peak {hwm} KiB")
        check(f"{keys} members: the next command answered within 2 s", got is not None and took < 2, f"{took:.1f} s")
        check(f"{keys} members: {'dropped' if dropped_expected else 'not dropped'} at the cloud edge",
              dropped == dropped_expected)
    hub.publish(ROUTER_TOPIC, b'{"serv":"qorva-lokmar","type":"cmd.log.set_level","val_t":"string","val":"info",'
                              b'"props":null,"tags":null,"uid":"lvl"}')
    time.sleep(0.5)


def probe_tiny_heartbeat(cloud, daemon):
    say("== a 1 ms heartbeat in initinfo")
    cloud.wait_session(cloud.sessions, 30)
    cloud.pinging = False
    corid = cloud.send("cmd.system.initinfo", {"heartbeat": 1})
    answered = cloud.wait_answer(corid, 10) is not None
    share = daemon.cpu_share(5)
    say(f"      daemon CPU share over 5 s: {share:.1%}")
    check("1 ms heartbeat: answered, daemon CPU under 10 % of a core", answered and share < 0.10, f"{share:.1%}")
    cloud.wait_session(cloud.sessions, 30)
    corid = cloud.send("cmd.system.initinfo", {"heartbeat": 0})
    cloud.wait_answer(corid, 10)


def probe_list_dir(hub, cloud, daemon):
    say("== data/db/Requests/list.json a directory from start-up on, then a cmd.lock.set and the lock's report")
    lst = os.path.join(daemon.work, "data", "db", "Requests", "list.json")
    if os.path.isdir(lst):
        shutil.rmtree(lst)
    elif os.path.exists(lst):
        os.remove(lst)
    os.mkdir(lst)
    try:
        # At start-up, where the file is first read: a running daemon has its requests in memory already.
        daemon.start()
        check("session opened with list.json a directory", cloud.wait_session(cloud.sessions + 1, 90))
        time.sleep(1)
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(hub.port), "-t", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:5_0",
                                "-C", "1", "-W", "10"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        t0 = time.time()
        corid = cloud.send("cmd.lock.set", {"address": "5_0", "lockState": True}, timeout=60000)
        out, _ = sub.communicate()
        sent = b"cmd.lock.set" in out
        hub.publish(LOCK_TOPIC, hub_message("evt.lock.report", "door_lock", "object", {"is_secured": True}))
        got = cloud.wait_answer(corid, 15)
        took = time.time() - t0
        say(f"      lock command on the bus: {sent}; cloud answer: {'%.2f s after the command' % took if got else 'none within 15 s'}")
        check("list.json a directory: the lock command goes out", sent)
        check("list.json a directory: the lock's report is answered to the cloud", got is not None and '"code":200' in got,
              (got or "")[:120])
        check("the daemon logs that the list file could not be written", daemon.log_has("the requests are kept in memory"))
    finally:
        if daemon.alive():
            daemon.stop()
        shutil.rmtree(lst, ignore_errors=True)
        if os.path.isdir(lst + ".tmp"):  # seen left behind as a directory by the old daemon
            say(f"      note: {lst}.tmp was left as a directory")
            shutil.rmtree(lst + ".tmp", ignore_errors=True)


BAD_ADDRESSES = [
    ("mqtt_server_uri", "tcp://127.0.0.1:0"),
    ("mqtt_server_uri", "tcp://127.0.0.1:70000"),
    ("mqtt_server_uri", "tcp://127.0.0.1:-1"),
    ("mqtt_server_uri", "tcp://127.0.0.1:1883x"),
    ("server_uri", "http://127.0.0.1:8080/#frag"),
    ("server_uri", "http://127.0.0.1:8080/?q=1"),
    ("server_uri", "http://user:secret@127.0.0.1:8080"),
    # Keys that could never travel in a header: stored, they would fail every later start.
    ("security_key", "k" * 70000),
    ("security_key", "key\r\nX-Injected: 1"),
]


def probe_bad_config_bus(hub, daemon):
    say("== wrong broker and cloud addresses through the bus (cmd.config.extended_set)")
    for key, value in BAD_ADDRESSES:
        before = open(daemon.config, "rb").read()
        refusals = daemon.log_count("Can't parse configuration object")
        hub.publish(ROUTER_TOPIC, hub_message("cmd.config.extended_set", "qorva-lokmar", "object", {key: value}))
        for _ in range(20):
            if daemon.log_count("Can't parse configuration object") > refusals:
                break
            time.sleep(0.1)
        time.sleep(0.5)  # a save, if one comes, comes right after the decode
        after = open(daemon.config, "rb").read()
        refused = daemon.log_count("Can't parse configuration object") > refusals
        check(f"bus {key}={value[:40]!r}: refused, config.json unchanged", refused and after == before,
              f"refused: {refused}, unchanged: {after == before}")
        if after != before:
            with open(daemon.config, "wb") as f:
                f.write(before)  # for the next case; the running daemon may hold the wrong value now


def probe_bad_config_start(daemon):
    say("== wrong broker and cloud addresses in config.json at start-up")
    good = open(daemon.config).read()
    try:
        for key, value in BAD_ADDRESSES:
            cfg = json.loads(good)
            cfg[key] = value
            with open(daemon.config, "w") as f:
                json.dump(cfg, f)
            t0 = time.time()
            proc = subprocess.Popen([DAEMON, "-c", daemon.work], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = proc.communicate(timeout=5)
                code = proc.returncode
            except subprocess.TimeoutExpired:
                proc.terminate()
                try:
                    out, err = proc.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, err = proc.communicate()
                code = None
            # The error goes to stdout, "Can't load config file." to stderr, each ending its line.
            text = out.decode(errors="replace") + "\n" + err.decode(errors="replace")
            lines = [l for l in text.splitlines() if daemon.config in l and key in l]
            say(f"      {key}={value[:40]!r}: status {code if code is not None else 'none (still running after 5 s)'}"
                f" after {time.time() - t0:.1f} s; line: {lines[0] if lines else '(none)'}")
            check(f"config {key}={value[:40]!r}: exit status 2 with one line naming the file and key",
                  code == 2 and len(lines) == 1 and value not in lines[0])
    finally:
        with open(daemon.config, "w") as f:
            f.write(good)


def probe_no_broker(daemon):
    say("== a broker that is not there")
    good = open(daemon.config).read()
    port = free_port()  # nothing listens there once the probe's socket is closed
    cfg = json.loads(good)
    cfg["mqtt_server_uri"] = f"tcp://127.0.0.1:{port}"
    try:
        with open(daemon.config, "w") as f:
            json.dump(cfg, f)
        t0 = time.time()
        daemon.start()
        wanted = f"Can't connect to the broker at tcp://127.0.0.1:{port}: "
        line = None
        while time.time() < t0 + 15 and daemon.alive() and line is None:
            try:
                line = next((l for l in open(daemon.log, errors="replace") if wanted in l), None)
            except OSError:
                pass
            time.sleep(0.2)
        say(f"      after {time.time() - t0:.1f} s: {line.strip() if line else '(no failure line with the address)'}")
        check("no broker: a failure line with the broker's address and a reason",
              line is not None and len(line.split(wanted, 1)[1].strip()) > 0)
        check("no broker: the daemon keeps running", daemon.alive())
        daemon.stop()
    finally:
        with open(daemon.config, "w") as f:
            f.write(good)


def run_budget_probes(hub, cloud, daemon):
    """The budget probes in one daemon with a session, then the start-up ones without it."""
    session_probes = [n for n in ["wide-bus", "wide-cloud", "tiny-heartbeat", "hostile-ids", "bad-config"]
                      if n in SELECTED]
    if session_probes:
        daemon.start()
        check("session opened for the budget probes", cloud.wait_session(cloud.sessions + 1, 90))
        time.sleep(2)
        rss, hwm = daemon.memory()
        say(f"      idle with a cloud session: RSS {rss} KiB, peak {hwm} KiB, CPU {daemon.cpu_seconds():.2f} s since start")
        if "wide-bus" in SELECTED:
            probe_wide_bus(hub, daemon)
        if "wide-cloud" in SELECTED:
            probe_wide_cloud(hub, cloud, daemon)
        if "tiny-heartbeat" in SELECTED:
            probe_tiny_heartbeat(cloud, daemon)
        if "hostile-ids" in SELECTED:
            probe_hostile_ids(cloud, daemon)
        if "bad-config" in SELECTED:
            probe_bad_config_bus(hub, daemon)
        if daemon.alive():
            rss, hwm = daemon.memory()
            lst = os.path.join(daemon.work, "data", "db", "Requests", "list.json")
            say(f"      after the session probes: RSS {rss} KiB, peak (VmHWM) {hwm} KiB over the whole run;"
                f" list.json {os.path.getsize(lst) if os.path.isfile(lst) else 0} bytes")
            daemon.stop()
        else:
            check("the daemon survived the budget probes", False)
    if "list-dir" in SELECTED:
        probe_list_dir(hub, cloud, daemon)
    if "bad-config" in SELECTED:
        probe_bad_config_start(daemon)
    if "no-broker" in SELECTED:
        probe_no_broker(daemon)
    if "startup-stops" in SELECTED:
        probe_startup_stops(hub, daemon.work)


# ---- input probes: keys that cannot travel in a header, and what is not a file of ours at our paths ----

def stop_figures(daemon):
    """Stops the daemon; returns (seconds or None, exit status)."""
    took = daemon.stop(seconds=10)
    return took, daemon.proc.returncode


def probe_hostile_keys(cloud, daemon):
    say("== hub keys from the cloud that cannot travel in a header")
    system = os.path.join(daemon.work, "data", "db", "Requests", "system.json")
    for name, bad in [("65,534 bytes", "k" * 65534), ("CR LF", "key\r\nX-Injected: 1"),
                      ("not UTF-8", b"key-\xff\xfe"), ("an escape", "key\x1b[2J")]:
        with open(system, "w") as f:
            json.dump({"hubid": "probe-hub", "siteid": "probe-site"}, f)
        with cloud.lock:
            cloud.key_answers = [bad]
            cloud.auths = []
        sessions = cloud.sessions
        daemon.start()
        opened = cloud.wait_session(sessions + 1, 90)  # after the site request waits out (about 45 s)
        rss, hwm = daemon.memory() if daemon.alive() else (0, 0)
        alive = daemon.alive()
        took, code = stop_figures(daemon)
        stored = open(system, "rb").read()
        raw = bad if isinstance(bad, bytes) else bad.encode()
        say(f"      {name}: session {'opened' if opened else 'not opened'}, handshake keys {cloud.auths[:2]}, "
            f"RSS {rss} KiB (peak {hwm}), stop {took if took is None else round(took, 2)} s, status {code}")
        check(f"key of {name}: refused like a failed attempt, the next key used, nothing stored of it",
              opened and alive and cloud.auths[:1] == ["probe-key"] and raw not in stored and code == 0)


def probe_own_files(daemon):
    say("== what is not a file of ours at the paths of the daemon's own files")
    requests = os.path.join(daemon.work, "data", "db", "Requests")
    paths = {"list.json": os.path.join(requests, "list.json"), "system.json": os.path.join(requests, "system.json"),
             "config.json": daemon.config, "the log": daemon.log}
    for name, path in paths.items():
        for kind in ["/dev/zero", "a FIFO"]:
            saved = path + ".probe-saved"
            if os.path.lexists(path):
                os.rename(path, saved)
            if kind == "a FIFO":
                os.mkfifo(path)
            else:
                os.symlink("/dev/zero", path)
            try:
                t0 = time.time()
                daemon.start()
                time.sleep(6)
                alive = daemon.alive()
                rss, hwm = daemon.memory() if alive else (0, 0)
                if alive:
                    took, code = stop_figures(daemon)
                else:
                    took, code = 0.0, daemon.proc.wait()
                say(f"      {name} as {kind}: {'running' if alive else 'ended'} after 6 s, RSS {rss} KiB "
                    f"(peak {hwm}), stop {took if took is None else round(took, 2)} s, status {code}, "
                    f"{time.time() - t0:.1f} s in all")
                if name == "config.json":
                    check(f"config.json as {kind}: refused with status 2", not alive and code == 2)
                else:
                    check(f"{name} as {kind}: the daemon runs on in bounded memory and stops at once with status 0",
                          alive and hwm < 64 * 1024 and took is not None and took < 3 and code == 0)
            finally:
                os.remove(path)
                if os.path.lexists(saved):
                    os.rename(saved, path)


def probe_silent_dns(cloud, daemon):
    """SIGTERM while a name lookup waits on a name server that never answers (a hub whose network is
    half up): the daemon runs in a mount namespace of its own whose /etc/resolv.conf names a loopback
    server that reads the queries and answers none. Needs root (unshare, mount)."""
    say("== SIGTERM during a name lookup that a silent name server never answers")
    if os.geteuid() != 0 or not shutil.which("unshare"):
        say("      skipped: needs root and unshare")
        return
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.77", 53))
    dns.settimeout(90)  # the lookup comes once the site request has waited out (about 45 s)
    resolv = os.path.join(daemon.work, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.77\noptions timeout:5 attempts:5\n")
    good = open(daemon.config).read()
    system = os.path.join(daemon.work, "data", "db", "Requests", "system.json")
    try:
        for case in ["the key request's lookup", "the dial's lookup"]:
            cfg = json.loads(good)
            if case == "the key request's lookup":
                cfg["server_uri"] = f"http://cloud.silent.test:{cloud.port}"
                cloud.shard_url = None
            else:
                cloud.shard_url = f"ws://shard.silent.test:{cloud.port}/ws"
            with open(daemon.config, "w") as f:
                json.dump(cfg, f)
            with open(system, "w") as f:
                json.dump({"hubid": "probe-hub", "siteid": "probe-site"}, f)
            out = open(os.path.join(daemon.work, "daemon.out"), "ab")
            daemon.proc = subprocess.Popen(
                ["unshare", "-m", "--", "sh", "-c", f'mount --bind "$1" /etc/resolv.conf && exec "$2" -c "$3"',
                 "sh", resolv, DAEMON, daemon.work], stdout=out, stderr=subprocess.STDOUT)
            # The query for this case's name: the last case's retries may still be queued.
            wanted = b"cloud" if case == "the key request's lookup" else b"shard"
            name, asked = "", False
            try:
                while not asked:
                    query, _ = dns.recvfrom(4096)
                    name = re.sub(rb"[\x00-\x20]+", b".", query[13:60]).decode(errors="replace")
                    asked = wanted in query
            except OSError:
                pass
            time.sleep(1)  # well inside the lookup: the resolver waits 5 s a try
            threads = len(os.listdir(f"/proc/{daemon.proc.pid}/task")) if daemon.alive() else 0
            took = daemon.stop()
            code = daemon.proc.returncode
            say(f"      {case}: query seen {asked} ({name.strip('.')[:40]}), {threads} threads, "
                f"stop {f'{took:.2f} s' if took is not None else 'more than 15 s (killed)'}, status {code}")
            check(f"SIGTERM during {case} with a silent name server: status 0 within 3 s",
                  asked and took is not None and took <= 3 and code == 0)
    finally:
        cloud.shard_url = None
        dns.close()
        with open(daemon.config, "w") as f:
            f.write(good)


def run_input_probes(hub, cloud, daemon):
    if "hostile-keys" in SELECTED:
        probe_hostile_keys(cloud, daemon)
    if "own-files" in SELECTED:
        probe_own_files(daemon)
    if "silent-dns" in SELECTED:
        probe_silent_dns(cloud, daemon)


def fill_log(path, megabytes):
    """Lines as the daemon writes them, but random, so the dump does not compress away."""
    with open(path, "w") as f:
        base = time.time() - 3600
        size = 0
        i = 0
        while size < megabytes * (1 << 20):
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(base + i // 100))
            line = f"INFO[{stamp}] filler {base64.b64encode(os.urandom(90)).decode()}\n"
            f.write(line)
            size += len(line)
            i += 1


def main():
    if not os.access(DAEMON, os.X_OK):
        sys.exit(f"no daemon at {DAEMON}: build it first (scripts/build.sh)")
    work = tempfile.mkdtemp(prefix="lokmar-probe-")
    hub = Hub(work)
    cloud = Cloud()
    daemon = Daemon(work, hub, cloud)
    try:
        if "existing" in SELECTED:
            probe_first_round(hub, cloud, daemon)
        run_budget_probes(hub, cloud, daemon)
        run_input_probes(hub, cloud, daemon)
        run_lifetime_probes(hub, work)
    finally:
        if daemon.proc and daemon.alive():
            daemon.stop()
        hub.proc.terminate()
        if failures or os.environ.get("PROBE_KEEP"):
            say(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    say(f"{len(failures)} probe(s) failed" if failures else "every probe passed")
    sys.exit(1 if failures else 0)


def probe_first_round(hub, cloud, daemon):
    """The first round: hostile bus messages, heartbeats, stalled peers, signals, kills, damaged files."""
    # Near the log's 5 MiB rotation size: a dump of it is more than the kernel buffers hold.
    fill_log(daemon.log, 4.85)
    daemon.start()
    # No hub core answers here: the daemon first waits out its site request (about 45 s).
    check("session opened", cloud.wait_session(1, 90))
    time.sleep(3)
    say(f"      idle with a cloud session: {daemon.footprint()}")
    probe_bus(hub, cloud, daemon)
    probe_heartbeats(cloud, daemon)
    probe_stalled_peer(hub, cloud, daemon)
    probe_oversized_cloud_message(cloud)
    probe_stop_during_stall(hub, cloud, daemon)
    daemon.start()
    hub.discovery_answered(15)  # its signal handling is in place once it answers
    probe_sighup(daemon)
    probe_kill_during_saves(hub, daemon, int(os.environ.get("PROBE_KILL_ROUNDS", "30")))
    daemon.stop()
    probe_damaged_files(hub, daemon)



# ---- start-up stops: SIGTERM while start-up waits on the bus for an answer that never comes ----
# Appended as its own probe ("startup-stops"); each case runs a daemon of its own in a directory of
# its own, with the cloud side off, so that only the hub side's waits are measured.

STARTUP_SHUTDOWN_LINES = ("Signal ", "Stopping the ", "qorva-lokmar stopped")


def _answer_site(hub, stop):
    """Plays the hub core for the site request only (the cloud bridge stays silent)."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(hub.port), "-t", "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def serve():
        for line in sub.stdout:
            try:
                req = json.loads(line)
            except ValueError:
                continue
            if req.get("type") != "cmd.pd7.request" or not req.get("resp_to"):
                continue
            answer = {"type": "evt.pd7.response", "serv": "vinculum", "val_t": "object",
                      "val": {"param": {"device": []}, "success": True}, "corid": req.get("uid", "")}
            subprocess.run(["mosquitto_pub", "-p", str(hub.port), "-t", req["resp_to"], "-s"],
                           input=json.dumps(answer).encode())
    threading.Thread(target=serve, daemon=True).start()
    stop.append(sub)


def _first_on(hub, topic, seconds):
    """Starts listening on `topic`; the function returned waits for the first message (True if one came)."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(hub.port), "-t", topic, "-C", "1", "-W", str(seconds)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # subscribed before the daemon asks

    def wait():
        try:
            out, _ = sub.communicate(timeout=seconds + 5)
        except subprocess.TimeoutExpired:
            sub.kill()
            return False
        return len(out) > 0
    return wait


def probe_startup_stops(hub, work):
    say("== SIGTERM during each start-up wait on the bus: broker attempts, site and identity requests unanswered")
    cases = ["broker refusing (a pause between attempts)", "broker silent (an attempt waiting for CONNACK)",
             "site request unanswered", "hub identity request unanswered"]
    for n, case in enumerate(cases):
        d = os.path.join(work, f"startup-stop-{n}")
        os.makedirs(d, exist_ok=True)
        daemon = Daemon(d, hub, type("NoCloud", (), {"port": free_port()})())
        cfg = json.load(open(daemon.config))
        cfg.update({"debug_mode": True, "log_level": "debug"})
        silent = None
        helpers = []
        if n == 0:
            cfg["mqtt_server_uri"] = f"tcp://127.0.0.1:{free_port()}"
        elif n == 1:
            silent = socket.socket()
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            cfg["mqtt_server_uri"] = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        if n == 3:
            # No identity stored: start-up asks the cloud bridge, which never answers.
            os.remove(os.path.join(d, "data", "db", "Requests", "system.json"))
            _answer_site(hub, helpers)
            time.sleep(0.3)
        with open(daemon.config, "w") as f:
            json.dump(cfg, f)
        asked = None
        if n == 2:
            asked = _first_on(hub, "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1", 10)
        elif n == 3:
            asked = _first_on(hub, "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1", 20)
        daemon.start()
        if n == 0:
            reached = False
            for _ in range(100):
                if daemon.log_has("<MqttAd> Connection failed , retrying after"):
                    reached = True
                    break
                time.sleep(0.1)
        elif n == 1:
            silent.settimeout(10)
            try:
                conn, _ = silent.accept()
                conn.recv(1)  # its CONNECT: the attempt now waits for an answer
                helpers.append(conn)
                reached = True
            except OSError:
                reached = False
        else:
            reached = asked()
        time.sleep(0.2)  # well inside the wait: each lasts seconds
        took = daemon.stop()
        status = daemon.proc.returncode
        text = open(daemon.log, errors="replace").read() if os.path.isfile(daemon.log) else ""
        at = text.find("Signal 15 received")
        later = [] if at < 0 else text[at:].splitlines()[1:]
        startup = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in later if not any(s in l for s in STARTUP_SHUTDOWN_LINES)]
        say(f"      {case}: reached {reached}; stop took "
            f"{f'{took:.2f} s' if took is not None else 'more than 15 s (killed)'}, status {status}; "
            f"{len(startup)} start-up line(s) after the signal{': ' + startup[0].strip() if startup else ''}")
        check(f"start-up stop, {case}: status 0 within 3 s", reached and took is not None and took <= 3 and status == 0,
              f"{took:.2f} s" if took is not None else "")
        check(f"start-up stop, {case}: no start-up step after the signal", at >= 0 and not startup)
        for h in helpers:
            h.kill() if hasattr(h, "kill") else h.close()
        if silent:
            silent.close()
# ---- connection lifetimes and the socket's own lines ----

class LifetimeCloud(Cloud):
    """The probe cloud, counting the WebSocket connections open from its side (and the most at once), and
    answering the upgrade with a 200 and an 8 MiB body while `refuse_with_body` is set."""

    def __init__(self):
        self.open = 0
        self.most_open = 0
        self.refuse_with_body = False
        self.body_sent = []       # bytes of each refusal's body the daemon's side took
        super().__init__()

    def _serve(self, c):
        try:
            request = self._read_head(c)
            if request is None:
                return c.close()
            target, headers = request
            if target.startswith("/hub/getKey"):
                return self._reply(c, "probe-key")
            if target.startswith("/hub/getShardUrl"):
                return self._reply(c, f"ws://127.0.0.1:{self.port}/ws")
            if self.refuse_with_body:
                return self._refuse(c)
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
            c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            with self.lock:
                self.conn = c
                self.sessions += 1
                self.open += 1
                self.most_open = max(self.most_open, self.open)
                self.cv.notify_all()
            try:
                self._read(c)
            finally:
                with self.lock:
                    self.open -= 1
                    self.cv.notify_all()
                c.close()
        except (OSError, KeyError, IndexError):
            pass

    def _refuse(self, c):
        size = 8 << 20
        c.settimeout(10)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        sent = 0
        try:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size)
            piece = b"x" * 16384
            while sent < size:
                c.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
        with self.lock:
            self.body_sent.append(sent)
        c.close()

    def frame_to_current(self, frame):
        with self.lock:
            c = self.conn
        if c is None:
            return False
        try:
            c.sendall(frame)
            return True
        except OSError:
            return False

    def open_now(self):
        with self.lock:
            return self.open


def descriptors(daemon):
    try:
        return len(os.listdir(f"/proc/{daemon.proc.pid}/fd"))
    except OSError:
        return -1


def stdout_lines(daemon):
    try:
        return open(os.path.join(daemon.work, "daemon.out"), "rb").read().split(b"\n")
    except OSError:
        return []


def system_report(mac):
    return json.dumps({"type": "evt.systemos.system_report", "serv": "system", "val_t": "object",
                       "val": {"osInfo": {"netInterfaces": [{}, {"hardwareaddr": mac}]}}})


def probe_report_burst(hub, cloud, daemon):
    say("== system reports in bursts: the cloud's open connections and the daemon's descriptors")
    idle = descriptors(daemon)
    rss, _ = daemon.memory()
    say(f"      idle: {idle} descriptors, {cloud.open_now()} open at the cloud, RSS {rss} KiB")
    for burst in (2, 30, 200, 1200):
        cloud.most_open = cloud.open_now()
        lines = "\n".join(system_report("b8:27:eb:00:%02x:%02x" % (i // 256, i % 256)) for i in range(burst))
        t0 = time.time()
        subprocess.run(["mosquitto_pub", "-p", str(hub.port), "-t", "pt:j1/mt:evt/rt:app/rn:vinculum/ad:1", "-l"],
                       input=lines.encode(), check=True)
        # Settled: one connection open at the cloud and the same count for two seconds in a row.
        end, stable_since = time.time() + 60, None
        while time.time() < end and daemon.alive():
            ok = cloud.open_now() == 1 and cloud.conn is not None
            stable_since = (stable_since or time.time()) if ok else None
            if stable_since and time.time() - stable_since >= 2:
                break
            time.sleep(0.1)
        fds = descriptors(daemon)
        rss, hwm = daemon.memory() if daemon.alive() else (0, 0)
        say(f"      {burst} reports: settled after {time.time() - t0:.1f} s; {cloud.open_now()} open at the cloud"
            f" (most at once {cloud.most_open}, the cloud may see an old one's end after the new one's start),"
            f" {fds} descriptors (idle {idle}), RSS {rss} KiB, peak {hwm} KiB")
        check(f"{burst} system reports: one cloud connection left, descriptors back to idle",
              daemon.alive() and cloud.open_now() == 1 and 0 <= fds <= idle + 2)
    corid = cloud.send("cmd.system.initinfo", {"heartbeat": 0})
    check("after the bursts: the session answers", cloud.wait_answer(corid, 10) is not None)


def probe_pong_flood(cloud, daemon):
    say("== a pong flood: the daemon's standard output")
    before = len(stdout_lines(daemon))
    cpu0, t0 = daemon.cpu_seconds(), time.time()
    pongs = 400000
    sender = threading.Thread(target=cloud.frame_to_current, args=(b"\x8a\x00" * pongs,), daemon=True)
    sender.start()
    sender.join(30)
    time.sleep(2.5)  # the last second's count comes once that second is over
    lines = stdout_lines(daemon)[before:]
    printed = sum(1 for l in lines if l == b"Received PONG from server")
    counted = sum(int(l.split()[1]) for l in lines if l.startswith(b"... ") and b"left out" in l)
    took = time.time() - t0
    rss, hwm = daemon.memory()
    say(f"      {pongs} pongs: {len(lines)} lines on standard output ({printed} pong lines, {counted} counted as left out)"
        f" in {took:.1f} s; CPU {daemon.cpu_seconds() - cpu0:.2f} s; RSS {rss} KiB, peak {hwm} KiB")
    check("pong flood: at most 20 pong lines a second, the rest counted",
          daemon.alive() and printed <= 20 * (int(took) + 2) and printed + counted == pongs)


def probe_close_reason(cloud, daemon):
    say("== a close reason holding CR, LF and ESC")
    before = len(stdout_lines(daemon))
    sessions = cloud.sessions
    reason = b"bye\r\nINFO[2026-12-18T00:00:00] forged line\x1b[2J"
    cloud.frame_to_current(bytes([0x88, 2 + len(reason)]) + struct.pack("!H", 4001) + reason)
    redialled = cloud.wait_session(sessions + 1, 30)
    lines = stdout_lines(daemon)[before:]
    text = [l for l in lines if l.startswith(b"Text: ")]
    say(f"      standard output: {[l.decode('latin-1') for l in lines if l.startswith((b'Code:', b'Text:'))]}")
    check("close reason: one escaped Text line, no raw control character, no forged line",
          text == [b"Text: bye\\r\\nINFO[2026-12-18T00:00:00] forged line\\x1b[2J"]
          and not any(l.startswith(b"INFO[2026-12-18T00:00:00] forged") or b"\x1b" in l for l in lines))
    check("close reason: the session is redialled", redialled)


def probe_upgrade_body(cloud, daemon):
    say("== the upgrade answered with a 200 and an 8 MiB body")
    sessions = cloud.sessions
    cloud.refuse_with_body = True
    cloud.frame_to_current(bytes([0x88, 2]) + struct.pack("!H", 1000))  # the cloud ends the session: a redial follows
    end = time.time() + 20
    while time.time() < end and len(cloud.body_sent) < 3 and daemon.alive():
        time.sleep(0.2)
    rss, hwm = daemon.memory() if daemon.alive() else (0, 0)
    sent = list(cloud.body_sent)
    say(f"      {len(sent)} refused dials; body bytes the daemon's side took each: {sent}; RSS {rss} KiB, peak {hwm} KiB")
    check("upgrade body: each dial fails within about 64 KiB of body", sent != [] and max(sent) < (1 << 20))
    cloud.refuse_with_body = False
    check("upgrade body: a session opens again once the cloud answers as usual", cloud.wait_session(sessions + 1, 60))


def run_lifetime_probes(hub, work):
    """The connection probes, against a cloud that counts its connections, in one daemon of their own."""
    if not SELECTED & set(LIFETIME_PROBES):
        return
    cloud = LifetimeCloud()
    daemon = Daemon(os.path.join(work, "lifetimes"), hub, cloud)
    daemon.start()
    try:
        check("session opened for the connection probes", cloud.wait_session(1, 90))
        time.sleep(2)
        if "report-burst" in SELECTED:
            probe_report_burst(hub, cloud, daemon)
        if "pong-flood" in SELECTED:
            probe_pong_flood(cloud, daemon)
        if "close-reason" in SELECTED:
            probe_close_reason(cloud, daemon)
        if "upgrade-body" in SELECTED:
            probe_upgrade_body(cloud, daemon)
    finally:
        if daemon.alive():
            rss, hwm = daemon.memory()
            took = daemon.stop()
            code = daemon.proc.returncode
            say(f"      stop: exit status {code} after {took if took is None else round(took, 2)} s; RSS before it {rss} KiB,"
                f" peak {hwm} KiB")
            check("connection probes: SIGTERM ends the daemon with status 0 within 3 s",
                  took is not None and took < 3 and code == 0)
        else:
            check(f"the daemon survived the connection probes (exit status {daemon.proc.returncode})", False)


if __name__ == "__main__":
    main()
