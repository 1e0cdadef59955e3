// DocumentDigest: MD5 digests of a configuration document's tree, which tell whether the tree
// read back from a file is the one that was printed into it and, where it is not, what differs.
// The saver takes one of the decoded document before printing it, and one of the file read back,
// so that only one tree need be in memory at a time.
//
// Three digests, each of a walk of its own:
// - the XML declaration: every declaration before the first element at the top, its version,
//   encoding and standalone as TinyXML hands them out and prints them (up to a zero byte);
// - the values: the entries of ValueElementEncoderDecoder's walk in its order, for each whether
//   it has a value text, and the text's CDATA flag and bytes;
// - the markup: every node in order, its kind; an element's name, its attributes (name and value,
//   in order) and its children; a text's CDATA flag and bytes; a comment's and an unknown node's
//   bytes; another declaration's three fields. A value text counts here only by its place.
// Strings that the file holds unescaped (a declaration's fields, a comment, an unknown node, a
// CDATA section that is not a value) count with their line ends as reading a file gives them:
// CR LF and a lone CR as LF, as XML reads line ends; a client's CR LF there is no change.
// In each walk every string is preceded by its length and every node's children are bracketed,
// so that no two different trees give the same bytes: equal digests mean equal trees, as long
// as nobody can make two messages of one MD5 digest where the second is what TinyXML's reading
// makes of the first. The value texts lie five levels down, below nodes whose names and places
// alone decide which texts are values, so the markup and the values together say the whole tree.
//
// Threads: any thread; the document is only read.
#ifndef QUILLMARK_MANAGER_DOCUMENTDIGEST_H
#define QUILLMARK_MANAGER_DOCUMENTDIGEST_H

#include <array>
#include <optional>

class TiXmlDocument;

namespace quillmark {

class DocumentDigest {
public:
    // What differs, in the order in which it is named: a declaration reads before everything
    // that follows it, and a value that reads back changed may take markup with it.
    enum class Difference { kDeclaration, kValues, kMarkup };

    // Digests `document`, which stays the caller's. Holds 8 bytes a value text while it walks
    // (to tell value texts from the others), nothing afterwards. Recurses once per element level.
    // Never throws but for std::bad_alloc.
    explicit DocumentDigest(const TiXmlDocument& document);

    // The first digest, in the order of Difference, that differs from `other`'s; none when the
    // two trees are the same.
    std::optional<Difference> firstDifference(const DocumentDigest& other) const;

private:
    using Digest = std::array<unsigned char, 16>;

    Digest declaration_;
    Digest values_;
    Digest markup_;
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_DOCUMENTDIGEST_H
