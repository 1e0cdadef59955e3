// ValueElementEncoderDecoder: the Base64 coding of the configuration values on the wire.
//
// On the wire the configuration document carries its setting values in Base64, so a value may
// hold any bytes without disturbing the XML; on disk they are plain. encode() and decode()
// rewrite, in place, the value texts of the setting entries of the sections GeneralProperties,
// Aliases, PerfCounters and UserParameters below the root "quillmark_agentd_config": in each
// section the first child called "prop" and every element that follows it (whatever its tag),
// and of each only the first child of its first child called "value", when that is a text.
// Everything else in the document is left as it is.
//
// The coding is the standard alphabet of RFC 4648 with "=" padding and no line breaks. The
// decoder is lenient in a fixed way that clients rely on: it reads groups of four characters,
// a "=" in the third or fourth place of a group ends the whole text, and any byte outside the
// alphabet (a blank, a line break, a "=" in the first or second place) counts as the value 255
// and keeps its place instead of being skipped or refused.
//
// Decoded values must read back from the file as they are. A value given in a CDATA section stays
// one, so that it keeps its blanks, unless the section cannot hold its bytes: printing cuts it at
// its first zero byte, loading turns a carriage return into a line feed, and "]]>" ends it; such
// a value is made plain text, which printing escapes. A value given as plain text that plain
// text may not keep (blanks at its ends or in a run, a value of blanks only, under a UTF-8
// declaration a lead byte before an escape or at its end, or a leading U+FEFF, U+FFFE or U+FFFF)
// goes into a CDATA section where one holds it. What neither form keeps is caught by the saver,
// which checks the whole file read back against the document it printed (DocumentDigest.h).
// Encoding needs no such care: a Base64 text holds none of those bytes, and goes on the wire as
// plain text.
//
// Ownership: keeps no state; one instance per configuration request, owned by its processor.
// The document stays the caller's. Threads: any thread; the shared tables are built once under
// the thread-safe initialisation of function-local statics.
#ifndef QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H
#define QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H

#include <functional>
#include <string>

class TiXmlDocument;
class TiXmlText;

namespace quillmark {

class ValueElementEncoderDecoder {
public:
    ValueElementEncoderDecoder();
    virtual ~ValueElementEncoderDecoder();

    // Replaces each value text of the walk by its Base64 form, as plain text (a CDATA section
    // of the file is not kept). A document without the expected elements is left unchanged. Never
    // throws but for std::bad_alloc.
    void encode(TiXmlDocument& document) const;
    // Replaces each value text of the walk by its Base64 decoding (any bytes, zero included), in
    // the form the file keeps it in (see the top of this header). Returns whether each is in a
    // form sure to keep it: false when one is left as plain text that plain text may change
    // because a CDATA section cannot hold it either.
    bool decode(TiXmlDocument& document) const;

    // Calls `visit` for each entry of the walk, in its order, with its value text: null when the
    // value is missing or its first child is not a text. The document is only read.
    static void forEachValue(const TiXmlDocument& document,
                             const std::function<void(const TiXmlText* text)>& visit);

    // The padded Base64 form of `bytes`; "" for "".
    static std::string base64Encode(const std::string& bytes);
    // The bytes that `text` decodes to under the rules above.
    static std::string base64Decode(const std::string& text);
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_VALUEELEMENTENCODERDECODER_H
