/*
 * Gives the program its socket, timer, wave and socket-wait functions by passing each call to the
 * backend that CurrentPlatform holds for that family. The pointer is looked up at the time of the
 * call, so a platform installed by ScopedPlatform takes effect with the next one. Where a backend
 * is missing, a function returns the failure value that suits its return type; CurrentTime instead
 * falls back to the system clock. Byte order, address parsing and software volume are worked out
 * here and need no backend.
 */
#include "platform/platform.h"

#include "platform/soft_volume.h"

namespace qv {

// Returned by reference because installing a platform is a plain assignment to this one object.
// There is no lock, so it must not be replaced while other threads are making calls through it.
Platform& CurrentPlatform() {
    static Platform current;
    return current;
}

SoftwareVolumes& SoftVolumes() {
    static SoftwareVolumes volumes;
    return volumes;
}

void ApplySoftwareVolume(std::int16_t* samples, std::size_t count, std::uint32_t volume) {
    // Full volume or above leaves the samples as they are, so this never amplifies. Below that
    // each sample is scaled by volume / kMax and cut towards zero: at half of kMax, 1000 becomes
    // 500 and -3 becomes -1. Volume 0 gives silence.
    if (volume >= SoftwareVolumes::kMax) return;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(samples[i]) *
                                               static_cast<std::int32_t>(volume) /
                                               static_cast<std::int32_t>(SoftwareVolumes::kMax));
}

// --- sockets: forward to the backend; with none installed every call fails cleanly -------
namespace {
// These four helpers return null when the family has no backend, and the functions below test for
// that before forwarding.
ISockets* S() {
    return CurrentPlatform().sockets;
}
ITimer* T() {
    return CurrentPlatform().timer;
}
ISocketWait* SW() {
    return CurrentPlatform().socketWait;
}
IWaveDevices* W() {
    return CurrentPlatform().wave;
}
}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
    // This function returns the error code itself, where most of the socket calls below return
    // SOCKET_ERROR and leave the reason to WSAGetLastError.
    return S() ? S()->WSAStartup(version, data) : WSASYSNOTREADY;
}
int WSACleanup() {
    return S() ? S()->WSACleanup() : SOCKET_ERROR;
}
SOCKET socket(int af, int type, int protocol) {
    return S() ? S()->socket(af, type, protocol) : INVALID_SOCKET;
}
SOCKET WSASocketA(int af, int type, int protocol, void* info, UINT group, DWORD flags) {
    return S() ? S()->WSASocketA(af, type, protocol, info, group, flags) : INVALID_SOCKET;
}
int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    return S() ? S()->setsockopt(s, level, name, value, length) : SOCKET_ERROR;
}
int bind(SOCKET s, const SOCKADDR_IN* addr, int length) {
    return S() ? S()->bind(s, addr, length) : SOCKET_ERROR;
}
int connect(SOCKET s, const SOCKADDR_IN* addr, int length) {
    return S() ? S()->connect(s, addr, length) : SOCKET_ERROR;
}
int ioctlsocket(SOCKET s, long cmd, DWORD* arg) {
    return S() ? S()->ioctlsocket(s, cmd, arg) : SOCKET_ERROR;
}
int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, void* overlapped, void* completion) {
    return S() ? S()->WSAIoctl(s, code, in, inLength, out, outLength, returned, overlapped,
                               completion)
               : SOCKET_ERROR;
}
SOCKET WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* callerData,
                   void* calleeData, void* sqos, void* gqos, DWORD flags) {
    return S() ? S()->WSAJoinLeaf(s, addr, length, callerData, calleeData, sqos, gqos, flags)
               : INVALID_SOCKET;
}
int sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to, int toLength) {
    return S() ? S()->sendto(s, buf, length, flags, to, toLength) : SOCKET_ERROR;
}
int recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from, int* fromLength) {
    return S() ? S()->recvfrom(s, buf, length, flags, from, fromLength) : SOCKET_ERROR;
}
int closesocket(SOCKET s) {
    return S() ? S()->closesocket(s) : SOCKET_ERROR;
}
int WSAGetLastError() {
    // With no backend to ask, this gives the reason for the SOCKET_ERROR or INVALID_SOCKET that
    // the other calls returned.
    return S() ? S()->WSAGetLastError() : WSANOTINITIALISED;
}

// Lays the bytes out high byte first and reads them back as a number, so the result is right
// whatever the host's own order. 0x1234 becomes the bytes 12 34, which a little-endian host reads
// as 0x3412.
std::uint16_t htons(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::uint16_t out;
    __builtin_memcpy(&out, b, 2);
    return out;
}
// The same conversion undoes itself: on a little-endian host 0x3412 is laid out as 12 34 reversed
// back, giving 0x1234. On a big-endian host both directions change nothing.
std::uint16_t ntohs(std::uint16_t v) {
    return htons(v);
}
std::uint32_t htonl(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::uint32_t out;
    __builtin_memcpy(&out, b, 4);
    return out;
}
std::uint32_t ntohl(std::uint32_t v) {
    return htonl(v);
}

SOCKADDR_IN MakeSockAddr(std::uint32_t address, std::uint16_t port) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET_;
    a.sin_port = htons(port);
    a.sin_addr = htonl(address);
    return a;
}

// The classic conversion: one to four parts, each decimal, octal (leading 0) or hex (0x);
// the last part fills the remaining bytes.
std::uint32_t inet_addr(const char* text) {
    if (!text) return INADDR_NONE_;
    std::uint32_t parts[4];
    int n = 0;
    const char* p = text;
    for (;;) {
        // Stops a fifth part before it could be written past the array. It also turns away a dot
        // after the fourth part, as in "1.2.3.4.".
        if (n == 4) return INADDR_NONE_;
        int base = 10;
        // The prefix is consumed here and only the digits after it are read below: "010" is octal
        // 10, so 8, and "0x10" is 16.
        if (*p == '0') {
            base = 8;
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
            }
            // A lone "0" is a valid zero.
            if (base == 8 && (*p == '.' || *p == '\0')) {
                parts[n++] = 0;
                if (*p == '\0') break;
                ++p;
                continue;
            }
        }
        std::uint64_t value = 0;
        int digits = 0;
        for (;; ++p, ++digits) {
            int d;
            const char c = *p;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            // This matters for octal parts, where 8 and 9 pass the character test above: "08" is
            // refused.
            if (d >= base) return INADDR_NONE_;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            // Checked after each digit, so the 64-bit value cannot overflow however long the text
            // is.
            if (value > 0xFFFFFFFFull) return INADDR_NONE_;
        }
        // Catches an empty part, such as the one after the dot in "1.", and a "0x" with no digits
        // behind it.
        if (digits == 0) return INADDR_NONE_;
        parts[n++] = static_cast<std::uint32_t>(value);
        if (*p == '.') {
            ++p;
            continue;
        }
        // Whatever else follows the digits, a trailing space included, makes the whole text
        // invalid.
        if (*p != '\0') return INADDR_NONE_;
        break;
    }
    // The last part takes the bytes the earlier ones leave, and its limit grows to match. "10.1"
    // gives 0x0A000001, and "10.1.258" gives 0x0A010102 because 258 is 0x0102.
    std::uint32_t host = 0;
    switch (n) {
        case 1:
            host = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE_;
            host = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE_;
            host = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        // Only four parts can arrive here: the loop ends after storing at least one part and
        // refuses a fifth.
        default:
            for (int i = 0; i < 4; ++i)
                if (parts[i] > 0xFF) return INADDR_NONE_;
            host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    }
    return htonl(host);
}

// --- multimedia timer ---------------------------------------------------------------------
MMRESULT timeBeginPeriod(UINT p) {
    return T() ? T()->timeBeginPeriod(p) : TIMERR_NOCANDO;
}
MMRESULT timeEndPeriod(UINT p) {
    return T() ? T()->timeEndPeriod(p) : TIMERR_NOCANDO;
}
UINT timeSetEvent(UINT delay, UINT res, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags) {
    // 0 stands for "no timer", since a successful call returns the id that timeKillEvent takes.
    return T() ? T()->timeSetEvent(delay, res, cb, user, flags) : 0;
}
MMRESULT timeKillEvent(UINT id) {
    return T() ? T()->timeKillEvent(id) : MMSYSERR_INVALPARAM;
}
DWORD timeGetTime() {
    return T() ? T()->timeGetTime() : 0;
}
BOOL QueryPerformanceCounter(std::int64_t* count) {
    if (T()) return T()->QueryPerformanceCounter(count);
    *count = 0;
    return FALSE;
}
std::time_t CurrentTime() {
    // The time comes from the backend where there is one, which lets an installed fake decide what
    // time it is.
    return T() ? T()->CurrentTime() : std::time(nullptr);
}

// --- wave devices ---------------------------------------------------------------------------
MMRESULT waveInOpen(HWAVEIN* h, UINT dev, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst,
                    DWORD flags) {
    // Without a backend *h is not written, so the caller must go by the result and not by the
    // handle.
    return W() ? W()->waveInOpen(h, dev, f, cb, inst, flags) : MMSYSERR_NODRIVER;
}
MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveInPrepareHeader(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveInUnprepareHeader(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveInAddBuffer(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveInStart(HWAVEIN h) {
    return W() ? W()->waveInStart(h) : MMSYSERR_NODRIVER;
}
MMRESULT waveInStop(HWAVEIN h) {
    return W() ? W()->waveInStop(h) : MMSYSERR_NODRIVER;
}
MMRESULT waveInReset(HWAVEIN h) {
    return W() ? W()->waveInReset(h) : MMSYSERR_NODRIVER;
}
MMRESULT waveInClose(HWAVEIN h) {
    return W() ? W()->waveInClose(h) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutOpen(HWAVEOUT* h, UINT dev, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst,
                     DWORD flags) {
    return W() ? W()->waveOutOpen(h, dev, f, cb, inst, flags) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveOutPrepareHeader(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveOutUnprepareHeader(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return W() ? W()->waveOutWrite(h, hdr, size) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutReset(HWAVEOUT h) {
    return W() ? W()->waveOutReset(h) : MMSYSERR_NODRIVER;
}
MMRESULT waveOutClose(HWAVEOUT h) {
    return W() ? W()->waveOutClose(h) : MMSYSERR_NODRIVER;
}

// --- socket wait ---------------------------------------------------------------------------
UINT WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user) {
    // 0 means that no wait was started; WSAPollStop is for the id of one that was.
    return SW() ? SW()->WSAPollStart(s, callback, user) : 0;
}
MMRESULT WSAPollStop(UINT waitId) {
    return SW() ? SW()->WSAPollStop(waitId) : MMSYSERR_INVALPARAM;
}

}  // namespace qv
