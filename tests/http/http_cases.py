"""The cases of the shared HTTP table, over an image packed from tests/http/site.

Each case is a list of requests, sent on one connection in one write, and the answer each must
get; run_http_cases.py says what of an answer is compared. A request's text may name a file's
entity tag as {etag:NAME} (the tag of NAME sent with Content-Encoding: gzip when NAME ends in ".gz";
{etag-as-is:NAME} for a .gz named itself). The rows of the 414 and 431 cases are above both servers' limits.
Both servers answer with one engine (include/tarnvik/http_engine.h); the rows where their answers
once differed are decided from RFC 9110 and RFC 9112 in rfc_cases(), which says why.

Every runner configures its server from SERVER_SETTINGS (serve's flags, the engine test's setup,
the firmware's build for the table). A setting that changes no row of the other cases is on for
the whole table; a case that needs a setting that would change other rows names it in `needs`,
and every runner configures a second server for those cases (or leaves them out, and says so).
"""

import base64

# How a server is configured, by the setting's name.
SERVER_SETTINGS = {
    # The page that answers app routes (serve --fallback, tarnvik_http_engine_set_fallback), for
    # the whole table: it answers only what would otherwise get 404 with a browser's Accept, which
    # no other row sends.
    "fallback": "index.html",
    # Basic credentials asked of every request, for the cases that need "auth": serve --user and
    # --password-file (the file holding the password), the engine in-process with
    # tarnvik_http_basic_guard. The realm is serve's own, which the engine test gives its engine
    # too. The password holds a colon and a space: only the user ends at the first colon.
    "auth": {"user": "table-user", "password": "open: sesame 2", "realm": "tarnvik-inspect serve"},
    # The route that opens a stream of events, for the cases that need "events": the engine's
    # test, the lwIP server and the device have it; serve, which has no routes, has not.
    "event_stream": "/events",
    # The Cache-Control rules (glob, value), first match first, for the whole table: serve's
    # --cache GLOB=VALUE, the engine test's tarnvik_http_engine_set_cache_rules and the device's
    # CACHE. They match only the files of static/, which no row of the other sections fetches, so
    # every other row keeps "no-cache".
    "cache": [("static/*.css", "max-age=600"), ("static/*", "max-age=31536000, immutable")],
}
# The settings that only the cases naming them in `needs` get, from a second server.
NEEDED_SETTINGS = ("auth",)
# The features of a server that some have and others lack; a case that needs one runs where the
# runner is told the server provides it (run_http_cases.py --provides).
FEATURES = ("events",)


class Request:
    def __init__(self, text, is_head):
        self.text = text
        self.is_head = is_head


class Expect:
    def __init__(self, status, file=None, content_type=None, gzip=False, vary=False,
                 etag_of=None, location=None, allow=None, part=None, range_of=None,
                 authenticate=None, etag_gzip=None, cache="no-cache"):
        self.status = status
        self.file = file  # the site's file whose bytes are the body, on a 200 or 206
        self.content_type = content_type  # without a file: a route's answer's, when not None
        self.gzip = gzip
        self.vary = vary  # True: "Accept-Encoding"; a text: that value; False: none
        self.etag_of = etag_of
        self.etag_gzip = gzip if etag_gzip is None else etag_gzip  # the tag of the gzip form
        self.cache = cache  # the Cache-Control of a file's 200 or 304
        self.location = location
        self.allow = allow
        self.part = part  # on a 206, (first, last): the bytes of `file` sent
        self.range_of = range_of  # on a 416, the file whose length Content-Range gives
        self.authenticate = authenticate  # WWW-Authenticate, on a 401

    def vary_value(self):
        if self.vary is True:
            return "Accept-Encoding"
        return self.vary or None


class Case:
    """`needs`: what the case asks of its server: a setting of NEEDED_SETTINGS, which a second
    server gets ("auth"), or a feature of FEATURES that some servers lack ("events": the stream
    route of SERVER_SETTINGS); a runner whose server cannot give it leaves the case out and says
    so."""

    def __init__(self, name, requests, answers, closes=None, needs=None):
        assert len(requests) == len(answers), name
        assert needs is None or needs in NEEDED_SETTINGS or needs in FEATURES, name
        self.name = name
        self.requests = requests
        self.answers = answers
        self.closes = closes  # True: closed after the last answer; False: kept open; None: either
        self.needs = needs


def request(method, target, *headers, version="HTTP/1.1", host=True, body=""):
    lines = ["%s %s %s" % (method, target, version)]
    if host:
        lines.append("Host: tarnvik.test")
    lines += list(headers)
    if body:
        lines.append("Content-Length: %d" % len(body))
    return Request("\r\n".join(lines) + "\r\n\r\n" + body, method == "HEAD")


def ae(value):
    return "Accept-Encoding: " + value


def get(target, *headers):
    return request("GET", target, *headers)


def ok(file, content_type, gzip=False, vary=False, cache="no-cache"):
    return Expect(200, file, content_type, gzip, vary, etag_of=file, cache=cache)


def not_modified(file, vary=False, gzip=None, cache="no-cache"):
    """gzip: whether the tag is the gzip form's; by default, when the file ends in ".gz"."""
    return Expect(304, etag_of=file, vary=vary,
                  etag_gzip=file.endswith(".gz") if gzip is None else gzip, cache=cache)


def error(status, location=None, allow=None, vary=False):
    return Expect(status, location=location, allow=allow, vary=vary)


def one(name, req, expect, closes=None, needs=None):
    return Case(name, [req], [expect], closes, needs)


JS = "text/javascript"
HTML = "text/html"
TEXT = "text/plain"
ALLOW = "GET, HEAD"
LONG_TARGET = "/" + "a" * 16384
LONG_HEADER = "X-Filler: " + "a" * 65536


def accept_encoding_cases():
    """/app.js has both forms: which one each Accept-Encoding value gets. Vary on both."""
    rows = [
        ("gzip", True), ("GZip", True), ("x-gzip", True), ("X-GZIP", True), ("*", True),
        ("gzip;q=1", True), ("gzip;q=1.000", True), ("gzip;q=0.5", True), ("gzip;q=0.001", True),
        ("br;q=1.0, *;q=0.1", True), ("  br ,  gzip ; q=0.5  ", True), ("deflate,gzip", True),
        ("", False), ("identity", False), ("deflate, br", False), ("gzip;q=0", False),
        ("gzip; q=0.000", False), ("gzip;q=0.", False), ("gzip;q=-1", False),
        ("gzip;q=1e-3", False), ("gzip;q=2", False), ("gzip;q=1.5", False),
        ("gzip;q=0.0001", False), ("gzip;q=1.0001", False), ("gzip;q=", False),
        ("gzip;q=0x1", False), ("*;q=0", False), ("*, gzip;q=0", False), ("gzip;q=0, *", False),
        ("gzip;q=-1, *", False), ("gzipx", False), ("gzip2;q=1", False),
    ]
    cases = []
    for value, gzip in rows:
        file = "app.js.gz" if gzip else "app.js"
        cases.append(one("accept-encoding %r" % value, get("/app.js", ae(value)),
                         ok(file, JS, gzip=gzip, vary=True)))
    cases += [
        one("accept-encoding absent: the plain form", get("/app.js"),
            ok("app.js", JS, vary=True)),
        one("accept-encoding in two headers, joined",
            get("/app.js", ae("br"), ae("gzip")), ok("app.js.gz", JS, gzip=True, vary=True)),
        one("the .gz named itself is sent as it is", get("/app.js.gz", ae("gzip")),
            ok("app.js.gz", "application/gzip")),
        one("a file without a .gz form has no Vary", get("/style.css", ae("gzip")),
            ok("style.css", "text/css")),
    ]
    return cases


def gzip_only_cases():
    """bundle.js and gzonly/'s index exist only as .gz: sent to any client that may take them."""
    bundle = ok("bundle.js.gz", JS, gzip=True, vary=True)
    index = ok("gzonly/index.html.gz", HTML, gzip=True, vary=True)
    refused = error(406, vary=True)
    return [
        one("gzip-only file, gzip accepted", get("/bundle.js", ae("gzip")), bundle),
        one("gzip-only file, no Accept-Encoding", get("/bundle.js"), bundle),
        one("gzip-only file, HEAD", request("HEAD", "/bundle.js"), bundle),
        one("gzip-only file, identity only", get("/bundle.js", ae("identity")), refused),
        one("gzip-only file, empty Accept-Encoding", get("/bundle.js", ae("")), refused),
        one("gzip-only file, gzip;q=0", get("/bundle.js", ae("gzip;q=0")), refused),
        one("gzip-only file, malformed q", get("/bundle.js", ae("gzip;q=1e-3")), refused),
        one("gzip-only file named with .gz", get("/bundle.js.gz"),
            ok("bundle.js.gz", "application/gzip")),
        one("gzip-only index, gzip accepted", get("/gzonly/", ae("gzip")), index),
        one("gzip-only index, no Accept-Encoding", get("/gzonly/"), index),
        one("gzip-only index, identity only", get("/gzonly/", ae("identity")), refused),
        one("gzip-only index folder without /", get("/gzonly", ae("gzip")),
            error(301, location="/gzonly/")),
        one("gzip-only index folder without /, identity", get("/gzonly", ae("identity")),
            error(301, location="/gzonly/")),
    ]


def path_cases():
    return [
        one("root index", get("/", ae("gzip")), ok("index.html", HTML)),
        one("query cut", get("/index.html?reload=1&x"), ok("index.html", HTML)),
        one("fragment cut", get("/index.html#top"), ok("index.html", HTML)),
        one("query cut before decoding", get("/index.html?a=%zz"), ok("index.html", HTML)),
        one("index.htm of a folder", get("/docs/"), ok("docs/index.htm", HTML)),
        one("folder without / redirected", get("/docs"), error(301, location="/docs/")),
        one("redirect keeps the query", get("/docs?x=1&y"), error(301, location="/docs/?x=1&y")),
        one("redirect keeps the escapes", get("/caf%C3%A9"), error(301, location="/caf%C3%A9/")),
        one("encoded folder's index", get("/caf%c3%a9/"), ok("caf\u00e9/index.html", HTML)),
        one("nested folders", get("/a/b/c/deep.txt"), ok("a/b/c/deep.txt", TEXT)),
        one("folder without index", get("/assets/"), error(404)),
        one("folder without index, no /", get("/assets"), error(404)),
        one("nested folder without index", get("/a/b"), error(404)),
        one("nested folder without index, /", get("/a/b/"), error(404)),
        one("a file in a folder without index", get("/assets/logo.svg"),
            ok("assets/logo.svg", "image/svg+xml")),
        one("space escaped", get("/my%20file.txt"), ok("my file.txt", TEXT)),
        one("percent sign escaped", get("/100%25.txt"),
            ok("100%.txt", TEXT)),
        one("plus is a plus", get("/a+b.txt"), ok("a+b.txt", TEXT)),
        one("plus escaped", get("/a%2Bb.txt"), ok("a+b.txt", TEXT)),
        one("UTF-8 escaped, either case", get("/caf%C3%A9/na%c3%afve%20%C3%BC.txt"),
            ok("caf\u00e9/na\u00efve \u00fc.txt", TEXT)),
        one("an unreserved byte escaped", get("/%61pp.js"), ok("app.js", JS, vary=True)),
        one("every byte value", get("/data.bin"), ok("data.bin", "application/octet-stream")),
        one("HEAD: headers, no body", request("HEAD", "/data.bin"),
            ok("data.bin", "application/octet-stream")),
        one("absent", get("/missing.html"), error(404)),
        one("a prefix of a name", get("/app"), error(404)),
        one("names are case-sensitive", get("/APP.JS"), error(404)),
        one("plus is not a space", get("/my+file.txt"), error(404)),
        one("long but within limits", get("/" + "a" * 4000), error(404)),
        one("bare percent sign", get("/100%.txt"), error(400)),
        one("invalid escape", get("/bad%zzescape"), error(400)),
        one("escape cut short", get("/cut%4"), error(400)),
        one("escape at the end", get("/cut%"), error(400)),
        one("escaped NUL", get("/a%00b"), error(400)),
        one("escaped NUL before an extension", get("/app.js%00.png"), error(400)),
        one("escaped slash", get("/docs%2Findex.htm"), error(400)),
        one("escaped slash, lower case", get("/docs%2findex.htm"), error(400)),
        one("dot-dot", get("/../index.html"), error(400)),
        one("dot-dot inside", get("/docs/../index.html"), error(400)),
        one("dot-dot escaped", get("/%2e%2e/index.html"), error(400)),
        one("dot-dot escaped inside", get("/docs/%2E%2E/index.html"), error(400)),
        one("dot", get("/./index.html"), error(400)),
        one("empty first component", get("//index.html"), error(400)),
        one("empty inner component", get("/docs//index.htm"), error(400)),
        one("absolute form", get("http://tarnvik.test/index.html"), error(400)),
        one("HTTP/1.1 without Host", request("GET", "/index.html", host=False), error(400)),
    ]


def method_cases():
    return [
        one("POST with a body", request("POST", "/index.html", body="led=1"),
            error(405, allow=ALLOW)),
        one("PUT", request("PUT", "/app.js", body="x"), error(405, allow=ALLOW)),
        one("DELETE", request("DELETE", "/index.html"), error(405, allow=ALLOW)),
        one("OPTIONS", request("OPTIONS", "/"), error(405, allow=ALLOW)),
        one("PATCH on an absent path", request("PATCH", "/missing"), error(405, allow=ALLOW)),
    ]


def etag_cases():
    gz = ok("app.js.gz", JS, gzip=True, vary=True)
    return [
        one("ETag of the gzip form", get("/app.js", ae("gzip")), gz),
        one("If-None-Match matches", get("/app.js", ae("gzip"), "If-None-Match: {etag:app.js.gz}"),
            not_modified("app.js.gz", vary=True)),
        one("If-None-Match weak", get("/app.js", ae("gzip"), "If-None-Match: W/{etag:app.js.gz}"),
            not_modified("app.js.gz", vary=True)),
        one("If-None-Match list",
            get("/app.js", 'If-None-Match: "00000000-0", {etag:app.js}, "x"'),
            not_modified("app.js", vary=True)),
        one("If-None-Match *", get("/style.css", "If-None-Match: *"), not_modified("style.css")),
        one("If-None-Match on HEAD", request("HEAD", "/", "If-None-Match: {etag:index.html}"),
            not_modified("index.html")),
        one("If-None-Match of the other form",
            get("/app.js", ae("gzip"), "If-None-Match: {etag:app.js}"), gz),
        one("If-None-Match of no file", get("/app.js", ae("gzip"), 'If-None-Match: "nothing"'), gz),
        one("If-None-Match * on an absent path", get("/missing.html", "If-None-Match: *"),
            error(404)),
        one("If-None-Match * on a refused coding",
            get("/bundle.js", ae("identity"), "If-None-Match: *"), error(406, vary=True)),
    ]


def cache_cases():
    """Per-file tags and the Cache-Control rules of SERVER_SETTINGS, on static/."""
    year = "max-age=31536000, immutable"
    theme_gz = ok("static/theme.css.gz", "text/css", gzip=True, vary=True, cache="max-age=600")
    return [
        one("a rule's Cache-Control", get("/static/font.woff2"),
            ok("static/font.woff2", "font/woff2", cache=year)),
        one("a rule's Cache-Control on a 304",
            get("/static/font.woff2", "If-None-Match: {etag:static/font.woff2}"),
            not_modified("static/font.woff2", cache=year)),
        one("the first rule that matches, on the name without .gz",
            get("/static/theme.css", ae("gzip")), theme_gz),
        one("the plain form under the same rule", get("/static/theme.css"),
            ok("static/theme.css", "text/css", vary=True, cache="max-age=600")),
        one("a .gz named itself matches as its own name", get("/static/theme.css.gz"),
            ok("static/theme.css.gz", "application/gzip", cache=year)),
        one("the gzip form's tag is not the plain form's",
            get("/static/theme.css", "If-None-Match: {etag:static/theme.css.gz}"),
            ok("static/theme.css", "text/css", vary=True, cache="max-age=600")),
        one("the gzip form's tag on the gzip form",
            get("/static/theme.css", ae("gzip"), "If-None-Match: {etag:static/theme.css.gz}"),
            not_modified("static/theme.css.gz", vary=True, cache="max-age=600")),
        one("the tag of a .gz named itself is its plain form's",
            get("/static/theme.css.gz", "If-None-Match: {etag-as-is:static/theme.css.gz}"),
            not_modified("static/theme.css.gz", gzip=False, cache=year)),
        one("a tag cut short matches nothing",
            get("/static/theme.css", ae("gzip"), "If-None-Match: {etag-cut:static/theme.css.gz}"),
            theme_gz),
        one("a rule's folder, not a file, gets no rule", get("/static/"), error(404)),
    ]


def limit_cases():
    return [
        one("target over the limit", get(LONG_TARGET), error(414)),
        one("target over the limit by a little", get("/" + "a" * 4999), error(414), closes=True),
        one("target at the limit", get("/" + "a" * 4095), error(404)),
        one("header block over the limit", get("/index.html", LONG_HEADER), error(431)),
        one("a 16 KiB Cookie header", get("/", "Cookie: session=" + "c" * 16384),
            ok("index.html", HTML)),
    ]


def raw(text, is_head=False):
    return Request(text, is_head)


def rfc_cases():
    """The rows on which the two servers once answered apart, each decided once from the RFC."""
    chunked_get = "GET /index.html HTTP/1.1\r\nHost: tarnvik.test\r\n%s\r\n\r\n0\r\n\r\n"
    return [
        # If-None-Match is "*" or a list of entity tags (RFC 9110 13.1.2). A value that is
        # neither is not a condition the server can evaluate, and sending the full answer is
        # always safe where a wrong 304 is not: the header is ignored whole.
        one("If-None-Match with an element that is not a tag",
            get("/app.js", 'If-None-Match: "x", junk, {etag:app.js}'), ok("app.js", JS, vary=True)),
        one("If-None-Match with bytes after the tag",
            get("/app.js", "If-None-Match: {etag:app.js}junk"), ok("app.js", JS, vary=True)),
        one("If-None-Match * beside a tag", get("/style.css", "If-None-Match: *, {etag:style.css}"),
            ok("style.css", "text/css")),
        # Accept-Encoding's elements are a coding and at most one weight (RFC 9110 12.5.3); an
        # element of another form accepts nothing, as a malformed qvalue already refuses.
        one("accept-encoding with two weights", get("/app.js", ae("gzip;q=0.5;q=0")),
            ok("app.js", JS, vary=True)),
        one("accept-encoding with a parameter", get("/app.js", ae("gzip;level=1")),
            ok("app.js", JS, vary=True)),
        # RFC 9112 3.2: a request with more than one Host line gets 400, whatever its version.
        one("two Host headers", get("/index.html", "Host: tarnvik.test"), error(400), closes=True),
        one("two Host headers on HTTP/1.0",
            request("GET", "/index.html", "Host: a", "Host: b", version="HTTP/1.0", host=False),
            error(400), closes=True),
        # RFC 9112 6.3: a server may refuse a body without a Content-Length with 411; the body is
        # not read, so the connection closes. A last coding other than chunked, a Content-Length
        # beside Transfer-Encoding, and Transfer-Encoding in HTTP/1.0 leave the framing unknown:
        # 400, and closed (6.1, 6.3). A coding the server does not know: 501 (6.1).
        one("Transfer-Encoding: chunked on a GET", raw(chunked_get % "Transfer-Encoding: chunked"),
            error(411), closes=True),
        one("Transfer-Encoding beside Content-Length",
            raw(chunked_get % "Transfer-Encoding: chunked\r\nContent-Length: 5"), error(400),
            closes=True),
        one("Transfer-Encoding not ending in chunked",
            raw(chunked_get % "Transfer-Encoding: chunked, gzip"), error(400), closes=True),
        one("Transfer-Encoding with a coding before chunked",
            raw(chunked_get % "Transfer-Encoding: gzip, chunked"), error(501), closes=True),
        one("Transfer-Encoding on HTTP/1.0",
            raw("GET /index.html HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            error(400), closes=True),
    ]


def connection_cases():
    return [
        Case("keep-alive, pipelined, in order",
             [get("/app.js", ae("gzip")), request("HEAD", "/style.css"), get("/missing.html"),
              request("POST", "/index.html", body="led=1"), get("/")],
             [ok("app.js.gz", JS, gzip=True, vary=True), ok("style.css", "text/css"),
              error(404), error(405, allow=ALLOW), ok("index.html", HTML)],
             closes=False),
        one("HTTP/1.0 closes", request("GET", "/style.css", version="HTTP/1.0", host=False),
            ok("style.css", "text/css"), closes=True),
        one("HTTP/1.0 asking for keep-alive stays open",
            request("GET", "/style.css", "Connection: keep-alive", version="HTTP/1.0", host=False),
            ok("style.css", "text/css"), closes=False),
        # RFC 9110 9.3.2: no content after HEAD, an error's text included; the next answer shows it.
        Case("HEAD of an absent path has no body",
             [request("HEAD", "/missing.html"), get("/style.css")],
             [error(404), ok("style.css", "text/css")], closes=False),
        one("Connection: close closes", get("/style.css", "Connection: close"),
            ok("style.css", "text/css"), closes=True),
        Case("Connection: close after a kept one",
             [get("/style.css"), get("/", "Connection: close")],
             [ok("style.css", "text/css"), ok("index.html", HTML)], closes=True),
    ]


BROWSER_ACCEPT = ("Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                  "image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7")


def accept(value):
    return "Accept: " + value


def fallback_cases():
    """App routes: a path that names nothing, with no "." in its last part, asked by a browser,
    gets the fallback page (SERVER_SETTINGS). A missing file keeps its 404, and so does a client
    that does not name HTML: a bare */* is what fetch() sends, and it gets 404 rather than HTML."""
    page = ok("index.html", HTML, vary="Accept")
    missing = error(404)
    rows = [
        ("settings/wifi, a browser", "/settings/wifi", [BROWSER_ACCEPT], page),
        ("a missing asset", "/assets/app.0ldhash.js", [BROWSER_ACCEPT], missing),
        ("a missing image", "/logo.png", [BROWSER_ACCEPT], missing),
        ("JSON asked", "/settings/wifi", [accept("application/json")], missing),
        ("a bare */*, as fetch() sends", "/settings/wifi", [accept("*/*")], missing),
        ("no Accept", "/settings/wifi", [], missing),
        ("text/*", "/settings/wifi", [accept("text/*")], page),
        ("text/html in capitals", "/settings/wifi", [accept("TEXT/HTML")], page),
        ("text/html weighed 0.5", "/settings/wifi", [accept("text/html;q=0.5")], page),
        ("text/html weighed 0", "/settings/wifi", [accept("text/html;q=0, */*")], missing),
        ("text/html refused beside text/*", "/settings/wifi",
         [accept("text/*, text/html; q=0.000")], missing),
        ("text/* refused", "/settings/wifi", [accept("text/*;q=0")], missing),
        ("a malformed weight", "/settings/wifi", [accept("text/html;q=2")], missing),
        ("a parameter other than the weight", "/settings/wifi", [accept("text/html;level=1")],
         missing),
        ("a longer type", "/settings/wifi", [accept("text/htmlx, text/html5")], missing),
        ("Accept in two headers", "/settings/wifi",
         [accept("application/json"), accept("text/html")], page),
        ("with a query", "/settings/wifi?tab=2", [BROWSER_ACCEPT], page),
        ("a trailing slash", "/settings/", [BROWSER_ACCEPT], page),
        ("a folder without an index", "/assets", [BROWSER_ACCEPT], page),
        ("a prefix of a name", "/app", [BROWSER_ACCEPT], page),
        ("a dot in an earlier part", "/v1.2/settings", [BROWSER_ACCEPT], page),
        ("a dot at the end", "/settings.", [BROWSER_ACCEPT], missing),
        ("gzip accepted", "/settings/wifi", [BROWSER_ACCEPT, ae("gzip")], page),
        ("a file still answers as itself", "/style.css", [BROWSER_ACCEPT],
         ok("style.css", "text/css")),
        ("the root's index answers as itself", "/", [BROWSER_ACCEPT], ok("index.html", HTML)),
        ("a folder still redirects", "/docs", [BROWSER_ACCEPT], error(301, location="/docs/")),
        ("dot-dot still refused", "/settings/../wifi", [BROWSER_ACCEPT], error(400)),
        ("revalidated", "/settings/wifi", [BROWSER_ACCEPT, "If-None-Match: {etag:index.html}"],
         not_modified("index.html", vary="Accept")),
    ]
    cases = [one("fallback: " + name, get(target, *headers), expect)
             for name, target, headers, expect in rows]
    cases += [
        one("fallback: HEAD", request("HEAD", "/settings/wifi", BROWSER_ACCEPT), page),
        one("fallback: POST is not a page", request("POST", "/settings/wifi", BROWSER_ACCEPT,
                                                    body="x=1"), error(405, allow=ALLOW)),
    ]
    return cases


def partial(file, content_type, first, last, gzip=False, vary=False):
    return Expect(206, file, content_type, gzip, vary, etag_of=file, part=(first, last))


def unsatisfiable(file):
    return Expect(416, range_of=file)


def range_cases():
    """One byte range gives 206 (data.bin has 512 bytes); one past the end 416. Several ranges,
    a malformed one, a failed If-Range, HEAD: the whole file, as HTTP allows."""
    data = "application/octet-stream"
    whole = ok("data.bin", data)

    def part(first, last):
        return partial("data.bin", data, first, last)

    rows = [
        ("first-last", "bytes=0-99", part(0, 99)),
        ("first-", "bytes=100-", part(100, 511)),
        ("a suffix", "bytes=-16", part(496, 511)),
        ("a suffix longer than the file", "bytes=-600", part(0, 511)),
        ("last past the end", "bytes=500-9999", part(500, 511)),
        ("the last byte", "bytes=511-511", part(511, 511)),
        ("the first byte", "bytes=0-0", part(0, 0)),
        ("the unit in capitals", "BYTES=2-3", part(2, 3)),
        ("spaces around", "  bytes=2-3  ", part(2, 3)),
        ("a number past 32 bits as last", "bytes=1-99999999999999999999", part(1, 511)),
        ("first at the end", "bytes=512-", unsatisfiable("data.bin")),
        ("first past the end", "bytes=9999-10000", unsatisfiable("data.bin")),
        ("a suffix of 0", "bytes=-0", unsatisfiable("data.bin")),
        ("a number past 32 bits as first", "bytes=4294967296-", unsatisfiable("data.bin")),
        ("a number of 40 digits", "bytes=" + "9" * 40 + "-", unsatisfiable("data.bin")),
        ("two ranges", "bytes=0-1,5-6", whole),
        ("two ranges, spaced", "bytes=0-1, 5-6", whole),
        ("last before first", "bytes=5-1", whole),
        ("letters", "bytes=a-b", whole),
        ("no dash", "bytes=1", whole),
        ("a dash alone", "bytes=-", whole),
        ("two dashes", "bytes=--1", whole),
        ("a suffix with a last", "bytes=-1-2", whole),
        ("bytes after the range", "bytes=0-1x", whole),
        ("a space inside", "bytes=1 -2", whole),
        ("no range", "bytes=", whole),
        ("another unit", "items=0-1", whole),
        ("a unit that begins as bytes", "bytesx=0-1", whole),
        ("empty", "", whole),
    ]
    cases = [one("range: " + name, get("/data.bin", "Range: " + value), expect)
             for name, value, expect in rows]
    gz = ok("app.js.gz", JS, gzip=True, vary=True)
    cases += [
        one("range: two Range headers", get("/data.bin", "Range: bytes=0-1", "Range: bytes=0-1"),
            whole),
        one("range: HEAD has no range", request("HEAD", "/data.bin", "Range: bytes=0-1"), whole),
        one("range: If-Range of the tag", get("/data.bin", "Range: bytes=10-19",
                                              "If-Range: {etag:data.bin}"), part(10, 19)),
        one("range: If-Range before Range", get("/data.bin", "If-Range: {etag:data.bin}",
                                                "Range: bytes=10-19"), part(10, 19)),
        one("range: If-Range of another tag", get("/data.bin", "Range: bytes=10-19",
                                                  'If-Range: "00000000-0"'), whole),
        one("range: If-Range weak", get("/data.bin", "Range: bytes=10-19",
                                        "If-Range: W/{etag:data.bin}"), whole),
        one("range: If-Range a date", get("/data.bin", "Range: bytes=10-19",
                                          "If-Range: Wed, 21 Oct 2015 07:28:00 GMT"), whole),
        one("range: If-Range with bytes after the tag",
            get("/data.bin", "Range: bytes=10-19", "If-Range: {etag:data.bin} x"), whole),
        one("range: If-Range alone", get("/data.bin", "If-Range: {etag:data.bin}"), whole),
        one("range: of the gzip form's bytes", get("/app.js", ae("gzip"), "Range: bytes=0-9"),
            partial("app.js.gz", JS, 0, 9, gzip=True, vary=True)),
        one("range: of the plain form", get("/app.js", "Range: bytes=-5"),
            partial("app.js", JS, 41, 45, vary=True)),
        one("range: past the gzip form's end", get("/app.js", ae("gzip"), "Range: bytes=63-"),
            unsatisfiable("app.js.gz")),
        one("range: If-Range of the gzip form's tag",
            get("/app.js", ae("gzip"), "Range: bytes=1-2", "If-Range: {etag:app.js.gz}"),
            partial("app.js.gz", JS, 1, 2, gzip=True, vary=True)),
        one("range: If-Range of the other form's tag",
            get("/app.js", ae("gzip"), "Range: bytes=1-2", "If-Range: {etag:app.js}"), gz),
        one("range: If-None-Match first", get("/data.bin", "Range: bytes=0-1",
                                              "If-None-Match: {etag:data.bin}"),
            not_modified("data.bin")),
        one("range: of an absent file", get("/missing.bin", "Range: bytes=0-1"), error(404)),
        one("range: of a folder", get("/docs", "Range: bytes=0-1"),
            error(301, location="/docs/")),
        one("range: POST", request("POST", "/data.bin", "Range: bytes=0-1", body="x"),
            error(405, allow=ALLOW)),
        one("range: of the fallback page",
            get("/settings/wifi", BROWSER_ACCEPT, "Range: bytes=0-14"),
            partial("index.html", HTML, 0, 14, vary="Accept")),
        Case("range: pipelined with whole answers",
             [get("/data.bin", "Range: bytes=-1"), get("/style.css"),
              get("/data.bin", "Range: bytes=600-"), get("/data.bin", "Range: bytes=0-3")],
             [part(511, 511), ok("style.css", "text/css"), unsatisfiable("data.bin"),
              part(0, 3)], closes=False),
    ]
    return cases


def basic(user, password):
    credentials = ("%s:%s" % (user, password)).encode("utf-8")
    return "Authorization: Basic " + base64.b64encode(credentials).decode("ascii")


def auth_cases():
    """A server that asks every request for SERVER_SETTINGS["auth"]'s credentials, files and
    errors alike: 401 with its realm without them, with others, and with any Authorization that
    is not Basic credentials (never 400); the answer of today with them. A 401 keeps the
    connection, so that the browser asks again on it."""
    settings = SERVER_SETTINGS["auth"]
    user, password = settings["user"], settings["password"]
    good = basic(user, password)
    token = good.split()[-1]
    refused = Expect(401, authenticate='Basic realm="%s", charset="UTF-8"' % settings["realm"])
    index = ok("index.html", HTML)
    malformed = [
        ("no Authorization", None),
        ("a wrong password", basic(user, password + "x")),
        ("the password a byte short", basic(user, password[:-1])),
        ("the password in another case", basic(user, password.upper())),
        ("a wrong user", basic(user + "x", password)),
        ("the password as the user", basic(password, user)),
        ("the password followed by a NUL byte", basic(user, password + "\0")),
        ("empty credentials", basic("", "")),
        ("no colon", "Authorization: Basic " +
         base64.b64encode((user + password).encode()).decode()),
        ("the scheme alone", "Authorization: Basic"),
        ("the scheme and a space", "Authorization: Basic "),
        ("an empty value", "Authorization:"),
        ("another scheme", "Authorization: Bearer " + token),
        ("no space after the scheme", "Authorization: Basic" + token),
        ("a longer scheme", "Authorization: Basicx " + token),
        ("the token alone", "Authorization: " + token),
        ("not base64", "Authorization: Basic !!!!"),
        ("base64 cut short", good[:-1]),
        ("base64 without its padding", good.rstrip("=")),
        ("too much padding", "Authorization: Basic QQ==="),
        ("padding inside", "Authorization: Basic QQ==QUFB"),
        ("bits left over", "Authorization: Basic QR=="),
        ("a comma after the token", good + ","),
        ("a parameter after the token", good + " realm=x"),
        ("sent twice", (good, good)),
        ("sent twice, the second wrong", (good, basic(user, "x"))),
        ("a name that begins with Authorization", "Authorization-Extra: " + good[15:]),
        ("bytes above 0x7F", "Authorization: Basic \u00ff\u00fe\u00e9="),
        ("an empty line's worth of spaces", "Authorization:      "),
    ]
    cases = []
    for name, header in malformed:
        headers = [] if header is None else [header] if isinstance(header, str) else list(header)
        cases.append(one("auth: 401 with " + name, get("/", *headers), refused, closes=False,
                         needs="auth"))
    accepted = [
        ("the credentials", good),
        ("the scheme in lower case", "Authorization: basic " + token),
        ("the scheme in capitals", "Authorization: BASIC " + token),
        ("the header's name in mixed case", "aUTHORIZATION: Basic " + token),
        ("spaces around and inside", "Authorization: \t Basic   " + token + " \t"),
    ]
    for name, header in accepted:
        cases.append(one("auth: 200 with " + name, get("/", header), index, needs="auth"))
    cases += [
        one("auth: HEAD without credentials", request("HEAD", "/"), refused, needs="auth"),
        one("auth: an absent path without credentials", get("/missing.html"), refused,
            needs="auth"),
        one("auth: an absent path with them", get("/missing.html", good), error(404),
            needs="auth"),
        one("auth: a gzip form with them", get("/app.js", ae("gzip"), good),
            ok("app.js.gz", JS, gzip=True, vary=True), needs="auth"),
        one("auth: a folder's redirect with them", get("/docs", good),
            error(301, location="/docs/"), needs="auth"),
        one("auth: a POST with them", request("POST", "/index.html", good, body="led=1"),
            error(405, allow=ALLOW), needs="auth"),
        one("auth: a 16 KiB Cookie beside them", get("/", good, "Cookie: c=" + "c" * 16384),
            index, needs="auth"),
        Case("auth: a POST refused, its body read, then the credentials on the same connection",
             [request("POST", "/index.html", body="led=1"), get("/", good)], [refused, index],
             closes=False, needs="auth"),
        # The captured Authorization has a bounded space (TARNVIK_HTTP_CAPTURE_MAX): a longer one
        # is no credentials the server could check, and is refused as a header too large.
        one("auth: an Authorization longer than its space", get("/", good + "A" * 4096),
            error(431), closes=True, needs="auth"),
    ]
    return cases


def event_cases():
    """The route that opens a stream of events. Its GET is never over (the stream stays open),
    so the table asks its HEAD, its head alone; a server without the route answers 404 (serve,
    which has no routes, leaves these out)."""
    stream = SERVER_SETTINGS["event_stream"]
    return [
        Case("HEAD of the event stream: its head, and the connection kept",
             [request("HEAD", stream), get("/style.css")],
             [Expect(200, content_type="text/event-stream"), ok("style.css", "text/css")],
             closes=False, needs="events"),
        Case("POST to the event stream: 405, GET and HEAD allowed",
             [request("POST", stream, "Content-Length: 0")], [error(405, allow=ALLOW)],
             needs="events"),
        one("a path below the event stream is no route", get(stream + "/x"), error(404)),
    ]


# The first case answers GET / with a file, so that its tag gives the CRC when none is given.
CASES = (path_cases() + accept_encoding_cases() + gzip_only_cases() + method_cases()
         + etag_cases() + cache_cases() + limit_cases() + rfc_cases() + connection_cases()
         + fallback_cases() + range_cases() + auth_cases() + event_cases())
