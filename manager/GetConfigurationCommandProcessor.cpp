/*
 * Serves get_configuration: process() loads the configured file through load(), which waits at
 * most ConfigurationFileLock::kWait for the lock and then parses the file only after its rewrite
 * journal has been dealt with. The encoder then rewrites the values of the tree in memory, and a
 * stream printer turns it into the reply. A failed load gives a failure text that names the path.
 */
#include "GetConfigurationCommandProcessor.h"

#include "ConfigurationFileLock.h"
#include "ResultText.h"
#include "ValueElementEncoderDecoder.h"

#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/ConfigurationFileRecovery.h"
#include "quillmark/Log.h"
#include "quillmark/XmlFile.h"

#include <tinyxml.h>

#include <mutex>

namespace quillmark {

GetConfigurationCommandProcessor::GetConfigurationCommandProcessor(
    ValueElementEncoderDecoder* encoder, ConfigurationFileAccess* configuration)
    : encoder_(encoder), configuration_(configuration) {}

GetConfigurationCommandProcessor::~GetConfigurationCommandProcessor() {}

std::string GetConfigurationCommandProcessor::process(std::vector<char>& /*payload*/) {
    // The name is fetched on every request, so a changed setting takes effect at the next one.
    const std::string path = configuration_->getFileName();
    TiXmlDocument document(path);
    std::string reply;
    if (!load(path, document)) {
        reply = failureText("Unable to load the following xml configuration file: " + path);
    } else {
        // Only the tree in memory changes; the file on disk keeps its plain values.
        encoder_->encode(document);
        // What the stream output operator prints (it runs this printer), without the copies
        // through a string stream.
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        document.Accept(&printer);
        reply = printer.Str();
    }
    QM_LOG_DEBUG("GetConfiguration result: " << reply);
    return reply;
}

bool GetConfigurationCommandProcessor::load(const std::string& path, TiXmlDocument& document) {
    // Never while a save writes the file, nor while its journal guards it.
    std::unique_lock<std::timed_mutex> reading(ConfigurationFileLock::mutex(),
                                               ConfigurationFileLock::kWait);
    if (!reading.owns_lock()) {
        QM_LOG_ERROR("The configuration watch has been running the agent's commands for "
                     << ConfigurationFileLock::kWait.count() << " s; " << path << " is not read.");
        return false;
    }
    // The && skips the parse when rollBackAndLog fails, so a guarded file is never read.
    return rollBackAndLog(path) && loadXmlFile(path, document);
}

}  // namespace quillmark
