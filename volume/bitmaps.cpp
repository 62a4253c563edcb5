/*
 * Holds two 16x16 dialog pictures as rows of hex digits, looks them up by id in a static table and
 * expands them through a shared 16-colour palette into RGB bytes on request.
 */
#include "volume/bitmaps.h"

namespace qv {
namespace {

// The 16-colour palette: 3 olive, 6 teal, 7 light grey, 8 grey, B yellow, E cyan, F white.
constexpr std::uint8_t kPalette[16][3] = {
    {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128}, {128, 0, 128},
    {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
    {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

const char* const kSpeakerRows[16] = {
    "7777777777773377", "777777777773B377", "77777777773BB377", "7777777773BBB377",
    "777777773BBBB377", "70000073BBBBB377", "7088883BBBBBB377", "7088883BBBBBB377",
    "7088883BBBBBB377", "7088883BBBBBB377", "70000073BBBBB377", "777777773BBBB377",
    "7777777773BBB377", "77777777773BB377", "777777777773B377", "7777777777773377",
};

const char* const kMicrophoneRows[16] = {
    "7777777777777777", "7777777777000777", "7777777770878077", "7777777708F78807",
    "7777777708888807", "7777777708888807", "7777777770888077", "77777777EE000777",
    "7777777EEE777777", "777777EEE7777777", "77777EEE77777777", "7777EEEE77777777",
    "777EEE6777777777", "77EEE77777777777", "77EE777777777777", "7767777777777777",
};

// The sizes must match the row tables: Rgb() indexes rows[y][x] by them without a bounds check.
const DialogBitmap kBitmaps[] = {
    {kSpeakerBitmap, 16, 16, kSpeakerRows},
    {kMicrophoneBitmap, 16, 16, kMicrophoneRows},
};

// Any other character, lower-case letters included, gives 7, the light grey background, so the
// result always stays within the palette.
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 7;
}

}  // namespace

// Top row first, three bytes a pixel in red, green, blue order with no row padding: 16x16 gives
// 768 bytes, and 'B' becomes entry 11, 255 255 0.
std::vector<std::uint8_t> DialogBitmap::Rgb() const {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width * height * 3));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* c = kPalette[Nibble(rows[y][x])];
            out.insert(out.end(), c, c + 3);
        }
    return out;
}

// The result points into the static table, so the caller must not free it; an unknown id gives
// null.
const DialogBitmap* FindDialogBitmap(int id) {
    for (const auto& b : kBitmaps)
        if (b.id == id) return &b;
    return nullptr;
}

}  // namespace qv
