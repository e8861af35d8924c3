#!/usr/bin/env python3
"""The shared table of HTTP cases, run against a server of an image over one TCP address.

    run_http_cases.py --host HOST --port PORT --site DIR
                      [--image-wide-tags [--image FILE | --crc HEX]]
                      [--only REGEX] [--needs SETTING] [--provides FEATURE] [--list]
                      [--timeout SECONDS]

The server under test serves an image packed from the folder DIR (tests/http/site here). Every
case opens its own connection, sends its requests byte for byte as written in http_cases.py (all
of them in one write, so that several are pipelined), reads the answers and compares them with
what the case expects and with the files of DIR. Header names are compared without case.

The cases that need a second server configured (their `needs`, one of
http_cases.NEEDED_SETTINGS) are left out, and counted in the last line, unless --needs SETTING
names theirs: then only they run, against a server configured so.

What is compared on every answer: the status, and the headers Location, Allow, Vary, ETag and
WWW-Authenticate (present with the expected value, or absent). On an answer that sends a file of
the image, also Content-Type, Content-Length, Content-Encoding, Cache-Control, Accept-Ranges,
Content-Range and the body, byte for byte: the whole file on a 200, the range on a 206; on a 304
the absence of a body and of Content-Type, Content-Length and Content-Encoding; on a 416 its
Content-Range. The bodies and other Content-* headers of error answers are the server's own and
are not compared. A case may
also require the server to close the connection after its last answer (with "Connection:
close"), or to keep it open.

An entity tag is the file's own, "CCCCCCCC.SIZE": CCCCCCCC the CRC-32 of the file's bytes in 8
lowercase hex digits, SIZE their count in decimal, and ".gz" after it when the file is sent as the
gzip form of its path (with Content-Encoding: gzip). The server's Cache-Control rules are those of
http_cases.SERVER_SETTINGS["cache"], and every case says the Cache-Control it expects.

With --image-wide-tags, for a server given no table of tags, the tag is "CCCCCCCC-N" instead:
CCCCCCCC the CRC-32 of the whole image, N the index of the file sent in the image's table, whose
entries are sorted by name byte for byte. The CRC is that of FILE (--image, the image alone) or HEX
(--crc); with neither, it is learnt from the first answer to GET / and then held the same on every
answer.

Exit status: 0 when every case held, 1 when one did not (one line per difference), 2 when the
command line or DIR cannot be used. Every wait is bounded by --timeout (default 5 s) per read.
"""

import argparse
import os
import re
import socket
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_cases  # noqa: E402  (beside this script)


class Answer:
    def __init__(self):
        self.status = 0
        self.headers = {}  # lower-case name -> value, repeated headers joined with ", "
        self.body = b""


class Reader:
    """Reads answers from one connection, by their Content-Length (or chunks)."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.buffer = b""
        self.closed = False

    def _more(self):
        if self.closed:
            return False
        self.sock.settimeout(self.timeout)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no answer within %g s" % self.timeout)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def _until(self, marker):
        while marker not in self.buffer:
            if not self._more():
                return None
        at = self.buffer.index(marker)
        text = self.buffer[:at]
        self.buffer = self.buffer[at + len(marker):]
        return text

    def _exactly(self, count):
        while len(self.buffer) < count:
            if not self._more():
                raise ValueError("the connection ended %d bytes into a body of %d"
                                 % (len(self.buffer), count))
        data = self.buffer[:count]
        self.buffer = self.buffer[count:]
        return data

    def answer(self, head_request):
        head = self._until(b"\r\n\r\n")
        if head is None:
            raise ValueError("the connection ended before an answer"
                             + (" (%r)" % self.buffer[:80] if self.buffer else ""))
        lines = head.split(b"\r\n")
        match = re.match(rb"HTTP/1\.[01] (\d{3})( |$)", lines[0])
        if not match:
            raise ValueError("not a status line: %r" % lines[0][:80])
        answer = Answer()
        answer.status = int(match.group(1))
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon:
                raise ValueError("not a header line: %r" % line[:80])
            key = name.decode("latin-1").strip().lower()
            text = value.decode("latin-1").strip()
            answer.headers[key] = answer.headers[key] + ", " + text if key in answer.headers \
                else text
        if head_request or answer.status == 304 or answer.status < 200 or answer.status == 204:
            return answer
        if "chunked" in answer.headers.get("transfer-encoding", "").lower():
            answer.body = self._chunks()
        elif "content-length" in answer.headers:
            answer.body = self._exactly(int(answer.headers["content-length"]))
        else:
            while self._more():
                pass
            answer.body, self.buffer = self.buffer, b""
        return answer

    def _chunks(self):
        body = b""
        while True:
            size_line = self._until(b"\r\n")
            if size_line is None:
                raise ValueError("the connection ended inside a chunked body")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                self._until(b"\r\n")
                return body
            body += self._exactly(size)
            self._exactly(2)

    def sees_close(self):
        """Whether the server closes the connection with nothing more sent."""
        try:
            return not self._more() and not self.buffer
        except TimeoutError:
            return False

    def stays_open(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(1, socket.MSG_PEEK) != b""
        except socket.timeout:
            return True
        except ConnectionResetError:
            return False


class Site:
    """The files of the site folder, and the entity tags an image packed from it gives them."""

    def __init__(self, folder):
        self.files = {}
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                relative = os.path.relpath(path, folder).replace(os.sep, "/")
                with open(path, "rb") as stream:
                    self.files[os.fsencode(relative)] = stream.read()
        self.index = {name: i for i, name in enumerate(sorted(self.files))}
        self.image_wide = False
        self.crc = None

    def contents(self, name):
        return self.files[name.encode("utf-8")]

    def etag(self, name, gzip):
        """The tag of the file NAME; `gzip`: sent as the gzip form of its path."""
        if self.image_wide:
            return '"%08x-%d"' % (self.crc, self.index[name.encode("utf-8")])
        contents = self.contents(name)
        return '"%08x.%d%s"' % (zlib.crc32(contents), len(contents), ".gz" if gzip else "")


def expand(text, site):
    """A request text with every {etag:NAME} replaced by that file's entity tag (the gzip form's
    for a NAME ending in .gz), {etag-as-is:NAME} by the tag of NAME sent as it is, and
    {etag-cut:NAME} by {etag:NAME} without its last byte before the closing quote."""
    def tag(match):
        name = match.group(2)
        value = site.etag(name, match.group(1) != "-as-is" and name.endswith(".gz"))
        return value[:-2] + '"' if match.group(1) == "-cut" else value
    return re.sub(r"\{etag(|-as-is|-cut):([^}]*)\}", tag, text)


def header_problems(answer, name, expected):
    actual = answer.headers.get(name.lower())
    if expected is None and actual is not None:
        return ["%s: %r, expected none" % (name, actual)]
    if expected is not None and actual != expected:
        return ["%s: %r, expected %r" % (name, actual, expected)]
    return []


def answer_problems(expect, answer, site, head_request):
    problems = []
    if answer.status != expect.status:
        problems.append("status %d, expected %d" % (answer.status, expect.status))
    etag = site.etag(expect.etag_of, expect.etag_gzip) if expect.etag_of else None
    problems += header_problems(answer, "ETag", etag)
    problems += header_problems(answer, "Vary", expect.vary_value())
    problems += header_problems(answer, "Location", expect.location)
    problems += header_problems(answer, "Allow", expect.allow)
    problems += header_problems(answer, "WWW-Authenticate", expect.authenticate)
    if expect.status == 304:
        problems += header_problems(answer, "Cache-Control", expect.cache)
        for name in ("Content-Type", "Content-Length", "Content-Encoding"):
            problems += header_problems(answer, name, None)
    elif expect.status == 416:
        problems += header_problems(answer, "Content-Range",
                                    "bytes */%d" % len(site.contents(expect.range_of)))
    elif expect.file is not None:
        contents = site.contents(expect.file)
        content_range = None
        if expect.part:
            first, last = expect.part
            content_range = "bytes %d-%d/%d" % (first, last, len(contents))
            contents = contents[first:last + 1]
        problems += header_problems(answer, "Content-Type", expect.content_type)
        problems += header_problems(answer, "Content-Length", str(len(contents)))
        problems += header_problems(answer, "Content-Encoding", "gzip" if expect.gzip else None)
        problems += header_problems(answer, "Cache-Control", expect.cache)
        problems += header_problems(answer, "Accept-Ranges", "bytes")
        problems += header_problems(answer, "Content-Range", content_range)
        wanted = b"" if head_request else contents
        if answer.body != wanted:
            problems.append("body of %d bytes (%r...), expected the %d of %s"
                            % (len(answer.body), answer.body[:40], len(wanted), expect.file))
    elif expect.content_type is not None:
        problems += header_problems(answer, "Content-Type", expect.content_type)
        problems += header_problems(answer, "Cache-Control", "no-cache")
    return problems


def run_case(case, site, options):
    problems = []
    with socket.create_connection((options.host, options.port), timeout=options.timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b"".join(expand(r.text, site).encode("latin-1") if isinstance(r.text, str)
                        else r.text for r in case.requests)
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a server may answer and close before the whole of an oversized request
        reader = Reader(sock, options.timeout)
        for number, (request, expect) in enumerate(zip(case.requests, case.answers), 1):
            where = "answer %d: " % number if len(case.answers) > 1 else ""
            try:
                answer = reader.answer(request.is_head)
            except (ValueError, TimeoutError) as error:
                problems.append(where + str(error))
                return problems
            if site.image_wide and site.crc is None:
                learnt = re.match(r'"([0-9a-f]{8})-\d+"$', answer.headers.get("etag", ""))
                if learnt:
                    site.crc = int(learnt.group(1), 16)
            problems += [where + p for p in answer_problems(expect, answer, site,
                                                             request.is_head)]
        if case.closes is True:
            if "close" not in answer.headers.get("connection", "").lower():
                problems.append("no \"Connection: close\" on the last answer")
            if not reader.sees_close():
                problems.append("the connection stays open after the last answer")
        elif case.closes is False:
            if "close" in answer.headers.get("connection", "").lower():
                problems.append("\"Connection: close\" on an answer that keeps the connection")
            if not reader.stays_open(0.3):
                problems.append("the connection was closed after the last answer")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--site", required=True, help="the folder the image was packed from")
    parser.add_argument("--image-wide-tags", action="store_true",
                        help="the server has no table of tags: expect the image-wide ones")
    crc = parser.add_mutually_exclusive_group()
    crc.add_argument("--image", help="the image file, for the CRC of the entity tags")
    crc.add_argument("--crc", help="the image's CRC-32 in hex")
    parser.add_argument("--only", help="run only the cases whose name this regex finds")
    parser.add_argument("--needs", choices=sorted(http_cases.NEEDED_SETTINGS),
                        help="run the cases that need this setting of the server, and only them")
    parser.add_argument("--list", action="store_true", help="print the cases' names and end")
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--provides", action="append", default=[],
                        help="a feature the server has, one of http_cases.FEATURES, as "
                             "SERVER_SETTINGS sets it; the cases that need another are left out")
    options = parser.parse_args()

    # The cases of a second server's setting run alone, with --needs; the others need a feature
    # the server may lack, and run where --provides names it.
    cases = [c for c in http_cases.CASES if not options.only or re.search(options.only, c.name)]
    if options.needs:
        cases = [c for c in cases if c.needs == options.needs]
    else:
        cases = [c for c in cases if c.needs not in http_cases.NEEDED_SETTINGS]
    second = sorted({c.needs for c in http_cases.CASES
                     if c.needs in http_cases.NEEDED_SETTINGS and c.needs != options.needs})
    lacking = [c for c in cases if c.needs is not None and c.needs != options.needs and
               c.needs not in options.provides]
    for need in sorted({c.needs for c in lacking}):
        print("http cases: %d left out, which need the server's %s: %s"
              % (sum(c.needs == need for c in lacking), need,
                 "; ".join(c.name for c in lacking if c.needs == need)))
    cases = [c for c in cases if c not in lacking]
    if options.list:
        for case in cases:
            print(case.name)
        return 0
    if not os.path.isdir(options.site):
        print("run_http_cases: %s is not a folder" % options.site, file=sys.stderr)
        return 2
    site = Site(options.site)
    site.image_wide = options.image_wide_tags
    if options.image:
        with open(options.image, "rb") as stream:
            site.crc = zlib.crc32(stream.read())
    elif options.crc:
        site.crc = int(options.crc, 16)
    missing = sorted({a.file for c in cases for a in c.answers if a.file} -
                     {n.decode("utf-8", "replace") for n in site.files})
    if missing:
        print("run_http_cases: %s lacks %s" % (options.site, ", ".join(missing)), file=sys.stderr)
        return 2
    if site.image_wide and site.crc is None and options.needs:
        print("run_http_cases: --needs takes --image or --crc", file=sys.stderr)
        return 2
    if site.image_wide and site.crc is None:
        # The first case answers GET / with a file, so the tags of every later case are known.
        cases = [http_cases.CASES[0]] + [c for c in cases if c is not http_cases.CASES[0]]

    failed = 0
    started = time.monotonic()
    for case in cases:
        try:
            problems = run_case(case, site, options)
        except OSError as error:
            problems = ["connection: %s" % error]
        if problems:
            failed += 1
            for problem in problems:
                print("FAIL %s: %s" % (case.name, problem))
    print("http cases: %d of %d held (%.1f s)%s"
          % (len(cases) - failed, len(cases), time.monotonic() - started,
             "".join("; left out: the %d that need a server with %r (--needs %s)"
                     % (sum(c.needs == n for c in http_cases.CASES), n, n)
                     for n in second)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
