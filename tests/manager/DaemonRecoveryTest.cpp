// End-to-end runs of the real daemon on a configuration that a save writes over in place (a
// file bind-mounted on its own), and beside journals planted where a save leaves its own:
// what a save killed, failed or refused part-way leaves behind, and what the next start and the
// next saves make of it.
#include "DaemonFixture.h"

#include "support/JournalBytes.h"
#include "support/ScopedMount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace daemontest;

namespace {

// The names in `directory` of the journals that recoveries refused and set aside.
std::vector<std::string> setAsideIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const std::string& name : qmtest::namesIn(directory)) {
        if (name.find(".ready.refused-") != std::string::npos) names.push_back(name);
    }
    return names;
}

std::string saveRequest(const std::string& document) {
    return qmtest::framedMessage("save_configuration " + document);
}

// Saves onto a configuration file bind-mounted on its own, so that each one is written over the
// file in place, each killed with SIGKILL once that rewrite has begun (the file's journal name has
// appeared) and at a different point of it: every restart starts, having rolled the rewrite
// back, and serves the document saved before, read from a whole file; a save whose journal
// was gone before the kill had counted, and is served whole.
TEST_F(DaemonTest, EveryRestartAfterASaveInPlaceWasKilledLoadsAWholeDocument) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string mounted = dir_.file("mounted.xml");
    const qmtest::ScopedMount mount = bindMountedConfiguration(files_, port, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    const std::string journal = dir_.file(".quillmark_agentd.xml.ready");
    pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);

    const int killDelaysMs[] = {0, 2, 5, 10};
    int round = 0;
    for (const int delay : killDelaysMs) {
        ++round;
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string generation = "generation-" + std::to_string(round);
        // A large comment makes the rewrite take long enough for the kill to land inside it;
        // its size and letter change from round to round, so that a cut file shows.
        const std::string filler =
            "<!--" + std::string((round % 2 == 0 ? 8 : 12) << 20, 'a' + round) + "-->";
        const std::string save = qmtest::framedMessage(
            "save_configuration " + savedSettings(files_, port, {{"Generation", generation}}) +
            filler);
        const std::string before = contentsOrEmpty(mounted);
        const std::string reply =
            killWhileWrittenInPlace(pid, port, save, journal, std::chrono::milliseconds(delay));
        EXPECT_TRUE(reply.empty() || reply == qmtest::framedMessage("SUCCESS")) << reply;
        const bool interrupted = qmtest::fileExists(journal);
        ::unlink(files_.pid.c_str());

        pid = startDaemon(files_);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(qmtest::fileExists(journal));
        // The log holds every round: this start's lines follow its last "Starting" line.
        const std::string log = contentsOrEmpty(files_.log);
        const std::string::size_type started =
            log.rfind("\tStarting Quillmark Agent Manager service.\n");
        ASSERT_NE(std::string::npos, started);
        EXPECT_EQ(interrupted, log.find(journal, started) != std::string::npos)
            << log.substr(started);
        const std::string file = contentsOrEmpty(mounted);
        const bool counted = file.find("<value>" + generation + "</value>") != std::string::npos;
        EXPECT_NE(interrupted, counted);
        if (counted) {
            EXPECT_TRUE(endsWith(file, filler + "\n")) << "the file is cut";
        } else {
            EXPECT_TRUE(before == file) << "the old document is not back whole";
        }
        EXPECT_EQ(counted,
                  request(port, "get_configuration\n").find("<value>" + base64(generation)) !=
                      std::string::npos);
    }
}

// What stands at the configuration's journal name decides the start. What cannot have guarded
// the file as it is (a FIFO, a cut file) is refused, logged once and set aside; a journal whose
// old contents the file holds already changes nothing, whatever its new contents; the daemon
// then starts on its own configuration file. A whole journal of the file that is not applied
// (a symbolic link to one, one made for another file) stops the start: standard error names it
// and says how to keep the file as it is, and once it is removed the daemon starts on the file.
TEST_F(DaemonTest, StartsOnItsOwnConfigurationBesideAPlantedJournalOrSaysWhyNot) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string journal = dir_.file(".quillmark_agentd.xml.ready");
    const std::string planted = dir_.file("planted.xml");
    const std::string plantedText = files_.text(port, DaemonFiles::prop("Hostname", "planted"));
    qmtest::writeFile(planted, plantedText);
    ASSERT_EQ(0, ::chmod(planted.c_str(), 0600));
    const std::string own = files_.text(port);
    // A document the size of which no save writes: 70 MiB of one comment.
    const std::string large = plantedText + "<!--" + std::string(70u << 20, 'c') + "-->";
    const std::string plantedJournal = dir_.file("planted.ready");
    struct Case {
        const char* label;
        std::function<int()> plant;
        std::string refusal;     // set aside, and the start goes on
        std::string notApplied;  // the start stops
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(journal.c_str(), 0600); }, "it is not a regular file", ""},
        {"a cut document",
         [&] {
             qmtest::writeFile(journal, plantedText.substr(0, 300));
             return ::chmod(journal.c_str(), 0600);
         },
         "it does not end in the trailer of a journal", ""},
        {"a journal of a cut document",
         [&] {
             qmtest::writeJournal(journal, plantedText.substr(0, 100), own);
             return 0;
         },
         "", ""},
        {"a journal of 70 MiB",
         [&] {
             qmtest::writeJournal(journal, large, own);
             return 0;
         },
         "", ""},
        {"a symbolic link to a journal of the file",
         [&] {
             qmtest::writeJournal(plantedJournal, own, plantedText, files_.configuration);
             return ::symlink(plantedJournal.c_str(), journal.c_str());
         },
         "", "it is a symbolic link, which is never followed"},
        {"a whole journal of another file",
         [&] {
             qmtest::writeJournal(journal, own, plantedText, planted);
             return 0;
         },
         "", "it was made for another file (inode "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::writeFile(files_.configuration, own);
        ASSERT_EQ(0, c.plant());

        if (!c.notApplied.empty()) {
            const qmtest::ProcessResult refused = launch(files_.configuration);
            EXPECT_EQ(255, refused.exitStatus);
            EXPECT_EQ(0u, refused.standardError.rfind(
                              journal + " may be the journal of an interrupted rewrite of " +
                                  files_.configuration + ", but is not applied: " + c.notApplied,
                              0))
                << refused.standardError;
            EXPECT_NE(std::string::npos,
                      refused.standardError.find("; remove " + journal + " to keep it as it is."))
                << refused.standardError;
            EXPECT_FALSE(qmtest::fileExists(files_.pid));
            EXPECT_EQ(own, contentsOrEmpty(files_.configuration));
            EXPECT_TRUE(qmtest::fileExists(journal));
            ASSERT_EQ(0, ::unlink(journal.c_str()));
        }
        const pid_t pid = startDaemon(files_);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(std::string::npos, request(port, "get_configuration\n").find(base64("planted")));
        EXPECT_EQ(own, contentsOrEmpty(files_.configuration));
        const std::size_t refusals = c.refusal.empty() ? 0u : 1u;
        EXPECT_EQ(refusals, errorLinesWith("|\tRefused " + journal + " as the journal of " +
                                           files_.configuration + ": " + c.refusal));
        EXPECT_FALSE(qmtest::fileExists(journal));
        const std::vector<std::string> aside = setAsideIn(dir_.path());
        EXPECT_EQ(refusals, aside.size());

        ASSERT_EQ(0, ::kill(pid, SIGTERM));
        ASSERT_TRUE(waitForExit(pid).has_value());
        for (const std::string& name : aside) ::unlink(dir_.file(name).c_str());
        ::unlink(files_.log.c_str());
    }
}

// A journal planted beside the configuration or beside its backup while the daemon runs,
// holding a cut document, a document without its trailer, or one larger than a save writes,
// never reaches either file: the backup step of a save rolls back the journals (the file
// holds their old contents already) and refuses once, and sets aside, what is not one; the
// restart serves the document saved last.
TEST_F(DaemonTest, PlantedJournalsReachNeitherTheConfigurationNorItsBackup) {
    unsigned short port = 0;
    pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string backup = files_.configuration + ".bak";
    const std::string planted = files_.text(port, DaemonFiles::prop("Hostname", "planted"));
    const std::string cut = planted.substr(0, planted.size() / 3);
    const std::string large = planted + "<!--" + std::string(70u << 20, 'c') + "-->";
    struct Case {
        const char* label;
        std::function<void(const std::string& journal, const std::string& target)> plant;
        bool refused;
    };
    const Case plants[] = {
        {"a journal of a cut document",
         [&](const std::string& journal, const std::string& target) {
             qmtest::writeJournal(journal, cut, contentsOrEmpty(target), target);
         },
         false},
        {"a cut document without a trailer",
         [&](const std::string& journal, const std::string&) {
             qmtest::writeFile(journal, cut);
             ::chmod(journal.c_str(), 0600);
         },
         true},
        {"a journal of 70 MiB",
         [&](const std::string& journal, const std::string& target) {
             qmtest::writeJournal(journal, large, contentsOrEmpty(target), target);
         },
         false},
    };
    int round = 0;
    std::size_t refusedRounds = 0;
    for (const std::string& target : {files_.configuration, backup}) {
        for (const Case& c : plants) {
            ++round;
            SCOPED_TRACE(std::string(c.label) + " beside " + target);
            const std::string::size_type slash = target.rfind('/');
            const std::string journal =
                target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".ready";
            if (!qmtest::fileExists(target)) qmtest::writeFile(target, files_.text(port));
            c.plant(journal, target);
            const std::string generation = "saved-" + std::to_string(round);
            const std::string refusal =
                "|\tRefused " + journal + " as the journal of " + target + ": ";
            const std::size_t refusedBefore = errorLinesWith(refusal);

            EXPECT_EQ(qmtest::framedMessage("FAILURE! Unable to parse the received xml payload."),
                      request(port, saveRequest("<quillmark_agentd_config><unclosed>")));
            EXPECT_EQ(qmtest::framedMessage("SUCCESS"),
                      request(port, saveRequest(savedSettings(files_, port,
                                                              {{"Generation", generation}}))));
            for (const std::string& file : {files_.configuration, backup}) {
                EXPECT_EQ(std::string::npos, contentsOrEmpty(file).find("planted")) << file;
            }
            EXPECT_NE(std::string::npos,
                      contentsOrEmpty(files_.configuration).find("<value>" + generation));
            EXPECT_FALSE(qmtest::fileExists(journal));
            refusedRounds += c.refused ? 1 : 0;
            EXPECT_EQ(refusedBefore + (c.refused ? 1 : 0), errorLinesWith(refusal));
            EXPECT_EQ(refusedRounds, setAsideIn(dir_.path()).size());
        }
    }
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    ASSERT_TRUE(waitForExit(pid).has_value());
    pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_NE(std::string::npos,
              request(port, "get_configuration\n").find(base64("saved-" + std::to_string(round))));
}

// A save onto a configuration whose mount went read-only fails before a byte of it is written
// and leaves nothing behind: once the mount is writable again, an operator's edit of the file
// is what the next start loads.
TEST_F(DaemonTest, AFailedSaveOnAReadOnlyMountLeavesNothingThatRevertsAnEdit) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string mounted = dir_.file("mounted.xml");
    qmtest::ScopedMount mount = bindMountedConfiguration(files_, port, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(mount.setReadOnly(true));
    EXPECT_EQ(qmtest::framedMessage("FAILURE! Unable to save configuration xml file"),
              request(port, saveRequest(savedSettings(files_, port, {{"Lost", "save"}}))));
    EXPECT_EQ(files_.text(port), contentsOrEmpty(mounted));
    EXPECT_FALSE(qmtest::fileExists(dir_.file(".quillmark_agentd.xml.ready")));
    ASSERT_TRUE(mount.setReadOnly(false));

    const std::string edited = files_.text(port, DaemonFiles::prop("Hostname", "edited"));
    qmtest::writeFile(files_.configuration, edited);
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    ASSERT_TRUE(waitForExit(pid).has_value());
    pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(edited, contentsOrEmpty(mounted));
    EXPECT_NE(std::string::npos, request(port, "get_configuration\n").find(base64("edited")));
    EXPECT_EQ(std::string::npos, contentsOrEmpty(files_.log).find("interrupted rewrite"));
}

// A save killed while it writes the configuration in place leaves its journal; an operator
// who then edits the file by hand keeps the edit: the next start refuses the journal, which
// the edit outdated, logs why and sets it aside.
TEST_F(DaemonTest, AJournalThatAnEditOutdatedNeverRevertsIt) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string mounted = dir_.file("mounted.xml");
    const qmtest::ScopedMount mount = bindMountedConfiguration(files_, port, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    const std::string journal = dir_.file(".quillmark_agentd.xml.ready");
    pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);

    // A large comment makes the rewrite last long enough for the kill to land while it runs.
    const std::string filler = "<!--" + std::string(24u << 20, 'k') + "-->";
    killWhileWrittenInPlace(pid, port, saveRequest(savedSettings(files_, port) + filler), journal);
    if (!qmtest::fileExists(journal)) GTEST_SKIP() << "the save ended before the kill";
    const std::string edited = files_.text(port, DaemonFiles::prop("Hostname", "edited"));
    qmtest::writeFile(files_.configuration, edited);
    ::unlink(files_.pid.c_str());

    pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(edited, contentsOrEmpty(mounted));
    EXPECT_NE(std::string::npos, request(port, "get_configuration\n").find(base64("edited")));
    EXPECT_EQ(1u, errorLinesWith("|\tRefused " + journal + " as the journal of " +
                                 files_.configuration + ": "));
    EXPECT_NE(std::string::npos, contentsOrEmpty(files_.log).find("it was written since"));
    EXPECT_FALSE(qmtest::fileExists(journal));
    EXPECT_EQ(1u, setAsideIn(dir_.path()).size());
}

// A configuration bind-mounted from a nearly full file system: at every level of free room, a
// save of a document of 470 KB is answered SUCCESS with the new document in the file, or FAILURE
// with the old one whole, at once and after a restart, which never installs a refused save.
TEST_F(DaemonTest, EveryLevelOfFreeRoomLeavesTheOldOrTheNewDocumentWhole) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string small = dir_.file("small");
    ASSERT_EQ(0, ::mkdir(small.c_str(), 0755));
    const qmtest::ScopedMount tmpfs = qmtest::ScopedMount::tmpfs(small, 2u << 20);
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
    const std::string mounted = small + "/mounted.xml";
    const std::string filler = small + "/filler";
    const std::string old = files_.text(port);
    const qmtest::ScopedMount mount = bindMountedConfiguration(files_, port, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);

    const std::string large(460000, 'n');
    int saved = 0;
    int failed = 0;
    for (const std::size_t room :
         {0u, 64u << 10, 256u << 10, 448u << 10, 468u << 10, 480u << 10, 1u << 20}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        qmtest::writeFile(mounted, old);
        ::unlink(filler.c_str());
        ASSERT_TRUE(qmtest::fillFileSystem(filler));
        ASSERT_EQ(0, ::truncate(filler.c_str(),
                                static_cast<off_t>(qmtest::readFile(filler).size() - room)));
        const std::string generation = "room-" + std::to_string(room);

        const std::string reply =
            request(port, saveRequest(savedSettings(
                              files_, port, {{"Generation", generation}, {"Large", large}})));
        const bool success = reply == qmtest::framedMessage("SUCCESS");
        EXPECT_TRUE(success || reply == qmtest::framedMessage(
                                            "FAILURE! Unable to save configuration xml file"))
            << reply;
        (success ? saved : failed) += 1;
        for (int look = 0; look < 2; ++look) {
            SCOPED_TRACE(look == 0 ? "at once" : "after a restart");
            const std::string file = contentsOrEmpty(mounted);
            if (success) {
                EXPECT_NE(std::string::npos, file.find("<value>" + generation + "</value>"));
                EXPECT_NE(std::string::npos, file.find(large));
                EXPECT_TRUE(endsWith(file, "</quillmark_agentd_config>\n")) << "the file is cut";
            } else {
                EXPECT_EQ(old, file);
            }
            EXPECT_EQ(success, request(port, "get_configuration\n").find(base64(generation)) !=
                                   std::string::npos);
            if (look == 0) {
                ASSERT_EQ(0, ::kill(pid, SIGTERM));
                ASSERT_TRUE(waitForExit(pid).has_value());
                pid = startDaemon(files_);
                ASSERT_GT(pid, 0);
            }
        }
        EXPECT_FALSE(qmtest::fileExists(dir_.file(".quillmark_agentd.xml.ready")));
    }
    EXPECT_GT(saved, 0);
    EXPECT_GT(failed, 0);
}

// A start first rolls back the rewrites in place of the configuration and of its backup that a
// kill or a failure left cut, each from its journal, logs them, and serves the document that
// was there before the save.
TEST_F(DaemonTest, AStartRollsBackTheInterruptedRewritesOfTheConfigurationAndItsBackup) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string old = files_.text(port);
    const std::string document = files_.text(port, DaemonFiles::prop("Hostname", "unsaved"));
    const std::string backup = files_.configuration + ".bak";
    const std::string readyDocument = dir_.file(".quillmark_agentd.xml.ready");
    const std::string readyBackup = dir_.file(".quillmark_agentd.xml.bak.ready");
    const std::string previous = files_.text(port, DaemonFiles::prop("Hostname", "previous"));
    // Each cut where a write front to back stopped, just past the first byte that differs: the
    // start of the new text, the rest old.
    const auto cut = [](const std::string& fresh, const std::string& before) {
        const std::size_t at =
            std::mismatch(fresh.begin(), fresh.end(), before.begin(), before.end()).first -
            fresh.begin() + 5;
        return fresh.substr(0, at) + (at < before.size() ? before.substr(at) : "");
    };
    qmtest::writeFile(files_.configuration, cut(document, old));
    qmtest::writeJournal(readyDocument, document, old);
    qmtest::writeFile(backup, cut(old, previous));
    qmtest::writeJournal(readyBackup, old, previous);

    const pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(old, contentsOrEmpty(files_.configuration));
    EXPECT_EQ(previous, contentsOrEmpty(backup));
    EXPECT_FALSE(qmtest::fileExists(readyDocument));
    EXPECT_FALSE(qmtest::fileExists(readyBackup));
    EXPECT_EQ(std::string::npos, request(port, "get_configuration\n").find(base64("unsaved")));
    const std::string log = contentsOrEmpty(files_.log);
    for (const auto& [file, journal] : {std::make_pair(files_.configuration, readyDocument),
                                        std::make_pair(backup, readyBackup)}) {
        EXPECT_NE(std::string::npos, log.find("|\tRestored the old contents of " + file + " from " +
                                              journal + ": its rewrite did not complete."))
            << log;
    }
}

// A configuration cut short whose journal is refused does not load: the refusal is reported
// on standard error before the start's own failure.
TEST_F(DaemonTest, ARefusedJournalIsReportedWhenTheConfigurationDoesNotLoad) {
    const std::string document = files_.text(freePort());
    const std::string journal = dir_.file(".quillmark_agentd.xml.ready");
    qmtest::writeFile(files_.configuration, document.substr(0, document.size() / 2));
    ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0600));

    const qmtest::ProcessResult result = launch(files_.configuration);
    EXPECT_EQ(255, result.exitStatus);
    EXPECT_EQ(0u, result.standardError.rfind(
                      "Refused " + journal + " as the journal of " + files_.configuration +
                          ": it is not a regular file; " + files_.configuration +
                          " is left as it is, and the refused file set aside as ",
                      0))
        << result.standardError;
    EXPECT_NE(
        std::string::npos,
        result.standardError.find(".\nerror in main: [0] \"Cannot access xml Configuration file\""))
        << result.standardError;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
}

// A start whose configuration a journal still guards, on a mount gone read-only so that the
// old document cannot be written back, serves nothing: it says why on its standard error and in
// the log that the backup (the document before the save) names, ends with 255 and leaves both
// files. A journal of
// another mode than a save gives it is judged by its contents alike. Writable again, the next
// start puts the old document back.
TEST_F(DaemonTest, AStartThatCannotRollBackServesNothingAndSaysWhy) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string mounted = dir_.file("mounted.xml");
    qmtest::ScopedMount mount = bindMountedConfiguration(files_, port, mounted);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    const std::string old = contentsOrEmpty(mounted);
    const std::string fresh = files_.text(port, DaemonFiles::prop("Hostname", "unsaved"));
    const std::size_t cut = old.size() - 40;
    const std::string torn = fresh.substr(0, cut) + old.substr(cut);
    qmtest::writeFile(files_.configuration, torn);
    qmtest::writeFile(files_.configuration + ".bak", old);
    const std::string journal = dir_.file(".quillmark_agentd.xml.ready");
    qmtest::writeJournal(journal, fresh, old);
    ASSERT_EQ(0, ::chmod(journal.c_str(), 0644));
    ASSERT_TRUE(mount.setReadOnly(true));

    const qmtest::ProcessResult refused = launch(files_.configuration);
    EXPECT_EQ(255, refused.exitStatus);
    const std::string why =
        "Unable to restore the old contents of " + files_.configuration + " from " + journal + ": ";
    EXPECT_EQ(0u, refused.standardError.rfind(why, 0)) << refused.standardError;
    EXPECT_EQ(1u, errorLinesWith("|\t" + why));
    EXPECT_EQ(1u, errorLinesWith("|\tNot started: " + files_.configuration));
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
    EXPECT_TRUE(torn == contentsOrEmpty(mounted));
    EXPECT_TRUE(qmtest::fileExists(journal));

    ASSERT_TRUE(mount.setReadOnly(false));
    const pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(old == contentsOrEmpty(mounted));
    EXPECT_FALSE(qmtest::fileExists(journal));
    EXPECT_EQ(std::string::npos, request(port, "get_configuration\n").find(base64("unsaved")));
}

}  // namespace
