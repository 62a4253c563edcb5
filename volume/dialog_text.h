// The dialog's label texts, and their conversion for hosts that draw the dialog. Pure data and
// functions: hosts use this without pulling in the control.
#pragma once
#include <string>

namespace qv {

// The Chinese labels as the dialog stores and sets them: code page 936 (GB2312) bytes.
inline constexpr char kRemoteChinese[] = "\xD4\xB6\xB6\xCB\xD3\xEF\xD2\xF4";  // 远端语音
inline constexpr char kLocalChinese[] = "\xB1\xBE\xB5\xD8\xD3\xEF\xD2\xF4";   // 本地语音

// A text of the dialog as UTF-8: ASCII stays as it is, the code page 936 label texts become
// their characters, and any other byte above 0x7F becomes U+FFFD.
std::string DialogTextToUtf8(const std::string& text);

}  // namespace qv
