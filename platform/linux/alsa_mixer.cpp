// The ALSA simple mixer as a mixer device. One snd_mixer handle per control device lives as
// long as the backend; every ALSA call on it is made under one lock, since the watcher thread
// handles the handle's events while the user-interface thread reads and writes values.
#include "platform/linux/mixer_devices.h"

#include <algorithm>

#ifdef QUORVEL_WITH_ALSA
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>
#endif

namespace qv::mixerdev {

// Finds the control device that belongs to a PCM. plughw:CARD=PCH,DEV=0 becomes hw:PCH and hw:1,0
// becomes hw:1. A name without a colon, or of a kind not listed here, is returned unchanged, so
// `default` stays `default`.
std::string AlsaControlNameFor(const std::string& pcm) {
    const std::size_t colon = pcm.find(':');
    if (colon == std::string::npos) return pcm;
    const std::string kind = pcm.substr(0, colon);
    if (kind != "hw" && kind != "plughw" && kind != "sysdefault" && kind != "front" &&
        kind != "dmix" && kind != "dsnoop")
        return pcm;
    std::string args = pcm.substr(colon + 1);
    std::string card;
    const std::size_t key = args.find("CARD=");
    if (key != std::string::npos) {
        card = args.substr(key + 5);
    } else {
        card = args;
    }
    // Cuts the device and subdevice numbers off, since a control device stands for a whole card.
    // Without a comma, find gives npos and the whole text stays. An empty card, as in `hw:`, leads
    // to `default`.
    card = card.substr(0, card.find(','));
    return card.empty() ? std::string("default") : "hw:" + card;
}

namespace {

// `preferred` is the driven source when present, and `fallback` is then the destination's
// volume; without `preferred`, `fallback` is the driven source.
ElementRole RoleAmong(const std::string& name, const std::vector<std::string>& names,
                      const char* preferred, const char* fallback) {
    // The role depends on the whole list, not on the name alone, so callers must pass the names of
    // all elements of that direction.
    const bool hasPreferred = std::find(names.begin(), names.end(), preferred) != names.end();
    if (name == preferred) return ElementRole::DrivenSource;
    if (name == fallback)
        return hasPreferred ? ElementRole::DestinationVolume : ElementRole::DrivenSource;
    return ElementRole::OtherSource;
}

}  // namespace

// With Master and PCM present, PCM is the driven source and Master the destination's volume; with
// Master alone, Master is the driven source. The match is exact, so `PCM 1` is another source.
ElementRole PlaybackElementRole(const std::string& name, const std::vector<std::string>& names) {
    return RoleAmong(name, names, "PCM", "Master");
}

// The same rule for recording: Capture is the destination's volume beside a Mic, and the driven
// source without one.
ElementRole CaptureElementRole(const std::string& name, const std::vector<std::string>& names) {
    return RoleAmong(name, names, "Mic", "Capture");
}

#ifndef QUORVEL_WITH_ALSA

bool MakeAlsaDevice(const std::string&, CMixerTable::Device*, std::string* error) {
    if (error) *error = "built without ALSA";
    return false;
}

#else

namespace {

// One direction of one element. An element with both playback and capture volume has two of these,
// under different control ids. `minimum` is ALSA's lowest raw value, which Read subtracts and
// Write adds back.
struct ElementControl {
    snd_mixer_elem_t* elem = nullptr;  // null once ALSA removed the element
    bool capture = false;
    long minimum = 0;
    std::vector<snd_mixer_selem_channel_id_t> channels;
};

// Owns the mixer handle and serves values by control id. Read and Write come from the caller's
// thread, WatchLoop runs on its own; both can take in ALSA's events, which ElementEvent gathers in
// m_pending. Only the watcher passes these on, so a change noticed during a Read is still reported
// from one place.
class CAlsaStore : public CMixerTable::CValueStore {
public:
    // If no eventfd can be had, m_wake is -1: Read and Write still work, but StartWatching does
    // nothing, since the thread could not be woken to stop.
    explicit CAlsaStore(snd_mixer_t* mixer) : m_mixer(mixer), m_wake(eventfd(0, EFD_CLOEXEC)) {}

    ~CAlsaStore() override {
        // The watcher polls both the eventfd and the mixer's descriptors, so it must have ended
        // before either is closed.
        StopWatching();
        if (m_wake >= 0) close(m_wake);
        snd_mixer_close(m_mixer);
    }

    // Construction only (no thread runs yet).
    void AddControl(DWORD id, snd_mixer_elem_t* elem, bool capture, long minimum,
                    std::vector<snd_mixer_selem_channel_id_t> channels) {
        ElementControl c;
        c.elem = elem;
        c.capture = capture;
        c.minimum = minimum;
        c.channels = std::move(channels);
        m_controls.emplace_back(id, c);
        // An element with both directions comes through here twice and gets the same callback and
        // pointer each time; ElementEvent then looks for every control that uses it. ALSA keeps
        // the raw `this`, so the store must not move.
        snd_mixer_elem_set_callback(elem, &CAlsaStore::ElementEvent);
        snd_mixer_elem_set_callback_private(elem, this);
    }

    bool Read(const CMixerTable::Control& control, DWORD* values, DWORD count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The simple mixer caches values: take in what changed since.
        HandleEvents();
        ElementControl* c = Find(control.id);
        // A control whose element ALSA has removed keeps its id but can no longer be read; the
        // HandleEvents call above has already nulled the pointer by now.
        if (!c || !c->elem || c->channels.empty()) return false;
        for (DWORD i = 0; i < count; ++i) {
            // Asked for more values than there are channels, the last channel is repeated: a mono
            // control read with count 2 gives the same value twice.
            const auto ch = c->channels[std::min<std::size_t>(i, c->channels.size() - 1)];
            long v = 0;
            const int rc = c->capture ? snd_mixer_selem_get_capture_volume(c->elem, ch, &v)
                                      : snd_mixer_selem_get_playback_volume(c->elem, ch, &v);
            if (rc < 0) return false;
            // Callers see a range that starts at 0: with a minimum of -20, a raw -5 reads as 15.
            // The max keeps a value below the minimum from wrapping to a huge DWORD.
            values[i] = static_cast<DWORD>(std::max(0L, v - c->minimum));
        }
        return true;
    }

    bool Write(const CMixerTable::Control& control, const DWORD* values, DWORD count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Takes in pending removals first, so that no volume is set through an element that ALSA
        // has already freed.
        HandleEvents();
        ElementControl* c = Find(control.id);
        if (!c || !c->elem || count == 0) return false;
        for (std::size_t i = 0; i < c->channels.size(); ++i) {
            const long v =
                static_cast<long>(values[std::min<std::size_t>(i, count - 1)]) + c->minimum;
            const int rc = c->capture
                               ? snd_mixer_selem_set_capture_volume(c->elem, c->channels[i], v)
                               : snd_mixer_selem_set_playback_volume(c->elem, c->channels[i], v);
            if (rc < 0) return false;
        }
        return true;
    }

    bool ReportsChanges() const override { return true; }

    // Does nothing while a watcher already runs. The callback and both flags are set before the
    // thread starts, because WatchLoop uses them from its first round; after StopWatching it can
    // be started again.
    void StartWatching(std::function<void(DWORD)> changed) override {
        if (m_thread.joinable() || m_wake < 0) return;
        m_changed = std::move(changed);
        m_stop.store(false);
        m_lost = false;
        m_thread = std::thread([this] { WatchLoop(); });
    }

    // The flag is set before the eventfd is written, so the woken thread finds it. The callback is
    // cleared only after the join, when nobody can be calling it. Must not be called from the
    // callback itself: the thread would be joining itself.
    void StopWatching() override {
        if (!m_thread.joinable()) return;
        m_stop.store(true);
        const std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
        m_changed = nullptr;
    }

private:
    // Lock held. The pointer stays valid because m_controls does not grow once construction is
    // over.
    ElementControl* Find(DWORD id) {
        for (auto& c : m_controls)
            if (c.first == id) return &c.second;
        return nullptr;
    }

    // Lock held. Element events land in m_pending; the watcher reports them.
    void HandleEvents() {
        // This consumes what made the mixer's descriptors readable, so the watcher's poll may
        // never see it. The write to the eventfd below wakes the watcher to collect m_pending.
        snd_mixer_handle_events(m_mixer);
        if (!m_pending.empty() && m_thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof one);
        }
    }

    // Called by ALSA from within snd_mixer_handle_events, so the lock is already held and must not
    // be taken again. It only takes notes; the callback to the mixer table waits until the lock is
    // released.
    static int ElementEvent(snd_mixer_elem_t* elem, unsigned int mask) {
        auto* self = static_cast<CAlsaStore*>(snd_mixer_elem_get_callback_private(elem));
        if (!self) return 0;
        for (auto& c : self->m_controls) {
            if (c.second.elem != elem) continue;
            // The removal mask has all bits set and would pass the value test below as well, so it
            // is compared as a whole and first.
            if (mask == SND_CTL_EVENT_MASK_REMOVE) {
                c.second.elem = nullptr;  // ALSA frees it after this call
            } else if (mask & SND_CTL_EVENT_MASK_VALUE) {
                // Each id is queued once, so several changes before the watcher's next pass make
                // one report.
                if (std::find(self->m_pending.begin(), self->m_pending.end(), c.first) ==
                    self->m_pending.end())
                    self->m_pending.push_back(c.first);
            }
        }
        return 0;
    }

    // Each round asks for the descriptors, waits without the lock, takes in events under the lock
    // and reports them after releasing it. Holding the lock during the wait would block Read and
    // Write until something changed.
    void WatchLoop() {
        std::vector<pollfd> fds;
        std::vector<DWORD> report;
        while (!m_stop.load()) {
            int n;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                n = snd_mixer_poll_descriptors_count(m_mixer);
                // Slot 0 is for the eventfd and the mixer's descriptors start at 1. With n = 2
                // that makes three entries; a negative n leaves the eventfd alone.
                fds.assign(static_cast<std::size_t>(std::max(n, 0)) + 1, pollfd{});
                if (n > 0)
                    n = snd_mixer_poll_descriptors(m_mixer, fds.data() + 1,
                                                   static_cast<unsigned>(n));
            }
            if (n < 0) n = 0;
            fds[0] = pollfd{m_wake, POLLIN, 0};
            const int ready = poll(fds.data(), static_cast<nfds_t>(n) + 1, -1);
            if (m_stop.load()) break;
            if (ready < 0) continue;  // interrupted
            if (fds[0].revents & POLLIN) {
                // Reading resets the eventfd's counter; otherwise the next poll would return at
                // once.
                std::uint64_t count;
                (void)!read(m_wake, &count, sizeof count);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                unsigned short revents = 0;
                if (n > 0)
                    snd_mixer_poll_descriptors_revents(m_mixer, fds.data() + 1,
                                                       static_cast<unsigned>(n), &revents);
                // Runs ElementEvent for what changed, which fills m_pending for the swap below.
                if (revents & (POLLIN | POLLPRI)) snd_mixer_handle_events(m_mixer);
                if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    // The control device went away (a sound server stopped): nothing more
                    // will come, and waiting on its descriptors would spin.
                    m_lost = true;
                }
                // Takes the ids queued by Read and Write too, and leaves m_pending empty, as
                // `report` was cleared in the round before.
                report.swap(m_pending);
            }
            // Reported outside the lock: the mixer table takes its own.
            for (DWORD id : report)
                if (m_changed) m_changed(id);
            report.clear();
            if (m_lost) {
                // Wait for the stop request alone.
                pollfd wake{m_wake, POLLIN, 0};
                while (!m_stop.load()) poll(&wake, 1, -1);
            }
        }
    }

    snd_mixer_t* m_mixer;
    int m_wake;
    // Guards the mixer handle, m_pending and the element pointers in m_controls.
    std::mutex m_mutex;
    std::vector<std::pair<DWORD, ElementControl> > m_controls;
    std::vector<DWORD> m_pending;  // lock held
    // Used without the lock: set before the watcher starts and cleared after it is joined.
    std::function<void(DWORD)> m_changed;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_lost = false;  // watcher thread only
};

// Names are compared whole, so an element with an index, such as `Mic 1`, counts as analog. Only
// IEC958 is matched as a prefix, which covers its numbered and longer names.
DWORD SourceTypeOf(const std::string& name, bool capture) {
    if (name == "Mic") return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (name == "Line") return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (name == "CD") return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    if (name == "Aux") return MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    if (name == "Phone") return MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    if (name == "Beep" || name == "PC Speaker") return MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER;
    if (name == "Synth") return MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER;
    if (name.rfind("IEC958", 0) == 0) return MIXERLINE_COMPONENTTYPE_SRC_DIGITAL;
    (void)capture;
    return MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
}

// The pointer belongs to the mixer handle; the name already carries the element's index, if it has
// one.
struct Element {
    snd_mixer_elem_t* elem;
    std::string name;
};

// The result is never empty: an element that names no channel is treated as mono, so its line has
// at least one channel and Read has one to ask.
std::vector<snd_mixer_selem_channel_id_t> ChannelsOf(snd_mixer_elem_t* e, bool capture) {
    std::vector<snd_mixer_selem_channel_id_t> out;
    const bool mono =
        capture ? snd_mixer_selem_is_capture_mono(e) : snd_mixer_selem_is_playback_mono(e);
    if (mono) return {SND_MIXER_SCHN_MONO};
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch) {
        const auto id = static_cast<snd_mixer_selem_channel_id_t>(ch);
        if (capture ? snd_mixer_selem_has_capture_channel(e, id)
                    : snd_mixer_selem_has_playback_channel(e, id))
            out.push_back(id);
    }
    if (out.empty()) out.push_back(SND_MIXER_SCHN_MONO);
    return out;
}

}  // namespace

// Opens the control device, sorts its active elements by direction and builds a destination with
// sources for each direction that has volumes. `out` is assigned only on success; on failure it is
// untouched and the handle closed.
bool MakeAlsaDevice(const std::string& ctlName, CMixerTable::Device* out, std::string* error) {
    snd_mixer_t* mixer = nullptr;
    int rc = snd_mixer_open(&mixer, 0);
    if (rc < 0) {
        if (error) *error = std::string("snd_mixer_open: ") + snd_strerror(rc);
        return false;
    }
    // Only for use before the store exists: from then on the store closes the handle, and closing
    // it here too would free it twice.
    auto fail = [&](const char* what, int code) {
        if (error) *error = std::string(what) + " " + ctlName + ": " + snd_strerror(code);
        snd_mixer_close(mixer);
        return false;
    };
    if ((rc = snd_mixer_attach(mixer, ctlName.c_str())) < 0) return fail("snd_mixer_attach", rc);
    if ((rc = snd_mixer_selem_register(mixer, nullptr, nullptr)) < 0)
        return fail("snd_mixer_selem_register", rc);
    if ((rc = snd_mixer_load(mixer)) < 0) return fail("snd_mixer_load", rc);

    std::vector<Element> capture, playback;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e)) continue;
        std::string name = snd_mixer_selem_get_name(e);
        // Elements may share a name and differ by index. Index 0 adds nothing, so the first is
        // `Mic` and the next `Mic 1`; only the first can then match a role by name.
        if (const unsigned index = snd_mixer_selem_get_index(e))
            name += " " + std::to_string(index);
        // An element with both volumes goes into both lists and becomes two separate controls.
        if (snd_mixer_selem_has_capture_volume(e)) capture.push_back({e, name});
        if (snd_mixer_selem_has_playback_volume(e)) playback.push_back({e, name});
    }
    if (capture.empty() && playback.empty()) {
        if (error) *error = "no volume elements on " + ctlName;
        snd_mixer_close(mixer);
        return false;
    }

    // The store owns the mixer handle from here on.
    auto store = std::make_shared<CAlsaStore>(mixer);
    // Ids run on across playback and capture, because one store looks up both by id alone.
    DWORD nextId = 1;
    auto makeLine = [&](const Element& el, bool isCapture, DWORD type) {
        CMixerTable::Line line;
        line.componentType = type;
        line.name = el.name;
        line.shortName = el.name.substr(0, MIXER_SHORT_NAME_CHARS - 1);
        auto channels = ChannelsOf(el.elem, isCapture);
        line.channels = static_cast<DWORD>(channels.size());
        long lo = 0, hi = 0;
        if (isCapture)
            snd_mixer_selem_get_capture_volume_range(el.elem, &lo, &hi);
        else
            snd_mixer_selem_get_playback_volume_range(el.elem, &lo, &hi);
        CMixerTable::Control c;
        c.id = nextId++;
        c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
        c.minimum = 0;
        // The range is moved to start at 0: a raw -20 to 10 gives a maximum of 30. An empty or
        // reversed range gives 0 instead of a wrapped number.
        c.maximum = hi > lo ? static_cast<DWORD>(hi - lo) : 0;
        c.steps = c.maximum;
        c.name = el.name + (isCapture ? " Capture Volume" : " Playback Volume");
        c.shortName = "Volume";
        // Registers the control under the id just given out, with the raw minimum that undoes the
        // shift. The channels are moved away here, so their count was taken before.
        store->AddControl(c.id, el.elem, isCapture, lo, std::move(channels));
        line.controls.push_back(c);
        return line;
    };
    auto names = [](const std::vector<Element>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.name);
        return out;
    };

    // One destination of a direction: the element that is the destination's own volume gives
    // the destination line its controls, the others are its sources.
    using RoleOf = ElementRole (*)(const std::string&, const std::vector<std::string>&);
    auto assemble = [&](const auto& elements, bool isCapture, DWORD destinationType,
                        const char* name, DWORD drivenType, RoleOf roleOf) {
        const auto elementNames = names(elements);
        CMixerTable::Destination dest;
        dest.line.componentType = destinationType;
        dest.line.name = dest.line.shortName = name;
        dest.line.channels = 2;
        for (const auto& el : elements) {
            const ElementRole role = roleOf(el.name, elementNames);
            if (role == ElementRole::DestinationVolume) {
                // The element becomes the destination line itself and not a source; only its
                // channels and controls are taken over, so the line keeps the name given above.
                const CMixerTable::Line own = makeLine(el, isCapture, destinationType);
                dest.line.channels = own.channels;
                dest.line.controls = own.controls;
                continue;
            }
            dest.sources.push_back(makeLine(
                el, isCapture,
                role == ElementRole::DrivenSource ? drivenType : SourceTypeOf(el.name, isCapture)));
        }
        // With no volume of its own, the destination takes the channel count of its first source
        // in place of the preset 2.
        if (dest.line.controls.empty() && !dest.sources.empty())
            dest.line.channels = dest.sources.front().channels;
        return dest;
    };

    CMixerTable::Device d;
    d.name = ctlName;
    // A direction without volume elements gets no destination at all. When both exist, playback
    // comes first.
    if (!playback.empty())
        d.destinations.push_back(assemble(playback, false, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                                          "Master", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT,
                                          &PlaybackElementRole));
    if (!capture.empty())
        d.destinations.push_back(assemble(capture, true, MIXERLINE_COMPONENTTYPE_DST_WAVEIN,
                                          "Capture", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                          &CaptureElementRole));
    // The device now holds the store, and with it the open mixer handle, after this function
    // returns.
    d.store = store;
    *out = std::move(d);
    return true;
}

#endif

}  // namespace qv::mixerdev
