// End-to-end runs of the real daemon on a configuration file bind-mounted on its own, so that a
// save writes it over in place, with the FileFaults shim preloaded (see its header): the file
// system turning read-only, a kill, a journal that cannot leave its name or a failed directory sync
// at every point of a save of several chunks; journals put back, moved or loosened by hand; and the
// watch beside a save that failed. Whatever happens, the file, the replies and the agent's
// commands see the old document whole, or the new one whole once its save answered SUCCESS:
// never a mix of the two. The order of a save's writes, syncs and renames, as the shim records
// it, shows each step durable before the next relies on it.
#include "DaemonFixture.h"

#include "quillmark/Md5.h"
#include "support/LoopDevice.h"
#include "support/ScopedMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace daemontest;

namespace {

const char kSaveFailure[] = "FAILURE! Unable to save configuration xml file";
// A save writes the file over in chunks of this many bytes.
const std::size_t kChunkSize = 64 * 1024;
const char kConfigurationName[] = "quillmark_agentd.xml";

std::string md5Hex(const std::string& bytes) {
    quillmark::MD5_CTX context;
    quillmark::MD5Init(&context);
    quillmark::MD5Update(&context, reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
    unsigned char digest[16];
    quillmark::MD5Final(&context, digest);
    std::string hex;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// How many lines of `text` hold every one of `parts`.
std::size_t linesWith(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t count = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != line.npos;
        count += all;
        start = end + 1;
    }
    return count;
}

// What the shim had counted when it last wrote its count file: both zero before it wrote one.
struct FaultCounts {
    long writes = 0;
    long directorySyncs = 0;
};

FaultCounts countsIn(const std::string& path) {
    FaultCounts counts;
    std::istringstream(contentsOrEmpty(path)) >> counts.writes >> counts.directorySyncs;
    return counts;
}

// One line of the shim's event file: a call, the kinds of what it was made on ("file",
// "temporary", "directory"...), and whether it failed.
struct Event {
    std::string line;
    std::string call;
    std::vector<std::string> kinds;
    bool failed = false;

    explicit Event(const std::string& text) : line(text) {
        std::istringstream words(text);
        words >> call;
        for (std::string word; words >> word;) {
            if (word == "failed") {
                failed = true;
            } else {
                kinds.push_back(word);
            }
        }
    }

    // write, pwrite, pwritev64v2...
    bool isWrite() const { return call.find("write") != std::string::npos; }
    bool isSync() const { return !failed && (call == "fsync" || call == "fdatasync"); }
    bool isRename() const { return !failed && call.compare(0, 6, "rename") == 0; }
    bool isTruncate() const { return call.compare(0, 9, "ftruncate") == 0; }
    bool on(const std::string& kind) const { return kinds.size() == 1 && kinds[0] == kind; }
    bool renames(const std::string& from, const std::string& to) const {
        return isRename() && kinds.size() == 2 && kinds[0] == from && kinds[1] == to;
    }
};

using EventTest = std::function<bool(const Event&)>;

// The calls of one save in the order the shim recorded them, numbered from 0.
class SaveRecord {
public:
    explicit SaveRecord(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) events_.emplace_back(line);
    }

    // The first event in [from, to) that passes `test`.
    std::optional<std::size_t> first(const EventTest& test, std::size_t from = 0,
                                     std::size_t to = SIZE_MAX) const {
        for (std::size_t i = from; i < std::min(to, events_.size()); ++i) {
            if (test(events_[i])) return i;
        }
        return std::nullopt;
    }

    // The last event in [from, to) that passes `test`.
    std::optional<std::size_t> last(const EventTest& test, std::size_t from, std::size_t to) const {
        std::optional<std::size_t> found;
        for (std::size_t i = from; i < std::min(to, events_.size()); ++i) {
            if (test(events_[i])) found = i;
        }
        return found;
    }

    // The record for a failure message, a run of equal lines (a file's chunks) on one line.
    std::string listing() const {
        std::string text = "the save's calls, in order:\n";
        for (std::size_t i = 0; i < events_.size();) {
            std::size_t end = i + 1;
            while (end < events_.size() && events_[end].line == events_[i].line) ++end;
            text += "  #" + std::to_string(i);
            if (end - i > 1) text += "-#" + std::to_string(end - 1);
            text += " " + events_[i].line;
            if (end - i > 1) text += " (" + std::to_string(end - i) + " times)";
            text += "\n";
            i = end;
        }
        return text;
    }

private:
    std::vector<Event> events_;
};

// The tests on events that the order of a save is judged by.
const EventTest kWritesTheJournal = [](const Event& e) {
    return e.isWrite() && (e.on("temporary") || e.on("journal"));
};
const EventTest kSyncsTheJournal = [](const Event& e) {
    return e.isSync() && (e.on("temporary") || e.on("journal"));
};
const EventTest kChangesTheFile = [](const Event& e) {
    return (e.isWrite() || e.isTruncate()) && e.on("file");
};
const EventTest kSyncsTheFile = [](const Event& e) { return e.isSync() && e.on("file"); };
const EventTest kSyncsTheDirectory = [](const Event& e) { return e.isSync() && e.on("directory"); };
const EventTest kReadiesTheJournal = [](const Event& e) {
    return e.renames("temporary", "journal");
};
const EventTest kCommits = [](const Event& e) { return e.renames("journal", "temporary"); };

std::string at(std::size_t index) { return "#" + std::to_string(index); }

// Where the counted writes and directory syncs of one whole save fall, counted from the daemon's
// start as the shim counts them.
struct SaveShape {
    long firstWrite = 0;
    long lastWrite = 0;
    long firstSync = 0;
    long lastSync = 0;
    std::size_t writtenSize = 0;

    // The write before which the file holds two chunks of the new document over the old one: the
    // chunks written over the file are the last writes of a save.
    long writeAfterTwoChunks() const {
        const long chunks = static_cast<long>((writtenSize + kChunkSize - 1) / kChunkSize);
        return lastWrite - chunks + 3;
    }
};

// A save's request was sent at `sent` and its reply (or the end of the connection) came at
// `answered`.
struct SaveWindow {
    std::chrono::system_clock::time_point sent;
    std::chrono::system_clock::time_point answered;
};

// One run of the agent's commands: "start" or "stop", the digest of the file it read, and when
// it began and ended reading it.
struct AgentRun {
    std::string command;
    std::string digest;
    std::chrono::system_clock::time_point began;
    std::chrono::system_clock::time_point ended;

    // A command that read the file while a save ran may have read it half written, which no
    // manager can prevent for a command already running: its digest is not judged.
    bool overlaps(const SaveWindow& save) const {
        return began <= save.answered && ended >= save.sent;
    }
};

// One launch of the daemon: the launcher's result and, when it started, the daemon's pid.
struct Launch {
    qmtest::ProcessResult launcher;
    pid_t pid = -1;
};

// A document the test knows: its name in messages, the file's bytes and what get_configuration
// serves for it.
struct KnownDocument {
    std::string name;
    std::string bytes;
    std::string reply;
};

class DaemonJournalTest : public DaemonTest {
protected:
    DaemonJournalTest()
        : mounted_(dir_.file("mounted.xml")),
          digests_(dir_.file("digests")),
          counts_(dir_.file("fault-counts")),
          journal_(dir_.file(std::string(".") + kConfigurationName + ".ready")),
          backup_(files_.configuration + ".bak") {
        // The suite judges by warnings and errors: without every setting and every reply of
        // 400 KB in the log, polling it stays cheap.
        files_.debugLevel = "4";
        // Every run of the agent's commands records which command it is, the digest of the file,
        // and when it began and ended reading the file.
        for (const std::string command : {"start", "stop"}) {
            const std::string digest = "$(md5sum < '" + files_.configuration + "' | cut -c1-32)";
            const std::string record = "echo \"" + command + " $digest $began $(date +%s%N)\"";
            writeScript(command == "start" ? files_.start : files_.stop, command,
                        "began=$(date +%s%N)\ndigest=" + digest + "\n" + record + " >> '" +
                            digests_ + "'\n");
        }
    }

    void SetUp() override {
        port_ = freePort();
        ASSERT_NE(0, port_);
        old_ = files_.text(port_, DaemonFiles::prop("Generation", "old") +
                                      DaemonFiles::prop("Filler", std::string(300000, 'o')));
        qmtest::writeFile(mounted_, old_);
        qmtest::writeFile(files_.configuration, "");
        mount_.emplace(qmtest::ScopedMount::bind(mounted_, files_.configuration));
        if (!mount_->mounted()) GTEST_SKIP() << mount_->error();
        save_ = saveRequest("new", 'n');
    }

    // A save of a document of 400 KB, several chunks long, that differs from the old one from its
    // first setting on and has the same layout, so that a file cut between the two still loads.
    std::string saveRequest(const std::string& generation, char filler) const {
        return qmtest::framedMessage(
            "save_configuration " +
            savedSettings(files_, port_,
                          {{"Generation", generation}, {"Filler", std::string(400000, filler)}}));
    }

    // The environment that preloads the shim in `mode`, with `setting` ("QM_FAULT_FROM_WRITE=3",
    // say) and, with `quickWatch`, the watch's pause between two cycles made 300 ms.
    std::vector<std::string> faults(const std::string& mode, const std::string& setting = "",
                                    bool quickWatch = false) const {
        std::string libraries = QM_FILE_FAULTS_LIBRARY;
        if (quickWatch) libraries += std::string(":") + QM_SHORT_SLEEP_PATH;
        std::vector<std::string> environment = preloading(libraries);
        environment.push_back("QM_FAULT_FILE=" + files_.configuration);
        environment.push_back("QM_FAULT_MODE=" + mode);
        environment.push_back("QM_FAULT_COUNT_FILE=" + counts_);
        if (!setting.empty()) environment.push_back(setting);
        return environment;
    }

    static std::string fromWrite(long write) {
        return "QM_FAULT_FROM_WRITE=" + std::to_string(write);
    }

    // Launches the daemon with `environment`; a daemon that started is stopped by the fixture.
    Launch launchDaemon(const std::vector<std::string>& environment = {}) {
        ::unlink(files_.pid.c_str());
        ::unlink(counts_.c_str());
        Launch launch;
        launch.launcher = this->launch(files_.configuration, "", environment);
        if (launch.launcher.exitStatus == 0) {
            launch.pid = waitForPidFile(files_.pid);
            if (launch.pid > 0) daemons_.push_back(launch.pid);
        }
        return launch;
    }

    // launchDaemon for a start that must succeed: the daemon's pid, or -1 with a test failure.
    pid_t startServing(const std::vector<std::string>& environment = {}) {
        const Launch launch = launchDaemon(environment);
        EXPECT_EQ(0, launch.launcher.exitStatus) << launch.launcher.standardError;
        EXPECT_GT(launch.pid, 0) << "no PID file";
        return launch.pid;
    }

    void stop(pid_t pid) {
        if (pid <= 0 || hasEnded(pid)) return;
        ASSERT_EQ(0, ::kill(pid, SIGTERM));
        ASSERT_TRUE(waitForExit(pid).has_value());
    }

    // Sends `save` and returns the reply, keeping the time it took.
    std::string timedSave(const std::string& save) {
        SaveWindow window;
        window.sent = std::chrono::system_clock::now();
        const std::string reply = request(port_, save);
        window.answered = std::chrono::system_clock::now();
        saves_.push_back(window);
        return reply;
    }

    // Sends `save` to the daemon `pid`, which the shim kills during the save, and waits for its
    // end; the reply (none is expected) is returned.
    std::string killedSave(pid_t pid, const std::string& save) {
        const std::string reply = timedSave(save);
        EXPECT_TRUE(waitForExit(pid).has_value()) << "the shim did not kill the daemon";
        return reply;
    }

    // A save of the new document killed once two of its chunks are written over the old one:
    // its journal beside a mix of the two. A fatal failure when it does not come to that.
    void killSaveAfterTwoChunks(const SaveShape& shape) {
        const pid_t pid = startServing(faults("kill", fromWrite(shape.writeAfterTwoChunks())));
        ASSERT_GT(pid, 0);
        EXPECT_EQ("", killedSave(pid, save_));
        ASSERT_TRUE(qmtest::fileExists(journal_)) << "the killed save left no journal";
        ASSERT_EQ(0u, fileHolds().rfind("a mix", 0)) << fileHolds();
    }

    // The old document back in the file (the bind-mounted inode), nothing a save left beside
    // it (its journal, temporary files or set-aside journals), and a log of its own for what
    // comes next.
    void putBackOldDocument() {
        qmtest::writeFile(mounted_, old_);
        ::unlink(files_.log.c_str());
        ::unlink((files_.log + ".old").c_str());
        const std::string prefix = std::string(".") + kConfigurationName + ".";
        for (const std::string& name : qmtest::namesIn(dir_.path())) {
            if (name.compare(0, prefix.size(), prefix) == 0) ::unlink(dir_.file(name).c_str());
        }
    }

    // Runs one whole save of the new document under the shim that only counts, learns what the
    // old and the new document are in the file and in get_configuration, and puts the old
    // document back.
    SaveShape measureSave() {
        SaveShape shape;
        const pid_t pid = startServing(faults("count"));
        if (pid <= 0) return shape;
        const std::string oldReply = request(port_, "get_configuration\n");
        const FaultCounts before = countsIn(counts_);
        EXPECT_EQ(qmtest::framedMessage("SUCCESS"), timedSave(save_));
        const FaultCounts after = countsIn(counts_);
        new_ = contentsOrEmpty(mounted_);
        known_ = {{"the old document", old_, oldReply},
                  {"the new document", new_, request(port_, "get_configuration\n")}};
        shape = SaveShape{before.writes + 1, after.writes, before.directorySyncs + 1,
                          after.directorySyncs, new_.size()};
        stop(pid);
        EXPECT_GT(shape.lastWrite, shape.firstWrite) << "the shim saw no write of the save";
        EXPECT_GE(shape.lastSync, shape.firstSync) << "the shim saw no directory sync";
        EXPECT_GT(new_.size(), 4 * kChunkSize);
        EXPECT_NE(old_, new_);
        putBackOldDocument();
        return shape;
    }

    // What `bytes` are: the name of a known document, a mix of the new and the old one as a
    // write of the one over the other leaves it, or neither.
    std::string describeFile(const std::string& bytes) const {
        for (const KnownDocument& known : known_) {
            if (bytes == known.bytes) return known.name;
        }
        std::size_t fromNew = 0;
        while (fromNew < bytes.size() && fromNew < new_.size() && bytes[fromNew] == new_[fromNew]) {
            ++fromNew;
        }
        if (fromNew > 0 && bytes.size() <= std::max(new_.size(), old_.size()) &&
            bytes.compare(fromNew, std::string::npos, old_, std::min(fromNew, old_.size())) == 0) {
            return "a mix: the first " + std::to_string(fromNew) +
                   " bytes of the new document, then the old one, " + std::to_string(bytes.size()) +
                   " bytes in all";
        }
        return std::to_string(bytes.size()) + " bytes that hold neither document";
    }

    std::string fileHolds() const { return describeFile(contentsOrEmpty(mounted_)); }

    // What get_configuration serves, named as describeFile names documents.
    std::string served() const {
        const std::string reply = request(port_, "get_configuration\n");
        for (const KnownDocument& known : known_) {
            if (reply == known.reply) return known.name;
        }
        // A raw reply ends in a zero byte.
        if (reply.compare(0, 8, "FAILURE!") == 0) return reply.substr(0, reply.find('\0'));
        return "another document (" + std::to_string(reply.size()) + " bytes)";
    }

    // What get_configuration answers while the file is guarded, as served() names it.
    std::string refusal() const {
        return "FAILURE! Unable to load the following xml configuration file: " +
               files_.configuration;
    }

    // Expects get_configuration to serve one of `allowed` (names as served() gives them).
    void expectServedOneOf(const std::set<std::string>& allowed) const {
        const std::string now = served();
        EXPECT_EQ(1u, allowed.count(now)) << "get_configuration served " << now;
    }

    // Expects a daemon started now without the shim to serve the document `name`, which the
    // file holds byte for byte; the daemon is stopped again.
    void expectAfterARestart(const std::string& name) {
        SCOPED_TRACE("after a restart");
        const pid_t pid = startServing();
        if (pid <= 0) return;
        EXPECT_EQ(name, fileHolds());
        EXPECT_EQ(name, served());
        stop(pid);
    }

    // The log and the generation moved aside before it: the daemon's lines of a whole test.
    std::string wholeLog() const {
        return contentsOrEmpty(files_.log + ".old") + contentsOrEmpty(files_.log);
    }

    // How many lines of the log hold every one of `parts`.
    std::size_t logLinesWith(const std::vector<std::string>& parts) const {
        return linesWith(wholeLog(), parts);
    }

    std::vector<AgentRun> agentRuns() const {
        const auto at = [](long long nanoseconds) {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(nanoseconds)));
        };
        std::vector<AgentRun> runs;
        for (const std::string& line : qmtest::linesOf(contentsOrEmpty(digests_))) {
            std::istringstream fields(line);
            long long began = 0;
            long long ended = 0;
            AgentRun run;
            fields >> run.command >> run.digest >> began >> ended;
            run.began = at(began);
            run.ended = at(ended);
            runs.push_back(run);
        }
        return runs;
    }

    // The names of the files that the agent was started on (alone or in a restart) after
    // `since`, leaving out the starts that a save may have overlapped, and those on one of
    // `allowed`. A stop is not judged: the manager's own end stops the agent whatever the file
    // holds.
    std::vector<std::string> agentSawOtherThan(
        const std::set<std::string>& allowed,
        std::chrono::system_clock::time_point since = {}) const {
        std::vector<std::string> seen;
        for (const AgentRun& run : agentRuns()) {
            if (run.began <= since || run.command != "start") continue;
            bool duringASave = false;
            for (const SaveWindow& save : saves_) duringASave = duringASave || run.overlaps(save);
            std::string name = "a file that holds neither document";
            for (const KnownDocument& known : known_) {
                if (md5Hex(known.bytes) == run.digest) name = known.name;
            }
            if (!duringASave && allowed.count(name) == 0) seen.push_back(name);
        }
        return seen;
    }

    // Expects every start of the agent that no save overlapped to have found one of the
    // documents `allowed` whole in the file.
    void expectAgentSawOnly(const std::set<std::string>& allowed) const {
        std::map<std::string, int> others;
        for (const std::string& name : agentSawOtherThan(allowed)) ++others[name];
        std::string starts;
        for (const auto& other : others) {
            starts += "; " + std::to_string(other.second) + " times on " + other.first;
        }
        EXPECT_TRUE(others.empty()) << "the agent was started on another file" << starts;
    }

    std::string mounted_, digests_, counts_, journal_, backup_;
    unsigned short port_ = 0;
    std::string old_, new_, save_;
    std::vector<KnownDocument> known_;
    std::optional<qmtest::ScopedMount> mount_;
    std::vector<SaveWindow> saves_;
};

// One save of several chunks onto the bind-mounted file, its calls recorded by the shim: the
// journal is synced after its last write and before it takes its journal name, that name is made
// durable before the first change to the file, the file is synced after its last change and
// before the commit's rename, and the commit is durable by the time the client has SUCCESS.
TEST_F(DaemonJournalTest, ASaveMakesEachStepDurableBeforeTheNext) {
    const std::string eventFile = dir_.file("fault-events");
    const pid_t pid = startServing(faults("count", "QM_FAULT_EVENT_FILE=" + eventFile));
    ASSERT_GT(pid, 0);
    const std::size_t ofTheStart = qmtest::linesOf(contentsOrEmpty(eventFile)).size();
    ASSERT_EQ(qmtest::framedMessage("SUCCESS"), timedSave(save_));
    // Read before anything else runs: the shim writes each line before its call returns.
    std::vector<std::string> lines = qmtest::linesOf(contentsOrEmpty(eventFile));
    stop(pid);
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(ofTheStart, lines.size())));
    const SaveRecord save(lines);

    const auto readied = save.first(kReadiesTheJournal);
    ASSERT_TRUE(readied) << "no rename of the temporary file to the journal's name\n"
                         << save.listing();
    const auto journalWritten = save.last(kWritesTheJournal, 0, *readied);
    ASSERT_TRUE(journalWritten) << "no write of the journal before its rename\n" << save.listing();
    EXPECT_TRUE(save.first(kSyncsTheJournal, *journalWritten + 1, *readied))
        << "no sync of the journal between its last write (" << at(*journalWritten)
        << ") and its rename to the journal's name (" << at(*readied) << ")\n"
        << save.listing();

    const auto fileChanged = save.first(kChangesTheFile);
    ASSERT_TRUE(fileChanged) << "no write of the file\n" << save.listing();
    EXPECT_TRUE(save.first(kSyncsTheDirectory, *readied + 1, *fileChanged))
        << "no sync of the directory between the journal's rename (" << at(*readied)
        << ") and the first change to the file (" << at(*fileChanged) << ")\n"
        << save.listing();

    const auto committed = save.first(kCommits, *readied + 1);
    ASSERT_TRUE(committed) << "no rename of the journal back to a temporary name\n"
                           << save.listing();
    const auto fileLastChanged = save.last(kChangesTheFile, 0, *committed);
    ASSERT_TRUE(fileLastChanged) << "no change to the file before the commit (" << at(*committed)
                                 << ")\n"
                                 << save.listing();
    EXPECT_TRUE(save.first(kSyncsTheFile, *fileLastChanged + 1, *committed))
        << "no sync of the file between its last change (" << at(*fileLastChanged)
        << ") and the commit's rename (" << at(*committed) << ")\n"
        << save.listing();
    EXPECT_TRUE(save.first(kSyncsTheDirectory, *committed + 1))
        << "no sync of the directory after the commit's rename (" << at(*committed)
        << ") by the time of the reply\n"
        << save.listing();
}

// The file system under the configuration turns read-only at each write of a save in turn: the
// save answers FAILURE, get_configuration serves the old document or refuses while the journal
// guards the file, the watch never hands the agent a torn file meanwhile, and a restart without
// the fault serves the old document byte for byte. Read-only only after the save's last write,
// the save answers SUCCESS and the new document stays.
TEST_F(DaemonJournalTest, ASaveThatFailsAtAnyWriteLeavesTheOldDocument) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    for (long write = shape.firstWrite; write <= shape.lastWrite + 1; ++write) {
        SCOPED_TRACE("read-only from write " + std::to_string(write) + " of " +
                     std::to_string(shape.firstWrite) + ".." + std::to_string(shape.lastWrite));
        const bool pastTheSave = write > shape.lastWrite;
        const pid_t pid = startServing(faults("readonly", fromWrite(write), true));
        ASSERT_GT(pid, 0);
        const std::size_t skippedBefore = logLinesWith({"Skipped"});
        EXPECT_EQ(qmtest::framedMessage(pastTheSave ? "SUCCESS" : kSaveFailure), timedSave(save_));
        expectServedOneOf({pastTheSave ? "the new document" : "the old document", refusal()});
        // A watch cycle after the failure: one that ran the agent's commands, or one skipped.
        const auto answered = saves_.back().answered;
        eventually(
            [&] {
                std::size_t runs = 0;
                for (const AgentRun& run : agentRuns()) runs += run.began > answered;
                return runs >= 2 || logLinesWith({"Skipped"}) > skippedBefore;
            },
            std::chrono::seconds(3));
        stop(pid);
        expectAfterARestart(pastTheSave ? "the new document" : "the old document");
        putBackOldDocument();
    }
    expectAgentSawOnly({"the old document", "the new document"});
}

// A kill at each write of a save in turn, then a start with the file's mount read-only, then one
// with it writable again: the first refuses to start, saying why, or serves the old document
// whole; the second serves the old document. A killed save never answered SUCCESS.
TEST_F(DaemonJournalTest, AStartAfterASaveKilledAtAnyWriteServesOnlyTheOldDocument) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    for (long write = shape.firstWrite; write <= shape.lastWrite; ++write) {
        SCOPED_TRACE("killed at write " + std::to_string(write) + " of " +
                     std::to_string(shape.firstWrite) + ".." + std::to_string(shape.lastWrite));
        const pid_t pid = startServing(faults("kill", fromWrite(write)));
        ASSERT_GT(pid, 0);
        EXPECT_EQ("", killedSave(pid, save_));

        ASSERT_TRUE(mount_->setReadOnly(true));
        const Launch readOnly = launchDaemon();
        if (readOnly.launcher.exitStatus == 255) {
            EXPECT_LE(1u,
                      linesWith(readOnly.launcher.standardError,
                                {"Unable to restore the old contents of", files_.configuration}))
                << readOnly.launcher.standardError;
            EXPECT_FALSE(qmtest::fileExists(files_.pid));
        } else {
            SCOPED_TRACE("started on a read-only mount");
            EXPECT_EQ(0, readOnly.launcher.exitStatus) << readOnly.launcher.standardError;
            EXPECT_EQ("the old document", fileHolds());
            EXPECT_EQ("the old document", served());
            stop(readOnly.pid);
        }
        ASSERT_TRUE(mount_->setReadOnly(false));
        expectAfterARestart("the old document");
        putBackOldDocument();
    }
    expectAgentSawOnly({"the old document"});
}

// A save killed part-way, then the backup copied back over the file by hand (cp keeps the
// bind-mounted inode): the start keeps the copy as it is, without writing it again, and the
// journal goes.
TEST_F(DaemonJournalTest, ABackupCopiedBackByHandAfterAKillIsKept) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    ASSERT_NO_FATAL_FAILURE(killSaveAfterTwoChunks(shape));
    ASSERT_EQ("the old document", describeFile(contentsOrEmpty(backup_)));

    const qmtest::ProcessResult copy = qmtest::runProcess({"cp", backup_, files_.configuration});
    ASSERT_EQ(0, copy.exitStatus) << copy.standardError;
    // A modification time of its own: any write of the file by the start would change it.
    const struct timespec copied[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, mounted_.c_str(), copied, 0));
    const pid_t restarted = startServing();
    ASSERT_GT(restarted, 0);
    EXPECT_EQ("the old document", fileHolds()) << "the copy was not kept";
    struct stat after;
    ASSERT_EQ(0, ::stat(mounted_.c_str(), &after));
    EXPECT_EQ(1000000000, after.st_mtim.tv_sec) << "the copy was written again";
    EXPECT_FALSE(qmtest::fileExists(journal_));
    EXPECT_EQ(1u, logLinesWith({"holds its old contents whole beside", journal_}));
    EXPECT_EQ("the old document", served());
    stop(restarted);
    expectAgentSawOnly({"the old document"});
}

// The journal of a killed save, kept aside, put back once a later save has answered SUCCESS:
// the start sets it aside and serves the later document unchanged. Put beside the backup
// instead, over a backup that its write could have left, it is not applied (it was made for
// another inode): it guards the backup, which stays as it is, says how to keep it, and the start
// serves the later document.
TEST_F(DaemonJournalTest, AJournalPutBackLaterOrBesideTheBackupChangesNothing) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    ASSERT_NO_FATAL_FAILURE(killSaveAfterTwoChunks(shape));
    const std::string journal = contentsOrEmpty(journal_);
    const auto putJournal = [&](const std::string& path) {
        qmtest::writeFile(path, journal);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    };

    pid_t pid = startServing();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qmtest::framedMessage("SUCCESS"), timedSave(saveRequest("later", 'l')));
    const std::string later = contentsOrEmpty(mounted_);
    ASSERT_NE(std::string::npos, later.find("<value>later</value>"));
    known_.push_back({"the later document", later, request(port_, "get_configuration\n")});
    stop(pid);
    const std::string backup = contentsOrEmpty(backup_);

    putJournal(journal_);
    pid = startServing();
    ASSERT_GT(pid, 0);
    // The log first: each reply to get_configuration is logged, and a few move it aside.
    EXPECT_EQ(1u, logLinesWith({"Refused", journal_}));
    EXPECT_FALSE(qmtest::fileExists(journal_)) << "the journal was not set aside";
    EXPECT_EQ("the later document", fileHolds());
    EXPECT_EQ("the later document", served());
    EXPECT_TRUE(contentsOrEmpty(backup_) == backup) << "the backup was changed";
    stop(pid);

    // A backup that holds what a write of the journal's own save over it could have left.
    const std::string mix = new_.substr(0, 2 * kChunkSize) + old_.substr(2 * kChunkSize);
    qmtest::writeFile(backup_, mix);
    const std::string besideBackup =
        dir_.file(std::string(".") + kConfigurationName + ".bak.ready");
    putJournal(besideBackup);
    pid = startServing();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1u, logLinesWith({besideBackup, "is not applied: it was made for another file",
                                "remove " + besideBackup + " to keep it as it is."}));
    EXPECT_TRUE(qmtest::fileExists(besideBackup)) << "the journal no longer guards the backup";
    EXPECT_EQ(describeFile(mix), describeFile(contentsOrEmpty(backup_)))
        << "the journal was applied to the backup";
    EXPECT_EQ("the later document", fileHolds());
    EXPECT_EQ("the later document", served());
    stop(pid);
    expectAgentSawOnly({"the old document", "the new document", "the later document"});
}

// A save killed part-way, then an operator's change before the start: the journal given to
// another user, a second link made to it, it replaced by a symbolic link to itself, or the
// configuration replaced by a copy of itself (another inode, the same bytes). The start refuses:
// its standard error and the log name the journal and say how to keep the file as it is; it
// never serves the mix nor starts the agent on it. Once the change is undone, the next start
// restores the old document.
TEST_F(DaemonJournalTest, AnOperatorsChangeAfterAKillStopsTheStartUntilItIsUndone) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    const std::string aside = dir_.file("aside");
    struct Change {
        const char* label;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const Change changes[] = {
        {"the journal given to another user",
         [&] { ASSERT_EQ(0, ::chown(journal_.c_str(), 4321, 4321)); },
         [&] { ASSERT_EQ(0, ::chown(journal_.c_str(), 0, 0)); }},
        {"a second link made to the journal",
         [&] { ASSERT_EQ(0, ::link(journal_.c_str(), aside.c_str())); },
         [&] { ASSERT_EQ(0, ::unlink(aside.c_str())); }},
        {"the journal replaced by a symbolic link to itself",
         [&] {
             ASSERT_EQ(0, ::rename(journal_.c_str(), aside.c_str()));
             ASSERT_EQ(0, ::symlink(aside.c_str(), journal_.c_str()));
         },
         [&] { ASSERT_EQ(0, ::rename(aside.c_str(), journal_.c_str())); }},
        {"the configuration replaced by a copy of itself",
         [&] {
             mount_.reset();
             qmtest::writeFile(files_.configuration, contentsOrEmpty(mounted_));
         },
         [&] {
             mount_.emplace(qmtest::ScopedMount::bind(mounted_, files_.configuration));
             ASSERT_TRUE(mount_->mounted()) << mount_->error();
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(killSaveAfterTwoChunks(shape));
        const std::string mix = contentsOrEmpty(mounted_);
        c.make();

        const auto refusedAt = std::chrono::system_clock::now();
        const Launch refused = launchDaemon();
        const std::vector<std::string> why = {
            journal_ + " may be the journal of an interrupted rewrite of " + files_.configuration +
                ", but is not applied: ",
            "; remove " + journal_ + " to keep it as it is."};
        EXPECT_EQ(255, refused.launcher.exitStatus);
        EXPECT_EQ(1u, linesWith(refused.launcher.standardError, why))
            << refused.launcher.standardError;
        EXPECT_EQ(1u, logLinesWith(why));
        EXPECT_FALSE(qmtest::fileExists(files_.pid));
        EXPECT_TRUE(mix == contentsOrEmpty(files_.configuration)) << "the file was changed";
        EXPECT_TRUE(agentSawOtherThan({}, refusedAt).empty()) << "the agent was started";

        c.undo();
        expectAfterARestart("the old document");
        putBackOldDocument();
    }
    expectAgentSawOnly({"the old document", "the new document"});
}

// A save killed part-way on a file system whose block device then comes back under another
// number (its image attached to another loop device, as a reboot may number device-mapper,
// btrfs or loop devices anew): the file keeps its inode, and the start restores the old
// document.
TEST_F(DaemonJournalTest, AStartAfterTheDeviceIsNumberedAnewRestoresTheOldDocument) {
    const std::string image = dir_.file("fs.ext4");
    const std::string made = qmtest::makeExt4Image(image, 32u << 20);
    if (!made.empty()) GTEST_SKIP() << made;
    const std::string top = dir_.file("fs");
    ASSERT_EQ(0, ::mkdir(top.c_str(), 0755));
    // Declared before the mounts that they carry, so that those go first.
    std::optional<qmtest::LoopDevice> first;
    std::optional<qmtest::LoopDevice> second;
    std::optional<qmtest::ScopedMount> fileSystem;
    first.emplace(image);
    if (!first->attached()) GTEST_SKIP() << first->error();
    fileSystem.emplace(qmtest::ScopedMount::device(first->path(), top, "ext4"));
    if (!fileSystem->mounted()) GTEST_SKIP() << fileSystem->error();
    // The configuration on that file system, bind-mounted on its own as before.
    mount_.reset();
    mounted_ = top + "/mounted.xml";
    qmtest::writeFile(mounted_, old_);
    mount_.emplace(qmtest::ScopedMount::bind(mounted_, files_.configuration));
    ASSERT_TRUE(mount_->mounted()) << mount_->error();

    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    ASSERT_NO_FATAL_FAILURE(killSaveAfterTwoChunks(shape));
    struct stat before;
    ASSERT_EQ(0, ::stat(mounted_.c_str(), &before));

    // The image on a second loop device while the first is still attached: another number.
    mount_.reset();
    fileSystem.reset();
    second.emplace(image);
    ASSERT_TRUE(second->attached()) << second->error();
    fileSystem.emplace(qmtest::ScopedMount::device(second->path(), top, "ext4"));
    ASSERT_TRUE(fileSystem->mounted()) << fileSystem->error();
    mount_.emplace(qmtest::ScopedMount::bind(mounted_, files_.configuration));
    ASSERT_TRUE(mount_->mounted()) << mount_->error();
    struct stat after;
    ASSERT_EQ(0, ::stat(files_.configuration.c_str(), &after));
    ASSERT_NE(before.st_dev, after.st_dev);
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(0u, fileHolds().rfind("a mix", 0)) << fileHolds();

    expectAfterARestart("the old document");
    EXPECT_EQ(1u, logLinesWith({"Restored the old contents of", journal_}));
    EXPECT_FALSE(qmtest::fileExists(journal_));
    expectAgentSawOnly({"the old document"});
    mount_.reset();
}

// The journal of a save killed part-way, made readable by all (0644) but whole, beside the cut
// file: its mode is no sign, so the start restores the old document and never loads the cut
// file.
TEST_F(DaemonJournalTest, AWholeJournalOfMode0644NeverLetsACutFileLoad) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    ASSERT_NO_FATAL_FAILURE(killSaveAfterTwoChunks(shape));
    ASSERT_EQ(0, ::chmod(journal_.c_str(), 0644));

    const pid_t restarted = startServing();
    ASSERT_GT(restarted, 0);
    EXPECT_EQ("the old document", fileHolds());
    EXPECT_FALSE(qmtest::fileExists(journal_));
    EXPECT_EQ(1u, logLinesWith({"Restored the old contents of", journal_}));
    EXPECT_EQ("the old document", served());
    stop(restarted);
    expectAgentSawOnly({"the old document"});
}

// The journal failing to leave its name (the save's commit), and each directory sync of a save
// failing in turn (from there on): the save answers FAILURE (the backup's own text where its
// replacement is the one that fails), get_configuration then serves the old document or refuses
// while the file is guarded or its outcome on disk unknown, never the new one; the old document
// is back, at once or after a restart without the fault.
TEST_F(DaemonJournalTest, ASaveWhoseCommitFailsAnswersFailureWithTheOldDocument) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastSync, 0);
    const std::string backupFailure =
        "FAILURE! Unable to copy " + files_.configuration + " to " + backup_ + ".";
    struct Case {
        std::string label;
        std::vector<std::string> environment;
        std::string reply;
    };
    std::vector<Case> cases = {
        {"the journal failing to leave its name", faults("remove-journal"), kSaveFailure}};
    for (long sync = shape.firstSync; sync <= shape.lastSync; ++sync) {
        // The first directory sync of a save is the one that makes the backup's new name durable.
        cases.push_back({"directory syncs failing from " + std::to_string(sync) + " of " +
                             std::to_string(shape.firstSync) + ".." +
                             std::to_string(shape.lastSync),
                         faults("dirsync", "QM_FAULT_FROM_SYNC=" + std::to_string(sync)),
                         sync == shape.firstSync ? backupFailure : kSaveFailure});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t pid = startServing(c.environment);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(qmtest::framedMessage(c.reply), timedSave(save_));
        expectServedOneOf({"the old document", refusal()});
        if (!qmtest::fileExists(journal_)) {
            EXPECT_TRUE(fileHolds() == "the old document" ||
                        logLinesWith({"is not read again until the manager starts again"}) > 0)
                << fileHolds() << ", and no journal guards the file";
        }
        stop(pid);
        expectAfterARestart("the old document");
        putBackOldDocument();
    }
    expectAgentSawOnly({"the old document", "the new document"});
}

// The file system turns read-only in the middle of the rewrite of the file, so that the old
// document cannot be written back: after the FAILURE, the next cycles of the watch skip the file
// that the journal guards, say so, and never start the agent on it.
TEST_F(DaemonJournalTest, TheWatchSkipsAFileThatAFailedSaveLeftGuarded) {
    const SaveShape shape = measureSave();
    ASSERT_GT(shape.lastWrite, 0);
    const pid_t pid =
        startServing(faults("readonly", fromWrite(shape.writeAfterTwoChunks()), true));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return !agentRuns().empty(); })) << "the watch does not run";
    EXPECT_EQ(qmtest::framedMessage(kSaveFailure), timedSave(save_));
    const bool guarded = qmtest::fileExists(journal_);
    if (!guarded) {
        EXPECT_EQ("the old document", fileHolds()) << "and no journal guards the file";
    }
    EXPECT_EQ(guarded ? refusal() : "the old document", served());
    const auto answered = saves_.back().answered;
    const std::set<std::string> whole = {"the old document", "the new document"};
    const auto runsAfter = [&] {
        std::size_t runs = 0;
        for (const AgentRun& run : agentRuns()) runs += run.began > answered;
        return runs;
    };
    // Until the agent's commands have run twice since, or a cycle was logged as skipped.
    eventually(
        [&] {
            return !agentSawOtherThan(whole, answered).empty() || runsAfter() >= 2 ||
                   (guarded && logLinesWith({"Skipped"}) > 0);
        },
        std::chrono::seconds(5));
    const std::vector<std::string> others = agentSawOtherThan(whole, answered);
    EXPECT_TRUE(others.empty()) << "after the FAILURE the agent was started on "
                                << (others.empty() ? "" : others.front());
    if (guarded) {
        EXPECT_LE(1u, logLinesWith({"Skipped"})) << "no skipped cycle was logged";
    }
    stop(pid);
    expectAfterARestart("the old document");
}

}  // namespace
