#!/usr/bin/env python3
"""The shared table of HTTP cases as JSON, for tests that feed them to a server in-process.

    export_cases.py [--tarnvik PROGRAM] --site DIR --image FILE --out FILE [--seeds FOLDER]

Writes the cases of http_cases.py for the image FILE packed from DIR (by PROGRAM first, when
given): every request's bytes in hex
with its {etag:NAME} replaced by that file's entity tag (the file's own, see run_http_cases.py),
the server's settings (http_cases.SERVER_SETTINGS), and every answer it must get as
run_http_cases.py compares it (the status; the ETag, Vary, Location and Allow headers, null when
absent; on a 200 the file's Content-Type, its gzip coding and the path of the file in DIR whose
bytes are the body; the Cache-Control of a file's 200 or 304), and whether the case closes the connection. With --seeds, also writes each
case's requests, as one connection sends them, into a file of FOLDER: the seeds of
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


def answer_record(expect, site):
    return {
        "status": expect.status,
        "etag": site.etag(expect.etag_of, expect.etag_gzip) if expect.etag_of else None,
        "cache": expect.cache,
        "vary": "Accept-Encoding" if expect.vary else None,
        "location": expect.location,
        "allow": expect.allow,
        "file": expect.file,
        "content_type": expect.content_type,
        "gzip": expect.gzip,
    }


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
        })
    with open(options.out, "w", encoding="utf-8") as stream:
        json.dump({"site": os.path.abspath(options.site),
                   "cache_rules": [{"glob": glob, "value": value}
                                   for glob, value in http_cases.SERVER_SETTINGS["cache"]],
                   "cases": cases}, stream, indent=1)
    if options.seeds:
        os.makedirs(options.seeds, exist_ok=True)
        for number, case in enumerate(cases, 1):
            with open(os.path.join(options.seeds, "case-%03d" % number), "wb") as stream:
                stream.write(b"".join(bytes.fromhex(r["hex"]) for r in case["requests"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
