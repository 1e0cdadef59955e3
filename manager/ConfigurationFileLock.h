// ConfigurationFileLock: the one mutex of the process that a save holds while it writes the
// agent's configuration file (the backup before it, the restore after a failure) and that the
// configuration watch holds while it checks the file and runs the agent's commands. So the watch
// never digests, nor starts the agent on, a file that a save is half-way through writing in
// place.
//
// Threads: any; the mutex comes before the logger's.
#ifndef QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H
#define QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H

#include <mutex>

namespace quillmark {

class ConfigurationFileLock {
public:
    static std::mutex& mutex();
};

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_CONFIGURATIONFILELOCK_H
