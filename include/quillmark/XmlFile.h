// Loading an XML file into a TinyXML document, the one way every configuration reader of the
// process does it.
//
// The file is opened close-on-exec (other threads run shell commands while it is open), without
// waiting on a FIFO, and must be a regular file: the text is sized from the file's length, which
// a directory or a device reports as nonsense, and a FIFO would keep the caller waiting for a
// writer. The text is parsed by parseXmlText (SafeXmlParse.h), within its bounds.
// Any thread; each call uses its own document.
#ifndef QUILLMARK_XMLFILE_H
#define QUILLMARK_XMLFILE_H

#include "quillmark/SafeXmlParse.h"

#include <string>

class TiXmlDocument;

namespace quillmark {

// Parses the file at `path` into `document`. Returns false when the file cannot be opened, is not
// a regular file, passes one of the bounds of a received text (parseXmlText in SafeXmlParse.h:
// nesting, the memory of its nodes, its attributes; logged at WARN level) or does not parse;
// `document` then holds nothing usable. Never throws for a bad file.
bool loadXmlFile(const std::string& path, TiXmlDocument& document);

// Parses `text` into `document` as loadXmlFile parses a file's contents: up to its first zero
// byte, its line ends normalised, within the bounds of parseXmlText. `text` is changed on the
// way; what it then holds is of no use. Never logs.
XmlParseOutcome loadXmlText(std::string& text, TiXmlDocument& document);

}  // namespace quillmark

#endif  // QUILLMARK_XMLFILE_H
