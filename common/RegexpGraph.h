// The program of the regular-expression engine as a graph of states, the form its automaton
// runs (RegexpAutomaton.cpp): a state that consumes one byte of a set, a split that goes on to
// its successors in the walk's order, an assertion, the accept; and the same graph reversed, for
// the pass that finds where a match begins. Internal to the engine.
//
// Building only reads the program; a built graph is a plain value.
#ifndef QUILLMARK_COMMON_REGEXPGRAPH_H
#define QUILLMARK_COMMON_REGEXPGRAPH_H

#include "RegexpByteSet.h"
#include "quillmark/Regexp.h"

#include <vector>

namespace quillmark {
namespace regexp {

enum StateKind : unsigned char { kUnused, kConsume, kSplit, kAssert, kAccept };

struct GraphState {
    StateKind kind = kUnused;
    unsigned char assertion = 0;  // kAssert: the node kind it tests
    int predicate = -1;           // kConsume: the bytes it takes, an index into predicates
    int target = -1;              // kConsume: the state after the byte
    int firstEdge = 0;            // kSplit, kAssert: successors in order, in edges
    int edgeCount = 0;
};

struct Graph {
    std::vector<GraphState> states;
    std::vector<int> edges;
    int start = -1;   // where an attempt begins
    int accept = -1;  // the accept, in the forward graph
    bool assertsTextStart = false;
    bool assertsTextEnd = false;
    bool assertsWordStart = false;
    bool assertsWordEnd = false;
};

// Reads the program into `graph`, with state ids that are program offsets: a node's own offset
// for the node (for a literal, its first character), the offset of each further character of a
// literal, and for an RX_STAR or RX_PLUS at offset r the repetition (r + 3, where its operand
// lies) and the choice after each repetition (r + 1). Only what the start reaches is read. The
// distinct sets of bytes that consuming states take are appended to `predicates`; a consuming
// state's predicate is an index there. Throws std::bad_alloc.
void buildGraph(const RegexpProgram* program, Graph* graph, std::vector<ByteSet>* predicates);

// The forward graph read backwards: from a state, the states that lead to it. Consuming state
// w of the forward graph becomes two: w itself, which goes on to what leads to w, and w +
// size, which takes w's bytes and leads to w; the forward accept is where a reversed path
// begins, and the forward start is its accept.
void reverseGraph(const Graph& forward, Graph* reversed);

}  // namespace regexp
}  // namespace quillmark

#endif  // QUILLMARK_COMMON_REGEXPGRAPH_H
