// SaveConfigurationCommandProcessor: serves save_configuration by replacing the agent's
// configuration file with the document a client sent, its values turned back from Base64 into
// plain text, and by making the running manager's look-ups answer from the new settings.
//
// The body is "save_configuration", one separator byte of any value, and the XML text up to the
// body's end (or its first zero byte). The file is replaced atomically: its path names either
// the whole old file or the whole new one, whatever happens part-way, and a failed save leaves
// it untouched; it keeps its mode and owner. Runs inside the backup decorator, which copies the
// file to "<path>.bak" first and copies it back when the save fails. A file that rename cannot
// replace (one bind-mounted on its own) is the exception: it is rewritten in place, guarded by
// the journal beside it (".<name>.ready", RewriteJournal.h), so that a kill or a failure before
// the rewrite counts leaves the old document, put back at once or by the next start.
//
// A text nested deeper than kMaxXmlNesting elements, whose nodes would take more memory than
// kMaxXmlNodeMemory, or whose attributes would take TinyXML more than
// kMaxXmlAttributeBytesCompared bytes of names to check, is refused before TinyXML parses it.
// The file read back is the document sent, or the document is not written: the temporary file
// is parsed again as the configuration loader reads it, and its tree compared with the decoded
// document's (DocumentDigest.h): the declaration, every node in order, names, attributes,
// texts, comments, and every value byte for byte. So the file always loads again, as what was
// answered SUCCESS. Each value is written as plain text or in a CDATA section, whichever keeps
// it (ValueElementEncoderDecoder.h); a value that neither keeps, and markup that TinyXML prints
// in a form it reads otherwise (a quote in the declaration, which it prints raw, or a text that
// begins with a blank from a reference), are refused. Neither is a document (the text after the
// separator), or a file, larger than the 67108864 bytes of which the configuration watch still
// takes a digest: such a file would stop the watch from starting the agent for good.
//
// Memory: the text is parsed where it lies in the payload (or in a copy, when it may end inside
// a UTF-8 sequence), whose memory is then given up. The size of the file form is worked out from
// the decoded document before anything is printed, and a file that would pass 67108864 bytes is
// refused then: printing escapes each text into a string of its own first, six bytes for a
// control byte, in room that doubles as it grows, so one value could take hundreds of megabytes
// only to be cut off. A file form within the bound is printed straight into the temporary file;
// no escaped text of it passes 64 MiB, nor its room twice that. The document's digests are
// taken before it is printed, and it is let go of once it is; the temporary file is read back,
// as the configuration loader reads it, into the document that is checked against them and that
// the settings are reloaded from. So a save holds at most one text (with its copy) and one
// parsed document at a time, and raises the resident memory by well under 1 GiB: the most is
// the body and its copy beside the parsed nodes (64 + 64 + 640 MiB at the bounds). The check
// keeps 48 bytes of digests across the print; taking them holds 8 bytes a value text beside the
// document while it is walked.
//
// Ownership: owns the decoder; neither the factory nor the configuration object is owned, and
// the factory is never used. Threads: one thread (the Listener's); the reload replaces the
// configuration object's table as one snapshot, so other threads' look-ups stay safe.
#ifndef QUILLMARK_MANAGER_SAVECONFIGURATIONCOMMANDPROCESSOR_H
#define QUILLMARK_MANAGER_SAVECONFIGURATIONCOMMANDPROCESSOR_H

#include "CommandProcessor.h"

#include <memory>
#include <string>
#include <vector>

namespace quillmark {

class CommandProcessorFactory;
class ConfigurationFileAccess;
class ValueElementEncoderDecoder;

class SaveConfigurationCommandProcessor : public CommandProcessor {
public:
    // Takes ownership of `decoder`; `factory` (the one that made this processor) and
    // `configuration` are not owned.
    SaveConfigurationCommandProcessor(ValueElementEncoderDecoder* decoder,
                                      CommandProcessorFactory* factory,
                                      ConfigurationFileAccess* configuration);
    ~SaveConfigurationCommandProcessor() override;

    SaveConfigurationCommandProcessor(const SaveConfigurationCommandProcessor&) = delete;
    SaveConfigurationCommandProcessor& operator=(const SaveConfigurationCommandProcessor&) = delete;

    // "SUCCESS" once the file holds the decoded document in TinyXML's indented file form, read
    // back as the same tree, and the settings have been reloaded from it. Otherwise a failure
    // text, the file unchanged:
    // - "FAILURE! The received xml payload is larger than 67108864 bytes." for a larger document,
    //   the 19 bytes before it not counted (nothing is parsed);
    // - "FAILURE! Unable to parse the received xml payload." when the text is empty, not
    //   well-formed or nested too deeply;
    // - "FAILURE! The received xml payload would take more than 671088640 bytes of memory to
    //   parse." and "FAILURE! The received xml payload has too many attributes to parse." for the
    //   other two bounds (nothing is parsed);
    // - "FAILURE! The configuration xml file would be larger than 67108864 bytes." when the file
    //   form would be;
    // - "FAILURE! A value decodes to bytes that the configuration xml file cannot hold: neither as
    //   plain text nor as CDATA would it read back unchanged." when a value would read back
    //   changed, or the file would not load again with a value in a form not sure to keep it;
    // - "FAILURE! The configuration xml file would not read back as the document sent: " followed
    //   by "its XML declaration would change." (the declarations before the root), "an element,
    //   attribute, comment or text other than a value would change." (any other markup), or "it
    //   would not load." (with every value in a form sure to keep it);
    // - "FAILURE! Unable to save configuration xml file" when the file could not be replaced (it
    //   is then unchanged, or, where not even the old document could be written back at once,
    //   left to the journal, which puts it back by the next start).
    // `payload` is left empty, without memory.
    std::string process(std::vector<char>& payload) override;

private:
    std::string save(std::vector<char>& payload);

    std::unique_ptr<ValueElementEncoderDecoder> decoder_;
    [[maybe_unused]] CommandProcessorFactory* factory_;
    ConfigurationFileAccess* configuration_;
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_SAVECONFIGURATIONCOMMANDPROCESSOR_H
