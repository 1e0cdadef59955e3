// The backtracking walk of the regular-expression engine, as the search driver runs it: over a
// text from one start position after another, or over the span of a match already found, within
// a work budget (RegexpWalk.cpp). Internal to the engine.
//
// The walk only reads the program and the text: any number of threads may walk one program at
// the same time, each with its own pairs and StartPositions.
#ifndef QUILLMARK_COMMON_REGEXPWALK_H
#define QUILLMARK_COMMON_REGEXPWALK_H

#include "RegexpStartPositions.h"
#include "quillmark/Regexp.h"

#include <cstddef>

namespace quillmark {
namespace regexp {

// The work the walk may do, in its units (about a quarter of a nanosecond each): `base` plus
// `perByte` for each text byte and program byte.
struct WalkBudget {
    long long base;
    long long perByte;
};

// The backtracking walk from the start positions of `starts` at or after *from: 1 for a match
// (pairs filled as regexec fills them), 0 for none, -1 when the walk overran its budget or its
// stack of choices, with *from set to the start position it was at: no match begins before it.
// After 0 or -1 the pairs are unspecified.
int walkSearch(const RegexpProgram* program, const char* text, std::size_t length, int pairCount,
               int (*pairs)[2], StartPositions* starts, int* from, WalkBudget budget);

// One attempt of the walk at `start` that takes no byte at or after `limit` (its assertions
// still see the whole text): what walkSearch answers, for the match that a search already knows
// to span from `start` to `limit`.
int walkSpan(const RegexpProgram* program, const char* text, std::size_t length, int start,
             int limit, int pairCount, int (*pairs)[2], WalkBudget budget);

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPWALK_H
