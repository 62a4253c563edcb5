// The control's dispatch interface as numbers: the DISPID of every property and method, the
// codec types and the packet times. docs/dispatch.md describes each member.
#pragma once
#include <cstdint>

namespace quorvel {

enum Dispid : std::int32_t {
    dispidCodecType = 1,
    dispidPackTime = 2,
    dispidSetLocalAddress = 3,
    dispidSetRemoteAddress = 4,
    dispidStartAudio = 5,
    dispidEndAudio = 6,
    dispidSetMicVolume = 7,
    dispidSetSpkVolume = 8,
    dispidSetLanguageVersion = 9,
    dispidBeginAudioTrans = 10,
    dispidStopAudioTrans = 11,
    dispidSetUserName = 12,
    dispidPlayoutDelay = 13,
    dispidSetCryptoKeys = 14,
    dispidRtcpMode = 15,
    dispidLatchPeer = 16,
    dispidAboutBox = -552,
};

// Values of CodecType. 4 and 5 both code nothing: nothing is sent or played.
enum CodecType : std::int16_t {
    codecMuLaw = 1,     // G.711, RTP payload type 0
    codecALaw = 2,      // G.711, payload type 8; the default
    codecImaAdpcm = 3,  // 4 bits a sample, payload type 2
    codecNone = 4,
    codecG729A = 6,  // G.729 Annex A, payload type 18
};

// Values of PlayoutDelay besides a fixed target in milliseconds.
inline constexpr std::int16_t kPlayoutAdaptive = -1;  // the default
inline constexpr std::int16_t kPlayoutOnArrival = 0;

// Values of RtcpMode.
enum RtcpMode : std::int16_t {
    rtcpOff = 0,   // no RTCP: the default
    rtcpPort = 1,  // on the RTP port + 1 (RFC 3550)
    rtcpMux = 2,   // on the RTP port itself (RFC 5761)
};

// A captured buffer holds 60 ms: packet times are best given in steps of 60 ms.
inline constexpr std::int16_t kCaptureBufferMs = 60;

inline constexpr const char* kControlProgId = "QUORVEL.QuorvelCtrl.1";

}  // namespace quorvel
