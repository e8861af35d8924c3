#!/usr/bin/env python3
"""The treemap page of `tarnvik-inspect size --html`, laid out by headless Chromium.

    treemap_browser_test.py --tarnvik PROGRAM --inspect PROGRAM --site DIR --screenshot PNG

Packs DIR (examples/site) and a tree of nested folders with files from 1 byte to 60 KiB and empty
ones, writes each image's page, and lets Chromium lay it out: a script added to a copy of the page
reads where every rectangle landed, and Chromium prints the page with its answer (--dump-dom).
Checks, against `tarnvik-inspect list` and the image's length:
  - every non-empty file has exactly one rectangle, titled with its name, and no other file has one;
  - each rectangle's area, as the browser drew it, is the file's share of the image's bytes, within
    the rounding of its edges; the overhead's area is that of the header, the table and the names;
  - every empty file is listed below the map;
  - the page fetches nothing: no script, link, image or stylesheet that names a source.
Saves a screenshot of the page of DIR to PNG.

Chromium is found as tests/support/chromium.py finds it. Without it the test is skipped, unless
$TARNVIK_REQUIRE_BROWSER_TESTS is set, as in CI, which makes that a failure
(tests/support/requirements.py). Exit status 0 when every check holds, 1 otherwise.
"""

import argparse
import html
import json
import os
import re
import subprocess
import sys
import tempfile

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium  # noqa: E402
import requirements  # noqa: E402

WAIT_SECONDS = 60
WINDOW = "1280,1000"

# Reads the layout once the page is parsed, and writes it into the page for --dump-dom.
MEASURE = """<script>
(function () {
  var map = document.getElementById('treemap').getBoundingClientRect();
  var boxes = Array.from(document.querySelectorAll('#treemap .file, #treemap .overhead'))
    .map(function (element) {
      var box = element.getBoundingClientRect();
      return {kind: element.className, name: element.getAttribute('data-name'),
              title: element.getAttribute('title'), width: box.width, height: box.height};
    });
  var empty = Array.from(document.querySelectorAll('#empty-files li'))
    .map(function (item) { return item.textContent; });
  var out = document.createElement('pre');
  out.id = 'treemap-measured';
  out.textContent = JSON.stringify({map: {width: map.width, height: map.height},
                                    boxes: boxes, empty: empty});
  document.body.appendChild(out);
})();
</script>
"""


def chromium_command(executable, scratch):
    return chromium.command(executable, scratch, "--window-size=" + WINDOW)


def make_tree(root):
    """Nested folders, sizes over four orders of magnitude, and empty files."""
    for i in range(36):
        folder = ["", "img", "img/icons", "js/lib", "data/deep/er"][i % 5]
        size = 0 if i % 9 == 4 else 1 + (i * i * 1709) % 61440
        path = os.path.join(root, folder, "file%02d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(b"t" * size)


def listing(inspect, image):
    """(name, size) for every entry, from `list`."""
    lines = subprocess.run([inspect, "list", image], stdout=subprocess.PIPE, check=True,
                           text=True).stdout.splitlines()
    return [(line[23:], int(line[0:10])) for line in lines]


def measure(executable, scratch, page):
    with open(page, encoding="utf-8") as source:
        text = source.read()
    checked = page + ".measured.html"
    with open(checked, "w", encoding="utf-8") as out:
        out.write(text.replace("</body>", MEASURE + "</body>"))
    dom = subprocess.run(chromium_command(executable, scratch)
                         + ["--dump-dom", "file://" + checked],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         timeout=WAIT_SECONDS, check=True).stdout
    found = re.search(r'<pre id="treemap-measured">(.*?)</pre>', dom, re.S)
    if not found:
        raise RuntimeError("the measuring script left no answer in %s" % page)
    return text, json.loads(html.unescape(found.group(1)))


def check_page(text, measured, files, image_size):
    """The failures seen, one line each."""
    failures = []
    if re.search(r"<script|<link|<img|src=|href=|url\(|@import", text, re.I):
        failures.append("the page names something to fetch")
    map_area = measured["map"]["width"] * measured["map"]["height"]
    if map_area <= 0:
        failures.append("the map has no area")
        return failures
    boxes = {}
    for box in measured["boxes"]:
        name = box["name"] if box["kind"] == "file" else "(overhead)"
        boxes.setdefault(name, []).append(box)
    names = sum(len(name.encode("utf-8")) + 1 for name, _ in files)
    expected = {name: size for name, size in files if size > 0}
    expected["(overhead)"] = 12 + 12 * len(files) + names
    for name, size in expected.items():
        drawn = boxes.get(name, [])
        if len(drawn) != 1:
            failures.append("%s has %d rectangles" % (name, len(drawn)))
            continue
        box = drawn[0]
        area = box["width"] * box["height"]
        share = map_area * size / image_size
        # Each edge lands within a fraction of a pixel of where the page puts it.
        if abs(area - share) > 0.5 * (box["width"] + box["height"]) + 1:
            failures.append("%s: %.2f px², its %d of %d bytes make %.2f px²"
                            % (name, area, size, image_size, share))
        if box["kind"] == "file" and not box["title"].startswith(name + ": %d bytes" % size):
            failures.append("%s is titled %r" % (name, box["title"]))
    for name in boxes:
        if name not in expected:
            failures.append("a rectangle for %s, which is empty or not in the image" % name)
    empty = sorted(name for name, size in files if size == 0)
    if sorted(measured["empty"]) != empty:
        failures.append("empty files listed %s, not %s" % (measured["empty"], empty))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnvik", required=True)
    parser.add_argument("--inspect", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--screenshot", required=True)
    options = parser.parse_args()
    # A program named by a path is run from the scratch folder below, so the path must be whole.
    for name in ("tarnvik", "inspect"):
        program = getattr(options, name)
        if os.sep in program:
            setattr(options, name, os.path.abspath(program))

    executable = chromium.find()
    if executable is None:
        return requirements.skip_test("BROWSER", chromium.MISSING)

    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        make_tree(tree)
        for label, root in (("site", options.site), ("tree", tree)):
            image = os.path.join(scratch, label + ".img")
            page = os.path.join(scratch, label + ".html")
            subprocess.run([options.tarnvik, root, image], check=True, stdout=subprocess.DEVNULL)
            # From the scratch folder, so that the page names the image as "site.img".
            subprocess.run([options.inspect, "size", "--html", label + ".html", label + ".img"],
                           check=True, stdout=subprocess.DEVNULL, cwd=scratch)
            text, measured = measure(executable, scratch, page)
            files = listing(options.inspect, image)
            failures += ["%s: %s" % (label, failure)
                         for failure in check_page(text, measured, files, os.path.getsize(image))]
            print("treemap test: %s: %d rectangles in a map of %.0f x %.0f px"
                  % (label, len(measured["boxes"]), measured["map"]["width"],
                     measured["map"]["height"]))
            if label == "site":
                os.makedirs(os.path.dirname(os.path.abspath(options.screenshot)), exist_ok=True)
                subprocess.run(chromium_command(executable, scratch)
                               + ["--screenshot=" + os.path.abspath(options.screenshot),
                                  "file://" + page],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=WAIT_SECONDS, check=True)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("treemap test: every check held; screenshot in %s" % options.screenshot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
