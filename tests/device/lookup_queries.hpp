// Names the firmware looks up besides every name in the image: near misses of the fixture's names
// (prefixes, extensions, folders, neighbours in the order) and a few that are present. The host
// works out from the tree itself which of them are there.
#ifndef TARNVIK_TESTS_DEVICE_LOOKUP_QUERIES_HPP
#define TARNVIK_TESTS_DEVICE_LOOKUP_QUERIES_HPP

namespace device_test {

constexpr const char* kLookupQueries[] = {
    "",
    "README",
    "README.txt",
    "README.txt0",
    "README.tx",
    "web",
    "web/",
    "web/img",
    "web/img/",
    "web/img/logo.bin",
    "web.cfg",
    "web.cfg/",
    "Web.cfg",
    "n",
    "n00",
    "n0",
    "n39",
    "n40",
    "n19x",
    "data/zeros.bi",
    "data",
    ".hidden",
    ".hidde",
    "a/b/c/d",
    "a/b/c/d/deep.txt",
    "zzzz",
    "\x7f",
    "\u00dcn\u00efcode.txt",
    "\u00dcn",
};

} // namespace device_test

#endif
