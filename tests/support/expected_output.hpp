// What the banner prints before anything else, and the usage text with its line feed, as a user
// sees them. Written out here rather than taken from the program, so that they check it.
#ifndef TARNVIK_TESTS_SUPPORT_EXPECTED_OUTPUT_HPP
#define TARNVIK_TESTS_SUPPORT_EXPECTED_OUTPUT_HPP

namespace tarnvik_test {

extern const char kBanner[];
extern const char kUsage[];

} // namespace tarnvik_test

#endif
