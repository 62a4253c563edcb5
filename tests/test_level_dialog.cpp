// The level and volume dialog in the window model: its template layout, the labels in both
// languages (also when the language is chosen before the window exists), the sliders'
// start at 75 and the end-of-move rule seen through the fake mixer, meters that keep their
// last positions, and DialogOpen across destruction and re-creation of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "control/quorvel_ctrl.h"
#include "hosts/cli/text_dialog.h"
#include "platform/fake/fake_mixer.h"
#include "platform/fake/fake_socket_wait.h"
#include "platform/fake/fake_sockets.h"
#include "platform/fake/fake_timer.h"
#include "platform/fake/fake_wave.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "volume/bitmaps.h"
#include "volume/volume_line.h"

namespace qv {
namespace {

using fake::CFakeMixer;

// These control IDs also appear in the fake mixer's call log, where "mixerSetControlDetails(11,
// ...)" is a write to the microphone volume.
constexpr DWORD kMicVolume = 11;
constexpr DWORD kWaveOutVolume = 21;
// The labels are compared with the window text byte for byte; the escapes fix those bytes whatever
// encoding the source is read in.
const std::string kRemoteChinese = "\xD4\xB6\xB6\xCB\xD3\xEF\xD2\xF4";
const std::string kLocalChinese = "\xB1\xBE\xB5\xD8\xD3\xEF\xD2\xF4";

// Runs a real control and its level dialog over fake devices. Tests act through the control, the
// sliders or the mixer, call PumpMessages where a change travels as a message, and then read the
// windows or the log of mixer calls.
class LevelDialogTest : public ::testing::Test {
protected:
    // The fakes are declared before m_scope, so they are already constructed when Fakes() takes
    // their addresses.
    LevelDialogTest() : m_scope(Fakes()) {
        // Both volumes start at 10000 of 65535, about 15 %, far from the sliders' 75, so a slider
        // that took its start from the mixer would be noticed.
        mixer.AddCaptureAndPlayback(
            {CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, 1,
                                  {CFakeMixer::Volume(kMicVolume, 0, 65535, 10000)})},
            {CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, 2,
                                  {CFakeMixer::Volume(kWaveOutVolume, 0, 65535, 10000)})});
        // The language is a global that outlives the control, so it is set before each test and
        // put back afterwards; a test that ends in Chinese would otherwise change the labels of
        // the next one.
        LanguageVersion.store(2);
        control = std::make_unique<CQuorvelCtrl>();
    }
    ~LevelDialogTest() override {
        // The control is destroyed while the platform is still in place, and the message queue is
        // then emptied so that no message of this test reaches the next.
        control.reset();
        while (PumpMessages() > 0) {
        }
        LanguageVersion.store(2);
    }
    // The platform holds plain pointers to the fixture's members and owns none of them.
    Platform Fakes() {
        Platform p;
        p.sockets = &sockets;
        p.timer = &timer;
        p.socketWait = &socketWait;
        p.wave = &wave;
        p.mixer = &mixer;
        return p;
    }
    void Place() { ASSERT_TRUE(control->CreateControlWindow(nullptr, RECT{0, 0, 300, 150})); }
    // This is null until Place() has run and again after DestroyWindow(), because the dialog lives
    // and dies with the control's window.
    HWND Dialog() const { return control->m_levelDialog.GetSafeHwnd(); }
    HWND Item(int id) const { return GetDlgItem(Dialog(), id); }
    std::string Text(int id) const {
        WindowInfo info;
        // The substitute text tells a missing window from a label that is empty.
        return GetWindowInfo(Item(id), &info) ? info.text : "(no window)";
    }
    int Position(int id) const {
        WindowInfo info;
        // -1 lies outside the 0 to 100 range of the sliders and meters, so it can only mean that
        // there is no window.
        return GetWindowInfo(Item(id), &info) ? info.position : -1;
    }
    // Returns the volume writes since the call log was last cleared, in order; tests clear the log
    // just before the step they check.
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const auto& e : fake::Calls().Entries())
            if (e.rfind("mixerSetControlDetails", 0) == 0) out.push_back(e);
        return out;
    }

    fake::CFakeSockets sockets;
    fake::CFakeTimer timer;
    fake::CFakeSocketWait socketWait;
    fake::CFakeWave wave;
    CFakeMixer mixer;
    // The place in this list matters: destruction runs backwards, so the scope ends before the
    // fakes it points to are gone, and the control, declared later, goes before both.
    ScopedPlatform m_scope;
    test::LogCapture log;
    std::unique_ptr<CQuorvelCtrl> control;
};

TEST_F(LevelDialogTest, TheDialogIsBuiltFromItsTemplateAtTheTopLeft) {
    Place();
    WindowInfo dlg;
    ASSERT_TRUE(GetWindowInfo(Dialog(), &dlg));
    EXPECT_EQ(control->GetSafeHwnd(), GetParent(Dialog()));
    EXPECT_EQ(0x50000440u, dlg.style);
    EXPECT_TRUE(dlg.visible);
    EXPECT_EQ(0, dlg.rect.left);
    EXPECT_EQ(0, dlg.rect.top);
    // The window model takes template units one to one as pixels, so the size is the template's
    // 113 by 54.
    EXPECT_EQ(113, dlg.rect.right);
    EXPECT_EQ(54, dlg.rect.bottom);
    struct Expected {
        int id;
        const char* cls;
        DWORD style, exStyle;
        RECT rect;
    };
    // The rows are in child order. They hold edges, where the template holds sizes: the first
    // meter starts at 39 and is 70 wide, which gives the right edge 109. The pictures share the ID
    // -1, so they are told apart by their place in the list.
    const Expected expected[] = {
        {201, "msctls_progress32", 0x50000000, 0, {39, 6, 109, 12}},
        {202, "msctls_progress32", 0x50000000, 0, {39, 18, 109, 24}},
        {203, "msctls_trackbar32", 0x50010018, 0, {36, 29, 109, 35}},
        {204, "msctls_trackbar32", 0x50010018, 0, {35, 41, 109, 47}},
        {-1, "static", 0x5000000E, 0, {15, 27, 26, 36}},
        {208, "static", 0x50020000, 0, {4, 5, 38, 13}},
        {207, "static", 0x50020000, 0, {4, 16, 36, 24}},
        {-1, "static", 0x5000000E, 0x20, {15, 40, 26, 49}},
    };
    const auto children = GetChildren(Dialog());
    // This has to be an ASSERT, because the loop indexes expected by the number of children.
    ASSERT_EQ(8u, children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i);
        WindowInfo w;
        ASSERT_TRUE(GetWindowInfo(children[i], &w));
        EXPECT_EQ(expected[i].id, w.id);
        EXPECT_EQ(expected[i].cls, w.className);
        EXPECT_EQ(expected[i].style, w.style);
        EXPECT_EQ(expected[i].exStyle, w.exStyle);
        EXPECT_EQ(expected[i].rect.left, w.rect.left);
        EXPECT_EQ(expected[i].rect.top, w.rect.top);
        EXPECT_EQ(expected[i].rect.right, w.rect.right);
        EXPECT_EQ(expected[i].rect.bottom, w.rect.bottom);
    }
    // The meters keep the default range.
    WindowInfo meter;
    ASSERT_TRUE(GetWindowInfo(Item(201), &meter));
    EXPECT_EQ(0, meter.rangeMin);
    EXPECT_EQ(100, meter.rangeMax);
    EXPECT_EQ(0, meter.position);
}

TEST_F(LevelDialogTest, TheLabelsFollowTheLanguage) {
    Place();
    EXPECT_EQ("Rmt Voice", Text(208));
    EXPECT_EQ("Lcl Voice", Text(207));
    struct Step {
        SHORT language;
        BOOL result;
        std::string remote, local;
    };
    // A refused language returns FALSE and leaves the labels as the last accepted one set them:
    // after 1, both 0 and 3 keep the Chinese text, and after 2, -1 keeps the English one.
    const Step steps[] = {
        {1, TRUE, kRemoteChinese, kLocalChinese},  {0, FALSE, kRemoteChinese, kLocalChinese},
        {3, FALSE, kRemoteChinese, kLocalChinese}, {2, TRUE, "Rmt Voice", "Lcl Voice"},
        {-1, FALSE, "Rmt Voice", "Lcl Voice"},     {1, TRUE, kRemoteChinese, kLocalChinese},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.language);
        EXPECT_EQ(s.result, control->SetLanguageVersion(s.language));
        EXPECT_EQ(s.remote, Text(208));
        EXPECT_EQ(s.local, Text(207));
    }
    EXPECT_EQ(1, LanguageVersion.load());
}

TEST_F(LevelDialogTest, ALanguageChosenBeforeTheWindowExistsShowsWhenItComes) {
    EXPECT_EQ(TRUE, control->SetLanguageVersion(1));
    // The refused 7 must not overwrite the 1 that is waiting for the window.
    EXPECT_EQ(FALSE, control->SetLanguageVersion(7));
    Place();
    EXPECT_EQ(kRemoteChinese, Text(208));
    EXPECT_EQ(kLocalChinese, Text(207));
}

TEST_F(LevelDialogTest, BothSlidersStartAtSeventyFiveWhateverTheMixerSays) {
    Place();
    EXPECT_EQ(75, Position(kIdSpeakerSlider));
    EXPECT_EQ(75, Position(kIdMicSlider));
    WindowInfo slider;
    ASSERT_TRUE(GetWindowInfo(Item(kIdMicSlider), &slider));
    EXPECT_EQ(0, slider.rangeMin);
    EXPECT_EQ(100, slider.rangeMax);
    ASSERT_EQ(TRUE, control->StartAudio());
    // Notices from the start of the link would arrive as messages, so the queue is emptied before
    // the sliders are read again.
    PumpMessages();
    EXPECT_EQ(75, Position(kIdSpeakerSlider));
    EXPECT_EQ(75, Position(kIdMicSlider));
    control->EndAudio();
}

// The sliders show the lines' volumes whoever changes them: the host through the dispatch
// methods or another program through the mixer (to the nearest percent). A slider that did
// not move writes nothing when the other one does, so the other program's value stays; and
// the end of the link puts back what the lines held before the start.
TEST_F(LevelDialogTest, TheSlidersFollowTheLinesAndTheEndPutsTheVolumesBack) {
    Place();
    ASSERT_EQ(TRUE, control->StartAudio());
    control->SetMicVolume(10);
    control->SetSpkVolume(90);
    // The new volumes reach the sliders as messages; before this call the positions may still be
    // the old ones.
    PumpMessages();
    EXPECT_EQ(10, Position(kIdMicSlider));
    EXPECT_EQ(90, Position(kIdSpeakerSlider));
    // 26000 of 65535 is 39.67 %, which the slider shows as 40.
    mixer.ChangeControl(kMicVolume, 26000);  // 39.7 %
    PumpMessages();
    EXPECT_EQ(40, Position(kIdMicSlider));
    fake::Calls().Clear();
    UserMoveSlider(Item(kIdSpeakerSlider), 50, true);
    // 50 % of 65535 is 32767.5, cut to 32767 and written to both channels. There is no write to
    // control 11: the microphone slider stands at 40, and writing that back would replace the
    // other program's 26000 with 26214.
    EXPECT_EQ((std::vector<std::string>{"mixerSetControlDetails(21, 32767 32767)"}), Writes());
    // A notice for another control of the mixer moves nothing.
    mixer.ChangeControl(99, 0);
    // The notice has to be delivered before the check, or an unmoved slider would prove nothing.
    PumpMessages();
    EXPECT_EQ(40, Position(kIdMicSlider));
    fake::Calls().Clear();
    control->EndAudio();
    // 10000 is what the fixture gave both lines. The microphone has one channel and the speaker
    // two, hence one value and two.
    EXPECT_EQ((std::vector<std::string>{"mixerSetControlDetails(11, 10000)",
                                        "mixerSetControlDetails(21, 10000 10000)"}),
              Writes());
    PumpMessages();  // late notices find no line
    // The slider keeps the last position of the link, although the line itself is back at about 15
    // %.
    EXPECT_EQ(40, Position(kIdMicSlider));
}

TEST_F(LevelDialogTest, AVolumeFollowsItsSliderOnlyWhenTheMoveEnds) {
    Place();
    ASSERT_EQ(TRUE, control->StartAudio());
    PumpMessages();
    fake::Calls().Clear();
    const HWND mic = Item(kIdMicSlider);
    // false means that the user is still dragging; these moves change the slider but must not
    // reach the mixer.
    for (int pos : {70, 50, 30, 20}) UserMoveSlider(mic, pos, false);
    EXPECT_TRUE(Writes().empty());
    // The position is the same as in the last drag step, so it is the end of the move and not a
    // new position that causes the write. 20 % of 65535 is 13107.
    UserMoveSlider(mic, 20, true);
    EXPECT_EQ((std::vector<std::string>{"mixerSetControlDetails(11, 13107)"}), Writes());
    fake::Calls().Clear();
    UserMoveSlider(Item(kIdSpeakerSlider), 100, true);
    EXPECT_EQ((std::vector<std::string>{"mixerSetControlDetails(21, 65535 65535)"}), Writes());
    // Ending the link lets go of the mixer lines, but the dialog stays open and its sliders can
    // still be moved.
    control->EndAudio();
    // Without mixer lines a move changes nothing and says nothing.
    fake::Calls().Clear();
    log.Clear();
    UserMoveSlider(mic, 60, true);
    EXPECT_TRUE(fake::Calls().Entries().empty());
    EXPECT_TRUE(log.Lines().empty());
    // The slider itself still follows the user; only the write to the mixer is missing.
    EXPECT_EQ(60, Position(kIdMicSlider));
}

TEST_F(LevelDialogTest, MetersShowTheLastPositionSentAndKeepItAfterTheLinkStops) {
    Place();
    ASSERT_EQ(TRUE, control->StartAudio());
    SendMessageA(Item(kIdRemoteMeter), PBM_SETPOS, 100, 0);
    EXPECT_EQ(100, Position(kIdRemoteMeter));
    // From an audio thread, without waiting for this one.
    std::thread audio([this] {
        for (int p = 0; p <= 40; ++p) control->m_levelDialog.m_localMeter.SetPos(p);
    });
    audio.join();
    // The position is read without PumpMessages, so the last update must have arrived by the time
    // the audio thread has ended.
    EXPECT_EQ(40, Position(kIdLocalMeter));
    SendMessageA(Item(kIdRemoteMeter), PBM_SETPOS, 0, 0);
    EXPECT_EQ(0, Position(kIdRemoteMeter));
    // A value other than 0 is left standing, so that a meter cleared by EndAudio would show up in
    // the check after it.
    SendMessageA(Item(kIdRemoteMeter), PBM_SETPOS, 63, 0);
    control->EndAudio();
    EXPECT_EQ(63, Position(kIdRemoteMeter));
    EXPECT_EQ(40, Position(kIdLocalMeter));
}

TEST_F(LevelDialogTest, DialogOpenFollowsTheWindowAcrossDestructionAndRecreation) {
    // The flag is global; clearing it first makes sure that the 1 below comes from this window.
    DialogOpen.store(0);
    Place();
    EXPECT_EQ(1, DialogOpen.load());
    const HWND first = Dialog();
    ASSERT_TRUE(IsWindow(first));
    control->m_levelDialog.m_remoteMeter.SetPos(50);
    control->SetLanguageVersion(1);

    control->DestroyWindow();
    EXPECT_EQ(0, DialogOpen.load());
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(nullptr, control->m_levelDialog.GetSafeHwnd());
    EXPECT_EQ(nullptr, control->m_levelDialog.m_localMeter.GetSafeHwnd());
    // A meter update now reaches no window.
    control->m_levelDialog.m_remoteMeter.SetPos(70);
    // A language is accepted without a window too, and the next dialog is built with it, hence the
    // English label after the second Place().
    EXPECT_EQ(TRUE, control->SetLanguageVersion(2));

    Place();
    EXPECT_EQ(1, DialogOpen.load());
    // A new handle shows that the dialog was built again and not merely shown again.
    EXPECT_NE(first, Dialog());
    EXPECT_EQ("Rmt Voice", Text(208));
    EXPECT_EQ(75, Position(kIdMicSlider));
    EXPECT_EQ(0, Position(kIdRemoteMeter));
    // The same member objects now have to be attached to the new dialog's controls.
    control->m_levelDialog.m_remoteMeter.SetPos(30);
    EXPECT_EQ(30, Position(kIdRemoteMeter));
}

// quorvel call draws the same dialog as text and moves its sliders by keys.
TEST_F(LevelDialogTest, TheTextDialogShowsTheModelAndItsKeysMakeWholeMoves) {
    Place();
    ASSERT_EQ(TRUE, control->StartAudio());
    control->m_levelDialog.m_remoteMeter.SetPos(50);
    // The second argument turns on colour; without it the text can be compared character by
    // character.
    std::string text = cli::RenderDialogText(Dialog(), false);
    // The meter has 30 cells, so position 50 fills 15 of them.
    EXPECT_NE(std::string::npos, text.find("Rmt Voice  [###############...............]  50"))
        << text;
    EXPECT_NE(std::string::npos, text.find("Lcl Voice  [..............................]   0"));
    EXPECT_NE(std::string::npos, text.find("Speaker    <----------------------|-------->  75  [ ]"))
        << text;
    // There is one line each for the two meters and the two sliders.
    EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n'));
    // The one-line form has bars of 10 cells, so 50 fills 5.
    EXPECT_EQ("Rmt Voice [#####     ] Lcl Voice [          ] Spk 75 Mic 75",
              cli::RenderDialogLine(Dialog(), false));

    fake::Calls().Clear();
    // A key moves a slider by 5 and counts as a finished move, so the volume is written at once:
    // 70 % of 65535 is 45874.5, cut to 45874.
    EXPECT_TRUE(cli::HandleDialogKey(Dialog(), '['));
    EXPECT_EQ(70, Position(kIdSpeakerSlider));
    EXPECT_EQ((std::vector<std::string>{"mixerSetControlDetails(21, 45874 45874)"}), Writes());
    EXPECT_TRUE(cli::HandleDialogKey(Dialog(), '+'));
    EXPECT_EQ(80, Position(kIdMicSlider));
    // Ten steps up from 70 would reach 120; the slider stops at 100.
    for (int i = 0; i < 10; ++i) cli::HandleDialogKey(Dialog(), ']');
    EXPECT_EQ(100, Position(kIdSpeakerSlider));
    // The return value says whether the key was used, which lets the caller handle the others
    // itself.
    EXPECT_FALSE(cli::HandleDialogKey(Dialog(), 'x'));

    control->SetLanguageVersion(1);
    text = cli::RenderDialogText(Dialog(), true);
    // The window text holds the bytes of kRemoteChinese, so the renderer has to convert the label
    // for the terminal.
    EXPECT_NE(std::string::npos, text.find("\u8FDC\u7AEF\u8BED\u97F3")) << text;
    EXPECT_NE(std::string::npos, text.find("\x1b[32m"));
    control->EndAudio();
    control->DestroyWindow();
    // '[' is a valid key, but without a dialog it has nothing to move and is reported as not used.
    EXPECT_FALSE(cli::HandleDialogKey(Dialog(), '['));
    EXPECT_EQ("(no level dialog)\n", cli::RenderDialogText(Dialog(), false));
}

// The status line from 20 columns up: never reaching the last column, bars of at least 3
// cells, the transmit state always there, labels going before the bars get short; the local
// meter shows nothing while transmission is off; below 20 columns it is cut, not wrapped.
TEST_F(LevelDialogTest, TheStatusLineFitsTheTerminal) {
    Place();
    ASSERT_EQ(TRUE, control->StartAudio());
    // With both meters full, a cell that is not '#' can only come from the transmit state.
    control->m_levelDialog.m_remoteMeter.SetPos(100);
    control->m_levelDialog.m_localMeter.SetPos(100);
    // The widest run of '#' and ' ' between brackets: the bars' cells.
    auto bars = [](const std::string& line) {
        std::vector<int> cells;
        for (std::size_t open = line.find('['); open != std::string::npos;
             open = line.find('[', open + 1)) {
            const std::size_t close = line.find(']', open);
            if (close == std::string::npos) break;
            cells.push_back(static_cast<int>(close - open - 1));
        }
        return cells;
    };
    // Both languages are tried because Chinese characters take two terminal columns each, so
    // neither bytes nor characters give the width.
    for (const int language : {2, 1}) {
        control->SetLanguageVersion(static_cast<SHORT>(language));
        for (const int columns : {1, 10, 20, 40, 80, 200}) {
            for (const bool transmitting : {true, false}) {
                cli::StatusTail tail;
                tail.transmitting = transmitting;
                tail.peer = "no audio from 127.0.0.1:5006 for 4 s";
                tail.peerShort = "no audio 4 s";
                for (const bool color : {false, true}) {
                    const std::string line = cli::FitStatusLine(Dialog(), color, columns, tail);
                    SCOPED_TRACE(line);
                    // The last column stays free, so with a terminal of 1 column the line must
                    // take up none at all.
                    EXPECT_LE(cli::TerminalColumns(line), columns - 1) << columns;
                    if (color && line.find('\x1b') != std::string::npos) {
                        // The two positions are equal only when the last escape sequence in the
                        // line is the reset, so a cut line must not lose it either.
                        EXPECT_EQ(line.rfind("\x1b["), line.rfind("\x1b[0m")) << "colour left on";
                    }
                    // Below 20 columns the bars may be cut. In a coloured line the escape
                    // sequences contain '[' themselves and would be counted as bars.
                    if (columns < 20 || color) continue;
                    EXPECT_NE(line.find(transmitting ? " tx on" : " tx off"), std::string::npos);
                    const std::vector<int> cells = bars(line);
                    ASSERT_EQ(cells.size(), 2u);
                    // At 20 columns with " tx off" there are 19 to use: two bars of 3 cells take 5
                    // + 1 + 5, and the 7 of the state make 18. With 4 cells it would be 20, one
                    // too many.
                    EXPECT_GE(cells[0], 3);
                    EXPECT_EQ(cells[0], cells[1]);
                    // The local bar is empty while nothing is sent.
                    const std::size_t local = line.find('[', line.find(']'));
                    EXPECT_EQ(line[local + 1] == '#', transmitting);
                }
            }
        }
    }
    control->SetLanguageVersion(2);
    cli::StatusTail tail;
    tail.peer = "no audio from 127.0.0.1:5006 for 4 s";
    tail.peerShort = "no audio 4 s";
    // With plenty of room the bars have 20 cells and the long form of the peer text is used.
    EXPECT_EQ(
        "Rmt Voice [####################] Lcl Voice [####################] Spk 75 Mic 75"
        " tx on  no audio from 127.0.0.1:5006 for 4 s",
        cli::FitStatusLine(Dialog(), false, 200, tail));
    // This line is exactly 79 columns long. The long peer text would not fit, so the short one
    // takes its place.
    EXPECT_EQ("Rmt Voice [##########] Lcl Voice [##########] Spk 75 Mic 75 tx on  no audio 4 s",
              cli::FitStatusLine(Dialog(), false, 80, tail));
    // At 39 columns the slider values are gone and the labels are still there.
    EXPECT_EQ("Rmt Voice [####] Lcl Voice [####] tx on",
              cli::FitStatusLine(Dialog(), false, 40, {}));
    // At 19 columns the labels go as well, and the peer text is left out although the tail has
    // one.
    EXPECT_EQ("[####] [####] tx on", cli::FitStatusLine(Dialog(), false, 20, tail));
    control->EndAudio();
}

// Template 201 as data: the font and the texts of its items never show in the window model
// (the labels are replaced, the others draw no text), so they are checked here.
TEST(LevelDialogTemplateTest, HoldsItsFontAndItsEightItemsInTabOrder) {
    const DialogTemplate* t = &LevelDialogTemplate();
    // The lookup has to return this same object and not an equal copy.
    ASSERT_EQ(t, FindDialogTemplate(201));
    EXPECT_EQ(0x50000440u, t->style);
    EXPECT_EQ(0u, t->exStyle);
    EXPECT_EQ((std::vector<int>{0, 0, 113, 54}), (std::vector<int>{t->x, t->y, t->cx, t->cy}));
    EXPECT_STREQ("", t->caption);
    EXPECT_STREQ("Times New Roman", t->fontName);
    EXPECT_EQ(8, t->pointSize);
    EXPECT_EQ(0, t->weight);
    EXPECT_FALSE(t->italic);
    EXPECT_EQ(1, t->charset);
    struct Row {
        int id;
        const char* cls;
        const char* text;
        DWORD style, exStyle;
        int x, y, w, h;
    };
    // These rows hold widths and heights, unlike the edges in the window test above. "Remote:" and
    // "Local:" are the template's own texts, which the dialog replaces by language. "#205" and
    // "#206" carry the numbers of the two pictures.
    const Row rows[] = {
        {201, "msctls_progress32", "Progress1", 0x50000000, 0, 39, 6, 70, 6},
        {202, "msctls_progress32", "Progress2", 0x50000000, 0, 39, 18, 70, 6},
        {203, "msctls_trackbar32", "Slider1", 0x50010018, 0, 36, 29, 73, 6},
        {204, "msctls_trackbar32", "Slider2", 0x50010018, 0, 35, 41, 74, 6},
        {-1, "static", "#205", 0x5000000E, 0, 15, 27, 11, 9},
        {208, "static", "Remote:", 0x50020000, 0, 4, 5, 34, 8},
        {207, "static", "Local:", 0x50020000, 0, 4, 16, 32, 8},
        {-1, "static", "#206", 0x5000000E, 0x20, 15, 40, 11, 9},
    };
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(std::size(rows), t->items.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i + 1);
        const DialogItemTemplate& item = t->items[i];
        EXPECT_EQ(rows[i].id, item.id);
        EXPECT_STREQ(rows[i].cls, item.className);
        EXPECT_STREQ(rows[i].text, item.text);
        EXPECT_EQ(rows[i].style, item.style);
        EXPECT_EQ(rows[i].exStyle, item.exStyle);
        EXPECT_EQ((std::vector<int>{rows[i].x, rows[i].y, rows[i].w, rows[i].h}),
                  (std::vector<int>{item.x, item.y, item.cx, item.cy}));
    }
}

TEST(DialogBitmapsTest, BothPicturesAreSixteenSquareOnLightGrey) {
    for (int id : {205, 206}) {
        SCOPED_TRACE(id);
        const DialogBitmap* b = FindDialogBitmap(id);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(16, b->width);
        EXPECT_EQ(16, b->height);
        const auto rgb = b->Rgb();
        // Rgb() gives three bytes for each pixel, 768 in all; the ASSERT guards the indexing that
        // follows.
        ASSERT_EQ(16u * 16u * 3u, rgb.size());
        EXPECT_EQ(192, rgb[0]);  // the corner is background
        EXPECT_EQ(192, rgb[1]);
        EXPECT_EQ(192, rgb[2]);
        int drawn = 0;
        // Each step is one pixel, which counts as drawn when at least one of its three bytes
        // differs from the background.
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            if (rgb[i] != 192 || rgb[i + 1] != 192 || rgb[i + 2] != 192) ++drawn;
        EXPECT_GT(drawn, 30);
    }
    // 207 is the ID of a label in the dialog, not of a picture, so the lookup returns null.
    EXPECT_EQ(nullptr, FindDialogBitmap(207));
}

}  // namespace
}  // namespace qv
