// The lazily built deterministic automaton of the regular-expression engine, as the search
// driver runs it: whether a text holds a match, where the walk's match ends and where it begins
// (RegexpAutomaton.cpp). Internal to the engine.
//
// One automaton serves one search on one thread; any number of them may read one program.
#ifndef QUILLMARK_COMMON_REGEXPAUTOMATON_H
#define QUILLMARK_COMMON_REGEXPAUTOMATON_H

#include "RegexpStartPositions.h"
#include "quillmark/Regexp.h"

#include <cstddef>
#include <memory>

namespace quillmark {
namespace regexp {

enum AutomatonCode { kAutomatonNoMatch, kAutomatonMatch, kAutomatonGaveUp };

struct AutomatonAnswer {
    int code;    // an AutomatonCode
    int start;   // backward, a match: where it begins
    int end;     // forward, a match: where it ends
    int lowest;  // no match begins before this position
    int clears;  // how often the pass cleared its cache
};

// The lazily built deterministic automaton of a program over one text, with the cache of each
// pass bounded by `cacheBytes`. What it needs from the program is built on the first pass. One
// search, one thread; the program and the text must outlive it. The passes throw
// std::bad_alloc.
class RegexpAutomaton {
public:
    RegexpAutomaton(const RegexpProgram* program, const char* text, int length,
                    std::size_t cacheBytes);
    ~RegexpAutomaton();
    RegexpAutomaton(const RegexpAutomaton&) = delete;
    RegexpAutomaton& operator=(const RegexpAutomaton&) = delete;

    // The leftmost match from the start positions of `starts` at or after `from`, where no
    // match begins before `from`: with `wantEnd`, where the walk's match ends; without, where
    // some match ends. kAutomatonGaveUp when the cache was cleared too often, with `lowest`.
    AutomatonAnswer forward(StartPositions* starts, int from, bool wantEnd);

    // Whether an attempt at `start` alone has a match that ends at `end` or before: when the
    // walk's match ends at `end` and begins at `start` or later, it begins there if and only if
    // that is so. kAutomatonMatch or kAutomatonNoMatch (kAutomatonGaveUp as forward).
    AutomatonAnswer matchBeginsAt(int start, int end);

    // Where the walk's match that ends at `end` begins, knowing that it begins at `lowest` or
    // later.
    AutomatonAnswer backward(int end, int lowest);

private:
    struct Parts;

    void prepare();

    const RegexpProgram* program_;
    const char* text_;
    int length_;
    std::size_t cacheBytes_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPAUTOMATON_H
