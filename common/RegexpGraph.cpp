// The reading of a compiled program into the automaton's graph, and its reversal.
#include "RegexpGraph.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

namespace quillmark {
namespace regexp {

namespace {

// The reading of one program by buildGraph.
class GraphBuilder {
public:
    GraphBuilder(const RegexpProgram* program, Graph* graph, std::vector<ByteSet>* predicates)
        : base_(program->program),
          size_(program->programLength),
          graph_(graph),
          predicates_(predicates) {}

    void build() {
        // Room for all at once: each state has at most two successors, and the program holds
        // at most one node for every three bytes.
        graph_->states.assign(static_cast<std::size_t>(size_), GraphState());
        graph_->edges.clear();
        graph_->edges.reserve(2 * static_cast<std::size_t>(size_));
        pending_.reserve(static_cast<std::size_t>(size_) / 3 + 2);
        predicates_->reserve(static_cast<std::size_t>(size_) / 3 + 2);
        std::fill(std::begin(singletons_), std::end(singletons_), -1);
        graph_->start = 1;
        pending_.push_back(1);
        while (!pending_.empty()) {
            const int at = pending_.back();
            pending_.pop_back();
            if (state(at).kind == kUnused) describe(at);
        }
    }

private:
    GraphState& state(int id) { return graph_->states[static_cast<std::size_t>(id)]; }

    // The node a link of `at` leads to, or -1 (none, or outside the program).
    int nextOf(int at) const {
        const char* next = nextNode(base_ + at);
        if (next == nullptr) return -1;
        const std::ptrdiff_t offset = next - base_;
        return offset > 0 && offset < size_ ? static_cast<int>(offset) : -1;
    }

    // A node to describe in its turn; -1 stays a dead end.
    int node(int id) {
        if (id >= 0) pending_.push_back(id);
        return id;
    }

    void split(int id, StateKind kind, int first, int second) {
        GraphState& s = state(id);
        s.kind = kind;
        s.firstEdge = static_cast<int>(graph_->edges.size());
        for (const int successor : {first, second}) {
            if (successor < 0) continue;
            graph_->edges.push_back(successor);
            ++s.edgeCount;
        }
    }

    void consume(int id, int predicate, int target) {
        GraphState& s = state(id);
        s.kind = kConsume;
        s.predicate = predicate;
        s.target = target;
    }

    int predicateOf(const ByteSet& set) {
        const auto found = known_.find(set);
        if (found != known_.end()) return found->second;
        const int index = static_cast<int>(predicates_->size());
        predicates_->push_back(set);
        known_.emplace(set, index);
        return index;
    }

    // A literal's characters, one byte each: found by the byte rather than the whole set.
    int bytePredicate(unsigned char b) {
        int& index = singletons_[b];
        if (index < 0) {
            ByteSet set;
            set.add(b);
            index = predicateOf(set);
        }
        return index;
    }

    // The bytes the single-character node at `at` takes.
    int singlePredicate(int at) { return predicateOf(bytes_.of(base_ + at)); }

    // A literal: one consuming state per character, each leading to the next, the last one to
    // what follows the literal.
    void literal(int at, int next) {
        const char* chars = operandOf(base_ + at);
        const int room = size_ - at - 3;
        int length = 0;
        while (length < room && chars[length] != '\0') ++length;
        for (int k = 0; k < length; ++k) {
            const int id = k == 0 ? at : at + 3 + k;
            const int target = k + 1 < length ? at + 4 + k : next;
            consume(id, bytePredicate(byteOf(chars[k])), target);
        }
        if (length == 0) split(at, kSplit, -1, -1);
    }

    // An RX_STAR or RX_PLUS at `at`: its repetition takes one byte of the operand and leads to
    // the choice of another repetition first and what follows second.
    void repetition(int at, int next) {
        const int predicate = singlePredicate(at + 3);
        const int repeat = at + 3;
        const int again = at + 1;
        consume(repeat, predicate, again);
        split(again, kSplit, repeat, next);
        if (kindOf(base_ + at) == RX_STAR) {
            split(at, kSplit, repeat, next);
        } else {
            consume(at, predicate, again);
        }
    }

    void describe(int at) {
        const unsigned char kind = kindOf(base_ + at);
        if (kind == RX_END) {
            state(at).kind = kAccept;
            graph_->accept = at;
            return;
        }
        const int next = node(nextOf(at));
        switch (kind) {
        case RX_TEXT_START:
        case RX_TEXT_END:
        case RX_WORD_START:
        case RX_WORD_END:
            split(at, kAssert, next, -1);
            state(at).assertion = kind;
            graph_->assertsTextStart |= kind == RX_TEXT_START;
            graph_->assertsTextEnd |= kind == RX_TEXT_END;
            graph_->assertsWordStart |= kind == RX_WORD_START;
            graph_->assertsWordEnd |= kind == RX_WORD_END;
            break;
        case RX_ANY:
        case RX_IN_SET:
        case RX_NOT_IN_SET:
        case RX_CLASS: consume(at, singlePredicate(at), next); break;
        case RX_LITERAL: literal(at, next); break;
        case RX_STAR:
        case RX_PLUS: repetition(at, next); break;
        case RX_ALTERNATIVE: {
            // A choice with one alternative left goes into it alone, as the walk does.
            const bool more = next >= 0 && kindOf(base_ + next) == RX_ALTERNATIVE;
            split(at, kSplit, node(at + 3 < size_ ? at + 3 : -1), more ? next : -1);
            break;
        }
        case RX_EMPTY:
        case RX_LOOP_BACK: split(at, kSplit, next, -1); break;
        default:
            // Group boundaries; anything else cannot be in a compiled program and ends the path.
            split(at, kSplit, isOpen(kind) || isClose(kind) ? next : -1, -1);
            break;
        }
    }

    const char* base_;
    int size_;
    Graph* graph_;
    std::vector<ByteSet>* predicates_;
    SingleCharacterBytes bytes_;
    std::map<ByteSet, int> known_;
    int singletons_[256];  // the predicate of each byte alone, or -1
    std::vector<int> pending_;
};

}  // namespace

void buildGraph(const RegexpProgram* program, Graph* graph, std::vector<ByteSet>* predicates) {
    GraphBuilder(program, graph, predicates).build();
}

void reverseGraph(const Graph& forward, Graph* reversed) {
    const int size = static_cast<int>(forward.states.size());
    reversed->states.assign(static_cast<std::size_t>(2 * size), GraphState());
    std::vector<int> counts(static_cast<std::size_t>(2 * size) + 1, 0);
    std::vector<std::pair<int, int>> arcs;  // (from, to) in the reversed graph
    arcs.reserve(forward.edges.size() + static_cast<std::size_t>(size));
    for (int id = 0; id < size; ++id) {
        const GraphState& s = forward.states[static_cast<std::size_t>(id)];
        GraphState& r = reversed->states[static_cast<std::size_t>(id)];
        switch (s.kind) {
        case kUnused: continue;
        case kConsume: {
            GraphState& taker = reversed->states[static_cast<std::size_t>(id + size)];
            taker.kind = kConsume;
            taker.predicate = s.predicate;
            taker.target = id;
            r.kind = kSplit;
            if (s.target >= 0) arcs.emplace_back(s.target, id + size);
            break;
        }
        case kSplit:
        case kAssert:
            r.kind = s.kind;
            r.assertion = s.assertion;
            for (int e = 0; e < s.edgeCount; ++e) {
                arcs.emplace_back(forward.edges[static_cast<std::size_t>(s.firstEdge + e)], id);
            }
            break;
        case kAccept: r.kind = kSplit; break;
        }
    }
    for (const auto& arc : arcs) ++counts[static_cast<std::size_t>(arc.first) + 1];
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    reversed->edges.assign(arcs.size(), 0);
    std::vector<int> filled(counts.begin(), counts.end() - 1);
    for (const auto& arc : arcs) {
        reversed->edges[static_cast<std::size_t>(filled[static_cast<std::size_t>(arc.first)]++)] =
            arc.second;
    }
    for (int id = 0; id < 2 * size; ++id) {
        GraphState& r = reversed->states[static_cast<std::size_t>(id)];
        if (r.kind != kSplit && r.kind != kAssert) continue;
        r.firstEdge = counts[static_cast<std::size_t>(id)];
        r.edgeCount = counts[static_cast<std::size_t>(id) + 1] - r.firstEdge;
    }
    if (forward.start >= 0) {
        GraphState& accept = reversed->states[static_cast<std::size_t>(forward.start)];
        accept.kind = kAccept;
        accept.edgeCount = 0;
    }
    reversed->start = forward.accept;
    reversed->assertsTextStart = forward.assertsTextStart;
    reversed->assertsTextEnd = forward.assertsTextEnd;
    reversed->assertsWordStart = forward.assertsWordStart;
    reversed->assertsWordEnd = forward.assertsWordEnd;
}

}  // namespace regexp
}  // namespace quillmark
