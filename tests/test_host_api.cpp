// The public host interface (include/quorvel) over the built module, as an outside host uses
// it: its refusals before and around the platform, dispatch by name and by DISPID with the
// values marshalled both ways, the errors a host gets for a wrong call, and the counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quorvel/quorvel.h"

namespace {

using quorvel::CControl;
using quorvel::CPlatform;
using quorvel::CValue;
using quorvel::Status;

// Each literal has the top bit set and is therefore unsigned; the cast turns it into the negative
// 32-bit number that a signed HRESULT holds, 0x80020006 becoming -2147352570.
constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006);
constexpr std::int32_t kBadParamCount = static_cast<std::int32_t>(0x8002000E);
constexpr std::int32_t kTypeMismatch = static_cast<std::int32_t>(0x80020005);
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154);

// An empty class registry of the test's own, so that nothing registered on the machine is
// found.
void PrivateRegistry() {
    // The process ID gives test processes that run at the same time different files. Tests within
    // one process share the path, which is why the file is removed on each call.
    const std::string path =
        ::testing::TempDir() + "qv-host-api-registry-" + std::to_string(::getpid());
    std::remove(path.c_str());
    ::setenv("QUORVEL_REGISTRY", path.c_str(), 1);
}

// One Status is reused throughout, and each check on it concerns the call just before it. The
// order matters: the first Create has to run while no platform is installed.
TEST(HostApiTest, RefusesAControlBeforeThePlatformAndASecondPlatform) {
    PrivateRegistry();
    Status st;
    EXPECT_EQ(nullptr, CControl::Create({}, &st));
    EXPECT_FALSE(st.Ok());
    EXPECT_NE(std::string::npos, st.message.find("CPlatform::Install"));

    // A refused Install must leave nothing installed, or the valid one that follows would be
    // turned down as a second platform.
    EXPECT_EQ(nullptr, CPlatform::Install({"null", "speaker"}, &st));
    EXPECT_NE(std::string::npos, st.message.find("unknown device 'speaker'")) << st.message;

    auto platform = CPlatform::Install({"null", "null"}, &st);
    ASSERT_NE(nullptr, platform) << st.message;
    // The first platform is still held here, so the same arguments that have just worked are
    // refused.
    EXPECT_EQ(nullptr, CPlatform::Install({"null", "null"}, &st));
    EXPECT_FALSE(st.Ok());
    platform.reset();
    // The returned platform is a temporary that dies with this statement, so none is left
    // installed for the tests that follow.
    EXPECT_NE(nullptr, CPlatform::Install({"null", "null"}, &st))
        << "a platform given back can be installed again";
}

// Every test starts with its own platform and control, so a property changed in one is back at its
// default in the next. A failed ASSERT in SetUp keeps the test body from running with null
// pointers.
class HostApiControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrivateRegistry();
        Status st;
        m_platform = CPlatform::Install({"null", "null"}, &st);
        ASSERT_NE(nullptr, m_platform) << st.message;
        m_control = CControl::Create({}, &st);
        ASSERT_NE(nullptr, m_control) << st.message;
    }
    // Members are destroyed in reverse order, so the control goes before the platform it was
    // created on. Keep this order of declaration.
    std::unique_ptr<CPlatform> m_platform;
    std::unique_ptr<CControl> m_control;
};

TEST_F(HostApiControlTest, UnregisteredItIsTheModuleBesideTheHostLibrary) {
    EXPECT_FALSE(m_control->FromRegistry());
    const std::string path = m_control->ModulePath();
    // 18 is the length of "/lib/libquorvel.so", so this compares the end of the path and leaves
    // the install directory open.
    EXPECT_EQ("/lib/libquorvel.so", path.substr(path.size() - 18)) << path;
}

// A value written by DISPID is read back by name, which shows that both ways reach the same
// property. The spellings "codectype" and "STARTAUDIO" show that lookup ignores case.
TEST_F(HostApiControlTest, PropertiesByNameAndByDispidAreTheSame) {
    CValue v;
    ASSERT_TRUE(m_control->Get("CodecType", &v).Ok());
    EXPECT_EQ(CValue::Type::Short, v.GetType());
    EXPECT_EQ(2, v.Number());
    ASSERT_TRUE(m_control->Put(quorvel::dispidCodecType, quorvel::codecG729A).Ok());
    ASSERT_TRUE(m_control->Get("codectype", &v).Ok());
    EXPECT_EQ(6, v.Number());
    // The pack time still has its default of 60: changing the codec did not touch it.
    ASSERT_TRUE(m_control->Get(quorvel::dispidPackTime, &v).Ok());
    EXPECT_EQ(60, v.Number());

    std::int32_t id = 0;
    ASSERT_TRUE(m_control->GetIdOfName("STARTAUDIO", &id).Ok());
    EXPECT_EQ(quorvel::dispidStartAudio, id);
    ASSERT_TRUE(m_control->GetIdOfName("AboutBox", &id).Ok());
    // -552 is the standard DISPID of AboutBox in OLE Automation, not a number of this control's
    // own.
    EXPECT_EQ(-552, id);
}

TEST_F(HostApiControlTest, MethodResultsAndTheirArguments) {
    CValue r;
    // A port above 32767 as it is, and as the negative 16-bit value a 16-bit host passes.
    ASSERT_TRUE(m_control->Call("SetLocalAddress", {"127.0.0.1", 40000}, &r).Ok());
    EXPECT_TRUE(r.IsTrue());
    // -25536 has the same 16 bits as 40000, since 65536 - 25536 = 40000, so this names the same
    // port as the call above.
    ASSERT_TRUE(m_control->Call("SetRemoteAddress", {"127.0.0.1", std::int16_t{-25536}}, &r).Ok());
    EXPECT_EQ("TRUE", r.ToString());
    // One of the two methods that can say FALSE.
    ASSERT_TRUE(m_control->Call(quorvel::dispidSetLanguageVersion, {3}, &r).Ok());
    EXPECT_EQ(CValue::Type::Bool, r.GetType());
    EXPECT_FALSE(r.IsTrue());
    ASSERT_TRUE(m_control->Call("AboutBox", {}, &r).Ok());  // no modal runner: closes at once
    // r held a Bool from the call before, so a method without a result has to reset it to Empty.
    EXPECT_EQ(CValue::Type::Empty, r.GetType());
}

TEST_F(HostApiControlTest, WrongCallsSayWhatIsWrong) {
    struct Case {
        const char* name;
        std::vector<CValue> args;
        std::int32_t code;
        const char* says;
    };
    // The string "5004" has the wrong type and the number 70000 is out of range; both give the
    // type mismatch code and the same text.
    const Case cases[] = {
        {"StartVideo", {}, kUnknownName, "no member 'StartVideo'"},
        {"SetUserName", {}, kBadParamCount, "wrong number of arguments for SetUserName"},
        {"SetLocalAddress", {"127.0.0.1", "5004"}, kTypeMismatch, "wrong type or range"},
        {"SetMicVolume", {70000}, kTypeMismatch, "wrong type or range"},
    };
    for (const Case& c : cases) {
        // Starting from true makes the Empty check below meaningful: a call that left r alone
        // would fail it.
        CValue r(true);
        const Status st = m_control->Call(c.name, c.args, &r);
        EXPECT_EQ(c.code, st.code) << c.name;
        EXPECT_NE(std::string::npos, st.message.find(c.says)) << c.name << ": " << st.message;
        EXPECT_EQ(CValue::Type::Empty, r.GetType()) << "a failed call leaves no result";
    }
    // No name is known for a bad DISPID, so the message has to give the number. The call also
    // passes neither arguments nor a place for the result.
    const Status st = m_control->Call(4242);
    EXPECT_FALSE(st.Ok());
    EXPECT_NE(std::string::npos, st.message.find("DISPID 4242")) << st.message;
}

TEST_F(HostApiControlTest, CountersFillWhatTheCallerHasRoomFor) {
    QuorvelLinkCounters c{};
    // The caller states its room in size before the call. The zeroed struct below has size 0 and
    // is refused, as is a null pointer.
    c.size = sizeof c;
    ASSERT_TRUE(m_control->ReadCounters(&c).Ok());
    EXPECT_EQ(sizeof c, c.size);
    EXPECT_EQ(0u, c.transmitting);
    QuorvelLinkCounters none{};
    EXPECT_FALSE(m_control->ReadCounters(&none).Ok());
    EXPECT_FALSE(m_control->ReadCounters(nullptr).Ok());
}

TEST(HostApiCreateTest, ModuleFilesAndProgIdsThatAreNotThere) {
    PrivateRegistry();
    Status st;
    // Without an installed platform, Create would refuse for that reason and the module errors
    // below would not be reached.
    auto platform = CPlatform::Install({"null", "null"}, &st);
    ASSERT_NE(nullptr, platform);

    quorvel::CreateOptions missing;
    missing.modulePath = "/nonexistent/libquorvel.so";
    EXPECT_EQ(nullptr, CControl::Create(missing, &st));
    EXPECT_NE(std::string::npos, st.message.find("no such module file")) << st.message;

    const std::string text = ::testing::TempDir() + "qv-not-a-module.so";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Create tries to load it. This file exists, so the error is about loading and not about a
    // missing file.
    std::ofstream(text) << "not a module\n";
    quorvel::CreateOptions notModule;
    notModule.modulePath = text;
    EXPECT_EQ(nullptr, CControl::Create(notModule, &st));
    EXPECT_NE(std::string::npos, st.message.find("cannot load")) << st.message;

    // Only the control's own ProgID falls back to the installed module.
    quorvel::CreateOptions other;
    other.progId = "NO.Such.1";
    EXPECT_EQ(nullptr, CControl::Create(other, &st));
    EXPECT_EQ(kClassNotRegistered, st.code);
    quorvel::CreateOptions strict;
    // The ProgID keeps its default here. The registry is empty and the fallback is switched off,
    // so even the control's own ProgID counts as not registered.
    strict.allowUnregistered = false;
    EXPECT_EQ(nullptr, CControl::Create(strict, &st));
    EXPECT_EQ(kClassNotRegistered, st.code);
    EXPECT_NE(std::string::npos, st.message.find("QUORVEL.QuorvelCtrl.1 is not registered"))
        << st.message;
}

}  // namespace
