// The breadth-first simulation of the regular-expression engine, as the search driver runs it:
// the method a search goes on with where the others would cost too much (RegexpSimulation.cpp).
// Internal to the engine.
//
// It only reads the program and the text: any number of threads may run it on one program at
// the same time, each with its own pairs and StartPositions.
#ifndef QUILLMARK_COMMON_REGEXPSIMULATION_H
#define QUILLMARK_COMMON_REGEXPSIMULATION_H

#include "RegexpStartPositions.h"
#include "quillmark/Regexp.h"

namespace quillmark {
namespace regexp {

// The breadth-first simulation of the walk, with the walk's answer and pairs: 1 or 0 as regexec
// answers, pairs filled for a match and left to the caller otherwise. Attempts start at the
// positions of `starts` from `from` on, or with `starts` null at `from` alone; no byte at or
// after `limit` is taken. `pairsUsed` is how many pairs it records (pair 0 and the recorded
// groups). Work at most text length times program size, memory bounded by the program. Throws
// std::bad_alloc.
int simulateSearch(const RegexpProgram* program, const char* text, int length, int pairsUsed,
                   StartPositions* starts, int from, int limit, int (*pairs)[2], int pairCount);

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPSIMULATION_H
