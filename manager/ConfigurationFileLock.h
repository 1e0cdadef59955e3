// ConfigurationFileLock: the one mutex of the process that a save holds while it writes the
// agent's configuration file (the backup before it, the restore after a failure) and that the
// configuration watch holds while it checks the file and runs the agent's commands. So the watch
// never digests, nor starts the agent on, a file that a save is half-way through writing in
// place. The watch only tries it, and skips its cycle while a save holds it; a save waits for it
// at most kSaveWait, so that an agent command that hangs never holds the Listener for long.
//
// Threads: any; the mutex comes before the logger's.
#ifndef QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H
#define QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H

#include <chrono>
#include <mutex>

namespace quillmark {

class ConfigurationFileLock {
public:
    // As long as the stop waits for an agent command.
    static constexpr std::chrono::seconds kSaveWait{30};

    static std::timed_mutex& mutex();
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H
