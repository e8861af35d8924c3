// CRC-32 as in zlib and PNG (reflected polynomial 0xEDB88320), bit by bit: small enough for
// firmware, fast enough for a fixture of a few kilobytes. Shared by the firmware and the host's
// report so that both print the same checksum of the same bytes.
#ifndef TARNVIK_TESTS_DEVICE_CRC32_HPP
#define TARNVIK_TESTS_DEVICE_CRC32_HPP

#include <cstddef>
#include <cstdint>

namespace device_test {

inline std::uint32_t Crc32(const std::uint8_t* pBytes, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; i++) {
        crc ^= pBytes[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace device_test

#endif
