// Sets of bytes for the analyses of the regular-expression engine: the bytes a match can begin
// with (RegexpStartPositions.cpp) and the bytes each state of the automaton's graph takes
// (RegexpGraph.cpp). Internal to the engine.
//
// A ByteSet is a plain value; a SingleCharacterBytes belongs to one analysis on one thread.
#ifndef QUILLMARK_COMMON_REGEXPBYTESET_H
#define QUILLMARK_COMMON_REGEXPBYTESET_H

#include "RegexpProgramLayout.h"

#include <cstdint>

namespace quillmark {
namespace regexp {

// 256 bits, one per byte value.
struct ByteSet {
    std::uint64_t words[4] = {0, 0, 0, 0};

    bool has(unsigned char b) const { return ((words[b >> 6] >> (b & 63)) & 1) != 0; }
    void add(unsigned char b) { words[b >> 6] |= std::uint64_t(1) << (b & 63); }
    void addAll(const ByteSet& other) {
        for (int i = 0; i < 4; ++i) words[i] |= other.words[i];
    }
    int count() const;
    bool operator<(const ByteSet& other) const;
    bool operator==(const ByteSet& other) const;
};

// The bytes each single-character node takes, for one analysis of one program: a class's bytes
// are worked out on its first use only, since that asks the class predicate of every byte.
class SingleCharacterBytes {
public:
    // The bytes the single-character node (RX_ANY, RX_IN_SET, RX_NOT_IN_SET, RX_LITERAL,
    // RX_CLASS) takes; never the terminating NUL.
    ByteSet of(const char* node);

private:
    ByteSet classes_[2 * kClassCount];  // plain, then negated
    bool known_[2 * kClassCount] = {};
};

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPBYTESET_H
