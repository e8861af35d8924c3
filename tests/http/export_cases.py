#!/usr/bin/env python3
"""The shared table of HTTP cases as JSON, for tests that feed them to a server in-process.

    export_cases.py [--tarnvik PROGRAM] --site DIR --image FILE --out FILE [--seeds FOLDER]

Writes the cases of http_cases.py for the image FILE packed from DIR (by PROGRAM first, when
given): every request's bytes in hex
with its {etag:NAME} replaced by that file's entity tag (the file's own, see run_http_cases.py),
the server's settings (http_cases.SERVER_SETTINGS), and every answer it must get as
run_http_cases.py compares it (the status; the ETag, Vary, Location and Allow headers, null when
absent; on a 200 the file's Content-Type, its gzip coding and the path of the file in DIR whose
bytes are the body, on a 206 with its range and Content-Range, on a 416 its Content-Range; the
Cache-Control of a file's answer), whether the case closes the connection and the server setting
it needs; and the table's SERVER_SETTINGS, for the server's setup (its Cache-Control rules also as
cache_rules). With --seeds, also writes each case's requests, as one connection sends them, into a
file of FOLDER, and GETs of the stream of events: the seeds of
fuzz/http_engine_fuzzer.
"""

import argparse
import json
import os
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_cases  # noqa: E402  (beside this script)
import run_http_cases  # noqa: E402


def content_range(expect, site):
    if expect.status == 416:
        return "bytes */%d" % len(site.contents(expect.range_of))
    if expect.part:
        return "bytes %d-%d/%d" % (expect.part + (len(site.contents(expect.file)),))
    return None


def answer_record(expect, site):
    return {
        "status": expect.status,
        "etag": site.etag(expect.etag_of, expect.etag_gzip) if expect.etag_of else None,
        "cache": expect.cache,
        "vary": expect.vary_value(),
        "location": expect.location,
        "allow": expect.allow,
        "authenticate": expect.authenticate,
        "file": expect.file,
        "content_type": expect.content_type,
        "gzip": expect.gzip,
        "content_range": content_range(expect, site),
        "part": list(expect.part) if expect.part else None,
    }


def upload(body, *headers):
    return "POST /upload HTTP/1.1\r\nHost: d\r\n%sContent-Length: %d\r\n\r\n%s" % (
        "".join(h + "\r\n" for h in headers), len(body), body)


# Requests for the fuzzer's streamed route, POST /upload (fuzz/http_engine_fuzzer.cpp): bodies of
# several lengths, one refused by its sink (its length 7), one cut short, one without a length,
# a streamed body followed by pipelined requests, and bodies that expect "100 Continue".
STREAM_SEEDS = [
    upload(""),
    upload("x" * 7),
    upload("".join(chr(i) for i in range(256)) * 3),
    upload("abc", "Connection: close"),
    upload("0123456789")[:-4],
    "POST /upload HTTP/1.1\r\nHost: d\r\n\r\nbody",
    upload("first") + upload("second") + "GET / HTTP/1.1\r\nHost: d\r\n\r\n",
    upload("after the interim answer", "Expect: 100-continue"),
    upload("x" * 7, "Expect: 100-continue"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tarnvik", help="pack DIR into FILE with this program first")
    parser.add_argument("--site", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seeds", help="write each case's bytes into a file of this folder")
    options = parser.parse_args()
    if options.tarnvik:
        if os.path.exists(options.image):
            os.remove(options.image)
        subprocess.run([options.tarnvik, options.site, options.image], check=True,
                       stdout=subprocess.DEVNULL)
    site = run_http_cases.Site(options.site)
    with open(options.image, "rb") as stream:
        site.crc = zlib.crc32(stream.read())
    cases = []
    for case in http_cases.CASES:
        cases.append({
            "name": case.name,
            "requests": [{"hex": run_http_cases.expand(r.text, site).encode("latin-1").hex(),
                          "is_head": r.is_head} for r in case.requests],
            "answers": [answer_record(a, site) for a in case.answers],
            "closes": case.closes,
            "needs": case.needs,
        })
    with open(options.out, "w", encoding="utf-8") as stream:
        json.dump({"site": os.path.abspath(options.site), "settings": http_cases.SERVER_SETTINGS,
                   "cache_rules": [{"glob": glob, "value": value}
                                   for glob, value in http_cases.SERVER_SETTINGS["cache"]],
                   "cases": cases}, stream, indent=1)
    if options.seeds:
        os.makedirs(options.seeds, exist_ok=True)
        for number, case in enumerate(cases, 1):
            with open(os.path.join(options.seeds, "case-%03d" % number), "wb") as stream:
                stream.write(b"".join(bytes.fromhex(r["hex"]) for r in case["requests"]))
        for number, seed in enumerate(STREAM_SEEDS, 1):
            with open(os.path.join(options.seeds, "stream-%03d" % number), "wb") as stream:
                stream.write(seed.encode("latin-1"))
        # The table cannot ask a GET of the stream of events (its answer never ends): the fuzzer
        # can, and frames events from the bytes after it, which also stand for input thrown away.
        # Its input's hash decides whether a stream is free; one more byte flips that hash's
        # lowest bit, so of the two seeds one opens the stream and the other gets 503.
        stream_get = (("GET %s HTTP/1.1\r\nHost: tarnvik.test\r\n\r\n"
                       % http_cases.SERVER_SETTINGS["event_stream"]).encode("ascii")
                      + b"status\n{\"uptime\": 1}\nsecond line\r\nGET / HTTP/1.1\r\n\r\n")
        for name, seed in (("event-stream-1", stream_get), ("event-stream-2", stream_get + b"!")):
            with open(os.path.join(options.seeds, name), "wb") as stream:
                stream.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
