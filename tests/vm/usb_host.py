#!/usr/bin/env python3
"""The host side of the virtual machine's USB serial adapter (scripts/vm.sh).

QEMU serves three unix sockets in DIR; this program connects to each:

  usb-line.sock  the chardev of the usb-serial device (the guest's
                 /dev/ttyUSB0, driven by ftdi_sio). A station: every command
                 frame heard is answered with its reply, as vexo-serial
                 station does (55..EF by AA..EF, AA..DF by AB..DF, the middle
                 bytes kept); other bytes are dropped.
  control.sock   a virtio serial port of the guest (named vexo.ctl) on which
                 the guest's tests ask, one line each, for what only the host
                 can do. Each line is answered with one line, "ok" or
                 "error <why>":
                   unplug   device_del of the adapter; "ok" once QEMU reports
                            it deleted ("ok" at once when it is unplugged)
                   replug   device_add of it again, on the same chardev ("ok"
                            at once when it is plugged)
                   quiet    answer no command from now on
                   answer   answer every command again (the default)
                   chatter  answer nothing and send another station's
                            command every 100 ms, so the guest's bus stays
                            busy, until quiet or answer
  qmp.sock       QEMU's monitor (QMP), for the unplug and replug.

The usb-serial device is attached to the guest's bus only while its chardev
is connected, so /dev/ttyUSB0 appears once this program is there.

Every wait is bounded: the connections (--connect seconds), QEMU's answers
and the unplug (5 s each), the whole run (--duration). It ends when QEMU
closes a socket (the machine powered off) and prints one line of what it
did.
"""

import argparse
import json
import os
import select
import socket
import sys
import time

DEVICE_ID = "usbser0"
CHARDEV_ID = "usbline"
QMP_TIMEOUT = 5.0
CHATTER_PERIOD = 0.1
# Another station's command: heard by the guest as traffic on its bus.
CHATTER_FRAME = bytes([0x55] + [0xC0 + i for i in range(12)] + [0xEF])


class Closed(Exception):
    """QEMU closed a socket: the machine is gone."""


def connect(path, until):
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() >= until:
                raise
            time.sleep(0.02)


def reply_to(frame):
    head = 0xAA if frame[13] == 0xEF else 0xAB
    return bytes([head]) + frame[1:]


def is_command(buf):
    return (buf[0] == 0x55 and buf[13] == 0xEF) or (buf[0] == 0xAA and buf[13] == 0xDF)


class Qmp:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.events = []
        self.read_message(time.monotonic() + QMP_TIMEOUT)  # the greeting
        self.command("qmp_capabilities")

    def read_message(self, until):
        while b"\n" not in self.buf:
            left = until - time.monotonic()
            if left <= 0:
                raise TimeoutError("QMP did not answer in time")
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                data = self.sock.recv(65536)
                if not data:
                    raise Closed()
                self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def pending_events(self):
        """Reads what QEMU sent unasked (events), without waiting."""
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0)
            if not ready:
                break
            data = self.sock.recv(65536)
            if not data:
                raise Closed()
            self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            self.events.append(json.loads(line))

    def command(self, execute, **arguments):
        message = {"execute": execute}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        until = time.monotonic() + QMP_TIMEOUT
        while True:
            m = self.read_message(until)
            if "event" in m:
                self.events.append(m)
            elif "error" in m:
                raise RuntimeError(m["error"].get("desc", "QMP error"))
            elif "return" in m:
                return m["return"]

    def wait_event(self, name, device):
        until = time.monotonic() + QMP_TIMEOUT
        while True:
            for i, e in enumerate(self.events):
                if e.get("event") == name and e.get("data", {}).get("device") == device:
                    del self.events[i]
                    return
            self.events.append(self.read_message(until))


class Host:
    def __init__(self, qmp, line, control):
        self.qmp = qmp
        self.line = line
        self.control = control
        self.mode = "answer"
        self.plugged = True
        self.heard = b""
        self.requests = b""
        self.answered = 0
        self.unplugs = 0
        self.replugs = 0
        self.next_chatter = 0.0
        self.start = time.monotonic()

    def log(self, text):
        print(f"usb_host: {time.monotonic() - self.start:7.3f} {text}", flush=True)

    def on_line_bytes(self, data):
        self.heard += data
        while len(self.heard) >= 14 or (self.heard and self.heard[0] not in (0x55, 0xAA)):
            if self.heard[0] in (0x55, 0xAA) and is_command(self.heard[:14]):
                if self.mode == "answer":
                    self.line.sendall(reply_to(self.heard[:14]))
                    self.answered += 1
                self.heard = self.heard[14:]
            else:
                self.heard = self.heard[1:]

    def request(self, what):
        t0 = time.monotonic()
        if what == "unplug":
            if self.plugged:
                self.qmp.command("device_del", id=DEVICE_ID)
                self.qmp.wait_event("DEVICE_DELETED", DEVICE_ID)
                self.plugged = False
                self.unplugs += 1
        elif what == "replug":
            if not self.plugged:
                self.qmp.command("device_add", driver="usb-serial", chardev=CHARDEV_ID,
                                 id=DEVICE_ID)
                self.plugged = True
                self.replugs += 1
        elif what in ("quiet", "answer", "chatter"):
            self.mode = what
            self.heard = b""
        else:
            raise ValueError(f"unknown request {what!r}")
        self.log(f"{what}: done in {(time.monotonic() - t0) * 1000:.0f} ms")

    def on_control_bytes(self, data):
        self.requests += data
        while b"\n" in self.requests:
            raw, self.requests = self.requests.split(b"\n", 1)
            what = raw.decode(errors="replace").strip()
            if not what:
                continue
            try:
                self.request(what)
                answer = "ok"
            except Closed:
                raise
            except Exception as e:  # the guest hears why; the run goes on
                answer = f"error {e}"
                self.log(f"{what}: {answer}")
            self.control.sendall(answer.encode() + b"\n")

    def run(self, until):
        while time.monotonic() < until:
            now = time.monotonic()
            timeout = until - now
            if self.mode == "chatter":
                if now >= self.next_chatter:
                    if self.plugged:
                        self.line.sendall(CHATTER_FRAME)
                    self.next_chatter = now + CHATTER_PERIOD
                timeout = min(timeout, max(0.0, self.next_chatter - now))
            ready, _, _ = select.select([self.line, self.control, self.qmp.sock], [], [],
                                        timeout)
            for s in ready:
                if s is self.qmp.sock:
                    self.qmp.pending_events()
                    continue
                data = s.recv(65536)
                if not data:
                    raise Closed()
                if s is self.line:
                    self.on_line_bytes(data)
                else:
                    self.on_control_bytes(data)
        self.log("time is up")

    def summary(self):
        return (f"usb_host: {self.answered} commands answered, {self.unplugs} unplugs, "
                f"{self.replugs} replugs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", help="where QEMU's sockets are")
    parser.add_argument("--connect", type=float, default=10.0,
                        help="seconds to wait for QEMU's sockets")
    parser.add_argument("--duration", type=float, default=90.0,
                        help="seconds to run at most")
    args = parser.parse_args()
    start = time.monotonic()
    try:
        until = start + args.connect
        qmp = Qmp(connect(os.path.join(args.dir, "qmp.sock"), until))
        line = connect(os.path.join(args.dir, "usb-line.sock"), until)
        control = connect(os.path.join(args.dir, "control.sock"), until)
    except (OSError, TimeoutError, Closed) as e:
        print(f"usb_host: QEMU's sockets not reached: {e}", flush=True)
        return 1
    host = Host(qmp, line, control)
    try:
        host.run(start + args.duration)
    except Closed:
        pass
    print(host.summary(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
