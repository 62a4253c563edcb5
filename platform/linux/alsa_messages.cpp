// ALSA's error handler: the library's reports become lines for the backend message sink,
// instead of being printed to standard error as they come. A device check collects them
// instead, so that it can give one line of its own.
#include "platform/backend_messages.h"
#include "platform/linux/wave_backend.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if QUORVEL_WITH_ALSA
#include <alsa/asoundlib.h>
#endif

namespace qv {

namespace {
std::atomic<BackendMessageSink> g_sink{nullptr};
}  // namespace

void SetBackendMessageSink(BackendMessageSink sink) {
    g_sink.store(sink);
}

}  // namespace qv

#if QUORVEL_WITH_ALSA

namespace qv::wavedev {
namespace {

// The first report met while a check runs on this thread.
thread_local std::string* t_collected = nullptr;

void OnAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (t_collected) {
        if (t_collected->empty()) *t_collected = text;
        return;
    }
    char out[768];
    std::snprintf(out, sizeof out, "ALSA lib %s%s%s (%s)   %s(%d)", text, err ? ": " : "",
                  err ? snd_strerror(err) : "", function ? function : "", file ? file : "", line);
    if (const BackendMessageSink sink = g_sink.load())
        sink(out);
    else
        std::fprintf(stderr, "%s\n", out);
}

// In place from the moment the platform is loaded, before any backend touches ALSA.
[[maybe_unused]] const bool g_handlerSet =
    (snd_lib_error_set_handler(reinterpret_cast<snd_lib_error_handler_t>(&OnAlsaError)), true);

}  // namespace

CAlsaMessagesKept::CAlsaMessagesKept() : m_outer(t_collected) {
    t_collected = &m_first;
}
CAlsaMessagesKept::~CAlsaMessagesKept() {
    t_collected = m_outer;
}

std::string CheckAlsaDevice(bool capture, const std::string& name) {
    std::string collected;
    std::string* const outer = t_collected;
    t_collected = &collected;
    snd_pcm_t* pcm = nullptr;
    // Non-blocking: a busy device answers now; nothing is played or recorded.
    const int err =
        snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK);
    if (err == 0) snd_pcm_close(pcm);
    t_collected = outer;
    if (err == 0) return std::string();
    std::string why = snd_strerror(err);
    if (!collected.empty() && collected != why) why = collected + ": " + why;
    return "ALSA " + std::string(capture ? "capture" : "playback") + " device '" + name +
           "' cannot be opened (" + why + ")";
}

}  // namespace qv::wavedev

#else

namespace qv::wavedev {
CAlsaMessagesKept::CAlsaMessagesKept() = default;
CAlsaMessagesKept::~CAlsaMessagesKept() = default;
std::string CheckAlsaDevice(bool, const std::string&) {
    return "this build has no ALSA support";
}
}  // namespace qv::wavedev

#endif
