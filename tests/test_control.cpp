// The control object: defaults, dispatch by name and by identifier with the standard errors,
// the settings the methods write into the link state, persistence, construction and
// destruction.
#include <gtest/gtest.h>

#include <cstring>

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Builds control objects in the test body and drives them through direct calls, Invoke and
// InvokeByName, then reads the outcome from the result VARIANT, the getters and the link state
// that Link() returns. The constructor and the setters write into that link state, which outlives
// a single control, so a test that must prove a write first stores some other value there. The
// fixture puts the fake platform and the log capture in place before the body runs. A control
// declared in the body is destroyed before them, so its Winsock calls still reach the fake
// sockets.
class ControlTest : public ::testing::Test {
protected:
    test::CFakePlatform fakes;
    test::LogCapture log;
};

// Takes the arguments in declaration order and reverses them, because DISPPARAMS holds the last
// argument at index 0. The reversed array is a bitwise copy that shares any strings with args, so
// only args is cleared. Callers hand over fresh variants and must not clear them again.
HRESULT Call(CQuorvelCtrl& c, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
             UINT* argErr = nullptr) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // A property write must name its single argument DISPID_PROPERTYPUT; a method call or a read
    // passes no named arguments.
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = (flags & DISPATCH_PROPERTYPUT) != 0;
    DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                 static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
    // Starts at 0, so a caller that asks for the argument index gets 0 when Invoke reports none,
    // whatever its variable held before.
    UINT err = 0;
    const HRESULT hr = c.Invoke(id, IID_NULL, 0, flags, &p, result, nullptr, &err);
    if (argErr) *argErr = err;
    for (auto& v : args) VariantClear(&v);
    return hr;
}

TEST_F(ControlTest, NewControlHasItsDefaultsAndCopiesThemIntoTheLink) {
    // 9 is neither default, so finding 2 and 60 below proves that the constructor itself wrote to
    // the link.
    Link().codecType = 9;
    Link().packTime = 9;
    CQuorvelCtrl c;
    VARIANT r;
    ASSERT_EQ(S_OK, c.InvokeByName("CodecType", DISPATCH_PROPERTYGET, {}, &r));
    EXPECT_EQ(VT_I2, r.vt);
    EXPECT_EQ(2, r.iVal);
    ASSERT_EQ(S_OK, c.InvokeByName("PackTime", DISPATCH_PROPERTYGET, {}, &r));
    EXPECT_EQ(60, r.iVal);
    EXPECT_EQ(2, Link().codecType.load());
    EXPECT_EQ(60, Link().packTime.load());
    EXPECT_EQ(nullptr, c.m_pMicLine);
    EXPECT_EQ(nullptr, c.m_pSpeakerLine);
    EXPECT_EQ(0, c.m_started);
}

TEST_F(ControlTest, NamesMapToTheirIdentifiersWhateverTheirCase) {
    CQuorvelCtrl c;
    // Hosts may compile these numbers in, so an identifier has to stay with its name. The rows
    // codectype and STARTAUDIO repeat 1 and 5 in another case.
    const std::pair<const char*, DISPID> table[] = {
        {"CodecType", 1},        {"PackTime", 2},        {"SetLocalAddress", 3},
        {"SetRemoteAddress", 4}, {"StartAudio", 5},      {"EndAudio", 6},
        {"SetMicVolume", 7},     {"SetSpkVolume", 8},    {"SetLanguageVersion", 9},
        {"BeginAudioTrans", 10}, {"StopAudioTrans", 11}, {"SetUserName", 12},
        {"AboutBox", -552},      {"codectype", 1},       {"STARTAUDIO", 5},
        {"LatchPeer", 16}};
    for (const auto& [name, id] : table) {
        DISPID got = 0;
        const char* names[] = {name};
        EXPECT_EQ(S_OK, c.GetIDsOfNames(IID_NULL, names, 1, 0, &got)) << name;
        EXPECT_EQ(id, got) << name;
    }
    DISPID got = 0;
    const char* unknown[] = {"Frobnicate"};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, c.GetIDsOfNames(IID_NULL, unknown, 1, 0, &got));
    // got was 0 before the call, so this also shows that a failed lookup overwrites the output
    // instead of leaving it alone.
    EXPECT_EQ(DISPID_UNKNOWN, got);
}

TEST_F(ControlTest, InvokeReportsTheStandardErrors) {
    CQuorvelCtrl c;
    VARIANT r;
    UINT argErr = 99;
    // Unknown member.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(c, 77, DISPATCH_METHOD, {}, &r));
    // Wrong argument counts.
    EXPECT_EQ(DISP_E_BADPARAMCOUNT,
              Call(c, dispidSetLocalAddress, DISPATCH_METHOD, {MakeStringVariant("1.2.3.4")}, &r));
    EXPECT_EQ(DISP_E_BADPARAMCOUNT,
              Call(c, dispidStartAudio, DISPATCH_METHOD, {MakeShortVariant(1)}, &r));
    // Wrong argument types: the bad one is named by its position in the reversed array.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(c, dispidSetRemoteAddress, DISPATCH_METHOD,
                                        {MakeShortVariant(1), MakeShortVariant(2)}, &r, &argErr));
    // Both arguments are shorts, and only the first, the address, is wrong. Reversed, the port
    // sits at index 0 and the address at index 1, so 1 is reported.
    EXPECT_EQ(1u, argErr);
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              Call(c, dispidSetUserName, DISPATCH_METHOD, {MakeBoolVariant(true)}, &r, &argErr));
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              Call(c, dispidCodecType, DISPATCH_PROPERTYPUT, {MakeStringVariant("6")}, &r));
    // 70000 is above 32767, the top of a 16-bit property, and is refused rather than cut down to
    // its low bits.
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              Call(c, dispidCodecType, DISPATCH_PROPERTYPUT, {MakeLongVariant(70000)}, &r));
    // A method cannot be written, a property cannot be called with arguments.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(c, dispidPackTime, DISPATCH_METHOD, {}, &r));
    // None of the refused writes above may have touched the default.
    EXPECT_EQ(2, c.GetCodecType());
}

TEST_F(ControlTest, PropertiesAcceptAny16BitValueAndMarkTheControlModified) {
    CQuorvelCtrl c;
    // Clears the flag first, so that the check further down can only be satisfied by the property
    // write.
    c.SetModifiedFlag(FALSE);
    VARIANT r;
    ASSERT_EQ(S_OK, Call(c, dispidCodecType, DISPATCH_PROPERTYPUT, {MakeShortVariant(7)}, &r));
    EXPECT_EQ(7, c.GetCodecType());
    EXPECT_EQ(7, Link().codecType.load());
    EXPECT_TRUE(c.IsModified());
    // A 32-bit -1 fits in 16 bits and is accepted. The getter returns it signed, while the link
    // holds the same bits as 0xFFFF.
    ASSERT_EQ(S_OK, Call(c, dispidPackTime, DISPATCH_PROPERTYPUT, {MakeLongVariant(-1)}, &r));
    EXPECT_EQ(-1, c.GetPackTime());
    EXPECT_EQ(0xFFFF, Link().packTime.load());
    ASSERT_EQ(S_OK, Call(c, dispidPackTime, DISPATCH_PROPERTYGET, {}, &r));
    EXPECT_EQ(-1, r.iVal);
}

TEST_F(ControlTest, AddressesAndPortsAreStoredInHostOrder) {
    CQuorvelCtrl c;
    struct Case {
        const char* ip;
        SHORT port;
        std::uint32_t address;
        std::uint16_t storedPort;
    } cases[] = {
        {"192.168.1.20", 5004, 0xC0A80114u, 5004},
        {"239.1.2.3", -25536, 0xEF010203u, 40000},  // a port above 32767 arrives negative
        {"abc", 1, 0xFFFFFFFFu, 1},                 // not an address: the conversion's error value
        {"0.0.0.0", -1, 0u, 65535},
    };
    VARIANT r;
    // The caller owns the argument strings, as a host does.
    auto byName = [&](const char* name, const char* ip, SHORT port) {
        // InvokeByName takes the arguments in declaration order, so nothing is reversed here,
        // unlike in Call.
        std::vector<VARIANT> args{MakeStringVariant(ip), MakeShortVariant(port)};
        const HRESULT hr = c.InvokeByName(name, DISPATCH_METHOD, args, &r);
        for (auto& a : args) VariantClear(&a);
        return hr;
    };
    for (const auto& k : cases) {
        ASSERT_EQ(S_OK, byName("SetLocalAddress", k.ip, k.port));
        EXPECT_EQ(VT_BOOL, r.vt);
        // The result is true for the row "abc" as well, so it does not tell a host that the
        // address could be parsed.
        EXPECT_EQ(VARIANT_TRUE, r.boolVal);
        EXPECT_EQ(k.address, Link().localAddress.load()) << k.ip;
        EXPECT_EQ(k.storedPort, Link().localPort.load()) << k.ip;
        ASSERT_EQ(S_OK, byName("SetRemoteAddress", k.ip, k.port));
        EXPECT_EQ(k.address, Link().remoteAddress.load()) << k.ip;
        EXPECT_EQ(k.storedPort, Link().remotePort.load()) << k.ip;
    }
}

TEST_F(ControlTest, UserNameIsZeroFilledAndCutTo63Characters) {
    CQuorvelCtrl c;
    char field[kUserNameBytes];
    c.SetUserName(std::string(100, 'x').c_str());
    Link().userName.Copy(field);
    EXPECT_EQ(std::string(63, 'x'), std::string(field));
    c.SetUserName("alice");
    Link().userName.Copy(field);
    EXPECT_STREQ("alice", field);
    // The terminator of "alice" is at index 5. From 6 on, zeros show that nothing of the 63
    // characters set before is left behind.
    for (int i = 6; i < kUserNameBytes; ++i) EXPECT_EQ(0, field[i]) << i;
    c.SetUserName("");
    Link().userName.Copy(field);
    EXPECT_EQ(0, field[0]);
}

TEST_F(ControlTest, UserNameCopiesAreNeverTorn) {
    // A writer alternates two names while a reader copies: every copy is one of them, whole.
    const std::string a(63, 'a'), b = "bob";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) Link().userName.Set((i & 1 ? a : b).c_str());
    });
    for (int i = 0; i < 20000; ++i) {
        char field[kUserNameBytes];
        Link().userName.Copy(field);
        const std::string got(field);
        // An empty name is accepted because the loop can copy before the writer has set its first
        // name.
        ASSERT_TRUE(got == a || got == b || got.empty()) << got;
    }
    stop = true;
    writer.join();
}

TEST_F(ControlTest, MethodResults) {
    CQuorvelCtrl c;
    EXPECT_EQ(TRUE, c.BeginAudioTrans());
    EXPECT_EQ(1, Link().transmitting.load());
    EXPECT_EQ(TRUE, c.StopAudioTrans());
    EXPECT_EQ(0, Link().transmitting.load());
    EXPECT_EQ(TRUE, c.SetMicVolume(50));
    EXPECT_EQ(TRUE, c.SetSpkVolume(-1));
    for (SHORT v : {1, 2}) EXPECT_EQ(TRUE, c.SetLanguageVersion(v));
    // Only 1 and 2 are accepted as a language version; the values on either side, and a negative
    // one, give FALSE. The volume setters above take even -1.
    for (SHORT v : {0, 3, -1}) EXPECT_EQ(FALSE, c.SetLanguageVersion(v));
    VARIANT r;
    EXPECT_EQ(S_OK, c.InvokeByName("AboutBox", DISPATCH_METHOD, {}, &r));
    // AboutBox returns nothing, so the result must be reset to empty rather than keep an old
    // value.
    EXPECT_EQ(VT_EMPTY, r.vt);
    // EndAudio succeeds although StartAudio was not called.
    EXPECT_EQ(S_OK, c.InvokeByName("EndAudio", DISPATCH_METHOD, {}, &r));
    EXPECT_EQ(VARIANT_TRUE, r.boolVal);
}

TEST_F(ControlTest, SavedStateNeverCarriesCodecTypeOrPackTime) {
    CPropExchange saved(false);
    {
        CQuorvelCtrl c;
        // 6 and 120 differ from the defaults 2 and 60, so a value that slipped into the saved
        // state would show in the control loaded from it.
        c.SetCodecType(6);
        c.SetPackTime(120);
        c.SaveState(&saved);
        EXPECT_FALSE(c.IsModified());
    }
    // The version is saved as eight hexadecimal digits: 3 in the high word, 0 in the low one.
    EXPECT_EQ("00030000", saved.Values().at("_Version"));
    CQuorvelCtrl loaded;
    loaded.LoadState(&saved);
    EXPECT_EQ(2, loaded.GetCodecType());
    EXPECT_EQ(60, loaded.GetPackTime());
    EXPECT_EQ(0x00030000u, saved.GetVersion());
    loaded.SetCodecType(3);
    // Resetting the state does not bring back the default codec type; the 3 set just before stays.
    loaded.OnResetState();
    EXPECT_EQ(3, loaded.GetCodecType());
}

TEST_F(ControlTest, WinsockStartsAndStopsOncePerControl) {
    {
        CQuorvelCtrl a;
        CQuorvelCtrl b;
        // Winsock counts start-ups per process, so each control must balance its own start with
        // its own clean-up.
        EXPECT_EQ(2, fakes.sockets.StartupCount());
    }
    EXPECT_EQ(0, fakes.sockets.StartupCount());
    const auto names = test::CFakePlatform::Names({"WSA"});
    EXPECT_EQ((std::vector<std::string>{"WSAStartup", "WSAStartup", "WSACleanup", "WSACleanup"}),
              names);
}

TEST_F(ControlTest, FailedWinsockStartIsLoggedAndTheControlIsBuiltAnyway) {
    // Must be armed before the control exists, since the constructor makes the call.
    fakes.sockets.Failures().Fail("WSAStartup", WSASYSNOTREADY);
    {
        CQuorvelCtrl c;
        EXPECT_EQ(2, c.GetCodecType());
        ASSERT_EQ(1u, log.Lines().size());
        // The blanks after the error name belong to the expected text; trimming them would break
        // the match.
        EXPECT_EQ("WSAStartup Failed(WSASYSNOTREADY         )!!!   ", log.Texts()[0]);
    }
    // One clean-up in the constructor and one in the destructor.
    EXPECT_EQ((std::vector<std::string>{"WSAStartup", "WSACleanup", "WSACleanup"}),
              test::CFakePlatform::Names({"WSA"}));
}

TEST_F(ControlTest, WindowCreationShowsTheDialogAndItsDestructionClosesIt) {
    const int before = LiveWindowCount();
    {
        CQuorvelCtrl c;
        ASSERT_TRUE(c.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
        // A second window is refused while the first exists, and the refusal must not open a
        // second dialog.
        EXPECT_FALSE(c.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
        EXPECT_EQ(1, DialogOpen.load());
        ASSERT_NE(nullptr, c.m_levelDialog.GetSafeHwnd());
        EXPECT_EQ(c.GetSafeHwnd(), GetParent(c.m_levelDialog.GetSafeHwnd()));
        // Destroying the window also clears the dialog's handle, which is what lets the same
        // control create a window again below. That second window is left open on purpose for the
        // destructor to close.
        c.DestroyWindow();
        EXPECT_EQ(0, DialogOpen.load());
        EXPECT_EQ(nullptr, c.m_levelDialog.GetSafeHwnd());
        ASSERT_TRUE(c.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
        EXPECT_EQ(1, DialogOpen.load());
    }
    EXPECT_EQ(0, DialogOpen.load());
    EXPECT_EQ(before, LiveWindowCount());
}

TEST_F(ControlTest, ReferenceCountedControlDeletesItselfAtTheLastRelease) {
    // The count starts at 1 and the successful QueryInterface makes it 2, while the refused one
    // adds nothing. The releases therefore return 1 and 0, and c must not be used after the
    // second. The start-up count of 0 shows that the destructor ran.
    auto* c = new CQuorvelCtrl();
    void* dispatch = nullptr;
    ASSERT_EQ(S_OK, c->QueryInterface(IID_IDispatch, &dispatch));
    EXPECT_EQ(static_cast<IDispatch*>(c), dispatch);
    void* none = nullptr;
    EXPECT_EQ(E_NOINTERFACE, c->QueryInterface(IID_IClassFactory, &none));
    EXPECT_EQ(1u, c->Release());
    EXPECT_EQ(0u, c->Release());
    EXPECT_EQ(0, fakes.sockets.StartupCount());
}

}  // namespace
}  // namespace qv
