// The WAV capture file's reader on any file: it accepts a file or says why not, and accepts
// only a RIFF WAVE file of the one format the microphone takes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/wave_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("fuzz.wav", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string why = qv::wavedev::CheckWavCaptureFile(path);
    if (why.empty()) {
        // Accepted: it must at least be a RIFF WAVE file with room for its chunk headers.
        if (size < 12 + 8 + 16 + 8 || std::memcmp(data, "RIFF", 4) != 0 ||
            std::memcmp(data + 8, "WAVE", 4) != 0)
            std::abort();
    } else if (why.find(path) == std::string::npos) {
        std::abort();  // a refusal names the file
    }
    return 0;
}
