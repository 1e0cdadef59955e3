/*
 * Computes 256-bit byte sets for the regex analyses: counting and ordering them, and finding the
 * bytes a single-character program node takes. Each class's set is built on its first use and
 * cached in a plain or negated slot.
 */
#include "RegexpByteSet.h"

#include <algorithm>

namespace quillmark {
namespace regexp {

int ByteSet::count() const {
    int bits = 0;
    for (const std::uint64_t word : words) bits += __builtin_popcountll(word);
    return bits;
}

bool ByteSet::operator<(const ByteSet& other) const {
    // Compares word by word from the lowest byte values, a strict weak order that lets ByteSet key
    // a std::map.
    return std::lexicographical_compare(words, words + 4, other.words, other.words + 4);
}

bool ByteSet::operator==(const ByteSet& other) const {
    return std::equal(words, words + 4, other.words);
}

ByteSet SingleCharacterBytes::of(const char* node) {
    ByteSet set;
    const char* operand = operandOf(node);
    switch (kindOf(node)) {
    case RX_LITERAL: set.add(byteOf(*operand)); break;
    case RX_IN_SET:
        for (; *operand != '\0'; ++operand) set.add(byteOf(*operand));
        break;
    case RX_NOT_IN_SET:
    case RX_ANY:
        // Starts at 1 so NUL is never taken; RX_ANY stops here, and RX_NOT_IN_SET then clears each
        // listed byte.
        for (unsigned b = 1; b < 256; ++b) set.add(static_cast<unsigned char>(b));
        if (kindOf(node) == RX_ANY) break;
        for (; *operand != '\0'; ++operand) {
            set.words[byteOf(*operand) >> 6] &= ~(std::uint64_t(1) << (byteOf(*operand) & 63));
        }
        break;
    case RX_CLASS: {
        const int index = byteOf(*operand) & kClassIndexMask;
        // An index past the class count leaves the set empty.
        if (index >= kClassCount) break;
        // Negated slots follow the plain ones.
        const int slot = (byteOf(*operand) & kClassNegated) != 0 ? kClassCount + index : index;
        if (!known_[slot]) {
            // Bytes from 0x80 on are in no class, so in every negated one.
            for (unsigned b = 1; b < 0x80; ++b) {
                if (inClass(*operand, static_cast<char>(b))) {
                    classes_[slot].add(static_cast<unsigned char>(b));
                }
            }
            if (slot >= kClassCount) {
                // Words 2 and 3 hold bytes 128 to 255.
                classes_[slot].words[2] = classes_[slot].words[3] = ~std::uint64_t(0);
            }
            known_[slot] = true;
        }
        set = classes_[slot];
        break;
    }
    // Other node kinds take no byte.
    default: break;
    }
    return set;
}

}  // namespace regexp
}  // namespace quillmark
