// Mixer line objects, the walk over the wave-in sources, and volume settings by fraction.
#include <algorithm>
#include <memory>
#include <new>

#include "platform/wave.h"
#include "volume/volume_line.h"

namespace qv {

namespace {

// The live object of each kind that the hidden windows hand their notices to.
CInputVolume* g_inputTarget = nullptr;
// Neither pointer owns its object: a constructor sets it once the mixer is open, and a failed line
// search or the destructor clears it.
CWaveOutVolume* g_waveOutTarget = nullptr;

HMIXEROBJ Obj(HMIXER h) {
    return reinterpret_cast<HMIXEROBJ>(h);
}

// The mixer of the default device of a direction: open the device only to ask for its mixer.
// The format is any that every device takes; the audio itself runs at 8 kHz.
bool FindDefaultMixer(bool capture, UINT* id) {
    const WAVEFORMATEX f = PcmFormat(22050, 1, 16);
    MMRESULT r;
    if (capture) {
        HWAVEIN h = nullptr;
        if (waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, 0) != MMSYSERR_NOERROR) return false;
        // Asking through the open wave handle gives the mixer of whichever device the mapper
        // chose. The handle is closed whatever the answer.
        r = mixerGetID(reinterpret_cast<HMIXEROBJ>(h), id, MIXER_OBJECTF_HWAVEIN);
        waveInClose(h);
    } else {
        HWAVEOUT h = nullptr;
        if (waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0) != MMSYSERR_NOERROR) return false;
        r = mixerGetID(reinterpret_cast<HMIXEROBJ>(h), id, MIXER_OBJECTF_HWAVEOUT);
        waveOutClose(h);
    }
    return r == MMSYSERR_NOERROR;
}

// Finds the destination by component type. Callers then address its sources with dwDestination and
// take their number from cConnections.
bool WaveInDestination(HMIXER h, MIXERLINEA* dest) {
    *dest = MIXERLINEA{};
    // The mixer functions check cbStruct, so it is set after the clearing and before the call.
    dest->cbStruct = sizeof *dest;
    dest->dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    return mixerGetLineInfoA(Obj(h), dest,
                             MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) ==
           MMSYSERR_NOERROR;
}

bool SourceLine(HMIXER h, DWORD destination, DWORD source, MIXERLINEA* line) {
    *line = MIXERLINEA{};
    line->cbStruct = sizeof *line;
    line->dwDestination = destination;
    line->dwSource = source;
    // With the SOURCE flag the pair dwDestination and dwSource selects the line; its component
    // type is part of the answer, which FindMicrophoneSource tests.
    return mixerGetLineInfoA(Obj(h), line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) ==
           MMSYSERR_NOERROR;
}

LRESULT InputVolumeWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // lParam holds the id of the changed control. The object comes from the global pointer, not
    // from the window, and messages sent during window creation arrive before that pointer is set.
    if (msg == MM_MIXM_CONTROL_CHANGE && g_inputTarget)
        g_inputTarget->OnControlChange(static_cast<DWORD>(lParam));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT WaveOutVolumeWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == MM_MIXM_CONTROL_CHANGE && g_waveOutTarget)
        g_waveOutTarget->OnControlChange(static_cast<DWORD>(lParam));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

const CMixerVolumeLine::Kind* InputKind();
const CMixerVolumeLine::Kind* WaveOutKind();

// The record that reads or writes a control's unsigned value on `channels` channels.
MIXERCONTROLDETAILS UnsignedDetails(DWORD controlId, DWORD channels,
                                    MIXERCONTROLDETAILS_UNSIGNED* values) {
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwControlID = controlId;
    details.cChannels = channels;
    // Zero because a volume control has one value per channel, not a list of items.
    details.cMultipleItems = 0;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
    // Only the address is stored: `values` must outlive the mixer call and have room for
    // `channels` entries.
    details.paDetails = values;
    return details;
}

// floor(a / b) for b > 0, also when a is negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so a negative quotient with a remainder is one too high:
    // -7 / 2 gives -3, and this step makes it -4.
    if (a % b != 0 && a < 0) --q;
    return q;
}

}  // namespace

// minimum + floor((maximum - minimum) * numerator / denominator), in 64 bits so that no range
// overflows; the bounds are the mixer's unsigned 32-bit numbers.
void SetVolumeFraction(CVolumeLine& line, std::int64_t numerator, std::int64_t denominator) {
    // The getters return signed numbers; the cast turns a bound of 0xFFFFFFFF, returned as -1,
    // back into 4294967295.
    const std::int64_t lo = static_cast<std::uint32_t>(line.GetMinValue());
    const std::int64_t hi = static_cast<std::uint32_t>(line.GetMaxValue());
    // For a range of 0 to 65535 and 75 / 100: 65535 * 75 = 4915125, and the floor of a hundredth
    // of that is 49151.
    const std::int64_t target = lo + FloorDiv((hi - lo) * numerator, denominator);
    // Tested before narrowing, since a target beyond 32 bits would wrap to a number SetValue might
    // accept. A target within 32 bits but outside the line's bounds is dropped by SetValue.
    if (target < 0 || target > 0xFFFFFFFFll) return;
    line.SetValue(static_cast<std::uint32_t>(target));
}

std::int32_t VolumePercentOf(const CVolumeLine& line, std::uint32_t value) {
    const std::int64_t lo = static_cast<std::uint32_t>(line.GetMinValue());
    const std::int64_t hi = static_cast<std::uint32_t>(line.GetMaxValue());
    // Also taken for a line without a volume control, whose bounds both read -1. It keeps the
    // divisor below above zero.
    if (hi <= lo) return 0;
    const std::int64_t v = std::clamp<std::int64_t>(value, lo, hi);
    // Doubling both sides allows half a percent to be added before truncation. In a range of 0 to
    // 65535, 49151 gives (9830200 + 65535) / 131070 = 75, where plain truncation would give 74.
    return static_cast<std::int32_t>(((v - lo) * 200 + (hi - lo)) / (2 * (hi - lo)));
}

void SetVolumePercent(CVolumeLine* line, SHORT percent) {
    if (!line || !line->HasVolumeControl()) return;
    if (percent < 0) return;
    // Above 100 percent the target of a non-empty range passes the maximum, so the volume stays as
    // it was rather than going to full.
    SetVolumeFraction(*line, percent, 100);
}

CInputVolume* InputVolumeTarget() {
    return g_inputTarget;
}
CWaveOutVolume* WaveOutVolumeTarget() {
    return g_waveOutTarget;
}

// --- what both kinds share ------------------------------------------------------------------
bool CMixerVolumeLine::Open(const Kind& kind) {
    if (mixerGetNumDevs() == 0) return false;
    UINT id = 0;
    if (!FindDefaultMixer(kind.capture, &id)) return false;
    m_mixerId = id;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = kind.proc;
    wc.lpszClassName = kind.className;
    RegisterClassExA(&wc);  // exists already on every open after the first
    // The window has to exist before mixerOpen, which takes its handle as the receiver of change
    // notices.
    HWND hwnd = CreateWindowExA(0, kind.className, kind.title, WS_POPUP | WS_DISABLED, 0, 0, 0, 0,
                                nullptr, 0, nullptr, nullptr);
    if (!hwnd) return false;
    m_hWnd = hwnd;
    ShowWindow(hwnd, SW_HIDE);
    HMIXER h = nullptr;
    if (mixerOpen(&h, m_mixerId, reinterpret_cast<DWORD_PTR>(hwnd), 0, CALLBACK_WINDOW) !=
        MMSYSERR_NOERROR) {
        // Released here because the destructors skip Close when m_open is false.
        DestroyWindow(hwnd);
        m_hWnd = nullptr;
        return false;
    }
    m_hMixer = h;
    return true;
}

void CMixerVolumeLine::Close() {
    // The mixer goes before its window, so that it has no destroyed window to notify. Nulling each
    // handle keeps a second call from releasing it twice.
    if (m_hMixer) mixerClose(m_hMixer);
    m_hMixer = nullptr;
    if (m_hWnd) DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    m_open = false;
    m_lineReady = false;
    m_volume = false;  // nothing may reach a closed mixer
}

// A missing or disabled control is not a failure of the line: the fields are stored all the same,
// but m_volume stays false and the getters answer -1.
void CMixerVolumeLine::TakeVolumeControl(const MIXERLINEA& line) {
    MIXERCONTROLA control{};
    MIXERLINECONTROLSA controls{};
    controls.cbStruct = sizeof controls;
    controls.dwLineID = line.dwLineID;
    controls.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    // MIXER_GETLINECONTROLSF_ONEBYTYPE returns a single control, so one MIXERCONTROLA is enough
    // room.
    controls.cControls = 1;
    controls.cbmxctrl = sizeof control;
    controls.pamxctrl = &control;
    const bool found =
        mixerGetLineControlsA(Obj(m_hMixer), &controls,
                              MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
        MMSYSERR_NOERROR;
    if (!found) control = MIXERCONTROLA{};  // no control: its fields read as 0
    if (found && !(control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED)) m_volume = true;
    m_channels = line.cChannels;
    m_lineId = line.dwLineID;
    m_controlId = control.dwControlID;
    m_minimum = control.Bounds.dwMinimum;
    m_maximum = control.Bounds.dwMaximum;
    m_steps = control.Metrics.cSteps;
}

std::int32_t CMixerVolumeLine::GetSteps() const {
    return m_volume ? static_cast<std::int32_t>(m_steps) : -1;
}
std::int32_t CMixerVolumeLine::GetMinValue() const {
    return m_volume ? static_cast<std::int32_t>(m_minimum) : -1;
}
// A real maximum of 0xFFFFFFFF also comes out as -1; HasVolumeControl tells the two cases apart.
std::int32_t CMixerVolumeLine::GetMaxValue() const {
    return m_volume ? static_cast<std::int32_t>(m_maximum) : -1;
}

std::int32_t CMixerVolumeLine::GetValue() const {
    if (!m_volume) return -1;
    // At least one entry, because values[0] is read below even if the line reports no channels.
    // The nothrow form lets a failed allocation end in -1 like the other failures.
    std::unique_ptr<MIXERCONTROLDETAILS_UNSIGNED[]> values(
        new (std::nothrow) MIXERCONTROLDETAILS_UNSIGNED[m_channels ? m_channels : 1]);
    if (!values) return -1;
    MIXERCONTROLDETAILS details = UnsignedDetails(m_controlId, m_channels, values.get());
    if (mixerGetControlDetailsA(Obj(m_hMixer), &details,
                                MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) !=
        MMSYSERR_NOERROR)
        return -1;
    return static_cast<std::int32_t>(values[0].dwValue);
}

void CMixerVolumeLine::SetValue(std::uint32_t value) {
    // Close leaves the old bounds in place, so it is m_volume that stops writes after it.
    if (!m_volume || value < m_minimum || value > m_maximum) return;
    const std::uint32_t n = m_channels ? m_channels : 1;
    std::unique_ptr<MIXERCONTROLDETAILS_UNSIGNED[]> values(new (std::nothrow)
                                                               MIXERCONTROLDETAILS_UNSIGNED[n]);
    if (!values) return;
    // Every channel gets the same number, so a difference between left and right is not kept.
    for (std::uint32_t i = 0; i < n; ++i) values[i].dwValue = value;
    MIXERCONTROLDETAILS details = UnsignedDetails(m_controlId, m_channels, values.get());
    mixerSetControlDetails(Obj(m_hMixer), &details,
                           MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
}

void CMixerVolumeLine::SetChangeSink(VolumeChangeSink sink, std::uint32_t user) {
    m_sink = sink;
    m_sinkUser = user;
}

// The notice names a control but carries no value, so the value is read back from the mixer.
// Notices for the mixer's other controls end at the id test.
void CMixerVolumeLine::OnControlChange(DWORD controlId) {
    if (controlId != m_controlId) return;
    const std::int32_t value = GetValue();
    // After a failed read the sink is not called.
    if (value != -1 && m_sink) m_sink(static_cast<std::uint32_t>(value), m_sinkUser);
}

namespace {
const CMixerVolumeLine::Kind* InputKind() {
    static const CMixerVolumeLine::Kind k{true, kInputVolumeClass, kInputVolumeTitle,
                                          &InputVolumeWndProc};
    return &k;
}
const CMixerVolumeLine::Kind* WaveOutKind() {
    static const CMixerVolumeLine::Kind k{false, kWaveOutVolumeClass, kWaveOutVolumeTitle,
                                          &WaveOutVolumeWndProc};
    return &k;
}
}  // namespace

// --- the microphone line ------------------------------------------------------------------------
CInputVolume::CInputVolume(std::uint32_t sourceIndex) : m_sourceIndex(sourceIndex) {
    m_open = Open(*InputKind());
    if (!m_open) return;
    g_inputTarget = this;  // a newer object takes over from an older one
    // A failed search undoes the opening, so the object ends up closed, with its flags false, and
    // the destructor has nothing left to close.
    if (!SearchLine(sourceIndex)) {
        Close();
        if (g_inputTarget == this) g_inputTarget = nullptr;
    }
}

CInputVolume::~CInputVolume() {
    if (m_open) Close();
    // A newer object's pointer stays in place when an older one is destroyed. When the newer one
    // goes, the older is not put back.
    if (g_inputTarget == this) g_inputTarget = nullptr;
}

bool CInputVolume::SearchLine(std::uint32_t sourceIndex) {
    if (!m_open) return false;
    MIXERLINEA dest;
    if (!WaveInDestination(m_hMixer, &dest)) return false;
    // Sources are numbered from 0: with three connections, 0 to 2 pass and 3 fails.
    if (sourceIndex >= dest.cConnections) return false;
    MIXERLINEA source;
    if (!SourceLine(m_hMixer, dest.dwDestination, sourceIndex, &source)) return false;
    TakeVolumeControl(source);
    m_sourceIndex = sourceIndex;
    // Ready means that the line was found, not that it has a usable volume control.
    m_lineReady = true;
    return true;
}

// --- the wave-out line --------------------------------------------------------------------------
CWaveOutVolume::CWaveOutVolume() {
    m_open = Open(*WaveOutKind());
    if (!m_open) return;
    // Set before the search, as for the microphone line, and taken back if the search fails.
    g_waveOutTarget = this;
    if (!SearchLine()) {
        Close();
        if (g_waveOutTarget == this) g_waveOutTarget = nullptr;
    }
}

CWaveOutVolume::~CWaveOutVolume() {
    if (m_open) Close();
    if (g_waveOutTarget == this) g_waveOutTarget = nullptr;
}

// The line is found directly by its source type, so no destination or index is needed.
bool CWaveOutVolume::SearchLine() {
    if (!m_open) return false;
    MIXERLINEA line{};
    line.cbStruct = sizeof line;
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
    if (mixerGetLineInfoA(Obj(m_hMixer), &line,
                          MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) !=
        MMSYSERR_NOERROR)
        return false;
    TakeVolumeControl(line);
    m_lineReady = true;
    return true;
}

// --- the walk over the wave-in sources ---------------------------------------------------------
bool ForEachWaveInSource(WaveInSourceCallback callback, DWORD_PTR user) {
    if (!callback) return false;
    UINT id = 0;
    if (!FindDefaultMixer(true, &id)) return false;
    HMIXER h = nullptr;
    // The walk only reads, so this handle has no callback window. Every exit from here on closes
    // it.
    if (mixerOpen(&h, id, 0, 0, 0) != MMSYSERR_NOERROR) return false;
    MIXERLINEA dest;
    if (!WaveInDestination(h, &dest)) {
        mixerClose(h);
        return false;
    }
    for (DWORD i = 0; i < dest.cConnections; ++i) {
        MIXERLINEA source;
        // One unreadable source fails the whole walk, even after the callback has seen earlier
        // ones.
        if (!SourceLine(h, dest.dwDestination, i, &source)) {
            mixerClose(h);
            return false;
        }
        // A stop by the callback still returns true, so the result does not show whether anything
        // was found.
        if (!callback(i, source, user)) break;
    }
    mixerClose(h);
    return true;
}

// With a microphone at index 1, index 0 returns true to go on, then index 1 is written and false
// ends the walk. Without a microphone the caller's number is untouched, so it needs a starting
// value that means none.
bool FindMicrophoneSource(std::uint32_t index, const MIXERLINEA& line, DWORD_PTR user) {
    if (line.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) return true;
    if (auto* out = reinterpret_cast<std::uint32_t*>(user)) *out = index;
    return false;
}

}  // namespace qv
