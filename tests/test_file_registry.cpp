// The file-backed registry against other processes: who may wait on whom, what a writer's
// lock and a registration's transaction guarantee, what a killed writer leaves, how a damaged
// file is reported. Real files in a private temporary folder; other writers are forked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/module.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "HKEY_CLASSES_ROOT\\Quorvel.Test";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FileRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-fileregistry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/data/registry";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Takes the writers' lock as another process would (flock locks belong to an open file,
    // so a second open in this process competes like one).
    int HoldLock() {
        fs::create_directories(m_dir + "/data");
        const int fd = ::open((m_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(FileRegistryTest, TheFileAndItsLockAreTheOwnersAloneInAFolderOfTheirOwn) {
    const mode_t saved = ::umask(0);
    auto reg = MakeFileRegistryAt(m_path);
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey, nullptr));
    ::umask(saved);
    EXPECT_EQ(ModeOf(m_path), 0600u);
    EXPECT_EQ(ModeOf(m_path + ".lock"), 0600u);
    EXPECT_EQ(ModeOf(m_dir + "/data"), 0700u);

    // A lock file left readable by all (as older versions made it) is made ours alone.
    ASSERT_EQ(::chmod((m_path + ".lock").c_str(), 0644), 0);
    ASSERT_EQ(ERROR_SUCCESS, reg->SetValue(kKey, "", "x"));
    EXPECT_EQ(ModeOf(m_path + ".lock"), 0600u);
}

// Readers take no lock, so no one holding it can keep a host from finding its control.
TEST_F(FileRegistryTest, AReaderNeverWaitsOnTheLock) {
    auto reg = MakeFileRegistryAt(m_path);
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, reg->SetValue(kKey, "", "seen"));
    const int held = HoldLock();
    auto read = std::async(std::launch::async, [&] {
        auto other = MakeFileRegistryAt(m_path);
        std::string v;
        const LONG rc = other->QueryValue(kKey, "", &v);
        return rc == ERROR_SUCCESS ? v : std::string(RegistryErrorName(rc));
    });
    // A bound for a hung test, not a measure of speed.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the reader waited on the lock";
    EXPECT_EQ(read.get(), "seen");
    ::close(held);
}

TEST_F(FileRegistryTest, AWriterGivesUpOnAHeldLockWithAClearMessage) {
    auto reg = MakeFileRegistryAt(m_path, FileRegistryOptions{200});
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey, nullptr));
    const std::string before = ReadFile(m_path);
    const int held = HoldLock();
    EXPECT_EQ(ERROR_LOCK_VIOLATION, reg->SetValue(kKey, "", "late"));
    EXPECT_EQ(reg->LastProblem(), "the registry is locked by another process (" + m_path +
                                      ".lock held for 0.2 s); try again when it is done");
    {
        Platform p = CurrentPlatform();
        p.registry = reg.get();
        ScopedPlatform scope(p);
        EXPECT_EQ(SELFREG_E_TYPELIB, DllRegisterServer());
    }
    EXPECT_EQ(before, ReadFile(m_path));
    ::close(held);
    EXPECT_EQ(ERROR_SUCCESS, reg->SetValue(kKey, "", "now"));
}

void OnSignal(int) {}

// A host's stop (a signal its handler catches) ends a writer's wait at once.
TEST_F(FileRegistryTest, ACaughtSignalEndsTheWaitForTheLock) {
    struct sigaction sa {
    }, saved{};
    sa.sa_handler = &OnSignal;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &saved), 0);
    auto reg = MakeFileRegistryAt(m_path, FileRegistryOptions{600000});
    const int held = HoldLock();
    std::atomic<bool> done{false};
    const pthread_t writer = ::pthread_self();
    // Again and again, since one signal may land before the wait has begun.
    std::thread stopper([&] {
        while (!done.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const LONG rc = reg->CreateKey(kKey, nullptr);
    done.store(true);
    stopper.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    ::close(held);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, rc);
    EXPECT_NE(reg->LastProblem().find("was interrupted"), std::string::npos) << reg->LastProblem();
    EXPECT_FALSE(fs::exists(m_path));
}

// A writer killed between writing its temporary file and renaming it leaves that file; the
// next writer, holding the lock, knows it is stale. Names that only look alike stay.
TEST_F(FileRegistryTest, TheNextWriterRemovesTheTemporariesOfAKilledOne) {
    auto reg = MakeFileRegistryAt(m_path);
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey, nullptr));
    for (const char* name : {"registry.a1B2c3", "registry.zzzzzz", "registry.keep",
                             "registry.a1B2c3d", "other.a1B2c3"})
        std::ofstream(m_dir + "/data/" + name) << "[half";
    ASSERT_EQ(ERROR_SUCCESS, reg->SetValue(kKey, "", "x"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(m_dir + "/data"))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.a1B2c3", "registry", "registry.a1B2c3d",
                                              "registry.keep", "registry.lock"}));
}

TEST_F(FileRegistryTest, ADamagedFileIsReportedWithItsLineAndLeftAsItIs) {
    fs::create_directories(m_dir + "/data");
    const std::string broken = "; comment\n[HKEY_CLASSES_ROOT\\A]\n@=\"fine\"\n\"n\"=unquoted\n";
    std::ofstream(m_path) << broken;
    auto reg = MakeFileRegistryAt(m_path);
    std::string v;
    EXPECT_EQ(ERROR_BADDB, reg->QueryValue("HKEY_CLASSES_ROOT\\A", "", &v));
    EXPECT_EQ(reg->LastProblem(), "the registry file " + m_path +
                                      " is damaged at line 4: a value must be a quoted text; it "
                                      "was left as it is: repair or remove it");
    EXPECT_EQ(ERROR_BADDB, reg->CreateKey("HKEY_CLASSES_ROOT\\B", nullptr));
    EXPECT_EQ(broken, ReadFile(m_path));

    if (::geteuid() != 0) {  // root reads any file
        ASSERT_EQ(::chmod(m_path.c_str(), 0), 0);
        EXPECT_EQ(ERROR_CANTREAD, reg->OpenKey("HKEY_CLASSES_ROOT\\A"));
        EXPECT_EQ(reg->LastProblem(),
                  "the registry file " + m_path + " cannot be read: Permission denied");
    }
}

// Something other than a regular file in the registry's place or its lock's (a FIFO would
// block every reader, or lock nothing) is refused and named, and left where it is.
TEST_F(FileRegistryTest, AFifoInPlaceOfTheFileOrItsLockIsRefused) {
    fs::create_directories(m_dir + "/data");
    auto reg = MakeFileRegistryAt(m_path, FileRegistryOptions{200});
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_EQ(ERROR_CANTREAD, reg->OpenKey(kKey));
    EXPECT_EQ(reg->LastProblem(), "the registry file " + m_path +
                                      " is a FIFO, not a regular file: remove it or set "
                                      "QUORVEL_REGISTRY to a file");
    EXPECT_EQ(ERROR_CANTREAD, reg->CreateKey(kKey, nullptr));
    EXPECT_TRUE(fs::is_fifo(m_path));

    ASSERT_TRUE(fs::remove(m_path));
    fs::remove(m_path + ".lock");
    ASSERT_EQ(::mkfifo((m_path + ".lock").c_str(), 0600), 0);
    EXPECT_EQ(ERROR_CANTWRITE, reg->CreateKey(kKey, nullptr));
    EXPECT_EQ(reg->LastProblem(),
              "the registry lock " + m_path + ".lock is a FIFO, not a regular file: remove it");
    EXPECT_FALSE(fs::exists(m_path));
}

// Within a transaction the changes are held back and reach the file together at its end;
// meanwhile other writers wait and readers see the file as it was.
TEST_F(FileRegistryTest, ATransactionsChangesReachTheFileTogether) {
    auto reg = MakeFileRegistryAt(m_path);
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey, nullptr));
    const std::string before = ReadFile(m_path);
    ASSERT_EQ(ERROR_SUCCESS, reg->BeginTransaction());
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey(kKey + "\\Sub", nullptr));
    ASSERT_EQ(ERROR_SUCCESS, reg->SetValue(kKey + "\\Sub", "", "v"));
    EXPECT_EQ(ERROR_SUCCESS, reg->OpenKey(kKey + "\\Sub"));  // this writer sees its own changes
    EXPECT_EQ(before, ReadFile(m_path));
    auto other = MakeFileRegistryAt(m_path, FileRegistryOptions{100});
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, other->OpenKey(kKey + "\\Sub"));
    EXPECT_EQ(ERROR_LOCK_VIOLATION, other->SetValue(kKey, "", "between"));
    ASSERT_EQ(ERROR_SUCCESS, reg->EndTransaction());
    EXPECT_EQ(ERROR_SUCCESS, other->OpenKey(kKey + "\\Sub"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg->EndTransaction());  // nothing left to end
}

// Forwards to a registry and, just before its `at`-th change, runs `between`.
class CInterruptedRegistry : public IRegistry {
public:
    CInterruptedRegistry(IRegistry& inner, int at, std::function<void()> between)
        : m_inner(inner), m_at(at), m_between(std::move(between)) {}
    LONG CreateKey(const std::string& k, bool* c) override {
        return Tick(), m_inner.CreateKey(k, c);
    }
    LONG OpenKey(const std::string& k) override { return m_inner.OpenKey(k); }
    LONG SetValue(const std::string& k, const std::string& n, const std::string& d) override {
        return Tick(), m_inner.SetValue(k, n, d);
    }
    LONG QueryValue(const std::string& k, const std::string& n, std::string* d) override {
        return m_inner.QueryValue(k, n, d);
    }
    LONG DeleteValue(const std::string& k, const std::string& n) override {
        return Tick(), m_inner.DeleteValue(k, n);
    }
    LONG DeleteKey(const std::string& k) override { return Tick(), m_inner.DeleteKey(k); }
    LONG DeleteTree(const std::string& k) override { return Tick(), m_inner.DeleteTree(k); }
    LONG EnumKeys(const std::string& k, std::vector<std::string>* n) override {
        return m_inner.EnumKeys(k, n);
    }
    LONG EnumValues(const std::string& k,
                    std::vector<std::pair<std::string, std::string>>* v) override {
        return m_inner.EnumValues(k, v);
    }
    LONG BeginTransaction() override { return m_inner.BeginTransaction(); }
    LONG EndTransaction() override { return m_inner.EndTransaction(); }

private:
    void Tick() {
        if (++m_changes == m_at) m_between();
    }
    IRegistry& m_inner;
    int m_at;
    std::function<void()> m_between;
    int m_changes = 0;
};

// The same at a chosen moment: halfway through a registration another process tries to
// unregister. It cannot get in (its short wait for the lock ends), and the registration
// ends whole; without the transaction it would delete the keys made so far, and the
// registration would go on to leave only the rest.
TEST_F(FileRegistryTest, NoOtherWriterGetsBetweenTheStepsOfARegistration) {
    test::CFakePlatform fakes;
    test::LogCapture log;
    auto file = MakeFileRegistryAt(m_path);
    std::string registered;
    {
        Platform p = CurrentPlatform();
        p.registry = file.get();
        ScopedPlatform scope(p);
        ASSERT_EQ(S_OK, DllRegisterServer());
        registered = ReadFile(m_path);
    }
    fs::remove(m_path);

    int childStatus = -1;
    CInterruptedRegistry interrupted(*file, 8, [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            auto own = MakeFileRegistryAt(m_path, FileRegistryOptions{50});
            Platform cp = CurrentPlatform();
            cp.registry = own.get();
            ScopedPlatform childScope(cp);
            ::_exit(DllUnregisterServer() == S_OK ? 0 : 1);
        }
        ::waitpid(child, &childStatus, 0);
    });
    Platform p = CurrentPlatform();
    p.registry = &interrupted;
    ScopedPlatform scope(p);
    EXPECT_EQ(S_OK, DllRegisterServer());
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(1, WEXITSTATUS(childStatus)) << "the unregistration got in halfway";
    EXPECT_EQ(registered, ReadFile(m_path));
}

// Registration and unregistration run at once, in separate processes, round after round:
// each leaves all of its keys or none, so the file always ends as one of them left it alone.
TEST_F(FileRegistryTest, ConcurrentRegisterAndUnregisterLeaveAllOrNothing) {
    test::CFakePlatform fakes;
    test::LogCapture log;
    auto reg = MakeFileRegistryAt(m_path);
    Platform p = CurrentPlatform();
    p.registry = reg.get();
    ScopedPlatform scope(p);
    ASSERT_EQ(S_OK, DllRegisterServer());
    const std::string registered = ReadFile(m_path);
    ASSERT_EQ(S_OK, DllUnregisterServer());
    const std::string unregistered = ReadFile(m_path);
    ASSERT_NE(registered, unregistered);

    constexpr int kRounds = 20;
    int seenRegistered = 0, seenUnregistered = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        pid_t children[2];
        for (int which = 0; which < 2; ++which) {
            children[which] = ::fork();
            ASSERT_GE(children[which], 0);
            if (children[which] == 0) {
                auto own = MakeFileRegistryAt(m_path);
                Platform cp = CurrentPlatform();
                cp.registry = own.get();
                ScopedPlatform childScope(cp);
                ::_exit((which == 0 ? DllRegisterServer() : DllUnregisterServer()) == S_OK ? 0 : 1);
            }
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string now = ReadFile(m_path);
        if (now == registered)
            ++seenRegistered;
        else if (now == unregistered)
            ++seenUnregistered;
        else
            ADD_FAILURE() << "a partial set of keys:\n" << now;
    }
    EXPECT_EQ(seenRegistered + seenUnregistered, kRounds);
}

}  // namespace
}  // namespace qv
