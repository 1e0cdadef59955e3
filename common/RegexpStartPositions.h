// Where a search of the regular-expression engine may start: the aids that tell it, from the
// program's hints or from an analysis of the program, and the scan over a text for the next
// position that can begin a match (RegexpStartPositions.cpp). Internal to the engine.
//
// aidsFromHints and analyseProgram only read the program, so any number of threads may call
// them on one program at the same time; a StartPositions serves one search on one thread.
#ifndef QUILLMARK_COMMON_REGEXPSTARTPOSITIONS_H
#define QUILLMARK_COMMON_REGEXPSTARTPOSITIONS_H

#include "RegexpByteSet.h"
#include "RegexpProgramLayout.h"

namespace quillmark {
namespace regexp {

// What a search knows, beyond whether there is a match, about where matches can lie: from the
// program's hints alone, or from an analysis of the program that pays on long texts. Pointers
// point into the program.
struct SearchAids {
    static constexpr int kFewBytes = 4;
    static constexpr int kMostLiterals = 8;

    bool anchored;          // every match begins at the start of the text
    bool startAnywhere;     // a match may begin at any position (it may be empty)
    bool leadingAnyRepeat;  // the pattern begins with ".*" or ".+": a match exists only if one
                            // begins at the first position that can start one
    int startByteCount;     // how many bytes a match can begin with
    char fewStartBytes[kFewBytes];  // those bytes, when there are at most kFewBytes
    ByteSet startBytes;             // without startAnywhere, the bytes a match begins with
    const char* requiredLiteral;    // when not null, the longest literal every match contains
    int requiredLength;             // its length
    int literalCount;               // 0, or how many literals every match contains one of
    const char* literals[kMostLiterals];
    int literalLengths[kMostLiterals];
};

// The aids that the hints and a short look at the program give at once: attempts at the start
// of the text alone when anchored, else at the positions holding firstChar or one of a few
// bytes every match begins with, else everywhere.
void aidsFromHints(const RegexpProgram* program, SearchAids* aids);

// The aids from an analysis of the program: the bytes a match can begin with, the longest
// literal every match contains, literals one of which every match contains, a leading ".*".
// Throws std::bad_alloc.
void analyseProgram(const RegexpProgram* program, SearchAids* aids);

// The positions a match can begin at, in order: the start of the text for an anchored program,
// else the positions whose byte can begin a match (every position, the terminating NUL's
// included, when a match may be empty). After a leading ".*" or ".+" only the first counts: a
// match from any later position would also be one from there. Reads the aids and the text,
// which must outlive it.
class StartPositions {
public:
    StartPositions(const SearchAids* aids, const char* text, int length)
        : aids_(aids), text_(text), length_(length) {
        if (aids->startByteCount <= kFewBytes) {
            fewCount_ = aids->startByteCount;
            for (int i = 0; i < fewCount_; ++i) fewNext_[i] = -1;
        }
        first_ = aids->anchored ? 0 : scan(0);
        only_ = aids->anchored || aids->leadingAnyRepeat;
    }

    int first() const { return first_; }

    // Whether attempts start at the first position only.
    bool single() const { return only_; }

    // Whether the next start position is found by memchr, faster than trying every byte.
    bool quickToScan() const {
        return !only_ && !aids_->startAnywhere && aids_->startByteCount <= kFewBytes;
    }

    // The first start position at or after `from`, or -1.
    int next(int from) {
        if (only_ || first_ < 0) return from <= first_ ? first_ : -1;
        return scan(from);
    }

    bool isStart(int position) const {
        if (only_) return position == first_;
        return aids_->startAnywhere ||
               (position < length_ && aids_->startBytes.has(byteOf(text_[position])));
    }

private:
    static constexpr int kFewBytes = SearchAids::kFewBytes;

    int scan(int from) {
        if (from > length_) return -1;
        return aids_->startAnywhere ? from : scanBytes(from);
    }
    int scanBytes(int from);
    int scanFew(int from);

    const SearchAids* aids_;
    const char* text_;
    int length_;
    int first_ = -1;
    bool only_ = false;
    int fewNext_[kFewBytes] = {};  // the next position of each of the few bytes, length_: none
    int fewCount_ = 0;
};

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPSTARTPOSITIONS_H
