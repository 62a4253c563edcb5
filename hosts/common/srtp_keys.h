// SRTP keys for hosts: read from a file that only its owner can read (never from the command
// line or the environment, where other users and process listings see them), and made fresh.
//
// Main thread of a host; the strings it fills hold secrets: pass them to the control and then
// WipeKeyText them.
#pragma once
#include <string>

namespace qv::host {

// Reads FILE: the send key, then the receive key, each on a line of its own in the SDES
// inline form ("AES_CM_128_HMAC_SHA1_80 inline:..."); blank lines and lines starting with '#'
// are skipped. Refused, with `error` naming the file and the reason but nothing of its text:
// a file that is not a regular file (a link is not followed), not the user's own, readable or
// writable by its group or others, larger than 4 KiB, or without exactly two keys.
bool ReadSrtpKeyFile(const std::string& path, std::string* sendKey, std::string* receiveKey,
                     std::string* error);

// A fresh key of the default suite (AES_CM_128_HMAC_SHA1_80) from the kernel's generator;
// empty when it has none.
std::string GenerateSrtpKeyText();

// Overwrites and empties a string that held a key.
void WipeKeyText(std::string* text);

}  // namespace qv::host
