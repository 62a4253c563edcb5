/*
 * Loads a pair of SRTP keys from a private file, makes new keys and wipes key text.
 * ReadSrtpKeyFile opens the file, checks the open descriptor, reads it into one buffer and splits
 * that into lines; a failure is kept in why, which makes the later reading and parsing steps skip.
 * The buffer, each line copy and, on failure, the collected keys are wiped before it returns.
 */
#include "hosts/common/srtp_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/key_text.h"

namespace qv::host {

namespace {

constexpr std::size_t kMostBytes = 4096;
constexpr std::size_t kKeyBytes = 30;  // AES-CM master key and salt

// The mask drops the file type bits, so 0100644 shows as 0644.
std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

}  // namespace

void WipeKeyText(std::string* text) {
    if (!text->empty()) WipeMemory(text->data(), text->size());
    text->clear();
}

bool ReadSrtpKeyFile(const std::string& path, std::string* sendKey, std::string* receiveKey,
                     std::string* error) {
    // O_NOFOLLOW makes a link fail with ELOOP; O_NONBLOCK keeps the open of a FIFO from waiting
    // for a writer, so the regular-file check can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " +
                 (errno == ELOOP ? "a symbolic link (name the file itself)"
                                 : std::string(std::strerror(errno)));
        return false;
    }
    // fstat looks at the file already open, so a rename in between cannot make the checked file
    // differ from the one read.
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != ::geteuid())
        why = "not owned by this user";
    else if (st.st_mode & 077)
        why =
            "open to its group or others (mode " + Octal(st.st_mode) + "; chmod 600 " + path + ")";
    else if (static_cast<std::size_t>(st.st_size) > kMostBytes)
        why = "larger than 4 KiB";
    // The byte past the limit reveals a file that grew after fstat.
    std::vector<char> text(kMostBytes + 1, '\0');
    std::size_t size = 0;
    while (why.empty() && size <= kMostBytes) {
        const ssize_t n = ::read(fd, text.data() + size, kMostBytes + 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::strerror(errno);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (why.empty() && size > kMostBytes) why = "larger than 4 KiB";
    std::vector<std::string> keys;
    for (std::size_t at = 0; why.empty() && at < size;) {
        std::size_t end = at;
        while (end < size && text[end] != '\n') ++end;
        std::string line(text.data() + at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') keys.push_back(line.substr(first));
        WipeKeyText(&line);
        at = end + 1;
    }
    WipeMemory(text.data(), text.size());
    if (why.empty() && keys.size() != 2)
        why = "holds " + std::to_string(keys.size()) +
              " keys; it needs two lines, the send key and then the receive key";
    // The caller's strings are set only when both keys are there; on failure they stay as they
    // were.
    if (!why.empty()) {
        for (std::string& k : keys) WipeKeyText(&k);
        *error = path + ": " + why;
        return false;
    }
    *sendKey = std::move(keys[0]);
    *receiveKey = std::move(keys[1]);
    return true;
}

std::string GenerateSrtpKeyText() {
    std::uint8_t material[kKeyBytes];
    if (!FillRandomBytes(material, sizeof material)) return std::string();
    // 30 bytes encode to 40 characters, which fit in 48 with the terminator.
    char encoded[48];
    Base64Encode(material, sizeof material, encoded, sizeof encoded);
    WipeMemory(material, sizeof material);
    std::string key = std::string("AES_CM_128_HMAC_SHA1_80 inline:") + encoded;
    WipeMemory(encoded, sizeof encoded);
    return key;
}

}  // namespace qv::host
