// The two pictures of the level dialog (resources 205 and 206): 16 by 16 pixels, 4 bits per
// pixel over the 16-colour palette, on a light grey (192, 192, 192) background. Constant data
// of the module; any thread may read it.
#pragma once
#include <cstdint>
#include <vector>

namespace qv {

constexpr int kSpeakerBitmap = 205;     // a loudspeaker seen from the side
constexpr int kMicrophoneBitmap = 206;  // a hand microphone held diagonally

struct DialogBitmap {
    int id;
    int width;
    int height;
    const char* const* rows;  // one hex digit (palette index) per pixel, top row first
    // Red, green, blue per pixel, row by row from the top.
    std::vector<std::uint8_t> Rgb() const;
};

// The bitmap of a resource id, or null.
const DialogBitmap* FindDialogBitmap(int id);

}  // namespace qv
