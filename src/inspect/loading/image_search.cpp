// Every place where the magic occurs is a candidate, and the shared verifier would check each in
// full, in the order in which it reports faults. That order is right for telling a user what is
// wrong with one image and wrong for ruling out many: a candidate whose filename area runs to the
// end of the file costs its whole length before its last check fails, and such candidates a few
// bytes apart cost the square of the file's size. So a candidate is first put to a pre-filter
// that asks the cheapest questions first and stops at the first answer against it:
//
//   1. the head: a file count that is not 0, a table that fits, a filename area that begins
//      after the table and ends inside the file;
//   2. the image's end: the last entry's contents end exactly at the end of the file;
//   3. the table, entry by entry: name offsets in the filename area, contents back to back;
//   4. the filename area: it ends with a NUL and holds one NUL per entry, counted up to the
//      first NUL too many;
//   5. the names: each at the start of a name, well formed, and after the one before it.
//
// Only a candidate that passes all of them goes to the verifier, which checks it once more in
// full. Every step holds nothing the verifier does not require, so no image is ruled out that
// would verify.
//
// The pre-filter makes most hostile layouts cheap, but no order of checks bounds the work in
// every file: what a candidate costs is the part of its head read before its first fault, and
// the heads of many candidates may overlap. So every byte read is counted, the magic search
// included, and the search gives up when the next read would take the count past the allowance
// its caller sets.
#include "image_search.hpp"

#include <tarnvik/image_layout.h>
#include <tarnvik/image_reader.hpp>

#include <algorithm>
#include <cstring>

namespace tarnvik_inspect {
namespace {

namespace format = tarnvik::format;

class SearchWork {
  public:
    explicit SearchWork(std::uint64_t allowance) : allowance_(allowance) {}

    // Counts `bytes` about to be read: false, with nothing counted, when they would take the
    // count past the allowance, which ends the search.
    bool Spend(std::uint64_t bytes) {
        if (bytes > allowance_ - examined_) {
            exhausted_ = true;
            return false;
        }
        examined_ += bytes;
        return true;
    }
    bool Exhausted() const { return exhausted_; }
    std::uint64_t Examined() const { return examined_; }

    // memchr that counts what it reads and reads no further than the allowance lets it: null when
    // `value` is not among the bytes, or the allowance ran out first.
    const std::uint8_t* Find(const std::uint8_t* pStart, std::uint8_t value, std::size_t length) {
        const auto window =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, allowance_ - examined_));
        const auto* pFound = static_cast<const std::uint8_t*>(std::memchr(pStart, value, window));
        examined_ += pFound != nullptr ? static_cast<std::uint64_t>(pFound - pStart) + 1 : window;
        exhausted_ = exhausted_ || (pFound == nullptr && window < length);
        return pFound;
    }

  private:
    std::uint64_t allowance_;
    std::uint64_t examined_ = 0;
    bool exhausted_ = false;
};

// One place where the magic occurs, and the `bound` bytes from there to the end of the file.
struct Candidate {
    const std::uint8_t* pBase;
    std::size_t bound;
    std::uint32_t count = 0;
    std::size_t areaStart = 0;
    std::size_t areaEnd = 0;

    std::uint32_t Field(std::uint32_t entry, unsigned field) const {
        return tarnvik_entry_field(pBase, entry, field);
    }
};

bool HeadFits(Candidate* pCandidate, SearchWork* pWork) {
    Candidate& candidate = *pCandidate;
    if (!pWork->Spend(4)) {
        return false;
    }
    candidate.count = tarnvik_read_u32(candidate.pBase + format::kHeaderFileCountOffset);
    if (candidate.count == 0 ||
        candidate.count > (candidate.bound - format::kHeaderSize) / format::kEntrySize) {
        return false;
    }
    if (!pWork->Spend(4)) {
        return false;
    }
    candidate.areaStart = tarnvik_entry_at(candidate.count);
    candidate.areaEnd = candidate.Field(0, 1);
    // Every name takes at least one byte and its NUL.
    return candidate.areaEnd != format::kPlaceholderBinaryOffset &&
           candidate.areaEnd >= candidate.areaStart && candidate.areaEnd <= candidate.bound &&
           (candidate.areaEnd - candidate.areaStart) / 2 >= candidate.count;
}

bool EndsAtTheEndOfTheFile(const Candidate& candidate, SearchWork* pWork) {
    const std::uint32_t last = candidate.count - 1;
    return pWork->Spend(8) &&
           std::uint64_t{candidate.Field(last, 1)} + candidate.Field(last, 2) == candidate.bound;
}

bool TableHolds(const Candidate& candidate, SearchWork* pWork) {
    std::uint64_t contentsEnd = candidate.areaEnd;
    for (std::uint32_t entry = 0; entry < candidate.count; entry++) {
        if (!pWork->Spend(format::kEntrySize)) {
            return false;
        }
        const std::uint32_t nameOffset = candidate.Field(entry, 0);
        if (nameOffset < candidate.areaStart || nameOffset >= candidate.areaEnd ||
            candidate.Field(entry, 1) != contentsEnd) {
            return false;
        }
        contentsEnd += candidate.Field(entry, 2);
        if (contentsEnd > candidate.bound) {
            return false;
        }
    }
    return true;
}

bool AreaHoldsOneNulPerName(const Candidate& candidate, SearchWork* pWork) {
    if (!pWork->Spend(1) || candidate.pBase[candidate.areaEnd - 1] != 0) {
        return false;
    }
    std::uint64_t nuls = 0;
    for (std::size_t at = candidate.areaStart; at < candidate.areaEnd; at++) {
        const std::uint8_t* pNul = pWork->Find(candidate.pBase + at, 0, candidate.areaEnd - at);
        if (pNul == nullptr || ++nuls > candidate.count) {
            return false;
        }
        at = static_cast<std::size_t>(pNul - candidate.pBase);
    }
    return nuls == candidate.count;
}

// The area holds exactly one NUL per entry and ends with one, so every name found here ends
// inside it, and names that ascend are distinct: together they are no longer than the area.
bool NamesHold(const Candidate& candidate, SearchWork* pWork) {
    const char* pPrevious = nullptr;
    std::size_t previousLength = 0;
    for (std::uint32_t entry = 0; entry < candidate.count; entry++) {
        const std::uint32_t offset = candidate.Field(entry, 0);
        if (!pWork->Spend(1) ||
            (offset != candidate.areaStart && candidate.pBase[offset - 1] != 0)) {
            return false;
        }
        const std::uint8_t* pNul =
            pWork->Find(candidate.pBase + offset, 0, candidate.areaEnd - offset);
        if (pNul == nullptr) {
            return false;
        }
        const auto* pName = reinterpret_cast<const char*>(candidate.pBase + offset);
        const auto length = static_cast<std::size_t>(pNul - (candidate.pBase + offset));
        if (!pWork->Spend(length) || !tarnvik::IsWellFormedImageName(pName, length)) {
            return false;
        }
        if (pPrevious != nullptr &&
            (!pWork->Spend(std::min(previousLength, length) + 1) ||
             tarnvik::CompareImageNames(pPrevious, previousLength, pName, length) >= 0)) {
            return false;
        }
        pPrevious = pName;
        previousLength = length;
    }
    return true;
}

// The verifier reads the head again, so that is what it is charged.
bool Verifies(const Candidate& candidate, SearchWork* pWork) {
    if (!pWork->Spend(candidate.areaEnd)) {
        return false;
    }
    tarnvik::ImageReader reader;
    return reader.Open(candidate.pBase, candidate.bound).fault == tarnvik::ImageFault::kNone &&
           reader.Verify(tarnvik::ImageEnd::kAtBound).fault == tarnvik::ImageFault::kNone;
}

bool IsImage(const std::uint8_t* pBase, std::size_t bound, SearchWork* pWork) {
    Candidate candidate{pBase, bound};
    return HeadFits(&candidate, pWork) && EndsAtTheEndOfTheFile(candidate, pWork) &&
           TableHolds(candidate, pWork) && AreaHoldsOneNulPerName(candidate, pWork) &&
           NamesHold(candidate, pWork) && Verifies(candidate, pWork);
}

// Whether the rest of the magic follows its first byte, which the scan has read already.
bool RestOfMagicFollows(const std::uint8_t* pFirst, SearchWork* pWork) {
    for (std::size_t i = 1; i < format::kMagicSize; i++) {
        if (!pWork->Spend(1) || pFirst[i] != static_cast<std::uint8_t>(format::kMagic[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

AppendedImageSearch FindAppendedImage(const std::uint8_t* pBytes, std::size_t size,
                                      std::uint64_t allowance) {
    SearchWork work(allowance);
    AppendedImageSearch search;
    const auto first = static_cast<std::uint8_t>(format::kMagic[0]);
    // A candidate needs a whole header: the last one may begin kHeaderSize bytes before the end.
    for (std::size_t at = 0; size - at >= format::kHeaderSize; at++) {
        const std::size_t positions = size - at - format::kHeaderSize + 1;
        const std::uint8_t* pFound = work.Find(pBytes + at, first, positions);
        if (pFound == nullptr) {
            break;
        }
        at = static_cast<std::size_t>(pFound - pBytes);
        if (RestOfMagicFollows(pFound, &work) && IsImage(pFound, size - at, &work)) {
            search.found = true;
            search.offset = at;
            break;
        }
        if (work.Exhausted()) {
            break;
        }
    }
    search.gaveUp = !search.found && work.Exhausted();
    search.bytesExamined = work.Examined();
    return search;
}

} // namespace tarnvik_inspect
