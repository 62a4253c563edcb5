// Mixer line objects (placeholder until the volume lines land).
#pragma once

namespace qv {

class CInputVolume {};
class CWaveOutVolume {};

}  // namespace qv
