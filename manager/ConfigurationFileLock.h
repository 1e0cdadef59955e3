// ConfigurationFileLock: the one mutex of the process that every reader and writer of the agent's
// configuration file holds while it acts on the file: a save (the backup before it, the restore
// after a failure), get_configuration while it loads the file, and the configuration watch
// while it checks the file and runs the agent's commands. So nothing reads a file that a save is
// half-way through writing in place, and each of them keeps the rule of RewriteJournal.h under
// it. The watch only tries it, and skips its cycle while a save holds it; a save or a read waits
// for it at most kWait, so that an agent command that hangs never holds the Listener for long.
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
    static constexpr std::chrono::seconds kWait{30};

    static std::timed_mutex& mutex();
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H
