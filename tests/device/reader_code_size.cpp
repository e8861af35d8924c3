// The reader's three entry points as out-of-line functions, so that their code can be measured
// for the Cortex-M3: open, find and verify, everything a firmware needs to check an image and read
// it.
#include <tarnvik/image_reader.hpp>

extern "C" {

tarnvik::ImageStatus ReaderOpen(tarnvik::ImageReader* pReader, const void* pImage,
                                std::size_t bound) {
    return pReader->Open(pImage, bound);
}

tarnvik::Lookup ReaderFind(const tarnvik::ImageReader* pReader, const char* pName,
                           std::size_t nameLength) {
    return pReader->Find(pName, nameLength);
}

tarnvik::ImageStatus ReaderVerify(const tarnvik::ImageReader* pReader) {
    return pReader->Verify(tarnvik::ImageEnd::kWithinBound);
}
}
