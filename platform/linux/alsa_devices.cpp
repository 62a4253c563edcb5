// What the ALSA backends can use, for hosts that list it: the PCMs that ALSA's hints name
// (with their direction) and the simple-mixer elements of a control device.
#include "platform/linux/wave_backend.h"
#include "platform/select.h"

#if QUORVEL_WITH_ALSA
#include <alsa/asoundlib.h>
#endif

#include <cstdlib>

namespace qv {

#if QUORVEL_WITH_ALSA

namespace {
// ALSA hands out the hint as a malloc'ed string that the caller must free, or null when the entry
// has no such field; null becomes an empty string here.
std::string Hint(void* hint, const char* id) {
    char* v = snd_device_name_get_hint(hint, id);
    std::string out = v ? v : "";
    std::free(v);
    return out;
}
}  // namespace

std::vector<AudioDeviceInfo> ListAlsaDevices() {
    std::vector<AudioDeviceInfo> out;
    // While this object lives, ALSA's reports on this thread are collected in it and do not reach
    // the message sink, so that probing stays silent.
    const wavedev::CAlsaMessagesKept quiet;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
    for (void** h = hints; *h; ++h) {
        AudioDeviceInfo d;
        d.name = Hint(*h, "NAME");
        if (d.name.empty() || d.name == "null") continue;  // null is ours (no ALSA)
        std::string desc = Hint(*h, "DESC");
        // ALSA breaks descriptions over several lines; hosts get them as one.
        for (char& c : desc)
            if (c == '\n') c = ' ';
        d.description = desc;
        const std::string io = Hint(*h, "IOID");  // empty: both directions
        d.capture = io.empty() || io == "Input";
        d.playback = io.empty() || io == "Output";
        out.push_back(d);
    }
    snd_device_name_free_hint(hints);
    return out;
}

// Lists the elements without filtering, those with no volume included. An empty result with
// `error` untouched means that the device opened but has no elements.
std::vector<MixerElementInfo> ListAlsaMixerElements(const std::string& control,
                                                    std::string* error) {
    std::vector<MixerElementInfo> out;
    const wavedev::CAlsaMessagesKept quiet;
    snd_mixer_t* mixer = nullptr;
    int rc = snd_mixer_open(&mixer, 0);
    if (rc < 0) {
        if (error) *error = snd_strerror(rc);
        return out;
    }
    // The order matters: the simple-element class must be registered before the load, which
    // creates the elements that the loop below walks.
    if ((rc = snd_mixer_attach(mixer, control.c_str())) < 0 ||
        (rc = snd_mixer_selem_register(mixer, nullptr, nullptr)) < 0 ||
        (rc = snd_mixer_load(mixer)) < 0) {
        if (error) *error = snd_strerror(rc);
        snd_mixer_close(mixer);
        return out;
    }
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
        MixerElementInfo m;
        // The name belongs to the mixer handle, so it is copied before the handle is closed.
        m.name = snd_mixer_selem_get_name(e);
        m.playbackVolume = snd_mixer_selem_has_playback_volume(e) != 0;
        m.captureVolume = snd_mixer_selem_has_capture_volume(e) != 0;
        out.push_back(m);
    }
    snd_mixer_close(mixer);
    return out;
}

#else

std::vector<AudioDeviceInfo> ListAlsaDevices() {
    return {};
}
std::vector<MixerElementInfo> ListAlsaMixerElements(const std::string&, std::string* error) {
    if (error) *error = "this build has no ALSA support";
    return {};
}

#endif

}  // namespace qv
