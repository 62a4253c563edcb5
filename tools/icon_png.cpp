// Writes the control's icon (resource icon 1) as a PNG file for the desktop entry, so the
// desktop shows the picture the About box shows.
//   icon_png SIZE OUT.png      SIZE: 16 or 32
// The image is small: the PNG's deflate stream uses stored blocks, and no zlib is needed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/resources.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Put32(Bytes* out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<std::uint8_t>(v >> shift));
}

void Chunk(Bytes* png, const char* type, const Bytes& data) {
    Put32(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png->insert(png->end(), body.begin(), body.end());
    Put32(png, Crc32(body.data(), body.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
Bytes Zlib(const Bytes& raw) {
    Bytes z{0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at),
                 raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Put32(&z, (b << 16) | a);
    return z;
}

int Hex(char c) {
    return c >= 'A' ? c - 'A' + 10 : c - '0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: icon_png SIZE OUT.png\n", stderr);
        return 2;
    }
    const int size = std::atoi(argv[1]);
    const qv::ImageResource* icon =
        qv::FindImageResource(qv::ImageResource::Kind::Icon, qv::IDI_ABOUTDLL, size);
    if (!icon || icon->width != size) {
        std::fprintf(stderr, "icon_png: the control's icon has no %s-pixel image\n", argv[1]);
        return 1;
    }
    Bytes raw;  // each row: filter type 0, then RGBA pixels
    for (int y = 0; y < icon->height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < icon->width; ++x) {
            const char c = icon->rows[y][x];
            const std::uint32_t rgb = c == '.' ? 0 : icon->palette[Hex(c)];
            raw.insert(
                raw.end(),
                {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                 static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(c == '.' ? 0 : 255)});
        }
    }
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    Put32(&header, static_cast<std::uint32_t>(icon->width));
    Put32(&header, static_cast<std::uint32_t>(icon->height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    Chunk(&png, "IHDR", header);
    Chunk(&png, "IDAT", Zlib(raw));
    Chunk(&png, "IEND", {});
    FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "icon_png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
