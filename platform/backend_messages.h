// Messages that the libraries behind the backends report on their own (ALSA's error
// reports: "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM ..."). Left alone they
// go straight to the terminal; here they become one line each for whoever logs the
// system's diagnostic lines.
//
// Threads: any. The sink is called on the thread that met the message (device threads too)
// and must not block for long. Without a sink the lines go to standard error.
#pragma once

namespace qv {

using BackendMessageSink = void (*)(const char* line);
void SetBackendMessageSink(BackendMessageSink sink);

}  // namespace qv
