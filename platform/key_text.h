// Key material as text and from the system: base64 (RFC 4648, the form SDES keys take), the
// kernel's random bytes, and wiping memory that held a secret.
//
// Pure but for FillRandomBytes (getrandom); any thread; no allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// Random bytes from the kernel's generator; false when it gives none (never partly filled).
bool FillRandomBytes(void* out, std::size_t n);

// Base64 with padding into `out` (room for 4 * ceil(n / 3) + 1); returns the text's length.
std::size_t Base64Encode(const std::uint8_t* in, std::size_t n, char* out, std::size_t room);
// Strict base64: padding only at the end, and the unused bits of the last character zero.
// Returns the bytes written, or -1 for text that is not base64 or does not fit `room`.
int Base64Decode(std::string_view in, std::uint8_t* out, int room);

// Zeroes memory in a way the compiler cannot drop as a dead store.
void WipeMemory(void* p, std::size_t n);

}  // namespace qv
