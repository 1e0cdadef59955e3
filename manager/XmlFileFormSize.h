// The size of a TinyXML document's file form, worked out without printing it.
//
// TiXmlDocument::SaveFile(FILE*) escapes each text and attribute into a temporary string before
// it prints it: six bytes for a control byte ("&#x01;"), and a string that doubles its room as it
// grows. A decoded value of 40 MiB of control bytes so needs blocks of 251 MB and 503 MB at once,
// only to be refused afterwards for the size of its file. This size lets a caller refuse such a
// document before anything is printed.
//
// The figure follows TinyXML 2.6.2's printing byte for byte: every top-level node on a line of
// its own; an element indented by four blanks a level, as "<name attributes />" when it has no
// child, on one line with its end tag when its only child is a text, and otherwise with each
// child that is not a text on a line of its own and its end tag indented on the last; a CDATA
// section on a line of its own, indented one level deeper; a declaration never indented; texts
// and attributes escaped ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#xNN;" below 0x20),
// comments, unknown nodes, declarations and CDATA sections printed as they are, up to their
// first zero byte.
//
// Threads: any thread; the document is only read.
#ifndef QUILLMARK_MANAGER_XMLFILEFORMSIZE_H
#define QUILLMARK_MANAGER_XMLFILEFORMSIZE_H

#include <cstddef>

class TiXmlDocument;

namespace quillmark {

// The bytes that SaveFile writes for `document`, the three of the UTF-8 byte order mark included
// when `byteOrderMark` (TinyXML writes one when the text it parsed began with one, and offers no
// way to ask). Linear in the size of the document; allocates nothing. Recurses once per element
// level, as printing does.
std::size_t xmlFileFormSize(const TiXmlDocument& document, bool byteOrderMark);

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_XMLFILEFORMSIZE_H
