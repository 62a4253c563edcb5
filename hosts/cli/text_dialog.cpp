/*
 * Draws the level dialog as text and turns key presses into slider moves, with no state of its own
 * between calls. Each render reads positions, ranges and labels from the dialog's child windows
 * through GetWindowInfo, scales them to character cells and adds colour codes when asked.
 * FitStatusLine builds on RenderDialogLine: it measures a plain rendering, works out how many
 * cells the bars can have, then renders again and cuts. Keys go the other way, through Nudge to
 * UserMoveSlider, and the next render shows the result.
 */
#include "hosts/cli/text_dialog.h"

#include <cstdio>
#include <iterator>

#include "volume/dialog_text.h"
#include "volume/level_dlg.h"

namespace qv::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kStep = 5;

struct Colors {
    const char* label;
    const char* bar;
    const char* thumb;
    const char* off;
};

// Without colour all four codes are empty strings, so the renderers can insert them
// unconditionally.
Colors ColorsFor(bool color) {
    if (!color) return {"", "", "", ""};
    return {"\x1b[1m", "\x1b[32m", "\x1b[36m", "\x1b[0m"};
}

// Columns a UTF-8 text takes on a terminal: the dialog's CJK labels take two each.
int Columns(const std::string& utf8) {
    int n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            ++n;
            ++i;
        } else if (c >= 0xE0) {
            n += 2;
            i += 3;
        } else {
            ++n;
            i += 2;
        }
    }
    return n;
}

// Pads by terminal columns, not bytes: two CJK characters are 6 bytes but 4 columns, so a width of
// 10 adds six spaces. A text that is already wider comes back whole, never cut.
std::string Padded(const std::string& utf8, int width) {
    std::string out = utf8;
    for (int n = Columns(utf8); n < width; ++n) out += ' ';
    return out;
}

// Scales a position to 0..kBarWidth, rounding down: 75 in a range of 0 to 100 gives 75 * 30 / 100
// = 22. An empty or reversed range gives 0 and avoids dividing by zero. The clamping matters to
// MeterLine, where kBarWidth - fill becomes an unsigned string length.
int Fill(int position, int lo, int hi) {
    if (hi <= lo) return 0;
    if (position < lo) position = lo;
    if (position > hi) position = hi;
    return (position - lo) * kBarWidth / (hi - lo);
}

std::string MeterLine(HWND meter, HWND label, const Colors& c) {
    WindowInfo m, l;
    if (!GetWindowInfo(meter, &m)) return "(meter missing)\n";
    const std::string text = GetWindowInfo(label, &l) ? DialogTextToUtf8(l.text) : "";
    const int fill = Fill(m.position, m.rangeMin, m.rangeMax);
    std::string bar(static_cast<std::size_t>(fill), '#');
    bar += std::string(static_cast<std::size_t>(kBarWidth - fill), '.');
    char pos[16];
    // The number is the raw position, so it can lie outside the range even though the bar is
    // clamped.
    std::snprintf(pos, sizeof pos, " %3d", m.position);
    return std::string(c.label) + Padded(text, 10) + c.off + " [" + c.bar + bar + c.off + "]" +
           pos + "\n";
}

std::string SliderLine(HWND slider, const char* name, const char* keys, const Colors& c) {
    WindowInfo s;
    if (!GetWindowInfo(slider, &s)) return "(slider missing)\n";
    const int at = Fill(s.position, s.rangeMin, s.rangeMax);
    std::string track;
    // Fill can return kBarWidth itself, so the track has 31 places; with only 30 the thumb would
    // vanish at the maximum.
    for (int i = 0; i <= kBarWidth; ++i)
        track += i == at ? std::string(c.thumb) + "|" + c.off : std::string("-");
    char pos[16];
    std::snprintf(pos, sizeof pos, " %3d", s.position);
    return std::string(c.label) + Padded(name, 10) + c.off + " <" + track + ">" + pos + "  " +
           keys + "\n";
}

// Moves a slider by delta and stops at its range ends: from 98, a step of +5 in a range of 0 to
// 100 lands on 100. It returns true even when the slider was already at the end, and false only if
// the slider is missing.
bool Nudge(HWND slider, int delta) {
    WindowInfo s;
    if (!GetWindowInfo(slider, &s)) return false;
    int target = s.position + delta;
    if (target < s.rangeMin) target = s.rangeMin;
    if (target > s.rangeMax) target = s.rangeMax;
    // Key down moves the thumb, key up ends the move: the volumes follow at the end.
    UserMoveSlider(slider, target, false);
    UserMoveSlider(slider, target, true);
    return true;
}

}  // namespace

std::string RenderDialogText(HWND dialog, bool color) {
    if (!IsWindow(dialog)) return "(no level dialog)\n";
    const Colors c = ColorsFor(color);
    std::string out;
    out += MeterLine(GetDlgItem(dialog, kIdRemoteMeter), GetDlgItem(dialog, kIdRemoteLabel), c);
    out += MeterLine(GetDlgItem(dialog, kIdLocalMeter), GetDlgItem(dialog, kIdLocalLabel), c);
    out += SliderLine(GetDlgItem(dialog, kIdSpeakerSlider), "Speaker", "[ ]", c);
    out += SliderLine(GetDlgItem(dialog, kIdMicSlider), "Mic", "- +", c);
    return out;
}

std::string RenderDialogLine(HWND dialog, bool color, int cells, bool labels, bool sliders,
                             bool localSilent) {
    if (!IsWindow(dialog)) return "(no level dialog)";
    // At least one cell, since the count becomes a string length below.
    if (cells < 1) cells = 1;
    const Colors c = ColorsFor(color);
    auto meter = [&](int meterId, int labelId, bool silent) {
        WindowInfo m, l;
        GetWindowInfo(GetDlgItem(dialog, meterId), &m);
        std::string text;
        if (labels && GetWindowInfo(GetDlgItem(dialog, labelId), &l))
            text = std::string(c.label) + DialogTextToUtf8(l.text) + c.off + " ";
        // A range that is empty or reversed counts as 1, so the division below cannot be by zero.
        const int span = m.rangeMax > m.rangeMin ? m.rangeMax - m.rangeMin : 1;
        int fill = silent ? 0 : (m.position - m.rangeMin) * cells / span;
        // Keeps fill within 0..cells; otherwise a negative value cast to size_t would ask for an
        // enormous string.
        fill = fill < 0 ? 0 : (fill > cells ? cells : fill);
        return text + "[" + c.bar + std::string(static_cast<std::size_t>(fill), '#') + c.off +
               std::string(static_cast<std::size_t>(cells - fill), ' ') + "]";
    };
    auto slider = [&](int id) {
        WindowInfo s;
        return GetWindowInfo(GetDlgItem(dialog, id), &s) ? std::to_string(s.position)
                                                         : std::string("-");
    };
    std::string line = meter(kIdRemoteMeter, kIdRemoteLabel, false) + " " +
                       meter(kIdLocalMeter, kIdLocalLabel, localSilent);
    if (sliders) line += " Spk " + slider(kIdSpeakerSlider) + " Mic " + slider(kIdMicSlider);
    return line;
}

// False also when the dialog or the slider is gone, so a false result does not prove that the key
// is unknown.
bool HandleDialogKey(HWND dialog, int key) {
    if (!IsWindow(dialog)) return false;
    switch (key) {
        case '[':
            return Nudge(GetDlgItem(dialog, kIdSpeakerSlider), -kStep);
        case ']':
            return Nudge(GetDlgItem(dialog, kIdSpeakerSlider), kStep);
        case '-':
        case '_':
        case '{':
            return Nudge(GetDlgItem(dialog, kIdMicSlider), -kStep);
        case '+':
        case '=':
        case '}':
            return Nudge(GetDlgItem(dialog, kIdMicSlider), kStep);
        default:
            return false;
    }
}

namespace {
// Width of the UTF-8 character that starts with byte `c`, and its length in bytes.
int CharColumns(unsigned char c, std::size_t* bytes) {
    // The comma expression stores the byte length and returns the width. The lead byte tests must
    // run from high to low, because 0xF0 and above would also pass the 0xE0 test.
    if (c < 0x80) return *bytes = 1, 1;
    if (c >= 0xF0) return *bytes = 4, 2;
    if (c >= 0xE0) return *bytes = 3, 2;
    return *bytes = 2, 1;
}

// The length of the colour sequence at `at` ("\x1b[...m"), 0 when there is none.
std::size_t EscapeLength(const std::string& text, std::size_t at) {
    // The sequence ends at the first byte from 0x40 to 0x7E: "\x1b[32m" ends at the m and gives 5.
    // One that never ends takes the rest of the text, so its bytes are not counted as columns.
    if (text[at] != '\x1b' || at + 1 >= text.size() || text[at + 1] != '[') return 0;
    std::size_t k = at + 2;
    while (k < text.size() && !(text[k] >= 0x40 && text[k] <= 0x7E)) ++k;
    return k < text.size() ? k - at + 1 : text.size() - at;
}

// At most `columns` columns of `text`, never cutting a character or a colour sequence; a
// cut coloured text gets its colour turned off.
std::string CutToColumns(const std::string& text, int columns) {
    std::string out;
    int used = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
        // Colour sequences are copied without adding to the used columns.
        if (const std::size_t esc = EscapeLength(text, i)) {
            out.append(text, i, esc);
            i += esc;
            continue;
        }
        std::size_t bytes = 1;
        const int w = CharColumns(static_cast<unsigned char>(text[i]), &bytes);
        // A wide character needs both its columns: with 3 allowed and 2 used, the next CJK
        // character is dropped and the result is 2 columns wide.
        if (used + w > columns) {
            cut = true;
            break;
        }
        out.append(text, i, bytes);
        used += w;
        i += bytes;
    }
    // The cut may have dropped the sequence that turns the colour off, which would let it run on
    // into later terminal output.
    if (cut && out.find('\x1b') != std::string::npos) out += "\x1b[0m";
    return out;
}
}  // namespace

int TerminalColumns(const std::string& text) {
    int n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t esc = EscapeLength(text, i)) {
            i += esc;
            continue;
        }
        std::size_t bytes = 1;
        n += CharColumns(static_cast<unsigned char>(text[i]), &bytes);
        i += bytes;
    }
    return n;
}

// Tries the shapes from fullest to barest and takes the first whose bars get at least kMinCells.
// With the labels "Rmt Voice" and "Lcl Voice", two-digit slider positions, " tx on" and no peer
// text, the fixed part is 45 columns: 80 columns leave (79 - 45) / 2 = 17 cells. At 50 columns
// only 2 are left, so the sliders go and the bars get 9.
std::string FitStatusLine(HWND dialog, bool color, int columns, const StatusTail& tail) {
    constexpr int kMinCells = 3, kMaxCells = 20;
    const int room = columns - 1;  // the last column would wrap
    if (room <= 0) return std::string();
    const std::string tx = tail.transmitting ? " tx on" : " tx off";
    struct Shape {
        bool labels, sliders;
        const std::string* peer;
    };
    // A named string, because the shapes hold pointers to their peer text and need it to outlive
    // the loop.
    const std::string none;
    const Shape shapes[] = {{true, true, &tail.peer},
                            {true, true, &tail.peerShort},
                            {true, false, &tail.peerShort},
                            {false, false, &tail.peerShort},
                            {false, false, &none}};
    for (const Shape& shape : shapes) {
        const std::string after = shape.peer->empty() ? tx : tx + "  " + *shape.peer;
        // Compares addresses, so the loop must iterate by reference; a copied shape would never
        // match the last element.
        const bool last = &shape == &shapes[std::size(shapes) - 1];
        // Two bars: each cell more or less changes the width by two.
        const int fixed =
            TerminalColumns(
                RenderDialogLine(dialog, false, kMinCells, shape.labels, shape.sliders) + after) -
            2 * kMinCells;
        // Can be negative on a very narrow terminal. The last shape is then raised to kMinCells
        // and CutToColumns trims the excess.
        int cells = (room - fixed) / 2;
        if (cells < kMinCells && !last) continue;
        cells = cells < kMinCells ? kMinCells : (cells > kMaxCells ? kMaxCells : cells);
        // The silent flag was left out of the measurement because an empty bar is as wide as a
        // full one.
        return CutToColumns(RenderDialogLine(dialog, color, cells, shape.labels, shape.sliders,
                                             !tail.transmitting) +
                                after,
                            room);
    }
    return std::string();
}

const char* DialogKeyHelp() {
    return "[ ] speaker volume, - + microphone volume";
}

}  // namespace qv::cli
