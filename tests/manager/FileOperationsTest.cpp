/*
 * Drives NonWindowsFileOperations against real files. It takes every path from the
 * ManagerInstallationRoot of a ConfigurationFileAccess: the temp directory, the package inside it
 * and the upgrade script. The fixture writes a fresh configuration file for each operations
 * object, so each object sees only its own root, and it restores the working directory, which
 * unzipFile changes. Roots holding spaces, quotes and $( ) check that a root reaches the shell as
 * one word. FIFOs, missing paths, directories and a file-size limit check that failures come back
 * as FAILURE! texts and leave the existing files as they were.
 */
#include "FileOperations.h"
#include "other/NonWindowsFileOperations.h"

#include "ResultText.h"
#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/FileHandle.h"
#include "support/BoundedFifo.h"
#include "support/FileModes.h"
#include "support/FileSizeLimit.h"
#include "support/JournalBytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using qmtest::currentDirectory;
using qmtest::namesIn;

namespace fs = std::filesystem;
using quillmark::ConfigurationFileAccess;
using quillmark::DataRange;
using quillmark::NonWindowsFileOperations;

namespace {

// The single text that both writeFile and appendFile return for each failure below, whether the
// cause is a missing directory, a directory, a FIFO or the size limit.
const char kWriteFailure[] = "FAILURE! Unable to write upgrade file";

// Escapes only &, < and >, which is enough for text inside <value>; quotes and the apostrophe of
// awkwardRoot pass through unchanged.
std::string xmlEscaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Bytes that change with position, so a copy that is shifted, cut or padded differs from the
// original. For example, i = 1 gives 7919 >> 3 = 989, which the cast keeps as its low byte, 221.
std::string patternedBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// The range points into `bytes`, so the vector has to outlive the call that uses it.
DataRange rangeOf(const std::vector<char>& bytes) { return DataRange(bytes.begin(), bytes.end()); }

// Owns a temp directory, the configuration files written into it and the process's working
// directory, which unzipFile changes.
class FileOperationsTest : public ::testing::Test {
protected:
    // Saved before any test body runs, so the relative-root case and the unzip cases can compare
    // against it.
    void SetUp() override { savedDirectory_ = currentDirectory(); }
    // Restores the working directory that unzipFile moved into the temp directory, so the next
    // test does not start from inside a directory that is about to be removed.
    void TearDown() override { ASSERT_EQ(0, ::chdir(savedDirectory_.c_str())); }

    // A configuration whose "ManagerInstallationRoot" is `root`; without a root the key is
    // missing.
    ConfigurationFileAccess& configurationWithRoot(const std::string* root) {
        // Each call gets a new file named by the count so far, so the first call of a test writes
        // config0.xml, which is why that name shows up in the directory listing of
        // CopiesAFileOverItsTarget.
        const std::string path =
            dir_.file("config" + std::to_string(configurations_.size()) + ".xml");
        std::string xml =
            "<?xml version=\"1.0\"?>\n<quillmark_agentd_config><GeneralProperties>"
            "<prop><key>ManagerPort</key><value>8044</value></prop>";
        // A null root leaves the key out, while an empty string writes the key with an empty
        // value; the temp-directory test expects the same default for both.
        if (root != nullptr) {
            xml += "<prop><key>ManagerInstallationRoot</key><value>" + xmlEscaped(*root) +
                   "</value></prop>";
        }
        xml += "</GeneralProperties></quillmark_agentd_config>\n";
        qmtest::writeFile(path, xml);
        // The objects are held through unique_ptr, so the references handed out stay valid while
        // the vector grows and reallocates.
        configurations_.push_back(std::make_unique<ConfigurationFileAccess>(path, false));
        // A configuration that fails to load is reported here, but the caller still gets it and
        // goes on.
        EXPECT_TRUE(configurations_.back()->isLoaded());
        return *configurations_.back();
    }
    ConfigurationFileAccess& configurationWithRoot(const std::string& root) {
        return configurationWithRoot(&root);
    }

    // An installation root below the temp directory whose name the shell would split.
    std::string awkwardRoot() const { return dir_.file("inst it's"); }

    qmtest::TempDir dir_;
    std::string savedDirectory_;
    // Owns every configuration that this test made, for as long as the operations objects that
    // point at them.
    std::vector<std::unique_ptr<ConfigurationFileAccess>> configurations_;
};

TEST_F(FileOperationsTest, WorksOutTheTempDirectoryFromTheInstallationRoot) {
    const std::string empty;
    struct Case {
        const char* label;
        const std::string* root;
        std::string temp;
    };
    const std::string plain = "/srv/qm";
    const std::string slashed = "/srv/qm/";
    const std::string relative = "srv/qm";
    // The relative case resolves against savedDirectory_: "srv/qm" turns into savedDirectory_ +
    // "/srv/qm/temp".
    const std::vector<Case> cases = {
        {"plain root", &plain, "/srv/qm/temp"},
        {"root with trailing slash", &slashed, "/srv/qm/temp"},
        // Taken from the working directory the object was made in.
        {"relative root", &relative, savedDirectory_ + "/srv/qm/temp"},
        {"empty root", &empty, "/opt/quillmark/agent_manager/temp"},
        {"no root", nullptr, "/opt/quillmark/agent_manager/temp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new configuration file for each case, so no case sees an earlier case's root.
        NonWindowsFileOperations operations(&configurationWithRoot(c.root));
        EXPECT_EQ(c.temp, operations.tempDirectory());
        EXPECT_EQ(c.temp + "/p_redhat_64_.qmp", operations.packageFilePath("p_redhat_64_.qmp"));
        EXPECT_EQ(c.temp + "/quillmark_upgrade.sh", operations.upgradeScriptPath());
    }
}

TEST_F(FileOperationsTest, RecreatesTheTempDirectoryWithTheRootAsOneShellWord) {
    // Unquoted, the first root would remove keep/ beside the root and the third would create
    // the file "injected"; the second would be a shell syntax error.
    const std::string base = dir_.path();
    // A file beside the roots that an unquoted rm of the first root would delete.
    fs::create_directories(base + "/keep");
    qmtest::writeFile(base + "/keep/precious.txt", "precious");
    const std::vector<std::string> roots = {
        base + "/keep " + base + "/root",
        base + "/it's " + base + "/root",
        base + "/$(touch " + base + "/injected)",
        base + "/plain/",
    };
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        // A stale file in an existing temp directory shows that the old directory is removed, not
        // just kept, when it is recreated.
        fs::create_directories(root + "/temp");
        qmtest::writeFile(root + "/temp/stale.txt", "stale");
        NonWindowsFileOperations operations(&configurationWithRoot(root));

        EXPECT_EQ("SUCCESS", operations.recreateTempDirectory());

        EXPECT_TRUE(fs::is_directory(root + "/temp"));
        EXPECT_TRUE(fs::is_empty(root + "/temp"));
        // Checked after every root, so damage done by any one of the roots is caught.
        EXPECT_EQ("precious", qmtest::readFile(base + "/keep/precious.txt"));
        EXPECT_FALSE(qmtest::fileExists(base + "/injected"));
    }
}

TEST_F(FileOperationsTest, RecreatingFailsWhenTheRootIsMissing) {
    const std::string root = dir_.file("missing root");
    NonWindowsFileOperations operations(&configurationWithRoot(root));

    EXPECT_EQ("FAILURE! Unable to create temp directory after previously deleting it",
              operations.recreateTempDirectory());
    // Nothing is created at the missing root, so recreating the directory does not create parent
    // directories.
    EXPECT_FALSE(qmtest::fileExists(root));
}

TEST_F(FileOperationsTest, RunsTheUpgradeScriptAndReportsItsExitStatus) {
    struct Case {
        const char* label;
        const char* exitStatus;  // null: no script
        const char* result;
    };
    const std::vector<Case> cases = {
        {"script exits 0", "0", "SUCCESS"},
        {"script exits 1", "1", "FAILURE! Unable to execute quillmark upgrade script file"},
        {"no script", nullptr, "FAILURE! Unable to make the quillmark upgrade script executable."},
    };
    const std::string temp = awkwardRoot() + "/temp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case, so the "ran" file and the script left by an earlier case cannot
        // make a later case pass.
        fs::remove_all(awkwardRoot());
        fs::create_directories(temp);
        const std::string script = temp + "/quillmark_upgrade.sh";
        if (c.exitStatus != nullptr) {
            // The script writes "ran" beside itself through "$0", which only works if it was
            // started by its full path under the awkward root.
            qmtest::writeFile(script,
                              std::string("#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\n"
                                          "exit ") +
                                  c.exitStatus + "\n");
            // The script starts without any execute bit, so success depends on runUpgradeScript
            // making it executable; the check below expects exactly 0755 afterwards.
            ASSERT_EQ(0, ::chmod(script.c_str(), 0600));
        }
        NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));

        // With no script, making it executable fails first, so the "executable" message is
        // expected rather than the "execute" one.
        EXPECT_EQ(c.result, operations.runUpgradeScript());

        if (c.exitStatus != nullptr) {
            struct stat info;
            ASSERT_EQ(0, ::stat(script.c_str(), &info));
            EXPECT_EQ(0755u, info.st_mode & 07777);
            EXPECT_EQ("ran\n", qmtest::readFile(temp + "/ran"));
        }
    }
}

TEST_F(FileOperationsTest, WritesAndAppendsPackageChunks) {
    fs::create_directories(awkwardRoot() + "/temp");
    NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
    const std::string package = operations.packageFilePath("p_redhat_64_.qmp");
    // The NUL, comma and parenthesis check that the bytes are stored as they are, not as a C
    // string; the expected strings below need explicit lengths for the same reason.
    const std::vector<char> first = {'a', 'b', '\0', ',', ')'};
    const std::vector<char> second = {'d', 'e'};
    const std::vector<char> none;

    EXPECT_EQ("SUCCESS", operations.writeFile("p_redhat_64_.qmp", rangeOf(first)));
    EXPECT_EQ(std::string("ab\0,)", 5), qmtest::readFile(package));
    EXPECT_EQ("SUCCESS", operations.appendFile("p_redhat_64_.qmp", rangeOf(second)));
    EXPECT_EQ(std::string("ab\0,)de", 7), qmtest::readFile(package));
    // An empty append leaves the package unchanged, while an empty write at 455 truncates it to
    // nothing.
    EXPECT_EQ("SUCCESS", operations.appendFile("p_redhat_64_.qmp", rangeOf(none)));
    EXPECT_EQ(std::string("ab\0,)de", 7), qmtest::readFile(package));
    EXPECT_EQ("SUCCESS", operations.writeFile("p_redhat_64_.qmp", rangeOf(none)));
    EXPECT_EQ("", qmtest::readFile(package));

    // Appending to a package that does not exist yet creates it.
    EXPECT_EQ("SUCCESS", operations.appendFile("new_redhat_64_.qmp", rangeOf(second)));
    EXPECT_EQ("de", qmtest::readFile(operations.packageFilePath("new_redhat_64_.qmp")));
}

TEST_F(FileOperationsTest, ChunkWritesThatCannotCompleteAreFailures) {
    // 64 KiB, larger than either file-size limit used below, so a write under a limit fails
    // part-way through the chunk.
    const std::vector<char> chunk(64 * 1024, 'c');
    const std::string root = awkwardRoot();
    fs::create_directories(root);
    NonWindowsFileOperations operations(&configurationWithRoot(root));

    // No temp directory yet.
    EXPECT_EQ(kWriteFailure, operations.writeFile("p.qmp", rangeOf(chunk)));
    EXPECT_EQ(kWriteFailure, operations.appendFile("p.qmp", rangeOf(chunk)));
    // Neither call creates the temp directory that is missing.
    EXPECT_FALSE(qmtest::fileExists(root + "/temp"));

    // A directory where the package would be is refused just like a missing directory.
    fs::create_directories(root + "/temp/a directory");
    EXPECT_EQ(kWriteFailure, operations.writeFile("a directory", rangeOf(chunk)));

    // A FIFO in the package's place is refused at once, whether a reader holds it or not.
    const qmtest::BoundedFifo fifo(root + "/temp/f.qmp");
    EXPECT_EQ(kWriteFailure, operations.writeFile("f.qmp", rangeOf(chunk)));
    EXPECT_EQ(kWriteFailure, operations.appendFile("f.qmp", rangeOf(chunk)));
    {
        // O_NONBLOCK lets the reader's open return even though no writer exists; once a reader
        // holds the FIFO, opening it for writing could succeed, so these two calls check that the
        // refusal does not depend on that open failing.
        const quillmark::Descriptor reader(
            ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.isOpen());
        EXPECT_EQ(kWriteFailure, operations.writeFile("f.qmp", rangeOf(chunk)));
        EXPECT_EQ(kWriteFailure, operations.appendFile("f.qmp", rangeOf(chunk)));
        char byte;
        // With no writer and no data, the nonblocking read returns 0 for end of file; any byte
        // read would have come from the chunk.
        EXPECT_EQ(0, ::read(reader.get(), &byte, 1)) << "a chunk went into the FIFO";
    }

    // The disk fills up within the chunk.
    EXPECT_EQ(kWriteFailure, qmtest::runWithFileSizeLimit(8192, [&] {
                  return operations.writeFile("p.qmp", rangeOf(chunk));
              }));
    EXPECT_EQ(kWriteFailure, qmtest::runWithFileSizeLimit(8192, [&] {
                  return operations.appendFile("p.qmp", rangeOf(chunk));
              }));
}

TEST_F(FileOperationsTest, AChunkThatFailsPartWayLeavesThePackageAsBefore) {
    fs::create_directories(awkwardRoot() + "/temp");
    NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
    const std::string package = operations.packageFilePath("p_redhat_64_.qmp");
    // 5000 earlier bytes: under the 16 KiB limit an append could get 16384 - 5000 = 11384 bytes of
    // the chunk in before it fails, and the test expects those bytes to be gone.
    const std::string earlier = patternedBytes(5000);
    const std::vector<char> chunk(64 * 1024, 'c');
    struct Case {
        const char* label;
        bool append;
        std::string left;  // what the package holds after the failure
    };
    // A failed write leaves an empty package, with neither the old 5000 bytes nor the part of the
    // chunk that fit; a failed append leaves the earlier bytes exactly.
    const std::vector<Case> cases = {
        {"write", false, ""},
        {"append", true, earlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::writeFile(package, earlier);
        auto store = [&] {
            return c.append ? operations.appendFile("p_redhat_64_.qmp", rangeOf(chunk))
                            : operations.writeFile("p_redhat_64_.qmp", rangeOf(chunk));
        };

        // The file may not grow past 16 KiB, so the write stops within the chunk.
        EXPECT_EQ(kWriteFailure, qmtest::runWithFileSizeLimit(16 * 1024, store));
        EXPECT_EQ(c.left, qmtest::readFile(package));

        // Without the limit the same call succeeds, which shows the failed attempt left nothing in
        // the way.
        ASSERT_EQ("SUCCESS", store());
        EXPECT_EQ(c.left + std::string(chunk.begin(), chunk.end()), qmtest::readFile(package));
    }
}

TEST_F(FileOperationsTest, CopiesAFileOverItsTarget) {
    NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
    const std::string target = dir_.file("config.xml.bak");
    // An empty source and a 200 KiB source, each copied over an existing, different target.
    for (const std::string& contents : {std::string(), patternedBytes(200 * 1024)}) {
        SCOPED_TRACE("source of " + std::to_string(contents.size()) + " bytes");
        qmtest::writeFile(dir_.file("config.xml"), contents);
        qmtest::writeFile(target, "the previous backup");

        EXPECT_EQ("SUCCESS", operations.copyFile(dir_.file("config.xml"), target));
        EXPECT_EQ(contents, qmtest::readFile(target));
    }
    // With the target removed, the copy creates it from the source left by the last loop pass.
    fs::remove(target);
    EXPECT_EQ("SUCCESS", operations.copyFile(dir_.file("config.xml"), target));
    EXPECT_EQ(patternedBytes(200 * 1024), qmtest::readFile(target));
    // Only the source, the target and the fixture's config0.xml remain, so the copy leaves no
    // temporary file behind.
    EXPECT_EQ((std::set<std::string>{"config.xml", "config.xml.bak", "config0.xml"}),
              namesIn(dir_.path()));
}

// A copy is readable by no more users than its source, whatever the target was before and
// whatever the umask.
TEST_F(FileOperationsTest, CopyGivesTheTargetTheSourcesModeAndOwner) {
    NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
    const std::string source = dir_.file("config.xml");
    const std::string target = dir_.file("config.xml.bak");
    struct Case {
        const char* label;
        mode_t sourceMode;
        uid_t sourceOwner;
        bool targetExists;
        const char* expected;
    };
    // The "wide target" row starts from a 0666 target owned by 4321, so the copy has to narrow the
    // target's mode and change its owner rather than keep them; the expected text is the octal
    // mode followed by uid:gid.
    const Case cases[] = {
        {"new target", 0640, 65534, false, "0640 65534:65534"},
        {"wide target", 0640, 65534, true, "0640 65534:65534"},
        {"root's source", 0600, 0, true, "0600 0:0"},
    };
    // Under umask 0 a newly created file could come out wider than its source, and under umask 077
    // narrower; the expected mode is the source's under both.
    for (const mode_t mask : {0, 077}) {
        qmtest::UmaskScope umask(mask);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (mask == 0 ? ", umask 0" : ", umask 077"));
            qmtest::writeFile(source, "user=admin\npassword=secret\n");
            ASSERT_TRUE(
                qmtest::setModeAndOwner(source, c.sourceMode, c.sourceOwner, c.sourceOwner));
            ::unlink(target.c_str());
            if (c.targetExists) {
                qmtest::writeFile(target, "the previous backup");
                ASSERT_TRUE(qmtest::setModeAndOwner(target, 0666, 4321, 4321));
            }

            EXPECT_EQ("SUCCESS", operations.copyFile(source, target));
            EXPECT_EQ("user=admin\npassword=secret\n", qmtest::readFile(target));
            EXPECT_EQ(c.expected, qmtest::modeAndOwner(target));
        }
    }
}

TEST_F(FileOperationsTest, CopyFailuresLeaveTheTargetAsItWas) {
    NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
    const std::string source = dir_.file("config.xml");
    const std::string target = dir_.file("config.xml.bak");
    // "SUCCESS" in the name ends up inside the failure texts, which contain the path, so the
    // isSuccessText check at 629 must not take them for success.
    const std::string directory = dir_.file("SUCCESS dir");
    fs::create_directory(directory);
    qmtest::writeFile(source, patternedBytes(64 * 1024));
    const std::string missing = dir_.file("missing/config.xml");
    // Opening a FIFO for reading can wait for a writer; the check at the end shows that the copy
    // never waited.
    const qmtest::BoundedFifo fifo(dir_.file("fifo.xml"));
    struct Case {
        const char* label;
        std::string source;
        std::string target;
        std::string result;
        long fileSizeLimit;  // 0: none
    };
    // A directory as the source opens but cannot be read, so it gets the "copy" message rather
    // than the "open" one; the disk-full row gets the same message from the size limit.
    const std::vector<Case> cases = {
        {"source missing", missing, target,
         "FAILURE! Unable to open " + missing + " for copy operation.", 0},
        {"target directory missing", source, missing,
         "FAILURE! Unable to open " + missing + " for copy operation.", 0},
        {"target is a directory", source, directory,
         "FAILURE! Unable to open " + directory + " for copy operation.", 0},
        {"source is a FIFO", fifo.path(), target,
         "FAILURE! Unable to open " + fifo.path() + " for copy operation.", 0},
        {"source cannot be read", directory, target,
         "FAILURE! Unable to copy " + directory + " to " + target + ".", 0},
        {"disk full", source, target, "FAILURE! Unable to copy " + source + " to " + target + ".",
         8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::writeFile(target, "the previous backup");
        // The listing taken before the call shows at 631 that a failed copy leaves no partial or
        // temporary file behind.
        const std::set<std::string> before = namesIn(dir_.path());

        const std::string result = c.fileSizeLimit == 0
                                       ? operations.copyFile(c.source, c.target)
                                       : qmtest::runWithFileSizeLimit(c.fileSizeLimit, [&] {
                                             return operations.copyFile(c.source, c.target);
                                         });

        EXPECT_EQ(c.result, result);
        EXPECT_FALSE(quillmark::isSuccessText(result));
        EXPECT_EQ("the previous backup", qmtest::readFile(target));
        EXPECT_EQ(before, namesIn(dir_.path()));
        // Nothing was written into the directory when it was given as the target.
        EXPECT_TRUE(fs::is_empty(directory));
    }
    EXPECT_FALSE(fifo.releasedAWaitingReader()) << "the copy waited for a writer";
}

// A source that a rewrite in place left cut (the process was killed part-way) gets its old
// contents back from its journal before it is copied, so that the copy is whole too; a ready
// file that an edit of the source outdated is set aside and logged, and the source is copied as
// it is.
TEST_F(FileOperationsTest, CopyRollsBackAnInterruptedRewriteOfItsSourceFirst) {
    // A document of at least 100 KiB, so that its cut and the old contents can be told apart at 70
    // and 80 KiB.
    std::string whole = "<quillmark_agentd_config>";
    while (whole.size() < 100 * 1024) whole += "<prop><key>k</key><value>v</value></prop>";
    whole += "</quillmark_agentd_config>";
    const std::string old = patternedBytes(90 * 1024);
    // A 90 KiB file: the first 70 KiB of the new document, then the old contents from 70 KiB on,
    // which is what a rewrite in place stopped at 70 KiB leaves behind.
    const std::string cut = whole.substr(0, 70 * 1024) + old.substr(70 * 1024);
    struct Case {
        const char* label;
        std::string readyNew;
        std::string source;
        std::string copied;
        const char* logged;
    };
    const Case cases[] = {
        {"a whole document", whole, cut, old, "Restored the old contents of "},
        {"a cut document", whole.substr(0, 80 * 1024), cut, old, "Restored the old contents of "},
        {"over a source edited since", whole, cut + "edited", cut + "edited", "Refused "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::TempDir dir;
        NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));
        const std::string source = dir.file("config.xml");
        const std::string target = dir.file("config.xml.bak");
        qmtest::writeFile(source, c.source);
        qmtest::writeJournal(dir.file(".config.xml.ready"), c.readyNew, old);
        qmtest::LogCapture log;

        EXPECT_EQ("SUCCESS", operations.copyFile(source, target));
        // EXPECT_TRUE on == keeps these files of 90 KiB and more out of the failure message.
        EXPECT_TRUE(c.copied == qmtest::readFile(source));
        EXPECT_TRUE(c.copied == qmtest::readFile(target));
        EXPECT_TRUE(log.hasPrefix(c.logged)) << log.text();
        // The journal file is gone whether it was applied or refused.
        EXPECT_FALSE(qmtest::fileExists(dir.file(".config.xml.ready")));
        // A refused journal is never taken up later.
        EXPECT_EQ("SUCCESS", operations.copyFile(source, target));
        EXPECT_TRUE(c.copied == qmtest::readFile(source));
    }
}

TEST_F(FileOperationsTest, UnzipsThePackageIntoTheTempDirectory) {
    const std::string temp = awkwardRoot() + "/temp";
    struct Case {
        const char* label;
        bool corrupt;
        bool package;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"sound package", false, true, "SUCCESS"},
        {"damaged entry", true, true, "FAILURE! Unable to extract target compressed upgrade file"},
        {"no package", false, false, "FAILURE! Unable to open target compressed upgrade file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A successful unzip leaves the process in the temp directory, so each case starts again
        // from the saved directory before that directory is removed.
        ASSERT_EQ(0, ::chdir(savedDirectory_.c_str()));
        fs::remove_all(awkwardRoot());
        fs::create_directories(temp);
        const std::string package = temp + "/p_redhat_64_.qmp";
        if (c.package) {
            ASSERT_TRUE(qmtest::ZipBuilder()
                            .addFile("quillmark_upgrade.sh", "#!/bin/sh\nexit 0\n")
                            .addFile("lib/payload.bin", patternedBytes(30000))
                            .writeTo(package));
            // The package is damaged after it is written, in the data of one entry, so opening it
            // still works and the extraction fails.
            if (c.corrupt) qmtest::corruptEntryData(package, "lib/payload.bin");
        }
        NonWindowsFileOperations operations(&configurationWithRoot(awkwardRoot()));

        EXPECT_EQ(c.result, operations.unzipFile("p_redhat_64_.qmp"));

        if (c.package) {
            // canonical resolves symbolic links in the temp path; the damaged case also ends in
            // the temp directory, because opening the package succeeded.
            EXPECT_EQ(fs::canonical(temp), fs::canonical(currentDirectory()));
            EXPECT_EQ("#!/bin/sh\nexit 0\n", qmtest::readFile(temp + "/quillmark_upgrade.sh"));
        } else {
            // When the package cannot be opened, the working directory is left where it was.
            EXPECT_EQ(savedDirectory_, currentDirectory());
        }
        if (!c.corrupt && c.package) {
            // lib/payload.bin is expected at the top of the temp directory, not under lib/.
            EXPECT_EQ(patternedBytes(30000), qmtest::readFile(temp + "/payload.bin"));
        }
    }
}

}  // namespace
