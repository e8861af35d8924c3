// A count with its noun in the number it takes ("1 file", "2 files"), for every message and report
// of the commands.
#ifndef TARNVIK_INSPECT_COMMANDS_COUNTED_NOUN_HPP
#define TARNVIK_INSPECT_COMMANDS_COUNTED_NOUN_HPP

#include <cstdint>
#include <string>

inline std::string CountedNoun(std::uint64_t count, const char* pOne, const char* pMany) {
    return std::to_string(count) + " " + (count == 1 ? pOne : pMany);
}

#endif
