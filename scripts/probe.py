#!/usr/bin/env python3
"""Tries the built daemon as a hostile or broken peer would, from outside: over a broker of its own and
a cloud played here (HTTP and a hand-made WebSocket, standard library only). Prints what each probe did
and what the daemon did in return; exits non-zero when the daemon crashed, stalled or lost a file.

usage: scripts/probe.py [path/to/qorva-lokmar]   (default build/qorva-lokmar)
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
DAEMON = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "qorva-lokmar"))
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
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return c.close()
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            target = head[0].split(" ")[1]
            headers = {k.strip().lower(): v.strip() for k, v in (h.split(":", 1) for h in head[1:] if ":" in h)}
            if target.startswith("/hub/getKey"):
                return self._reply(c, "probe-key")
            if target.startswith("/hub/getShardUrl"):
                return self._reply(c, f"ws://127.0.0.1:{self.port}/ws")
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
            c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            with self.lock:
                self.conn = c
                self.sessions += 1
                self.cv.notify_all()
            self._read(c)
        except (OSError, KeyError, IndexError):
            pass

    @staticmethod
    def _reply(c, body):
        c.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}".encode())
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

    def send(self, task, params, timeout=10000, pad=0):
        corid = str(uuid.uuid4())
        message = {"task": task, "parameters": params}
        if pad:
            message["pad"] = "x" * pad
        text = json.dumps({"resp_to": corid, "timeout": timeout, "timestamp": int(time.time()),
                           "message": message}).encode()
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


if __name__ == "__main__":
    main()
