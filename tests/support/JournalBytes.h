// The journal that a rewrite in place leaves beside its file (new contents, old contents,
// trailer naming the file), made here without the code under test, so that a test plants one as
// the daemon would leave it and checks the format on the way.
#ifndef QM_TESTS_SUPPORT_JOURNALBYTES_H
#define QM_TESTS_SUPPORT_JOURNALBYTES_H

#include <string>

namespace qmtest {

// The bytes of a journal with `newContents` and `oldContents`, made for the file at
// `forFile` (its device and inode; the file must exist).
std::string journalBytes(const std::string& newContents, const std::string& oldContents,
                         const std::string& forFile);

// Writes journalBytes at `path`, mode 0600 and this process's own, as a rewrite leaves it.
// The journal is for `forFile`; empty: the file whose journal name `path` is
// (".<name>.ready" beside it).
void writeJournal(const std::string& path, const std::string& newContents,
                  const std::string& oldContents, const std::string& forFile = "");

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_JOURNALBYTES_H
