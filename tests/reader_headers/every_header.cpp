// Every public header of the package from C++, the C++ reader's included, compiled with every
// warning an error by check_public_headers.cmake.
#include <tarnvik/cache_rules.h>
#include <tarnvik/image_format.hpp>
#include <tarnvik/image_layout.h>
#include <tarnvik/image_reader.h>
#include <tarnvik/image_reader.hpp>
#include <tarnvik/path_glob.h>
#include <tarnvik/url_lookup.h>

// Opens the bytes with the C++ reader and returns a constant if that fails; otherwise looks up
// names and rules through both the class and the C functions and returns the sum of the answers.
int every_header(const void* pBase, std::size_t bound);

int every_header(const void* pBase, std::size_t bound) {
    tarnvik::ImageReader reader;
    if (reader.Open(pBase, bound).fault != tarnvik::ImageFault::kNone) {
        return static_cast<int>(tarnvik::format::kHeaderSize);
    }
    tarnvik_url_match match{};
    const tarnvik::Lookup lookup = reader.Find("index.html");
    tarnvik_image image{};
    // The C functions work on a tarnvik_image of their own, so the bytes that reader accepted are
    // opened a second time.
    tarnvik_open(&image, pBase, bound, nullptr);
    const tarnvik_cache_rule rules[1] = {{"*.css", "max-age=600"}};
    return (lookup.found ? 1 : 0) + tarnvik_find_url(&image, "/", 1, 0, &match) +
           tarnvik_glob_matches_path("a/[!b]?", "a/cd", 4, 0) +
           (tarnvik_cache_value_of(rules, 1, "a.css", 5) != nullptr ? 1 : 0) +
           tarnvik::CompareImageNames("a", 1, "b", 1);
}
