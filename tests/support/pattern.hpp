// File contents that tests make up: deterministic, different from seed to seed.
#ifndef TARNVIK_TESTS_SUPPORT_PATTERN_HPP
#define TARNVIK_TESTS_SUPPORT_PATTERN_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvik_test {

// `size` bytes of a sequence fixed by `seed`, the same on every platform. A shorter block of one
// seed is a prefix of every longer one, so a file cut or grown along the pattern still holds it.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

} // namespace tarnvik_test

#endif
