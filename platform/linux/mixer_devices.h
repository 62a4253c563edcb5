// Internal to the Linux mixer (platform/linux/*mixer*.cpp): the mixer devices that
// platform/select.cpp puts together into the process's one mixer table.
//   - the software mixer: VOLUME controls 0..65535 kept in SoftVolumes(), which the WAV-file
//     and null wave devices apply to their samples;
//   - the ALSA simple mixer of one control device (a sound card or a sound server's plugin).
// Both are built on the user-interface thread when the host installs its backends.
#pragma once
#include <string>
#include <vector>

#include "platform/mixer_table.h"

namespace qv::mixerdev {

// One device with a wave-in destination ("Recording", one "Microphone" source) when
// `capture`, and a speaker destination ("Speakers", one "Wave Out" source) when `playback`.
CMixerTable::Device MakeSoftDevice(bool capture, bool playback);

// The ALSA control device that belongs to a PCM name: "hw:1,0", "plughw:CARD=PCH,DEV=0" and
// the like give the card ("hw:1", "hw:PCH"); any other name is taken as a control name of
// its own ("default", "pulse").
std::string AlsaControlNameFor(const std::string& pcmName);

// The part a simple-mixer element plays among the elements of its direction: the
// destination's own volume, the source line that the volume lines drive (the wave-out stream,
// the microphone), or another source. Playback: "PCM" is the wave-out source and "Master" the
// speakers' volume; without "PCM", "Master" is the wave-out source. Capture: the same with
// "Mic" over "Capture".
enum class ElementRole { DestinationVolume, DrivenSource, OtherSource };
ElementRole PlaybackElementRole(const std::string& name, const std::vector<std::string>& names);
ElementRole CaptureElementRole(const std::string& name, const std::vector<std::string>& names);

// The simple mixer of `ctlName` as a device: capture elements are the sources of the wave-in
// destination (the element "Mic", or else the generic "Capture", is the microphone; with
// both, "Capture" is the destination's own volume), playback elements the sources of the
// speaker destination ("PCM", or else "Master", is the wave-out source; with both, "Master"
// is the destination's volume). Element ranges are the bounds, shifted to start at 0.
// False, with `error` filled, when the control device cannot be opened or has no elements.
bool MakeAlsaDevice(const std::string& ctlName, CMixerTable::Device* out, std::string* error);

}  // namespace qv::mixerdev
