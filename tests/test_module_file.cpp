// The registered module is opened folder by folder and loaded through the checked descriptor:
// what others can change is refused with the folder or file that is wrong, and a user who
// swaps links in a folder of theirs never gets their file opened.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "control/quorvel_module.h"
#include "hosts/common/module_file.h"

namespace qv {
namespace {

// Covers opening a module file by a path whose folders and owners are checked, and then loading it
// from the open descriptor. The fixture gives each test its own scratch folder under /tmp, in
// which Dir and File make entries with an exact mode and owner. The refusal tests read the reason
// text as well as the result, since the text must name the entry at fault. Rows and tests that
// need a second user run as root only. The last test goes on from the opened descriptor to a
// loaded library.
constexpr uid_t kOtherUser = 65534;  // nobody: a uid that owns nothing here

class ModuleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal. It makes the folder with mode 0700, which would keep kOtherUser
        // from reaching anything inside; hence the chmod to 0755 below.
        char pattern[] = "/tmp/qv-module-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_root = pattern;
        ::chmod(m_root.c_str(), 0755);
    }
    void TearDown() override {
        const std::string rm = "rm -rf '" + m_root + "'";
        EXPECT_EQ(0, std::system(rm.c_str()));
    }
    // The mode is set by chmod because mkdir's mode is cut by the umask: under 022 a requested
    // 0777 would arrive as 0755 and the row would test nothing. Parents must be made first, and a
    // name can be used once per test, since mkdir fails on an existing one.
    std::string Dir(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
        const std::string path = m_root + "/" + name;
        EXPECT_EQ(0, ::mkdir(path.c_str(), 0700));
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        if (owner != ::geteuid()) {
            EXPECT_EQ(0, ::chown(path.c_str(), owner, owner));
        }
        return path;
    }
    // Makes a four-byte file that stands for a module where only opening is tested; it could not
    // be loaded. As in Dir, chmod comes after creation so that 0666 really is 0666 whatever the
    // umask. A different owner needs root.
    std::string File(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) {
        const std::string path = m_root + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(4, ::write(fd, "mod\n", 4));
        ::close(fd);
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        if (owner != ::geteuid()) {
            EXPECT_EQ(0, ::chown(path.c_str(), owner, owner));
        }
        return path;
    }
    static bool RootOnly() { return ::geteuid() == 0; }
    std::string m_root;
};

TEST_F(ModuleFileTest, FoldersAndFileOthersCanChangeAreRefusedByName) {
    struct Case {
        const char* what;
        const char* dirName;  // the file's folder under the scratch folder
        mode_t dirMode;
        bool dirOther;
        mode_t fileMode;
        bool fileOther;
        const char* refused;  // empty: opened
    };
    const Case cases[] = {
        {"a folder and file of ours", "ok", 0755, false, 0644, false, ""},
        {"a file others may write", "w", 0755, false, 0666, false,
         "/w/mod.so can be changed by other users (mode 0666)"},
        {"a group-writable file", "g", 0755, false, 0664, false, "(mode 0664)"},
        {"a folder others may write", "d", 0777, false, 0644, false, "the folder " /* path */},
        {"a sticky folder as the file's own", "s", 01777, false, 0644, false,
         "can be changed by other users (mode 1777)"},
        {"another user's folder", "o", 0755, true, 0644, false,
         "belongs to another user (uid 65534)"},
        {"another user's file", "f", 0755, false, 0644, true,
         "/f/mod.so belongs to another user (uid 65534)"},
    };
    // Each row uses its own folder name, so a mode or owner set for one row cannot be the reason
    // another is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.dirOther || c.fileOther) && !RootOnly()) continue;  // chown needs root
        const std::string dir = Dir(c.dirName, c.dirMode, c.dirOther ? kOtherUser : ::geteuid());
        const std::string file = File(std::string(c.dirName) + "/mod.so", c.fileMode,
                                      c.fileOther ? kOtherUser : ::geteuid());
        std::string why;
        const int fd = host::OpenCheckedModule(file, &why);
        if (!*c.refused) {
            EXPECT_GE(fd, 0) << why;
            if (fd >= 0) ::close(fd);
            continue;
        }
        EXPECT_EQ(-1, fd);
        EXPECT_NE(std::string::npos, why.find(c.refused)) << why;
        // When the fault is the folder's, the text must give that folder's full path, not just the
        // reason. The row "s" with mode 1777 has the write bit for others, so it must say "the
        // folder " followed by the scratch path and "/s".
        if (c.dirMode & (S_IWOTH | S_IWGRP) || c.dirOther) {
            EXPECT_NE(std::string::npos, why.find("the folder " + dir)) << why;
        }
    }
}

TEST_F(ModuleFileTest, StickyFoldersAboveLinksFifosAndMissingFiles) {
    // A sticky shared folder above one of ours is fine, as /tmp is.
    Dir("shared", 01777);
    // The same 01777 mode is refused in the test above when it is the file's own folder. Here a
    // 0700 folder lies between, and in a sticky folder other users cannot rename or remove it.
    Dir("shared/mine", 0700);
    const std::string inShared = File("shared/mine/mod.so", 0644);
    std::string why;
    int fd = host::OpenCheckedModule(inShared, &why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) ::close(fd);

    Dir("d", 0755);
    const std::string real = File("d/real.so", 0644);
    // Both links lead to things that would pass by themselves, so a refusal can come only from the
    // link, whether it is the last part of the path or a folder on the way.
    ASSERT_EQ(0, ::symlink(real.c_str(), (m_root + "/d/link.so").c_str()));
    ASSERT_EQ(0, ::symlink((m_root + "/d").c_str(), (m_root + "/dirlink").c_str()));
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here,
    // so an opener that waited would hang this test.
    ASSERT_EQ(0, ::mkfifo((m_root + "/d/fifo.so").c_str(), 0644));
    struct Case {
        std::string path;
        std::string refused;
        bool missing;
    };
    const Case cases[] = {
        {m_root + "/d/link.so", "/d/link.so is a symbolic link", false},
        {m_root + "/dirlink/real.so", "the folder " + m_root + "/dirlink is a symbolic link",
         false},
        {m_root + "/d/fifo.so", "/d/fifo.so is not a regular file", false},
        {m_root + "/d/gone.so", "No such file", true},
        {m_root + "/gone/real.so", "No such file", true},
        {m_root + "/d/../d/real.so", "goes up a folder", false},
        {"relative/mod.so", "not an absolute path", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts as the opposite of the expected value, so the call must write the flag in both
        // outcomes: a row expecting false starts with true and fails if it is left alone.
        bool missing = !c.missing;
        EXPECT_EQ(-1, host::OpenCheckedModule(c.path, &why, &missing));
        EXPECT_NE(std::string::npos, why.find(c.refused)) << why;
        EXPECT_EQ(c.missing, missing);
    }
}

// Root's module in a folder of another user, who keeps swapping a link between root's file
// and their own: no round may open theirs (each is refused for the folder).
TEST_F(ModuleFileTest, ALinkSwappedByAnotherUserNeverOpensTheirFile) {
    if (!RootOnly()) GTEST_SKIP() << "needs root to act as a second user";
    const std::string theirs = Dir("theirs", 0755, kOtherUser);
    const std::string rootFile = File("root.so", 0644);
    const std::string theirFile = File("theirs/evil.so", 0644, kOtherUser);
    const std::string target = theirs + "/mod.so";
    struct stat evil;
    ASSERT_EQ(0, ::stat(theirFile.c_str(), &evil));

    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group ids.
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(3);
        const std::string next = theirs + "/next";
        // Runs until the parent kills it. Each new entry is made under a second name and renamed
        // over the target, which replaces it in one step, so after the first round the target is
        // never absent. Even rounds put their file there, odd ones the link to root's.
        for (unsigned i = 0;; ++i) {
            ::unlink(next.c_str());
            if (i % 2) {
                if (::symlink(rootFile.c_str(), next.c_str()) != 0) ::_exit(4);
                ::rename(next.c_str(), target.c_str());
            } else {
                ::link(theirFile.c_str(), next.c_str());  // a plain file of theirs, no link
                ::rename(next.c_str(), target.c_str());
            }
        }
    }
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string why;
        const int fd = host::OpenCheckedModule(target, &why);
        if (fd < 0) {
            ++refused;
            continue;
        }
        struct stat st;
        ASSERT_EQ(0, ::fstat(fd, &st));
        ::close(fd);
        // Device and inode identify the file itself, so the hard link at the target is recognised
        // although its name differs from evil.so.
        EXPECT_FALSE(st.st_ino == evil.st_ino && st.st_dev == evil.st_dev)
            << "round " << round << " opened the other user's file";
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    // Only death by the signal proves that swapping went on to the end; an exit with 3 or 4 means
    // that the child could not drop its ids or make the link.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped early, status " << status;
    EXPECT_EQ(400, refused);
}

// The module loads through its descriptor, and its own path is still the file's.
TEST_F(ModuleFileTest, TheCheckedDescriptorIsWhatLoads) {
    char exe[PATH_MAX];
    // readlink writes no terminating zero. Asking for one byte less than the array holds keeps
    // exe[n] inside it even for the longest result.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    char module[PATH_MAX];
    // The path is resolved first because OpenCheckedModule refuses both ".." and symbolic links,
    // and this one contains "/../lib/".
    if (!::realpath((dir + "/../lib/" + kQuorvelModuleFileName).c_str(), module))
        GTEST_SKIP() << "lib/libquorvel.so is not built";
    std::string why;
    const int fd = host::OpenCheckedModule(module, &why);
    if (fd < 0) GTEST_SKIP() << "the build folder does not pass the checks here: " << why;
    void* handle = host::LoadModuleDescriptor(fd, module, &why);
    ASSERT_NE(nullptr, handle) << why;
    EXPECT_NE(nullptr, ::dlsym(handle, "DllGetClassObject"));
    Dl_info info{};
    ASSERT_NE(0, ::dladdr(::dlsym(handle, "DllGetClassObject"), &info));
    char resolved[PATH_MAX];
    // dladdr gives the name the loader recorded, which may be spelled differently, so it is
    // resolved to the same form as module before comparing.
    ASSERT_NE(nullptr, ::realpath(info.dli_fname, resolved));
    EXPECT_STREQ(module, resolved);
}

}  // namespace
}  // namespace qv
