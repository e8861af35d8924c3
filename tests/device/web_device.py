"""The web device (examples/web-device) booted on QEMU's mps2-an385 for a test.

A test script imports this module to boot a firmware that tests/device/build_web_device.cmake
built: QEMU with its user network (restrict=on: the device reaches nothing but the host's forward)
forwarding a loopback port to the device's port 80. The port is 0, so that the host picks a free
one, and is read back from QEMU's monitor (`info usernet`) over a Unix socket: a fixed port could be
taken, and QEMU then exits while another program answers on it. QEMU is stopped by its PID; just
before, the stack's deepest use is read from the board's RAM (Device.stack_use) and printed, and a
stack that passed its reservation fails the test.
"""

import argparse
import base64
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import requirements  # noqa: E402

READY_LINE = "listening on port 80"
WAIT_SECONDS = 20
# The word the firmware fills the free RAM under its stack with at reset (BOARD_STACK_PAINT of
# examples/web-device/board.h).
STACK_PAINT = 0x5AC75AC7
# stop()'s status when the stack passed its reservation (QEMU's own are 0 to 3).
STACK_OVERFLOW = 90
# Each boot's deepest stack use, appended to this file beside the firmware: "USED RESERVED".
STACK_RECORD = "stack-use.txt"


def skip_or_fail(reason):
    """The exit status of a device test that cannot run: a skip, or a failure where the device
    tests are required (as .ci/run requires them)."""
    return requirements.skip_test("DEVICE", reason)


def parse_options(doc, names, optional=()):
    """The test's command line: every one of `names` as a required --NAME VALUE, and each
    (NAME, argparse's keywords) of `optional`."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    for name in names:
        parser.add_argument("--" + name, required=True)
    for name, keywords in optional:
        parser.add_argument("--" + name, **keywords)
    return parser.parse_args()


def credentials(elf):
    """(user, password) that the firmware takes for POST /led: WEB_DEVICE_USER and
    WEB_DEVICE_PASSWORD of the CMake cache of its build, beside it."""
    values = {}
    with open(os.path.join(os.path.dirname(elf), "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"(WEB_DEVICE_USER|WEB_DEVICE_PASSWORD):STRING=(.*)$",
                             line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values["WEB_DEVICE_USER"], values["WEB_DEVICE_PASSWORD"]


def authorization(elf):
    """The Authorization header line (without its line end) that POST /led of `elf` takes."""
    user, password = credentials(elf)
    credentials_bytes = ("%s:%s" % (user, password)).encode("utf-8")
    return "Authorization: Basic " + base64.b64encode(credentials_bytes).decode("ascii")


def report(failures, success):
    """Prints one line per failure, or `success`; the test's exit status."""
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    print(success)
    return 0


def map_symbols(map_text, names):
    """{name: value} of the symbols that the linker script assigns ("NAME = ..."), as a linker
    map gives them; None when one of `names` is not there."""
    values = {}
    for name in names:
        match = re.search(r"^\s+0x([0-9a-f]+)\s+%s = " % name, map_text, re.M)
        if not match:
            return None
        values[name] = int(match.group(1), 16)
    return values


def stack_bounds(elf):
    """(end of .bss, lowest address of the stack's reservation, top of RAM), from the linker map
    beside the firmware; None without a map or without those symbols."""
    try:
        with open(os.path.join(os.path.dirname(elf), "web-device.map"), encoding="utf-8") as map_:
            values = map_symbols(map_.read(), ("__bss_end__", "__stack_limit__", "__stack_top__"))
    except OSError:
        return None
    if values is None:
        return None
    return values["__bss_end__"], values["__stack_limit__"], values["__stack_top__"]


def failures_of_one_boot(qemu, elf, checks):
    """Boots the firmware, runs `checks(device)` (a list of failure lines) and stops QEMU, which
    must then end with status 0; the failures, with the boot's or the connection's own."""
    device = Device(qemu, elf)
    failures = []
    try:
        device.boot()
        failures += checks(device)
    except (RuntimeError, OSError, ValueError) as failure:
        failures.append(str(failure))
    finally:
        status = device.stop()
    if status != 0:
        failures.append("QEMU ended with status %s when stopped:\n%s" % (status, device.text()))
    return failures


class Device:
    """One boot of a firmware; `port` is the loopback port that reaches its port 80."""

    def __init__(self, qemu, elf, append=None, network=True, host_port=0):
        self.elf = elf
        self._scratch = tempfile.TemporaryDirectory(prefix="web-device-")
        self._monitor_path = os.path.join(self._scratch.name, "monitor")
        command = [qemu, "-M", "mps2-an385", "-nographic", "-serial", "none",
                   "-monitor", "unix:%s,server,nowait" % self._monitor_path,
                   "-semihosting-config", "enable=on,target=native", "-kernel", elf]
        if network:
            command += ["-nic", "user,model=lan9118,net=10.0.2.0/24,restrict=on,"
                                "hostfwd=tcp:127.0.0.1:%d-:80" % host_port]
        if append is not None:
            command += ["-append", append]
        self.started = time.monotonic()
        # Semihosting writes to QEMU's standard error.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""
        self._output_ended = False
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            with self._changed:
                self.output += chunk
                self._changed.notify_all()
        with self._changed:
            self._output_ended = True
            self._changed.notify_all()

    def text(self):
        return self.output.decode("utf-8", "replace")

    def wait_for_output(self, needle, seconds=WAIT_SECONDS):
        """Whether `needle` was printed before the time ran out or QEMU ended."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while needle.encode() not in self.output:
                left = deadline - time.monotonic()
                if left <= 0 or self._output_ended:
                    return False
                self._changed.wait(left)
        return True

    def boot(self):
        """Waits for the ready line and learns the forwarded port; raises RuntimeError if the
        device does not come up."""
        if not self.wait_for_output(READY_LINE):
            raise RuntimeError("the device printed no %r (QEMU status %s):\n%s"
                               % (READY_LINE, self.process.poll(), self.text()))
        self.port = self._forwarded_port()
        return self

    def monitor(self, command):
        """What QEMU's monitor answers to `command`."""
        with socket.socket(socket.AF_UNIX) as monitor:
            monitor.settimeout(WAIT_SECONDS)
            monitor.connect(self._monitor_path)
            received = b""
            while not received.endswith(b"(qemu) "):
                received += monitor.recv(4096)
            monitor.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"(qemu) "):
                chunk = monitor.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.decode("utf-8", "replace")

    def _forwarded_port(self):
        usernet = self.monitor("info usernet")
        match = re.search(r"TCP\[HOST_FORWARD\]\s+\d+\s+127\.0\.0\.1\s+(\d+)\s+10\.0\.2\.15\s+80\b",
                          usernet)
        if not match:
            raise RuntimeError("no forward to port 80 in QEMU's info usernet:\n" + usernet)
        return int(match.group(1))

    def alive(self):
        return self.process.poll() is None

    def connect(self, timeout=5.0):
        """A TCP connection to the device's port 80, once QEMU is known to be alive (a port
        QEMU gave up could be answered by another program)."""
        if not self.alive():
            raise RuntimeError("QEMU ended (status %s):\n%s" % (self.process.poll(), self.text()))
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return connection

    def stack_use(self):
        """(deepest, reserved): the bytes below the top of RAM that the stack has reached since
        reset, and those its linker script keeps for it, or None when the firmware's map gives no
        stack. The firmware painted every word from the end of .bss to its stack pointer at reset;
        the lowest word that no longer holds the paint is the deepest the stack went."""
        bounds = stack_bounds(self.elf)
        if bounds is None:
            return None
        bss_end, limit, top = bounds
        dump = os.path.join(self._scratch.name, "stack")
        self.monitor('pmemsave 0x%x %d "%s"' % (bss_end, top - bss_end, dump))
        with open(dump, "rb") as stream:
            words = struct.unpack("<%dI" % ((top - bss_end) // 4), stream.read())
        untouched = next((n for n, word in enumerate(words) if word != STACK_PAINT), len(words))
        return top - (bss_end + 4 * untouched), top - limit

    def _report_stack(self):
        """Prints the stack's deepest use, records it beside the firmware, and whether it stayed
        within its reservation."""
        try:
            use = self.stack_use()
        except (OSError, RuntimeError) as failure:
            print("stack: not read (%s)" % failure)
            return True
        if use is None:
            return True
        deepest, reserved = use
        print("stack: deepest use %d bytes of the %d reserved" % (deepest, reserved))
        with open(os.path.join(os.path.dirname(self.elf), STACK_RECORD), "a",
                  encoding="ascii") as record:
            record.write("%d %d\n" % (deepest, reserved))
        bss_end, _, top = stack_bounds(self.elf)
        # Every painted word overwritten: the stack may have gone on into .bss.
        if deepest > reserved or deepest >= top - bss_end:
            print("FAIL the stack reached %d bytes below the top of RAM, past the %d its linker "
                  "script reserves" % (deepest, reserved))
            return False
        return True

    def stop(self):
        """Stops QEMU by its PID; its exit status (0 when it ended on the signal as it should),
        or STACK_OVERFLOW when the stack passed its reservation."""
        within = True
        if self.process.poll() is None:
            within = self._report_stack()
            os.kill(self.process.pid, signal.SIGTERM)
        try:
            status = self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            status = self.process.wait()
        self._scratch.cleanup()
        return status if within else STACK_OVERFLOW

    def wait(self, seconds=WAIT_SECONDS):
        """QEMU's exit status once it ends by itself, or None when it is still running."""
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None
        self.wait_for_output("\0", 2)  # returns once the rest of its output is read
        return status
