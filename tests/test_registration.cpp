// The class registry and the module's registration: the registry's store, text form and
// operations; what DllRegisterServer and DllUnregisterServer write and in which order, with
// their failures (type library step, category manager); the factories, DllGetClassObject and
// DllCanUnloadNow; the module state around the exports; the file registry under concurrent
// writers; and the built module loaded as a host loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "codecs/g729.h"
#include "control/component_categories.h"
#include "control/module.h"
#include "control/quorvel_ctrl.h"
#include "control/registration.h"
#include "control/resources.h"
#include "hosts/common/control_factory.h"
#include "link/link_state.h"
#include "platform/fake/fake_registry.h"
#include "platform/registry.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "volume/level_dlg.h"

namespace qv {
namespace {

// The trailing backslash lets the constants below be built by plain joining. They spell a key as
// the backends and the call log do, from the root's full name, so one constant serves both key
// lookups and log searches.
const std::string kRoot = "HKEY_CLASSES_ROOT\\";
const std::string kCtl = kRoot + "CLSID\\" + GuidToString(CLSID_Quorvel);
const std::string kPage = kRoot + "CLSID\\" + GuidToString(kQuorvelPropPageClsid);
const std::string kProgId = kRoot + "QUORVEL.QuorvelCtrl.1";
const std::string kLib = kRoot + "TypeLib\\" + GuidToString(LIBID_QUORVELLib);
// The two category keys lie outside the control's own key. The control's membership is a separate
// entry under its "Implemented Categories", and several tests depend on telling the two apart.
const std::string kScripting =
    kRoot + "Component Categories\\" + GuidToString(CATID_SafeForScripting);
const std::string kInitializing =
    kRoot + "Component Categories\\" + GuidToString(CATID_SafeForInitializing);
const std::string kDispatchIf = kRoot + "Interface\\" + GuidToString(IID_DQuorvel);
const std::string kEventsIf = kRoot + "Interface\\" + GuidToString(IID_DQuorvelEvents);

// Makes a fresh folder for one test and returns its path, or an empty text when it cannot be made.
// TMPDIR counts as absent when it is set but empty, and /tmp is then used.
std::string TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-registry-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer and not the string's own constant text.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty text and no
// error, which the reader thread of the concurrency test uses to recognise a file not yet written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fakes of the link plus a fake registry, installed for the life of the fixture.
class RegistrationTest : public ::testing::Test {
protected:
    // The scope is the last member, so the fakes and the registry already exist when WithRegistry
    // runs here. Destruction goes the other way: the platform pointing at the registry is
    // withdrawn before the registry itself goes.
    RegistrationTest() : m_scope(WithRegistry()) {}
    void SetUp() override {
        // The static module state outlives a test. A type library cached by an earlier test would
        // let type information succeed without registration, and a later test expects
        // TYPE_E_LIBNOTREGISTERED in that case.
        AfxGetStaticModuleState()->m_typeLibCache.store(nullptr);
        // The call log is shared by the tests too. Tests that check order compare positions in it
        // or its whole content, so it has to start empty.
        fake::Calls().Clear();
    }

    // Copies the platform that the fakes have just installed and exchanges the registry alone, so
    // the other fake services stay in place under the new scope.
    Platform WithRegistry() {
        Platform p = CurrentPlatform();
        p.registry = &registry;
        return p;
    }
    // Index of the first logged registry call that mentions `fragment`; -1 when none.
    static int FirstCall(const std::string& fragment) {
        // Searches a local copy of the log by substring, so a fragment also matches longer keys
        // that contain it. Callers must pick fragments that do not occur in an earlier step.
        const auto calls = fake::Calls().Entries();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].find(fragment) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

    // Declared before the registry because WithRegistry starts from the platform this member
    // installs.
    test::CFakePlatform fakes;
    test::LogCapture log;
    fake::CFakeRegistry registry;

private:
    // Must stay the last member: it is initialised from the registry and the fakes above, and must
    // let go of them first.
    ScopedPlatform m_scope;
};

// --- the store and its text form ------------------------------------------------------------

TEST(RegistryTreeTest, KeysAndValuesIgnoreCaseAndKeepTheirFirstSpelling) {
    CRegistryTree t;
    bool created = false;
    ASSERT_EQ(ERROR_SUCCESS,
              t.CreateKey("HKEY_CLASSES_ROOT\\CLSID\\{Ab}\\InprocServer32", &created));
    EXPECT_TRUE(created);
    EXPECT_TRUE(t.HasKey("hkey_classes_root\\clsid"));  // parents come with it
    // This key came into being as a parent of InprocServer32 and is spelled differently here.
    // Creating it again succeeds and reports through the flag that nothing new was made.
    ASSERT_EQ(ERROR_SUCCESS, t.CreateKey("HKEY_CLASSES_ROOT\\clsid\\{AB}", &created));
    EXPECT_FALSE(created);
    ASSERT_EQ(ERROR_SUCCESS, t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\{ab}", "Name", "one"));
    // Both the key and the value name differ in case from the call before, so this replaces "one"
    // and adds no second value.
    ASSERT_EQ(ERROR_SUCCESS, t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\{AB}", "NAME", "two"));
    std::string v;
    ASSERT_EQ(ERROR_SUCCESS, t.QueryValue("HKEY_CLASSES_ROOT\\CLSID\\{aB}", "name", &v));
    EXPECT_EQ("two", v);
    // One entry proves the replacement. Its name is still "Name", the spelling of the first write,
    // although the last write said "NAME".
    std::vector<std::pair<std::string, std::string>> values;
    t.EnumValues("HKEY_CLASSES_ROOT\\CLSID\\{AB}", &values);
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ("Name", values[0].first);
    std::vector<std::string> names;
    t.EnumKeys("HKEY_CLASSES_ROOT\\CLSID", &names);
    // The key was first spelled "{Ab}", and neither the later "{AB}" nor "{ab}" changed that.
    EXPECT_EQ(std::vector<std::string>{"{Ab}"}, names);
    // Setting a value does not create its key; a caller has to create the key first.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, t.SetValue("HKEY_CLASSES_ROOT\\Nowhere", "", "x"));
}

// The names are chosen for their order. Space (0x20), "!" (0x21) and "B" (0x42) are below the
// backslash (0x5C), so in byte order "A B", "A!" and "AB" fall between "A" and "A\B". A prefix
// test without the separator, or a cut over a sorted range, would take them along.
TEST(RegistryTreeTest, DeletingAKeyTouchesNoSiblingWhoseNameStartsTheSame) {
    CRegistryTree t;
    for (const char* k : {"HKEY_CLASSES_ROOT\\A\\B", "HKEY_CLASSES_ROOT\\A B",
                          "HKEY_CLASSES_ROOT\\AB", "HKEY_CLASSES_ROOT\\A!\\C"})
        ASSERT_EQ(ERROR_SUCCESS, t.CreateKey(k, nullptr));
    // DeleteKey refuses a key that still has subkeys, while DeleteTree takes the key with
    // everything below it. The refusal must leave A\B in place for the next step.
    EXPECT_EQ(ERROR_ACCESS_DENIED, t.DeleteKey("HKEY_CLASSES_ROOT\\A"));  // it has a subkey
    // The lower-case path must find the tree that was created as "A".
    EXPECT_EQ(ERROR_SUCCESS, t.DeleteTree("HKEY_CLASSES_ROOT\\a"));
    EXPECT_FALSE(t.HasKey("HKEY_CLASSES_ROOT\\A\\B"));
    EXPECT_FALSE(t.HasKey("HKEY_CLASSES_ROOT\\A"));
    EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\A B"));
    EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\AB"));
    EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\A!\\C"));
    // A second removal is reported as not found and not as success, so a caller that tolerates
    // absent keys has to allow for this code.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, t.DeleteTree("HKEY_CLASSES_ROOT\\A"));
    // "A!" was never created by name. It is listed because it came as the parent of A!\C, and C is
    // left out as it lies one level deeper.
    std::vector<std::string> names;
    t.EnumKeys("HKEY_CLASSES_ROOT", &names);
    EXPECT_EQ((std::vector<std::string>{"A B", "A!", "AB"}), names);  // immediate ones only
}

TEST(RegistryTreeTest, KeyPathsMustStartAtARootAndHaveProperNames) {
    CRegistryTree t;
    // In order: no path, no root, an unknown root, an empty last name, an empty name in the
    // middle, a control character in a name, and a name one character too long.
    const std::vector<std::string> bad = {"",
                                          "CLSID",
                                          "HKEY_NOWHERE\\X",
                                          "HKEY_CLASSES_ROOT\\",
                                          "HKEY_CLASSES_ROOT\\A\\\\B",
                                          "HKEY_CLASSES_ROOT\\A\nB",
                                          "HKEY_CLASSES_ROOT\\" + std::string(256, 'x')};
    for (const std::string& key : bad) {
        SCOPED_TRACE(key);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, t.CreateKey(key, nullptr));
    }
    // The limit applies to one name and not to the whole path: 255 characters are accepted where
    // 256 were refused above.
    EXPECT_EQ(ERROR_SUCCESS, t.CreateKey("HKEY_CLASSES_ROOT\\" + std::string(255, 'x'), nullptr));
    // A root is a valid place for keys but not for values, so even its default value is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, t.SetValue("HKEY_CLASSES_ROOT", "", "roots hold none"));
}

TEST(RegistryTreeTest, TheTextFormRoundTripsAnyValueText) {
    CRegistryTree t;
    // The brackets inside the name are the hard part of the section line, which becomes
    // [HKEY_CLASSES_ROOT\Odd ]Key[\{1}]. A parser that ended the section at the first closing
    // bracket would read the wrong key.
    const std::string key = "HKEY_CLASSES_ROOT\\Odd ]Key[\\{1}";
    ASSERT_EQ(ERROR_SUCCESS, t.CreateKey(key, nullptr));
    // A key without values has no line but its section line, and would be lost if the text form
    // wrote only keys that hold something.
    ASSERT_EQ(ERROR_SUCCESS, t.CreateKey("HKEY_CURRENT_USER\\Empty", nullptr));
    // Mixes the marks of the text form itself (quote, backslash, equals, brackets, semicolon, at
    // sign) with control characters and multi-byte text. An unescaped newline would split the
    // entry over two lines, and an unescaped quote would end it early.
    const std::string odd =
        "quote \" backslash \\ newline \n cr \r tab \t bell \x07 del \x7f "
        "\xE8\xAF\xAD utf-8 = [x] ; # @";
    ASSERT_EQ(ERROR_SUCCESS, t.SetValue(key, "", "default"));
    // The same text serves as name and as value, so both sides of the equals sign must be escaped
    // alike.
    ASSERT_EQ(ERROR_SUCCESS, t.SetValue(key, odd, odd));
    // An empty value is not the same as a missing one and must survive as such.
    ASSERT_EQ(ERROR_SUCCESS, t.SetValue(key, "empty", ""));
    const std::string text = t.Serialize();
    // Pins the written form as well as the round trip: the default value is written as @ and
    // directly follows its section line. A format changed on both the writing and the reading side
    // would pass the round trip but fail here.
    EXPECT_NE(std::string::npos, text.find("[HKEY_CLASSES_ROOT\\Odd ]Key[\\{1}]\n@=\"default\"\n"))
        << text;
    CRegistryTree back;
    std::string error;
    ASSERT_TRUE(CRegistryTree::Parse(text, &back, &error)) << error;
    // Compares whole trees. The lookups after it check single entries directly, so the result does
    // not rest on the comparison operator alone.
    EXPECT_TRUE(back == t);
    std::string v;
    ASSERT_EQ(ERROR_SUCCESS, back.QueryValue(key, odd, &v));
    EXPECT_EQ(odd, v);
    EXPECT_TRUE(back.HasKey("HKEY_CURRENT_USER\\Empty"));
}

TEST(RegistryTreeTest, AMalformedTextIsRefusedWithItsLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"@=\"x\"\n", "line 1: a value outside any key section"},
        {"[HKEY_CLASSES_ROOT\\A\n", "line 1: a key section must end with ]"},
        {"; c\n[NOT_A_ROOT\\A]\n", "line 2: invalid key path"},
        {"[HKEY_CLASSES_ROOT\\A]\nname=\"x\"\n", "line 2: a value name must be @ or a quoted text"},
        {"[HKEY_CLASSES_ROOT\\A]\n\"n\" \"x\"\n", "line 2: expected = after the value name"},
        {"[HKEY_CLASSES_ROOT\\A]\n@=x\n", "line 2: a value must be a quoted text"},
        {"[HKEY_CLASSES_ROOT\\A]\n@=\"open\n", "line 2: a value must be a quoted text"},
        {"[HKEY_CLASSES_ROOT\\A]\n@=\"\\q\"\n", "line 2: a value must be a quoted text"},
        {"[HKEY_CLASSES_ROOT\\A]\n\n@=\"x\" y\n", "line 3: text after the value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CRegistryTree t;
        // The target tree holds a key before parsing. A parser that cleared or filled its output
        // while reading would lose it or mix it with the sections read before the error.
        t.CreateKey("HKEY_CLASSES_ROOT\\Kept", nullptr);
        std::string error;
        EXPECT_FALSE(CRegistryTree::Parse(c.text, &t, &error));
        EXPECT_EQ(c.error, error);
        EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\Kept"));  // untouched
    }
}

// --- the operations --------------------------------------------------------------------------

TEST_F(RegistrationTest, TheOperationsWorkThroughHandlesAndReportSizes) {
    // This test goes through the Reg calls and their handles instead of the tree. It follows one
    // key from creation to removal while the handle k stays open.
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, "A\\B", 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &k, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    // sizeof counts the terminating null, so "hello" is stored as 6 bytes, and 6 is the size the
    // queries below report.
    const char text[] = "hello";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(k, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text));
    // A type other than REG_SZ is refused. The value V set just before stays as it was, as the
    // queries below show.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExA(k, "V", 0, 4 /* REG_DWORD */, nullptr, 0));

    // A null buffer asks for the type and the size alone. This is how a caller learns how much
    // room to provide.
    DWORD size = 0, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "v", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(6u, size);
    // Three bytes cannot hold six. The call reports ERROR_MORE_DATA and puts the needed size, 6,
    // where the buffer's size was.
    char small[3];
    size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegQueryValueExA(k, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size));
    EXPECT_EQ(6u, size);
    char buf[16];
    // The size is read as the buffer's capacity and overwritten with the data's size, so it must
    // be set again before a further call.
    size = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(k, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_STREQ("hello", buf);

    // Opened as "a" though created as "A": handles follow the same rule on case as the tree.
    HKEY parent = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, "a", 0, KEY_READ, &parent));
    // For key names the size given back leaves out the terminating null: 1 for "B". The value
    // queries above count it.
    DWORD nameSize = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExA(parent, 0, buf, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("B", buf);
    EXPECT_EQ(1u, nameSize);
    nameSize = sizeof buf;
    // Index 1 is past the single subkey. A caller enumerates by raising the index until this code
    // comes.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExA(parent, 1, buf, &nameSize, nullptr, nullptr, nullptr, nullptr));
    // The subkey B makes the plain delete fail, so the tree delete below still finds the whole of
    // A.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"));

    // The key goes while a handle to it is open: the handle then finds it deleted.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, "A"));
    // A handle whose key was removed gives ERROR_KEY_DELETED, while a closed handle further down
    // gives ERROR_INVALID_HANDLE. The two states stay distinct.
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegSetValueExA(k, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &parent));
    // Closing still succeeds after the key is gone, so a caller can release its handle whatever
    // became of the key. The second close fails because the first made the handle invalid.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegSetValueExA(k, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text));

    // The old default-value pair.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CLASSES_ROOT, "P\\Q", REG_SZ, "dflt", 0));
    // The old calls take a signed LONG for the size. It again counts the null, so "dflt" gives 5.
    LONG lsize = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "P\\Q", buf, &lsize));
    EXPECT_STREQ("dflt", buf);
    EXPECT_EQ(5, lsize);
    // P exists merely as the parent of P\Q and has no default value. The buffer still holds "dflt"
    // from the query before, so the empty result shows that the call really wrote it.
    lsize = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "P", buf, &lsize));
    EXPECT_STREQ("", buf);  // no default value reads as empty
}

TEST(RegistryOperationsTest, WithoutABackendEveryOperationFailsCleanly) {
    // A platform with nothing set has no registry behind the Reg calls. They must answer with an
    // error code and not follow a null pointer.
    Platform none;
    ScopedPlatform scope(none);
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_CANTOPEN, RegCreateKeyExA(HKEY_CLASSES_ROOT, "A", 0, nullptr, 0, KEY_WRITE,
                                              nullptr, &k, nullptr));
    // The handle was null before the call and must still be null, so a caller that ignores the
    // result holds no handle that looks usable.
    EXPECT_EQ(nullptr, k);
    std::string v;
    EXPECT_EQ(ERROR_CANTOPEN, RegGetString(HKEY_CLASSES_ROOT, "A", nullptr, &v));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "A"));
    // Registration reports the lack of a registry with the type library step's code, the same code
    // as when its transaction cannot begin.
    EXPECT_EQ(SELFREG_E_TYPELIB, DllRegisterServer());
}

// --- the file backend ------------------------------------------------------------------------

TEST(FileRegistryTest, AMissingFileIsEmptyAndTheFirstWriteMakesItAndItsFolders) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    // Two folder levels are missing, so the first write has to create more than the file's direct
    // parent.
    const std::string path = dir + "/deep/er/registry";
    auto reg = MakeFileRegistryAt(path);
    // An absent file reads as an empty registry: the key is not found, and there is no error about
    // the file.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg->OpenKey("HKEY_CLASSES_ROOT\\A"));
    struct stat st;
    EXPECT_NE(0, ::stat((dir + "/deep").c_str(), &st));  // reading made nothing
    ASSERT_EQ(ERROR_SUCCESS, reg->CreateKey("HKEY_CLASSES_ROOT\\A", nullptr));
    ASSERT_EQ(ERROR_SUCCESS, reg->SetValue("HKEY_CLASSES_ROOT\\A", "n", "v"));
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // and nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // Another user of the same file sees it at once.
    auto other = MakeFileRegistryAt(path);
    std::string v;
    ASSERT_EQ(ERROR_SUCCESS, other->QueryValue("HKEY_CLASSES_ROOT\\a", "N", &v));
    EXPECT_EQ("v", v);
    // Looks at the file directly, so the check does not pass merely because both backends share
    // some state in memory.
    EXPECT_NE(std::string::npos, ReadFile(path).find("[HKEY_CLASSES_ROOT\\A]\n\"n\"=\"v\"\n"));
    std::system(("rm -rf " + dir).c_str());
}

TEST(FileRegistryTest, AMalformedFileIsNeverOverwritten) {
    const std::string dir = TempDir();
    const std::string path = dir + "/registry";
    // The value lacks its closing quote, as after an interrupted write. The stream that writes it
    // is a temporary and is closed before the backend looks at the file.
    const std::string broken = "[HKEY_CLASSES_ROOT\\A]\n@=\"half written\n";
    { std::ofstream(path) << broken; }
    auto reg = MakeFileRegistryAt(path);
    // A write has to read the file before it can add to it. Treating unreadable content as empty
    // would replace what the user had with the new key alone, so the write fails, and so does a
    // read.
    EXPECT_EQ(ERROR_BADDB, reg->CreateKey("HKEY_CLASSES_ROOT\\B", nullptr));
    EXPECT_EQ(ERROR_BADDB, reg->OpenKey("HKEY_CLASSES_ROOT\\A"));
    // Compares the bytes: the refused write has not changed the file in any way.
    EXPECT_EQ(broken, ReadFile(path));
    std::system(("rm -rf " + dir).c_str());
}

TEST(FileRegistryTest, ThePathComesFromTheEnvironmentInItsOrder) {
    const char* names[] = {"QUORVEL_REGISTRY", "XDG_DATA_HOME", "HOME"};
    // The environment belongs to the whole process, so it is put back at the end. The flag records
    // whether a variable was set, because set but empty and not set look the same in the text.
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.emplace_back(v ? v : "", v != nullptr);
    }
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("QUORVEL_REGISTRY");
    ::unsetenv("XDG_DATA_HOME");
    // With neither of the more specific variables set, the path falls back to .local/share below
    // HOME.
    EXPECT_EQ("/home/someone/.local/share/quorvel/registry", DefaultRegistryPath());
    ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    // A relative XDG_DATA_HOME counts as not set. If it were used, the registry's place would
    // change with the current folder.
    EXPECT_EQ("/home/someone/.local/share/quorvel/registry", DefaultRegistryPath());
    ::setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ("/data/quorvel/registry", DefaultRegistryPath());
    ::setenv("QUORVEL_REGISTRY", "/tmp/private/reg", 1);
    // The program's own variable names the file itself, so no folder or file name is added to it,
    // unlike the other two.
    EXPECT_EQ("/tmp/private/reg", DefaultRegistryPath());
    ::setenv("QUORVEL_REGISTRY", "", 1);
    // An empty override counts as absent, and the search goes on to XDG_DATA_HOME, which is still
    // /data here.
    EXPECT_EQ("/data/quorvel/registry", DefaultRegistryPath());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].second)
            ::setenv(names[i], saved[i].first.c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

// Two registrations at once in threads, a separate process writing keys of its own and a
// reader that never takes the lock: the file parses at every read, nothing written is lost.
// (A registration and an unregistration at once may fail, as they may anywhere: one deletes
// a key between the other's creating it and writing its value.)
TEST(FileRegistryTest, TheFileStaysWholeWhenSeveralWritersRunAtOnce) {
    const std::string dir = TempDir();
    const std::string path = dir + "/registry";
    constexpr int kChildKeys = 40;
    // The fork comes before the test starts its threads and installs its fakes. Only the calling
    // thread exists in a forked child, so a lock held by another thread at that moment would stay
    // held there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own backend on the path and shares nothing with the parent but the
        // file, as an unrelated program would.
        auto reg = MakeFileRegistryAt(path);
        int failures = 0;
        for (int i = 0; i < kChildKeys; ++i) {
            const std::string key = "HKEY_CLASSES_ROOT\\Child\\" + std::to_string(i);
            // A comparison counts as 0 or 1, so the sum is the number of failed operations. The
            // child ends with _exit, which skips the parent's copied exit handlers and output
            // buffers, and its exit status is its only report.
            failures += reg->CreateKey(key, nullptr) != ERROR_SUCCESS;
            failures += reg->SetValue(key, "", std::to_string(i * i)) != ERROR_SUCCESS;
        }
        ::_exit(failures == 0 ? 0 : 1);
    }

    test::CFakePlatform fakes;
    test::LogCapture log;
    // Declared before the platform scope that holds a plain pointer to it, so it is destroyed
    // after that scope ends.
    auto reg = MakeFileRegistryAt(path);
    Platform p = CurrentPlatform();
    p.registry = reg.get();
    ScopedPlatform scope(p);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    // Reads the file directly, without the backend. A writer that emptied and refilled the file in
    // place could be caught with half its text; here each text read must parse.
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = ReadFile(path);
            if (text.empty()) continue;  // not written yet
            CRegistryTree t;
            // Parsing failures are counted and not asserted, so the thread runs on to its normal
            // end and the main thread does the judging. The parser accepts a null error pointer.
            if (!CRegistryTree::Parse(text, &t, nullptr)) ++torn;
            ++reads;
        }
    });
    std::atomic<int> failed{0};
    // Both threads run this with 4 rounds, which makes 8 registrations over the same keys. As
    // registering again writes the same content, their overlap must not produce a failure.
    auto registrar = [&](int rounds) {
        for (int i = 0; i < rounds; ++i)
            if (DllRegisterServer() != S_OK) ++failed;
    };
    std::thread a(registrar, 4), b(registrar, 4);
    a.join();
    b.join();
    // The reader is stopped only after the threads and the child have finished, so it watches the
    // file during the whole time of writing.
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    done.store(true);
    reader.join();

    // A child that was killed has no exit status of its own, so the normal exit is checked before
    // the status is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, torn.load());
    // Without at least one counted read, the zero for torn texts would prove nothing.
    EXPECT_GT(reads.load(), 0);
    CRegistryTree t;
    std::string error;
    ASSERT_TRUE(CRegistryTree::Parse(ReadFile(path), &t, &error)) << error;
    // Looks for lost updates. Had a writer stored a tree it read before another's change, some of
    // the child's keys would be gone. The values tell the keys apart: key 7 must hold 49.
    for (int i = 0; i < kChildKeys; ++i) {
        std::string v;
        ASSERT_EQ(ERROR_SUCCESS,
                  t.QueryValue("HKEY_CLASSES_ROOT\\Child\\" + std::to_string(i), "", &v));
        EXPECT_EQ(std::to_string(i * i), v);
    }
    EXPECT_TRUE(t.HasKey(kCtl + "\\InprocServer32"));
    EXPECT_TRUE(t.HasKey(kPage + "\\InprocServer32"));
    std::system(("rm -rf " + dir).c_str());
}

// --- registration ----------------------------------------------------------------------------

TEST_F(RegistrationTest, RegisteringWritesTheLibraryTheClassesAndTheCategories) {
    ASSERT_EQ(S_OK, DllRegisterServer());
    const std::string path = AfxGetModulePath();
    ASSERT_FALSE(path.empty());
    // The registered path is the one hosts load the module by, from whatever folder they run in,
    // so it must be absolute.
    EXPECT_EQ('/', path[0]);
    // The module's folder without its trailing slash, which is the form expected for HELPDIR
    // below.
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string lib = GuidToString(LIBID_QUORVELLib);
    const struct {
        std::string key;
        const char* name;
        std::string value;
    } expected[] = {
        {kProgId, "", "Kestrune Control, Quorvel developers"},
        {kProgId + "\\CLSID", "", GuidToString(CLSID_Quorvel)},
        {kCtl, "", "Kestrune Control, Quorvel developers"},
        {kCtl + "\\ProgID", "", "QUORVEL.QuorvelCtrl.1"},
        {kCtl + "\\InprocServer32", "", path},
        {kCtl + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {kCtl + "\\MiscStatus", "", "0"},
        {kCtl + "\\MiscStatus\\1", "", "131473"},
        {kCtl + "\\ToolboxBitmap32", "", path + ",1"},
        {kCtl + "\\TypeLib", "", lib},
        {kCtl + "\\Version", "", "3.0"},
        {kPage, "", "Kestrune Property Page"},
        {kPage + "\\InprocServer32", "", path},
        // The page names no threading model.
        {kPage + "\\InprocServer32", "ThreadingModel", "<none>"},
        {kScripting, "409", "Controls that are safely scriptable"},
        {kInitializing, "409", "Controls safely initializable from persistent data"},
        {kLib + "\\3.0", "", "Quorvel ActiveX Control module"},
        {kLib + "\\3.0\\FLAGS", "", "2"},
        {kLib + "\\3.0\\0\\linux", "", path},
        {kLib + "\\3.0\\HELPDIR", "", dir},
        {kDispatchIf, "", "_DQuorvel"},
        {kDispatchIf + "\\ProxyStubClsid32", "", "{00020420-0000-0000-C000-000000000046}"},
        {kDispatchIf + "\\TypeLib", "", lib},
        {kDispatchIf + "\\TypeLib", "Version", "3.0"},
        {kEventsIf, "", "_DQuorvelEvents"},
        {kEventsIf + "\\TypeLib", "", lib},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key + " : " + e.name);
        EXPECT_EQ(e.value, registry.Value(e.key, e.name));
    }
    // The Control key is a mark without a value, so its presence is checked and not its text.
    // Insertable is a mark of the same kind, which this control must not carry.
    EXPECT_TRUE(registry.HasKey(kCtl + "\\Control"));
    EXPECT_FALSE(registry.HasKey(kCtl + "\\Insertable"));
    // Comparing the full list also rules out a third category, which looking up the two expected
    // ones would not.
    EXPECT_EQ((std::vector<std::string>{GuidToString(CATID_SafeForScripting),
                                        GuidToString(CATID_SafeForInitializing)}),
              registry.SubKeys(kCtl + "\\Implemented Categories"));
    EXPECT_FALSE(
        registry.HasKey(kRoot + "QUORVEL.QuorvelPropPage.1"));  // the page has no ProgID key
    // Registering again changes nothing.
    const CRegistryTree once = registry.Snapshot();
    ASSERT_EQ(S_OK, DllRegisterServer());
    EXPECT_TRUE(registry.Snapshot() == once);
}

TEST_F(RegistrationTest, TheStepsRunInTheirOrder) {
    ASSERT_EQ(S_OK, DllRegisterServer());
    // With its closing backslash the fragment matches keys below the root's TypeLib key, but not
    // the subkey TypeLib in which the keys of the control and the interfaces end.
    const int typeLib = FirstCall("\\TypeLib\\");
    const int scripting = FirstCall(kScripting);
    const int scriptingMember =
        FirstCall("Implemented Categories\\" + GuidToString(CATID_SafeForScripting));
    const int initializing = FirstCall(kInitializing);
    const int initializingMember =
        FirstCall("Implemented Categories\\" + GuidToString(CATID_SafeForInitializing));
    // kCtl alone would match too early, since the membership entries are written below it before
    // the class's own keys. InprocServer32 belongs to the class step proper.
    const int controlClass = FirstCall(kCtl + "\\InprocServer32");
    const int page = FirstCall(kPage);
    // FirstCall gives -1 for a step that was not logged, and -1 is less than a real position.
    // Without this check a missing step would pass the comparisons below.
    for (int i : {typeLib, scripting, scriptingMember, initializing, initializingMember,
                  controlClass, page})
        ASSERT_GE(i, 0);
    // The chain fixes the whole order: the library, then for scripting and then for initializing
    // the category followed by the control's membership, then the control's class keys, and the
    // page last.
    EXPECT_LT(typeLib, scripting);
    EXPECT_LT(scripting, scriptingMember);
    EXPECT_LT(scriptingMember, initializing);
    EXPECT_LT(initializing, initializingMember);
    EXPECT_LT(initializingMember, controlClass);
    EXPECT_LT(controlClass, page);

    // Drops the registration's entries, since the log of the unregistration is compared as a
    // whole.
    fake::Calls().Clear();
    ASSERT_EQ(S_OK, DllUnregisterServer());
    const auto calls = fake::Calls().Entries();
    // The library's version goes with its tree, but the key above it with DeleteKey, which refuses
    // a key that has subkeys; another version registered there would stay. The same holds for
    // Implemented Categories after its two members. Equality also means that no other call was
    // logged.
    const std::vector<std::string> expected = {
        "DeleteTree(" + kLib + "\\3.0)",
        "DeleteKey(" + kLib + ")",
        "DeleteTree(" + kDispatchIf + ")",
        "DeleteTree(" + kEventsIf + ")",
        "DeleteTree(" + kCtl + "\\Implemented Categories\\" + GuidToString(CATID_SafeForScripting) +
            ")",
        "DeleteTree(" + kCtl + "\\Implemented Categories\\" +
            GuidToString(CATID_SafeForInitializing) + ")",
        "DeleteKey(" + kCtl + "\\Implemented Categories)",
        "DeleteTree(" + kCtl + ")",
        "DeleteTree(" + kProgId + ")",
        "DeleteTree(" + kPage + ")",
    };
    EXPECT_EQ(expected, calls);
}

TEST_F(RegistrationTest, UnregisteringLeavesBothCategoriesWithoutTheControl) {
    ASSERT_EQ(S_OK, DllRegisterServer());
    ASSERT_EQ(S_OK, DllUnregisterServer());
    // The categories are shared by controls of other modules, so removing this control takes away
    // its membership but neither the categories nor their descriptions.
    EXPECT_EQ("Controls that are safely scriptable", registry.Value(kScripting, "409"));
    EXPECT_EQ("Controls safely initializable from persistent data",
              registry.Value(kInitializing, "409"));
    for (const std::string& gone : {kCtl, kPage, kProgId, kLib, kDispatchIf, kEventsIf}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(registry.HasKey(gone));
    }
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(S_OK, DllUnregisterServer());
}

TEST_F(RegistrationTest, AFailingTypeLibraryStepRegistersNoClass) {
    // The library is the first step to write, so its failure must show in the code returned and in
    // the absence of what the later steps would write, the categories included.
    registry.FailWritesUnder(kRoot + "TypeLib", ERROR_ACCESS_DENIED);
    EXPECT_EQ(SELFREG_E_TYPELIB, DllRegisterServer());
    // Pins the number and not just the name, since an installer in another program sees only the
    // value.
    EXPECT_EQ(static_cast<HRESULT>(0x80040200), SELFREG_E_TYPELIB);
    for (const std::string& none : {kCtl, kPage, kProgId, kScripting, kInitializing}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(registry.HasKey(none));
    }
    EXPECT_TRUE(log.Lines().empty());  // the result is the only report

    // Unregistering fails the same way and leaves the classes registered.
    registry.ClearFailures();
    ASSERT_EQ(S_OK, DllRegisterServer());
    // The failure is narrowed to this library's own key and set after a full registration, so
    // there is something to leave in place.
    registry.FailWritesUnder(kLib, ERROR_ACCESS_DENIED);
    EXPECT_EQ(SELFREG_E_TYPELIB, DllUnregisterServer());
    // Unregistering takes the library first as well and stops at its failure, so both classes can
    // still be created afterwards.
    EXPECT_TRUE(registry.HasKey(kCtl));
    EXPECT_TRUE(registry.HasKey(kPage));
}

TEST_F(RegistrationTest, WithoutTheCategoryManagerTheControlClassIsNotRegistered) {
    registry.FailCategoryManager(REGDB_E_CLASSNOTREG);
    EXPECT_EQ(SELFREG_E_CLASS, DllRegisterServer());
    EXPECT_EQ(static_cast<HRESULT>(0x80040201), SELFREG_E_CLASS);
    // The category steps come before the control's class keys, so nothing of the control exists
    // yet when the manager cannot be had.
    EXPECT_FALSE(registry.HasKey(kCtl));
    EXPECT_FALSE(registry.HasKey(kProgId));
    EXPECT_FALSE(registry.HasKey(kPage));          // the factories stop at the first failure
    EXPECT_TRUE(registry.HasKey(kLib + "\\3.0"));  // steps already done are not undone
    EXPECT_TRUE(log.Lines().empty());

    // S_OK switches the simulated failure off. The registration that follows completes on top of
    // the library left by the failed one.
    registry.FailCategoryManager(S_OK);
    ASSERT_EQ(S_OK, DllRegisterServer());
    registry.FailCategoryManager(E_OUTOFMEMORY);
    EXPECT_EQ(SELFREG_E_CLASS, DllUnregisterServer());
    // In unregistering too, the membership is removed through the manager before the class keys,
    // so a failing manager leaves the control registered.
    EXPECT_TRUE(registry.HasKey(kCtl));
    EXPECT_FALSE(registry.HasKey(kLib));  // the library went first
}

TEST_F(RegistrationTest, AFailingClassStepEndsTheFactoriesThere) {
    // The rows follow the order of the steps, from the first category to the page. Only in the
    // last row, where the page fails, has the control been completed before.
    const struct {
        std::string failingKey;
        bool controlRegistered;
    } cases[] = {
        {kScripting, false}, {kCtl + "\\Implemented Categories", false},
        {kProgId, false},    {kCtl + "\\ToolboxBitmap32", false},
        {kPage, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingKey);
        // The rows share one registry. Its keys and the failure set for the row before both have
        // to go, or a Version key from an earlier row could answer for this one.
        registry.Clear();
        registry.ClearFailures();
        registry.FailWritesUnder(c.failingKey, ERROR_ACCESS_DENIED);
        EXPECT_EQ(SELFREG_E_CLASS, DllRegisterServer());
        // The control's own key can exist after a partial run, for example as the parent of an
        // earlier entry. Version is missing even when ToolboxBitmap32 fails, so it serves as the
        // sign of a finished control.
        EXPECT_EQ(c.controlRegistered, registry.HasKey(kCtl + "\\Version"));
        EXPECT_FALSE(registry.HasKey(kPage + "\\InprocServer32"));
    }
}

// The registration's transaction: a registry that cannot be held or that fails to take the
// changes is a failure of the registration (the type library step's code, as nothing may have
// reached it), never success; a step that failed keeps its own code.
TEST_F(RegistrationTest, TheTransactionsFailuresAreTheRegistrationsResult) {
    // When a step and the commit both fail, the step's code wins: the fourth row gives
    // SELFREG_E_CLASS although the commit alone, in the second row, gives SELFREG_E_TYPELIB.
    const struct {
        const char* what;
        bool beginFails, endFails, typeLibFails, classFails;
        HRESULT result;
    } cases[] = {
        {"cannot begin", true, false, false, false, SELFREG_E_TYPELIB},
        {"the commit fails", false, true, false, false, SELFREG_E_TYPELIB},
        {"the type library step and the commit fail", false, true, true, false, SELFREG_E_TYPELIB},
        {"the class step and the commit fail", false, true, false, true, SELFREG_E_CLASS},
        {"the class step fails", false, false, false, true, SELFREG_E_CLASS},
    };
    for (const auto& c : cases) {
        // Each row runs in both directions, since the two exports must report the transaction
        // alike.
        for (const bool registering : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (registering ? ", registering" : ", unregistering"));
            registry.Clear();
            registry.ClearFailures();
            // Unregistering needs something to remove. The registration runs before the row's
            // failures are set, so it succeeds.
            if (!registering) {
                ASSERT_EQ(S_OK, DllRegisterServer());
            }
            if (c.beginFails) registry.Failures().Fail("BeginTransaction", ERROR_LOCK_VIOLATION);
            if (c.endFails) registry.Failures().Fail("EndTransaction", ERROR_ACCESS_DENIED);
            if (c.typeLibFails) registry.FailWritesUnder(kRoot + "TypeLib", ERROR_ACCESS_DENIED);
            if (c.classFails) registry.FailCategoryManager(E_FAIL);
            EXPECT_EQ(c.result, registering ? DllRegisterServer() : DllUnregisterServer());
            // Nothing is touched without the transaction.
            if (c.beginFails) {
                // The expected state depends on the direction: a registration that could not begin
                // has written no control, and an unregistration that could not begin has left the
                // control there.
                EXPECT_EQ(!registering, registry.HasKey(kCtl));
            }
        }
    }
}

TEST_F(RegistrationTest, ADescriptionIsCutToItsFirst127WideCharacters) {
    const CATID custom = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const std::string key = kRoot + "Component Categories\\" + GuidToString(custom);
    // The text given is 120 letters and ten digits, 130 characters in all. Cutting at 127 leaves
    // seven digits, "0123456", so the result shows exactly where the cut fell.
    const std::string text130(130, 'd');
    ASSERT_EQ(S_OK, RegisterCategory(custom, (text130.substr(0, 120) + "0123456789").c_str()));
    EXPECT_EQ(text130.substr(0, 120) + "0123456", registry.Value(key, "409"));

    const std::string g = "\xF0\x9D\x84\x9E";  // one character outside the basic plane: two units
    // The limit counts UTF-16 units and not bytes. 126 letters and a two-unit character would need
    // 128, so that character is dropped whole and 126 remain. With 125 letters it ends exactly at
    // 127, and the "y" after it is cut. Two three-byte characters count as 2. An invalid byte
    // becomes one replacement character, which gives 10 for that row.
    const struct {
        std::string in;
        std::string stored;
        std::size_t units;
    } cases[] = {
        {std::string(127, 'x'), std::string(127, 'x'), 127},
        {std::string(126, 'x') + g, std::string(126, 'x'), 126},  // would be split: left out
        {std::string(125, 'x') + g + "y", std::string(125, 'x') + g, 127},
        {"\xE8\xAF\xAD\xE9\x9F\xB3", "\xE8\xAF\xAD\xE9\x9F\xB3", 2},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte", 10},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Room for 127 units and the terminating null, which the check below expects right after
        // the last unit copied.
        char16_t units[128];
        EXPECT_EQ(c.units, CopyDescription(c.in.c_str(), units));
        EXPECT_EQ(0, units[c.units]);
        // The same input goes through the registration, which must store the shortened text
        // converted back to UTF-8, without half a character at its end.
        ASSERT_EQ(S_OK, RegisterCategory(custom, c.in.c_str()));
        EXPECT_EQ(c.stored, registry.Value(key, "409"));
    }
}

TEST_F(RegistrationTest, TheCategoryManagerIsTheOnlyClassTheSystemMakesHere) {
    // Starts as a non-null value that is no object. A failed creation must set it to null, or a
    // caller might release a pointer it was not given.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(CLSID_Quorvel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    // The class is known here but lacks the interface asked for, so the code differs from that of
    // an unknown class.
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr,
                                              CLSCTX_INPROC_SERVER, IID_IDispatch, &out));
    ICatRegister* manager = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ICatRegister, reinterpret_cast<void**>(&manager)));
    // Registration itself writes implemented categories. This covers the manager's other list,
    // which lies under a key of its own.
    CATID req[1] = {CATID_SafeForScripting};
    EXPECT_EQ(S_OK, manager->RegisterClassReqCategories(CLSID_Quorvel, 1, req));
    EXPECT_TRUE(
        registry.HasKey(kCtl + "\\Required Categories\\" + GuidToString(CATID_SafeForScripting)));
    EXPECT_EQ(S_OK, manager->UnRegisterClassReqCategories(CLSID_Quorvel, 1, req));
    // Removing the last member removes the emptied parent key as well, so nothing remains of the
    // list.
    EXPECT_FALSE(registry.HasKey(kCtl + "\\Required Categories"));
    EXPECT_EQ(E_POINTER, manager->RegisterCategories(1, nullptr));
    manager->Release();
}

// --- factories, class objects, unloading -----------------------------------------------------

TEST_F(RegistrationTest, TheControlFactoryComesFirstAndThePageFactorySecond) {
    // Registration walks this list and stops at the first failure, so the order decides that a
    // failing control also keeps the page out, while a failing page leaves the control registered.
    const auto& factories = AfxGetStaticModuleState()->m_factories;
    ASSERT_EQ(2u, factories.size());
    EXPECT_EQ(&ControlFactory(), factories[0]);
    EXPECT_EQ(&PropPageFactory(), factories[1]);
    EXPECT_TRUE(factories[0]->GetClassID() == CLSID_Quorvel);
    EXPECT_STREQ("QUORVEL.QuorvelCtrl.1", factories[0]->GetProgID());
    EXPECT_TRUE(factories[1]->GetClassID() == kQuorvelPropPageClsid);
    EXPECT_STREQ("QUORVEL.QuorvelPropPage.1", factories[1]->GetProgID());
    EXPECT_TRUE(kQuorvelCtrlClsid == CLSID_Quorvel);  // the hosts' copy of the identity
}

TEST_F(RegistrationTest, DllGetClassObjectKnowsOnlyTheModulesClasses) {
    // An id that belongs to neither factory. The result pointer again starts as non-null, to show
    // that the failure clears it.
    const CLSID unknown = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(unknown, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    // The class is found first and then asked for an interface that its factory lacks, so the
    // error concerns the interface and not the class.
    EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_Quorvel, IID_IDispatch, &out));
    EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_Quorvel, IID_IClassFactory, nullptr));
    for (const CLSID& c : {CLSID_Quorvel, kQuorvelPropPageClsid}) {
        ASSERT_EQ(S_OK, DllGetClassObject(c, IID_IClassFactory, &out));
        // The cast to IClassFactory comes before the comparison with an untyped pointer. The
        // address of a base part may differ from that of the whole object, and the untyped pointer
        // carries no type by which to adjust it.
        EXPECT_EQ(static_cast<IClassFactory*>(c == CLSID_Quorvel ? &ControlFactory()
                                                                 : &PropPageFactory()),
                  out);
    }
}

TEST_F(RegistrationTest, TheModuleCannotUnloadWhileAnObjectLivesOrALockHolds) {
    // The starting point must be a module that can unload, or the later S_FALSE answers would not
    // be due to the objects made here.
    ASSERT_EQ(S_OK, DllCanUnloadNow());
    void* made = nullptr;
    ASSERT_EQ(S_OK, ControlFactory().CreateInstance(nullptr, IID_IDispatch, &made));
    auto* control = static_cast<IDispatch*>(made);
    void* page = nullptr;
    // A second object of another class is alive at the same time. Releasing the control alone must
    // not free the module, as the page is still there.
    ASSERT_EQ(S_OK, PropPageFactory().CreateInstance(nullptr, IID_IUnknown, &page));
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    control->Release();
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    static_cast<IUnknown*>(page)->Release();
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    // A lock keeps the module loaded without any object. Hosts use it to hold a factory ready
    // between two creations.
    EXPECT_EQ(S_OK, ControlFactory().LockServer(TRUE));
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    EXPECT_EQ(S_OK, ControlFactory().LockServer(FALSE));
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    EXPECT_EQ(E_UNEXPECTED, ControlFactory().LockServer(FALSE));  // no lock to give back
    // The refused unlock has not taken the count below zero. At -1, the next real lock would bring
    // it to 0 and would not hold the module.
    EXPECT_EQ(0, AfxGetStaticModuleState()->m_nLockCount.load());

    // A failed creation leaves nothing alive.
    void* none = reinterpret_cast<void*>(1);
    // The control lacks the requested interface. Whatever was built to find that out must be gone
    // again, which the last check of this test confirms through the object count.
    EXPECT_EQ(E_NOINTERFACE, ControlFactory().CreateInstance(nullptr, IID_IClassFactory, &none));
    EXPECT_EQ(nullptr, none);
    // The page's factory serves here just as a non-null outer object, since a non-null outer is
    // what asks for aggregation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              ControlFactory().CreateInstance(&PropPageFactory(), IID_IDispatch, &none));
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

// An installer with a state of its own current: each export works in the module's state and
// gives the installer's back on every way out.
TEST_F(RegistrationTest, EveryExportRestoresTheCallersModuleState) {
    // A second module state with no factories of its own. It is current until the end of this
    // test, so an export that forgot to switch would find nothing to register and nothing to
    // create.
    AFX_MODULE_STATE installer("installer");
    CManageModuleState current(&installer);
    ASSERT_EQ(&installer, AfxGetModuleState());

    ASSERT_EQ(S_OK, DllRegisterServer());  // found the module's factories, not the installer's none
    EXPECT_TRUE(registry.HasKey(kCtl));
    EXPECT_EQ(&installer, AfxGetModuleState());
    ASSERT_EQ(S_OK, DllUnregisterServer());
    EXPECT_EQ(&installer, AfxGetModuleState());

    // The failure paths are tried one after the other, since an early return is where restoring
    // the caller's state is most easily forgotten.
    registry.FailWritesUnder(kRoot + "TypeLib", ERROR_ACCESS_DENIED);
    EXPECT_EQ(SELFREG_E_TYPELIB, DllRegisterServer());
    EXPECT_EQ(&installer, AfxGetModuleState());
    registry.ClearFailures();
    registry.FailCategoryManager(E_FAIL);
    EXPECT_EQ(SELFREG_E_CLASS, DllRegisterServer());
    EXPECT_EQ(&installer, AfxGetModuleState());
    // The failed registration before has left its library in place. Unregistering removes that
    // first and then fails at the class step, which is the later of the two ways out.
    EXPECT_EQ(SELFREG_E_CLASS, DllUnregisterServer());
    EXPECT_EQ(&installer, AfxGetModuleState());

    void* out = nullptr;
    // IID_NULL is used as a class id that no factory has, so this goes through the path of an
    // unknown class.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(IID_NULL, IID_IClassFactory, &out));
    EXPECT_EQ(&installer, AfxGetModuleState());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    EXPECT_EQ(&installer, AfxGetModuleState());
    QuorvelLinkCounters counters{};
    counters.size = sizeof counters;
    EXPECT_EQ(S_OK, QuorvelGetLinkCounters(&counters));
    EXPECT_EQ(&installer, AfxGetModuleState());
    // Without the module's state current, the installer's (no factories) is used.
    registry.FailCategoryManager(S_OK);
    // The simulated failure is off and the registry empty, so a missing control can only come from
    // the installer's empty list of factories. Walking an empty list counts as success.
    registry.Clear();
    EXPECT_TRUE(COleObjectFactory::UpdateRegistryAll(TRUE));
    EXPECT_FALSE(registry.HasKey(kCtl));
}

// --- the control as a host receives it ----------------------------------------------------------

TEST_F(RegistrationTest, TheControlGivesItsWindowAndItsTypeInformationToTheHost) {
    void* made = nullptr;
    ASSERT_EQ(S_OK, ControlFactory().CreateInstance(nullptr, IID_IQuorvelControl, &made));
    auto* control = static_cast<IQuorvelControl*>(made);
    void* d = nullptr;
    // The second interface holds a reference of its own, so the two pointers are released
    // separately at the end.
    ASSERT_EQ(S_OK, control->QueryInterface(IID_IDispatch, &d));
    auto* dispatch = static_cast<IDispatch*>(d);

    // Type information needs the registered library.
    void* info = nullptr;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, dispatch->GetTypeInfo(0, 0, &info));
    ASSERT_EQ(S_OK, DllRegisterServer());
    // The control has a single type description, index 0. Index 1 is an error about the index, now
    // that the library is registered.
    EXPECT_EQ(DISP_E_BADINDEX, dispatch->GetTypeInfo(1, 0, &info));
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0x0409, &info));
    // The untyped result points to a record of the library's own description, hence the cast to a
    // constant record.
    EXPECT_STREQ("_DQuorvel", static_cast<const TypeInfoRecord*>(info)->name);
    UINT count = 0;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);

    // Windows are counted against this number and not against zero, so windows left from elsewhere
    // do not disturb the test.
    const int before = LiveWindowCount();
    HWND window = nullptr;
    // Position and size in one: the width is 123 - 10 = 113 and the height 74 - 20 = 54.
    const RECT at{10, 20, 123, 74};
    ASSERT_EQ(S_OK, control->CreateControlWindow(nullptr, &at, &window));
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(window, control->GetControlWindow());
    // A control has one window at a time. The second request is refused because of this state, and
    // the first window is still there for the checks that follow.
    EXPECT_EQ(E_UNEXPECTED, control->CreateControlWindow(nullptr, nullptr, nullptr));
    WindowInfo wi;
    ASSERT_TRUE(GetWindowInfo(window, &wi));
    EXPECT_EQ(10, wi.rect.left);
    EXPECT_EQ(74, wi.rect.bottom);
    EXPECT_EQ(1u, GetChildren(window).size());  // the level dialog
    EXPECT_EQ(1, DialogOpen.load());
    EXPECT_EQ(S_OK, control->DestroyControlWindow());
    EXPECT_EQ(0, DialogOpen.load());
    EXPECT_EQ(nullptr, control->GetControlWindow());
    // Destroying a window that is already gone is harmless and is told apart by S_FALSE, which
    // still counts as success.
    EXPECT_EQ(S_FALSE, control->DestroyControlWindow());
    EXPECT_EQ(before, LiveWindowCount());

    CLSID pages[2];
    UINT n = 0;
    EXPECT_EQ(S_OK, control->GetPages(pages, 2, &n));
    EXPECT_EQ(1u, n);
    EXPECT_TRUE(pages[0] == kQuorvelPropPageClsid);
    // With no array and room for none, the call gives the number alone, so a caller can ask first
    // and provide the array afterwards.
    EXPECT_EQ(S_OK, control->GetPages(nullptr, 0, &n));
    EXPECT_EQ(1u, n);

    // The remaining reference still keeps the object, and with it the module. The second release
    // ends both.
    dispatch->Release();
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    control->Release();
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(RegistrationTest, ThePropertiesVerbShowsThePageModallyUnderItsCaption) {
    // Collected while the dialog is open and checked afterwards. The window details are copied
    // because the windows themselves are gone once ShowProperties returns.
    struct Seen {
        std::string caption;
        std::vector<WindowInfo> children;
        long objects = 0;
    } seen;
    // Takes the place of the modal loop, in which nobody would be there to close the dialog. It
    // looks at the open page and returns IDOK at once, as if the user had confirmed it.
    SetModalRunner([&seen](CDialog& dialog) {
        WindowInfo self;
        GetWindowInfo(dialog.GetSafeHwnd(), &self);
        seen.caption = self.text;
        for (HWND c : GetChildren(dialog.GetSafeHwnd())) {
            WindowInfo wi;
            GetWindowInfo(c, &wi);
            seen.children.push_back(wi);
        }
        seen.objects = AfxGetStaticModuleState()->m_nObjectCount.load();
        return IDOK;
    });
    void* made = nullptr;
    ASSERT_EQ(S_OK, ControlFactory().CreateInstance(nullptr, IID_IQuorvelControl, &made));
    auto* control = static_cast<IQuorvelControl*>(made);
    const int before = LiveWindowCount();
    EXPECT_EQ(S_OK, control->ShowProperties(nullptr));
    // The runner refers to a local variable of this test, so it must be removed before that
    // variable goes.
    SetModalRunner(nullptr);
    EXPECT_EQ("General", seen.caption);
    ASSERT_EQ(1u, seen.children.size());
    EXPECT_EQ(kStaticClass, seen.children[0].className);
    EXPECT_EQ(2, seen.objects);  // the control and its page while the page shows
    // The page and its window were temporary: the count is back to what it was before the verb.
    EXPECT_EQ(before, LiveWindowCount());
    control->Release();
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

// What a container asks of the placed control at run time matches what registration wrote:
// the user type name is string 1, the status 0x20191, and the one verb, Properties, is named
// by the framework's string 0xFE41 and shows the page.
TEST_F(RegistrationTest, TheControlReportsItsTypeNameStatusAndPropertiesVerb) {
    // Counts how often a page was shown. The runner ends the dialog at once, so the verbs below
    // return without a user.
    int shown = 0;
    SetModalRunner([&shown](CDialog&) {
        ++shown;
        return IDOK;
    });
    void* made = nullptr;
    ASSERT_EQ(S_OK, ControlFactory().CreateInstance(nullptr, IID_IOleObject, &made));
    auto* object = static_cast<IOleObject*>(made);

    // The registry supplies the values that the running control's answers are compared with.
    ASSERT_EQ(S_OK, DllRegisterServer());
    // The full and the short form give the same name, which is also the default value of the
    // control's key.
    for (DWORD form : {USERCLASSTYPE_FULL, USERCLASSTYPE_SHORT}) {
        const char* name = nullptr;
        ASSERT_EQ(S_OK, object->GetUserType(form, &name)) << form;
        EXPECT_STREQ(LoadModuleString(1), name);
        EXPECT_EQ(registry.Value(kCtl), name);
    }
    DWORD status = 0;
    ASSERT_EQ(S_OK, object->GetMiscStatus(DVASPECT_CONTENT, &status));
    EXPECT_EQ(0x20191u, status);
    // The registry holds the status as decimal text and the interface returns it as a number:
    // 0x20191 must read "131473".
    EXPECT_EQ(std::to_string(status), registry.Value(kCtl + "\\MiscStatus\\1"));

    // There is room for two verbs while one is expected, so the count of 1 is the control's own
    // number and not the end of the array.
    OLEVERB verbs[2] = {};
    ULONG count = 0;
    ASSERT_EQ(S_OK, object->EnumVerbs(verbs, 2, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(0, verbs[0].lVerb);
    // Checked first because EXPECT_STREQ treats two null pointers as equal, and a missing string
    // would otherwise pass unnoticed.
    ASSERT_NE(nullptr, LoadModuleString(0xFE41));
    EXPECT_STREQ(LoadModuleString(0xFE41), verbs[0].lpszVerbName);
    EXPECT_EQ(OLEVERBATTRIB_ONCONTAINERMENU, verbs[0].grfAttribs);
    // Verb 0 and the standard number for Properties lead to the same page, so the count reaches 2
    // after both.
    EXPECT_EQ(S_OK, object->DoVerb(0, nullptr));
    EXPECT_EQ(S_OK, object->DoVerb(OLEIVERB_PROPERTIES, nullptr));
    EXPECT_EQ(2, shown);
    // A verb the control does not have is answered with a success code of its own, and no page
    // appears, as the count stays at 2.
    EXPECT_EQ(OLEOBJ_S_INVALIDVERB, object->DoVerb(1, nullptr));
    EXPECT_EQ(2, shown);
    SetModalRunner(nullptr);
    object->Release();
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(RegistrationTest, TheLinkCountersReachTheHostThroughTheExport) {
    // The link's state is shared by the whole process, so the counters are reset before and after
    // the test.
    Link().counters.Reset();
    Link().counters.packetsSent.store(7);
    Link().counters.droppedOversize.store(3);
    Link().transmitting.store(1);
    QuorvelLinkCounters c{};
    // The caller states the size of its record, and the export writes within it. This is how
    // callers built with a shorter record keep working.
    c.size = sizeof c;
    ASSERT_EQ(S_OK, QuorvelGetLinkCounters(&c));
    EXPECT_EQ(sizeof c, c.size);
    EXPECT_EQ(7u, c.packetsSent);
    EXPECT_EQ(3u, c.droppedOversize);
    EXPECT_EQ(1u, c.transmitting);
    // An older, shorter record gets only its fields.
    QuorvelLinkCounters shorter{};
    // Two 32-bit fields, 8 bytes. packetsSent lies within them and is filled; sendFailures lies
    // beyond, so its 99 must survive as proof that nothing was written past the stated size.
    shorter.size = 2 * sizeof(std::uint32_t);
    shorter.sendFailures = 99;
    ASSERT_EQ(S_OK, QuorvelGetLinkCounters(&shorter));
    EXPECT_EQ(2 * sizeof(std::uint32_t), shorter.size);
    EXPECT_EQ(7u, shorter.packetsSent);
    EXPECT_EQ(99u, shorter.sendFailures);
    // A size of 0 cannot even hold the size field. It is refused, so a caller that forgot to set
    // it is told so.
    QuorvelLinkCounters empty{};
    EXPECT_EQ(E_INVALIDARG, QuorvelGetLinkCounters(&empty));
    EXPECT_EQ(E_POINTER, QuorvelGetLinkCounters(nullptr));
    Link().transmitting.store(0);
    Link().counters.Reset();
}

// What a host checks after a start: whether the link has its socket and can code its codec.
TEST_F(RegistrationTest, TheLinkStateTellsAHostWhatCannotWork) {
    // Codec and socket belong to the shared link state. They are put back at the end, as later
    // tests read them.
    const std::uint16_t savedCodec = Link().codecType.load();
    const SOCKET savedSocket = Link().udpSocket.load();
    struct Case {
        std::uint16_t codec;
        bool supported;
    };
    // Codecs 1 to 3 can be coded and 4, 5 and 7 cannot. Codec 6 depends on whether G.729 is
    // available, so its expected value is asked for and not fixed.
    for (const Case& k : {Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false},
                          Case{5, false}, Case{6, G729Available()}, Case{7, false}}) {
        Link().codecType.store(k.codec);
        QuorvelLinkCounters c{};
        c.size = sizeof c;
        ASSERT_EQ(S_OK, QuorvelGetLinkCounters(&c));
        EXPECT_EQ(k.codec, c.codecType);
        EXPECT_EQ(k.supported ? 1u : 0u, c.codecSupported) << "codec " << k.codec;
    }
    // The numbers are only stored in the link state and not opened. The report must agree with
    // IsSocket for zero, for the invalid value and for an ordinary number.
    for (const SOCKET s : {SOCKET{0}, INVALID_SOCKET, SOCKET{42}}) {
        Link().udpSocket.store(s);
        QuorvelLinkCounters c{};
        c.size = sizeof c;
        ASSERT_EQ(S_OK, QuorvelGetLinkCounters(&c));
        EXPECT_EQ(IsSocket(s) ? 1u : 0u, c.socketOpen);
    }
    Link().udpSocket.store(savedSocket);
    Link().codecType.store(savedCodec);
}

// The type library describes exactly what the control's dispatch map carries.
TEST(TypeLibraryTest, TheLibraryMatchesTheControlsDispatchMap) {
    const TypeLibraryRecord& lib = ModuleTypeLibrary();
    EXPECT_TRUE(lib.libid == LIBID_QUORVELLib);
    EXPECT_EQ(3, lib.majorVersion);
    EXPECT_EQ(0, lib.minorVersion);
    EXPECT_EQ(0x0409u, lib.lcid);
    EXPECT_STREQ("QUORVELLib", lib.name);
    EXPECT_STREQ("Quorvel ActiveX Control module", lib.helpString);
    EXPECT_STREQ("Quorvel.hlp", lib.helpFile);
    EXPECT_EQ(LIBFLAG_FCONTROL, lib.flags);

    const TypeInfoRecord* dispatch = FindTypeInfo(lib, IID_DQuorvel);
    const TypeInfoRecord* events = FindTypeInfo(lib, IID_DQuorvelEvents);
    const TypeInfoRecord* coclass = FindTypeInfo(lib, CLSID_Quorvel);
    // The checks below go through these three pointers, so a record missing from the library has
    // to end the test here.
    ASSERT_TRUE(dispatch && events && coclass);
    EXPECT_EQ(kTypeFlagHidden, dispatch->flags);
    EXPECT_STREQ("Dispatch interface for Quorvel Control", dispatch->helpString);
    EXPECT_EQ(0, events->memberCount);
    EXPECT_STREQ("Event interface for Quorvel Control", events->helpString);
    EXPECT_STREQ("Quorvel Control", coclass->helpString);
    EXPECT_EQ(0x2 | 0x20, coclass->flags);  // creatable, a control
    ASSERT_EQ(2, coclass->implementedCount);
    // Compares addresses and not contents: the class must refer to the same records that a lookup
    // by id finds.
    EXPECT_EQ(dispatch, coclass->implemented[0]);
    EXPECT_EQ(kImplDefault, coclass->implFlags[0]);
    EXPECT_EQ(events, coclass->implemented[1]);
    // Marked as a source, the event interface is one the control calls and its host implements. It
    // is the default of that kind, next to the default dispatch interface.
    EXPECT_EQ(kImplDefault | kImplSource, coclass->implFlags[1]);

    // The fakes come before the control so that it is made with them installed and destroyed while
    // they are still there.
    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    int n = 0;
    const DispatchEntry* map = control.GetDispatchMap(&n);
    // Checked before the loop, which uses one index for both tables and would read past the
    // shorter one.
    ASSERT_EQ(n, dispatch->memberCount);
    // Entries are compared by position, so the library must list its members in the order of the
    // map and not merely contain the same ones.
    for (int i = 0; i < n; ++i) {
        const TypeMemberRecord& m = dispatch->members[i];
        SCOPED_TRACE(m.name);
        EXPECT_STREQ(map[i].name, m.name);
        EXPECT_EQ(map[i].id, m.id);
        EXPECT_EQ(map[i].type, m.type);
        // A property is one record in the library with both its read and its write flag, just as
        // it is one entry in the map.
        const bool property = map[i].kind == DispatchEntry::Kind::Property;
        EXPECT_EQ(property ? (DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT) : DISPATCH_METHOD,
                  m.invokeKind);
        ASSERT_EQ(map[i].paramCount, m.paramCount);
        for (int k = 0; k < m.paramCount; ++k) EXPECT_EQ(map[i].params[k], m.paramTypes[k]);
    }
}

// --- the built module, loaded as a host loads it ------------------------------------------------

std::string BuiltModule() {
    // Finds the module from the running program's own place, so the tests do not depend on the
    // current folder.
    char exe[PATH_MAX];
    // readlink does not add a terminating null. One byte is kept free for it and set below at the
    // returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string path = dir + "/../lib/" + kQuorvelModuleFileName;
    char resolved[PATH_MAX];
    // realpath removes the ".." and fails for a file that does not exist. So an empty result means
    // that the module was not built, and a found path can be compared as text with the one the
    // module registers.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

TEST_F(RegistrationTest, TheBuiltModuleExportsItsEntryPointsAndSharesThePlatform) {
    const std::string path = BuiltModule();
    if (path.empty()) GTEST_SKIP() << "lib/libquorvel.so is not built";
    // RTLD_LOCAL keeps the module's symbols out of later lookups by others, and RTLD_NODELETE
    // keeps its code mapped, so pointers into it stay valid for the rest of the process.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(nullptr, module) << ::dlerror();
    for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                             "DllUnregisterServer", "QuorvelGetLinkCounters"})
        EXPECT_NE(nullptr, ::dlsym(module, name)) << name;
    // Nothing of the control's own is visible from outside.
    for (const char* hidden : {"_ZN2qv4LinkEv", "_ZN2qv10DialogOpenE", "_ZN2qv12CQuorvelCtrlC1Ev"})
        EXPECT_EQ(nullptr, ::dlsym(module, hidden)) << hidden;

    // Its registration goes to this process's registry and names the module's own file.
    auto reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(module, "DllRegisterServer"));
    // The fixture's fake registry receives this registration, which works only if the module and
    // this program share one platform layer.
    ASSERT_EQ(S_OK, reg());
    EXPECT_EQ(path, registry.Value(kCtl + "\\InprocServer32"));
    EXPECT_EQ(path, registry.Value(kLib + "\\3.0\\0\\linux"));

    // Its control lives in this process's window model.
    auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(module, "DllGetClassObject"));
    void* f = nullptr;
    ASSERT_EQ(S_OK, get(CLSID_Quorvel, IID_IClassFactory, &f));
    void* made = nullptr;
    ASSERT_EQ(S_OK,
              static_cast<IClassFactory*>(f)->CreateInstance(nullptr, IID_IQuorvelControl, &made));
    auto* control = static_cast<IQuorvelControl*>(made);
    // Taken after the control was made, as the control has no window until it is asked for one.
    const int before = LiveWindowCount();
    HWND window = nullptr;
    ASSERT_EQ(S_OK, control->CreateControlWindow(nullptr, nullptr, &window));
    EXPECT_EQ(before + 1 + 9, LiveWindowCount());  // the control, the dialog, its 8 controls
    ASSERT_EQ(1u, GetChildren(window).size());
    WindowInfo dialog;
    ASSERT_TRUE(GetWindowInfo(GetChildren(window)[0], &dialog));
    EXPECT_EQ(8u, GetChildren(GetChildren(window)[0]).size());
    EXPECT_EQ(0, DialogOpen.load());  // the module's flag, not this program's copy
    // Releasing the control without destroying its window first must take the window and its
    // dialog along, as the count confirms.
    control->Release();
    EXPECT_EQ(before, LiveWindowCount());
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(module, "DllCanUnloadNow"));
    // The class object fetched above is still held, and the module may unload all the same: it
    // counts objects and locks, not factories in use.
    EXPECT_EQ(S_OK, canUnload());
}

TEST_F(RegistrationTest, HostsFactoryMakesTheControlByProgIdOrFromBesideTheProgram) {
    const std::string path = BuiltModule();
    if (path.empty()) GTEST_SKIP() << "lib/libquorvel.so is not built";
    std::unique_ptr<host::CControlObject> made;
    std::string error;
    // The default options allow the registry alone. With nothing registered, the creation fails
    // with a message naming the ProgID and leaves the result pointer empty.
    host::CreateOptions registeredOnly;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, host::CreateControl(registeredOnly, &made, &error));
    EXPECT_EQ("QUORVEL.QuorvelCtrl.1 is not registered", error);
    EXPECT_EQ(nullptr, made);

    // Unregistered, a host may take the module beside it (tests/ -> lib/).
    EXPECT_EQ(path, host::ModuleBesideExecutable());
    host::CreateOptions beside;
    // Permits the module beside the program as a source. FromRegistry then tells the host which
    // way its control came.
    beside.allowUnregistered = true;
    ASSERT_EQ(S_OK, host::CreateControl(beside, &made, &error)) << error;
    EXPECT_FALSE(made->FromRegistry());
    EXPECT_EQ(path, made->ModulePath());
    EXPECT_NE(nullptr, made->Control());
    EXPECT_EQ(nullptr, made->DispatchTypeInfo());  // no type library registered
    EXPECT_TRUE(made->CallBool("StopAudioTrans"));
    QuorvelLinkCounters counters{};
    counters.size = sizeof counters;
    EXPECT_EQ(S_OK, made->GetLinkCounters(&counters));
    // The first control goes before the second is made, so what follows depends on the
    // registration alone.
    made.reset();

    // Registered, the registry names the module.
    auto reg = reinterpret_cast<DllRegisterServerFn>(
        ::dlsym(host::LoadModule(path, &error), "DllRegisterServer"));
    // The pointer is checked before it is called, since a failed load or lookup gives null.
    ASSERT_NE(nullptr, reg);
    ASSERT_EQ(S_OK, reg());
    CLSID clsid;
    ASSERT_EQ(S_OK, host::CLSIDFromProgID("QUORVEL.QuorvelCtrl.1", &clsid));
    EXPECT_TRUE(clsid == CLSID_Quorvel);
    // Uses the same options that failed at the start. The registration in between is the only
    // reason for a different result.
    ASSERT_EQ(S_OK, host::CreateControl(registeredOnly, &made, &error)) << error;
    EXPECT_TRUE(made->FromRegistry());
    const TypeInfoRecord* info = made->DispatchTypeInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(17, info->memberCount);
    VARIANT r;
    VariantInit(&r);
    // The name is given in lower case, so the lookup by name ignores case, as Automation names do.
    EXPECT_EQ(S_OK, made->Call("packtime", DISPATCH_PROPERTYGET, {}, &r));
    EXPECT_EQ(60, r.iVal);
    // An unknown name is refused when it is looked up, before anything is invoked.
    EXPECT_EQ(DISP_E_UNKNOWNNAME, made->Call("Nothing", DISPATCH_METHOD, {}, &r));
    made.reset();

    // As the framework class, for hosts written against it: the class is the shared one.
    COleControl* control = host::CreateFrameworkControl(beside, &error);
    ASSERT_NE(nullptr, control) << error;
    ASSERT_TRUE(control->CreateControlWindow(nullptr, RECT{0, 0, 113, 54}));
    EXPECT_EQ(1u, GetChildren(control->GetSafeHwnd()).size());
    VARIANT v;
    EXPECT_EQ(S_OK, control->InvokeByName("CodecType", DISPATCH_PROPERTYGET, {}, &v));
    EXPECT_EQ(2, v.iVal);
    counters.size = sizeof counters;
    EXPECT_EQ(S_OK, host::GetModuleLinkCounters(&counters));
    // Counted while the control's windows are open: its own, the dialog and the dialog's 8
    // controls make the 10 that must be gone after the release.
    const int windows = LiveWindowCount();
    control->Release();
    EXPECT_EQ(windows - 10, LiveWindowCount());  // its window and dialog went with it
}

}  // namespace
}  // namespace qv
