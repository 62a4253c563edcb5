// quorvel script, quorvel regsvr and quorvel --version: the module's installer, a scripting
// host that drives the control by dispatch names as a web page's script would, and the
// module's version block.
//
// quorvel script [--mic DEV] [--speaker DEV] FILE|-
//   Creates "QUORVEL.QuorvelCtrl.1" through the class registry (it must be registered:
//   quorvel regsvr lib/libquorvel.so) and runs the script, one statement a line:
//     CodecType = 6                      property put
//     ? PackTime                         property get: prints "PackTime = 60"
//     SetRemoteAddress "239.1.2.3", 5004 method call (parentheses around the arguments are
//                                        allowed); prints "SetRemoteAddress -> TRUE"
//     wait 2000                          waits 2000 ms, pumping the window messages
//     # comment                          also after a statement; blank lines are skipped
//   Arguments are integers (decimal, or hex with 0x) or double-quoted texts with \" and \\.
//   The whole script is read and checked (syntax, names, argument counts and types) before
//   any line runs; a script with a bad line runs nothing. Errors name FILE:LINE. A method that
//   returns FALSE is a result, not an error. Exit status 0 when every line ran, 1 otherwise
//   (also when interrupted by SIGINT or SIGTERM, which ends the script and then the control).
//   Audio devices: DEV is default, pipewire[:NODE], pulse[:NAME], alsa:NAME, wav:PATH or null; the
//   environment variables QUORVEL_MIC and QUORVEL_SPEAKER give the defaults, the options override
//   them. AboutBox shows the About box as text and waits for Enter on the terminal (/dev/tty);
//   without a terminal it closes at once.
//
// quorvel regsvr [-u] MODULE
//   Loads MODULE and calls its DllRegisterServer (or, with -u, DllUnregisterServer) against
//   the file registry; prints "DllRegisterServer -> 0x00000000" and exits 0 on success, 1 on
//   failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "control/quorvel_module.h"
#include "control/resources.h"
#include "hosts/cli/commands.h"
#include "hosts/common/control_factory.h"
#include "hosts/common/link_check.h"
#include "hosts/common/log_text.h"
#include "hosts/common/option_table.h"
#include "hosts/common/options.h"
#include "hosts/common/printable.h"
#include "platform/framework.h"
#include "platform/registry.h"
#include "platform/select.h"
#include "platform/windows.h"

namespace qv::cli {

namespace {

const char* HresultName(HRESULT hr) {
    switch (hr) {
        case S_OK:
            return "S_OK";
        case S_FALSE:
            return "S_FALSE";
        case SELFREG_E_TYPELIB:
            return "SELFREG_E_TYPELIB";
        case SELFREG_E_CLASS:
            return "SELFREG_E_CLASS";
        case E_OUTOFMEMORY:
            return "E_OUTOFMEMORY";
        case E_UNEXPECTED:
            return "E_UNEXPECTED";
        case E_FAIL:
            return "E_FAIL";
        case REGDB_E_CLASSNOTREG:
            return "REGDB_E_CLASSNOTREG";
        case DISP_E_UNKNOWNNAME:
            return "DISP_E_UNKNOWNNAME";
        case DISP_E_MEMBERNOTFOUND:
            return "DISP_E_MEMBERNOTFOUND";
        case DISP_E_TYPEMISMATCH:
            return "DISP_E_TYPEMISMATCH";
        case DISP_E_BADPARAMCOUNT:
            return "DISP_E_BADPARAMCOUNT";
        case DISP_E_PARAMNOTFOUND:
            return "DISP_E_PARAMNOTFOUND";
        case DISP_E_EXCEPTION:
            return "DISP_E_EXCEPTION";
        default:
            return nullptr;
    }
}

std::string HresultText(HRESULT hr) {
    char buf[64];
    const char* name = HresultName(hr);
    if (name)
        std::snprintf(buf, sizeof buf, "0x%08X (%s)", static_cast<unsigned>(hr), name);
    else
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// --- the About box (and any modal dialog) as text ----------------------------------------------
std::string ItemText(HWND child) {
    WindowInfo info;
    if (!GetWindowInfo(child, &info)) return std::string();
    if (info.className == kButtonClass) return "[ " + info.text + " ]";
    if (info.className == kStaticClass) {
        const DWORD kind = info.style & 0x1F;
        if (kind == res::SS_ICON) return "[icon]";
        if (kind == 0xE) return "[bitmap]";
        return info.text;
    }
    return "[" + info.className + "]";
}

// Draws the dialog's children row by row (items whose tops are close share a row), in a box
// with the dialog's caption.
void DrawDialog(HWND dialog, FILE* out) {
    struct Item {
        RECT rect;
        std::string text;
    };
    std::vector<Item> items;
    for (HWND child : GetChildren(dialog)) {
        WindowInfo info;
        if (!GetWindowInfo(child, &info) || !info.visible) continue;
        items.push_back({info.rect, ItemText(child)});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.rect.top != b.rect.top ? a.rect.top < b.rect.top : a.rect.left < b.rect.left;
    });
    std::vector<std::vector<Item>> rows;
    for (const auto& item : items) {
        if (rows.empty() || item.rect.top - rows.back().front().rect.top > 6) rows.emplace_back();
        rows.back().push_back(item);
    }
    std::vector<std::string> lines;
    for (auto& row : rows) {
        std::sort(row.begin(), row.end(),
                  [](const Item& a, const Item& b) { return a.rect.left < b.rect.left; });
        std::string line;
        // About four dialog units to a character keeps the columns of the template.
        for (const auto& item : row) {
            const std::size_t column =
                static_cast<std::size_t>(item.rect.left < 0 ? 0 : item.rect.left) / 4;
            if (line.size() < column)
                line.resize(column, ' ');
            else if (!line.empty())
                line += "  ";
            line += item.text;
        }
        lines.push_back(line);
    }
    WindowInfo self;
    GetWindowInfo(dialog, &self);
    std::size_t width = self.text.size() + 6;
    for (const auto& l : lines) width = std::max(width, l.size() + 4);
    std::string top = "+-- " + self.text + " ";
    top.resize(width - 1, '-');
    std::fprintf(out, "%s+\n", top.c_str());
    for (const auto& l : lines) {
        std::string padded = "| " + l;
        padded.resize(width - 1, ' ');
        std::fprintf(out, "%s|\n", padded.c_str());
    }
    std::fprintf(out, "+%s+\n", std::string(width - 2, '-').c_str());
}

int TextModalRunner(CDialog& dialog) {
    DrawDialog(dialog.GetSafeHwnd(), stdout);
    const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty < 0) {
        std::puts("(no terminal: the box closes at once)");
        std::fflush(stdout);
        dialog.EndDialog(IDOK);
        return IDOK;
    }
    std::fputs("Press Enter to close. ", stdout);
    std::fflush(stdout);
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n') {
    }
    ::close(tty);
    dialog.EndDialog(IDOK);
    return IDOK;
}

// --- scripts ------------------------------------------------------------------------------------
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

struct Value {
    bool isText = false;
    long long number = 0;
    std::string text;
    std::string source;  // as written, for echoing a put
};

struct Statement {
    enum class Kind { Put, Get, Call, Wait };
    Kind kind;
    int line;
    std::string name;
    std::vector<Value> args;
    long long waitMs = 0;
};

class CLineParser {
public:
    explicit CLineParser(const std::string& text) : m_s(text) {}

    void SkipBlanks() {
        while (m_at < m_s.size() && (m_s[m_at] == ' ' || m_s[m_at] == '\t')) ++m_at;
    }
    bool AtEnd() {
        SkipBlanks();
        return m_at >= m_s.size() || m_s[m_at] == '#';
    }
    bool Peek(char c) {
        SkipBlanks();
        return m_at < m_s.size() && m_s[m_at] == c;
    }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++m_at;
        return true;
    }
    bool Identifier(std::string* out) {
        SkipBlanks();
        const std::size_t start = m_at;
        if (m_at >= m_s.size() ||
            !(std::isalpha(static_cast<unsigned char>(m_s[m_at])) || m_s[m_at] == '_'))
            return false;
        while (m_at < m_s.size() &&
               (std::isalnum(static_cast<unsigned char>(m_s[m_at])) || m_s[m_at] == '_'))
            ++m_at;
        *out = m_s.substr(start, m_at - start);
        return true;
    }
    // A number or a quoted text; `error` tells what was wrong.
    bool ReadValue(Value* out, std::string* error) {
        SkipBlanks();
        const std::size_t start = m_at;
        if (m_at < m_s.size() && m_s[m_at] == '"') {
            ++m_at;
            out->isText = true;
            out->text.clear();
            while (m_at < m_s.size() && m_s[m_at] != '"') {
                char c = m_s[m_at++];
                if (c == '\\') {
                    if (m_at >= m_s.size() || (m_s[m_at] != '"' && m_s[m_at] != '\\')) {
                        *error = "only \\\" and \\\\ may follow a backslash in a text";
                        return false;
                    }
                    c = m_s[m_at++];
                }
                out->text.push_back(c);
            }
            if (m_at >= m_s.size()) {
                *error = "a text is missing its closing quote";
                return false;
            }
            ++m_at;
            out->source = m_s.substr(start, m_at - start);
            return true;
        }
        const char* begin = m_s.c_str() + m_at;
        if (*begin != '-' && *begin != '+' && !std::isdigit(static_cast<unsigned char>(*begin))) {
            *error = "expected a number or a quoted text";
            return false;
        }
        // Decimal, or hexadecimal after 0x: a leading zero does not make a number octal.
        const char* digits = begin + (*begin == '-' || *begin == '+');
        const int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(begin, &end, base);
        if (end == begin ||
            (end && (std::isalnum(static_cast<unsigned char>(*end)) || *end == '_'))) {
            *error = "not a number: " + std::string(begin, std::strcspn(begin, " \t,)#"));
            return false;
        }
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            *error =
                "number out of range: " + std::string(begin, static_cast<std::size_t>(end - begin));
            return false;
        }
        m_at += static_cast<std::size_t>(end - begin);
        out->isText = false;
        out->number = v;
        out->source = m_s.substr(start, m_at - start);
        return true;
    }

private:
    const std::string& m_s;
    std::size_t m_at = 0;
};

bool SameNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// Parses one line; false with `error` for a bad line; a blank or comment line gives no
// statement (true, *has = false).
bool ParseLine(const std::string& text, int lineNo, Statement* out, bool* has, std::string* error) {
    *has = false;
    CLineParser p(text);
    if (p.AtEnd()) return true;
    Statement st;
    st.line = lineNo;
    if (p.Take('?')) {
        st.kind = Statement::Kind::Get;
        if (!p.Identifier(&st.name)) {
            *error = "expected a property name after ?";
            return false;
        }
    } else {
        if (!p.Identifier(&st.name)) {
            *error = "expected a name, ? NAME, or wait MS";
            return false;
        }
        if (SameNoCase(st.name, "wait") && !p.Peek('=')) {
            st.kind = Statement::Kind::Wait;
            Value ms;
            if (!p.ReadValue(&ms, error) || ms.isText || ms.number < 0) {
                *error = "wait takes a number of milliseconds";
                return false;
            }
            st.waitMs = ms.number;
        } else if (p.Take('=')) {
            st.kind = Statement::Kind::Put;
            Value v;
            if (!p.ReadValue(&v, error)) return false;
            st.args.push_back(v);
        } else {
            st.kind = Statement::Kind::Call;
            const bool parens = p.Take('(');
            if (!(parens ? p.Peek(')') : p.AtEnd())) {
                for (;;) {
                    Value v;
                    if (!p.ReadValue(&v, error)) return false;
                    st.args.push_back(v);
                    if (!p.Take(',')) break;
                }
            }
            if (parens && !p.Take(')')) {
                *error = "expected ) after the arguments";
                return false;
            }
        }
    }
    if (!p.AtEnd()) {
        *error = "unexpected text after the statement";
        return false;
    }
    *out = st;
    *has = true;
    return true;
}

const TypeMemberRecord* FindMember(const TypeInfoRecord* info, const std::string& name) {
    if (!info) return nullptr;
    for (int i = 0; i < info->memberCount; ++i)
        if (SameNoCase(name, info->members[i].name)) return &info->members[i];
    return nullptr;
}

// A 16-bit argument: -32768 to 65535 (the upper half is read as its 16 bits, as a host
// passes a port above 32767).
bool FitsShort(const Value& v) {
    return !v.isText && v.number >= -32768 && v.number <= 65535;
}

const char* TypeName(VARTYPE t) {
    switch (t) {
        case VT_I2:
            return "a 16-bit number";
        case VT_BSTR:
            return "a text";
        default:
            return "a value";
    }
}

// Checks a statement against the control: its name, and with the type information, the
// member's kind, argument count and argument types.
bool CheckStatement(host::CControlObject& control, const TypeInfoRecord* info, const Statement& st,
                    std::string* error) {
    if (st.kind == Statement::Kind::Wait) return true;
    DISPID id;
    const char* names[] = {st.name.c_str()};
    if (FAILED(control.Dispatch()->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
        *error = "unknown name '" + st.name + "'";
        return false;
    }
    const TypeMemberRecord* m = FindMember(info, st.name);
    if (!m) return true;
    const bool property = (m->invokeKind & DISPATCH_PROPERTYGET) != 0;
    if (st.kind != Statement::Kind::Call && !property) {
        *error = std::string(m->name) + " is a method, not a property";
        return false;
    }
    if (st.kind == Statement::Kind::Call && property) {
        *error =
            std::string(m->name) + " is a property: use " + m->name + " = VALUE or ? " + m->name;
        return false;
    }
    if (property) {
        if (st.kind == Statement::Kind::Put && !FitsShort(st.args[0])) {
            *error = std::string(m->name) + " takes a 16-bit number, not " + st.args[0].source;
            return false;
        }
        return true;
    }
    if (static_cast<int>(st.args.size()) != m->paramCount) {
        *error = std::string(m->name) + " takes " + std::to_string(m->paramCount) + " argument" +
                 (m->paramCount == 1 ? "" : "s") + ", not " + std::to_string(st.args.size());
        return false;
    }
    for (int i = 0; i < m->paramCount; ++i) {
        const bool wantText = m->paramTypes[i] == VT_BSTR;
        const Value& a = st.args[static_cast<std::size_t>(i)];
        if (a.isText != wantText || (!wantText && !FitsShort(a))) {
            *error = "argument " + std::to_string(i + 1) + " of " + m->name + " (" +
                     m->paramNames[i] + ") must be " + TypeName(m->paramTypes[i]);
            return false;
        }
    }
    // The control takes any text as an address and fails only at the start: a host name or
    // a typing error is refused here, as quorvel call refuses it.
    if ((SameNoCase(st.name, "SetLocalAddress") || SameNoCase(st.name, "SetRemoteAddress")) &&
        !st.args.empty() && st.args[0].isText) {
        std::string ip;
        std::uint16_t port = 0;
        if (!host::ParseEndpoint(st.args[0].text + ":1", &ip, &port)) {
            *error = std::string(m->name) + " takes a dotted IPv4 address such as \"127.0.0.1\"" +
                     ", not " + st.args[0].source + " (host names are not looked up)";
            return false;
        }
    }
    return true;
}

VARIANT ToVariant(const Value& v) {
    return v.isText ? MakeStringVariant(v.text.c_str())
                    : MakeLongVariant(static_cast<LONG>(v.number));
}

std::string ResultText(const VARIANT& v) {
    switch (v.vt) {
        case VT_BOOL:
            return v.boolVal ? "TRUE" : "FALSE";
        case VT_I2:
            return std::to_string(v.iVal);
        case VT_I4:
            return std::to_string(v.lVal);
        case VT_UI2:
            return std::to_string(v.uiVal);
        case VT_UI4:
            return std::to_string(v.ulVal);
        case VT_BSTR:
            return std::string("\"") + (v.bstrVal ? v.bstrVal : "") + "\"";
        case VT_EMPTY:
            return "(no result)";
        default:
            return "(a value of type " + std::to_string(v.vt) + ")";
    }
}

std::string InvokeError(HRESULT hr, const Statement& st) {
    switch (hr) {
        case DISP_E_UNKNOWNNAME:
            return "unknown name '" + st.name + "'";
        case DISP_E_BADPARAMCOUNT:
            return "wrong number of arguments for " + st.name;
        case DISP_E_TYPEMISMATCH:
            return "an argument of " + st.name + " has the wrong type or range";
        case DISP_E_MEMBERNOTFOUND:
            return st.name + " cannot be used that way";
        default:
            return st.name + " failed: " + HresultText(hr);
    }
}

// Waits `ms` milliseconds on the user-interface thread, delivering its messages meanwhile.
void Wait(long long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        PumpMessages();
        if (g_interrupted.load()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(10)));
    }
}

bool ReadAll(const std::string& file, std::vector<std::string>* lines, std::string* error) {
    const std::string name = file == "-" ? std::string("standard input") : file;
    int fd = STDIN_FILENO;
    if (file != "-") {
        // Non-blocking, then only a regular file: a FIFO or a device in the script's place
        // would hold the host before it could answer a signal. A pipe goes through "-".
        fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        const char* why = ::fstat(fd, &st) != 0 ? std::strerror(errno)
                          : S_ISDIR(st.st_mode) ? "it is a folder"
                          : !S_ISREG(st.st_mode)
                              ? "it is not a regular file (a pipe is read with \"-\")"
                              : nullptr;
        if (why) {
            *error = "cannot read " + file + ": " + why;
            ::close(fd);
            return false;
        }
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const int why = errno;
    if (fd != STDIN_FILENO) ::close(fd);
    // A read that failed (a directory, an I/O error) is not an empty script.
    if (n < 0) {
        *error = "cannot read " + name + ": " + std::strerror(why ? why : EIO);
        return false;
    }
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
    }
    return true;
}

}  // namespace

namespace {
std::atomic<bool> g_verboseLines{false};

void PrintScriptLogLine(const char* line, std::size_t length) {
    const std::string text =
        g_verboseLines.load() ? std::string(line, length)
                              : host::ReadableLogLine(std::string_view(line, length), false) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}
}  // namespace

std::string ScriptUsageText() {
    return "usage: quorvel script " + host::OptionSynopsis(host::kForScript, "", 22, 22) +
           " FILE|-\n" + host::OptionLines(host::kForScript) +
           "  (defaults of --mic and --speaker: $QUORVEL_MIC, $QUORVEL_SPEAKER, else default)\n"
           "statements: NAME = VALUE | ? NAME | NAME [ARG, ...] | wait MS | # comment\n";
}

int RunScript(int argc, char** argv) {
    BackendChoice choice;
    std::string error;
    std::string micText = std::getenv("QUORVEL_MIC") ? std::getenv("QUORVEL_MIC") : "default";
    std::string speakerText =
        std::getenv("QUORVEL_SPEAKER") ? std::getenv("QUORVEL_SPEAKER") : "default";
    std::string file;
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "quorvel script: %s\n", host::Printable(why).c_str());
        return 2;
    };
    for (int i = 1; i < argc;) {
        const host::OptionStep step =
            host::NextOption(argc, argv, &i, host::kForScript, "quorvel script");
        switch (step.kind) {
            case host::OptionStep::Kind::Help:
                std::fputs(ScriptUsageText().c_str(), stdout);
                return 0;
            case host::OptionStep::Kind::Error:
                return bad(step.value);
            case host::OptionStep::Kind::Argument:
                if (!file.empty())
                    return bad("one script at a time, not also '" + step.value +
                               "' (quorvel script --help)");
                file = step.value;
                break;
            case host::OptionStep::Kind::Option:
                if (std::string(step.spec->name) == "--verbose")
                    g_verboseLines.store(true);
                else
                    (std::string(step.spec->name) == "--mic" ? micText : speakerText) = step.value;
                break;
            case host::OptionStep::Kind::End:
                break;
        }
    }
    if (file.empty())
        return bad("which script? give FILE or - for standard input (quorvel script --help)");
    if (!ParseDeviceSpec(micText, &choice.mic, &error) ||
        !ParseDeviceSpec(speakerText, &choice.speaker, &error)) {
        std::fprintf(stderr, "quorvel script: %s\n", host::Printable(error).c_str());
        return 2;
    }

    const std::string where = file == "-" ? "<stdin>" : file;
    std::vector<std::string> lines;
    if (!ReadAll(file, &lines, &error)) {
        std::fprintf(stderr, "quorvel script: %s\n", host::Printable(error).c_str());
        return 1;
    }
    std::vector<Statement> statements;
    std::vector<std::pair<int, std::string>> problems;  // line, message
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Statement st;
        bool has = false;
        if (!ParseLine(lines[i], static_cast<int>(i + 1), &st, &has, &error))
            problems.emplace_back(static_cast<int>(i + 1), error);
        else if (has)
            statements.push_back(st);
    }

    std::unique_ptr<CRealBackends> backends = InstallRealBackends(choice, &error);
    if (!backends) {
        std::fprintf(stderr, "quorvel script: %s\n", host::Printable(error).c_str());
        return 2;  // an unusable device, as a bad option
    }
    SetModalRunner(&TextModalRunner);
    std::unique_ptr<host::CControlObject> control;
    host::CreateOptions options;
    const HRESULT hr = host::CreateControl(options, &control, &error);
    if (FAILED(hr)) {
        if (hr == REGDB_E_CLASSNOTREG) {
            const std::string module = host::ModuleBesideExecutable();
            std::fprintf(
                stderr,
                "quorvel script: %s is not registered (registry: %s).\n"
                "Register the control first: quorvel regsvr %s\n",
                kQuorvelCtrlProgId, DefaultRegistryPath().c_str(),
                module.empty() ? "/path/to/libquorvel.so" : host::Printable(module).c_str());
        } else {
            std::fprintf(stderr, "quorvel script: %s (%s)\n", host::Printable(error).c_str(),
                         HresultText(hr).c_str());
        }
        return 1;
    }

    // The module's lines in the form for people, unless --verbose. The sink stays for the
    // process: lines come until the control is gone, and the module may be unloaded then.
    host::SetModuleLogSink(&PrintScriptLogLine);

    // Every line is checked before any runs, so that a mistake near the end of a script
    // does not leave a call half made.
    const TypeInfoRecord* info = control->DispatchTypeInfo();
    for (const auto& st : statements)
        if (!CheckStatement(*control, info, st, &error)) problems.emplace_back(st.line, error);
    if (!problems.empty()) {
        std::stable_sort(problems.begin(), problems.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [line, message] : problems)
            std::fprintf(stderr, "%s:%d: %s\n", host::Printable(where).c_str(), line,
                         host::Printable(message).c_str());
        return 1;
    }

    // The control is placed as a page places it: with a window of its own (not shown).
    if (control->Control()) control->Control()->CreateControlWindow(nullptr, nullptr, nullptr);

    g_interrupted.store(false);
    struct sigaction sa {};
    sa.sa_handler = &OnInterrupt;
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    int failed = 0;
    std::string localIp;  // the latest SetLocalAddress, to name a failed bind
    std::uint16_t localPort = 0;
    for (const auto& st : statements) {
        if (g_interrupted.load()) break;
        if (st.kind == Statement::Kind::Call && SameNoCase(st.name, "SetLocalAddress") &&
            st.args.size() == 2) {
            localIp = st.args[0].text;
            localPort = static_cast<std::uint16_t>(st.args[1].number);
        }
        const TypeMemberRecord* m = FindMember(info, st.name);
        const char* shown = m ? m->name : st.name.c_str();
        if (st.kind == Statement::Kind::Wait) {
            Wait(st.waitMs);
            continue;
        }
        VARIANT result;
        VariantInit(&result);
        HRESULT rc;
        if (st.kind == Statement::Kind::Put) {
            rc = control->Call(st.name.c_str(), DISPATCH_PROPERTYPUT, {ToVariant(st.args[0])},
                               nullptr);
            if (SUCCEEDED(rc))
                std::printf("%s = %s\n", shown, host::Printable(st.args[0].source).c_str());
        } else if (st.kind == Statement::Kind::Get) {
            rc = control->Call(st.name.c_str(), DISPATCH_PROPERTYGET, {}, &result);
            if (SUCCEEDED(rc))
                std::printf("%s = %s\n", shown, host::Printable(ResultText(result)).c_str());
        } else {
            std::vector<VARIANT> args;
            for (const auto& a : st.args) args.push_back(ToVariant(a));
            rc = control->Call(st.name.c_str(), DISPATCH_METHOD, std::move(args), &result);
            if (SUCCEEDED(rc))
                std::printf("%s -> %s\n", shown, host::Printable(ResultText(result)).c_str());
        }
        VariantClear(&result);
        std::fflush(stdout);
        if (FAILED(rc)) {
            std::fprintf(stderr, "%s:%d: %s\n", host::Printable(where).c_str(), st.line,
                         host::Printable(InvokeError(rc, st)).c_str());
            ++failed;
        }
        PumpMessages();
        // A link that cannot send would log a failure for every packet: the script stops.
        if (SUCCEEDED(rc) && st.kind == Statement::Kind::Call &&
            SameNoCase(st.name, "StartAudio")) {
            const std::string problem = host::LinkStartProblem(localIp, localPort);
            if (!problem.empty()) {
                control->Call("EndAudio", DISPATCH_METHOD, {}, nullptr);
                std::fprintf(stderr, "%s:%d: StartAudio: %s\n", host::Printable(where).c_str(),
                             st.line, host::Printable(problem).c_str());
                ++failed;
                break;
            }
        }
    }
    const bool interrupted = g_interrupted.load();
    if (interrupted) std::fputs("quorvel script: interrupted\n", stderr);
    control.reset();  // ends the link before the backends go
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    SetModalRunner(nullptr);
    return failed || interrupted ? 1 : 0;
}

int RunRegsvr(int argc, char** argv) {
    bool unregister = false;
    bool usage = false;
    std::string module;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-u")
            unregister = true;
        else if (module.empty() && !a.empty() && a[0] != '-')
            module = a;
        else
            usage = true;
    }
    if (usage || module.empty()) {
        std::fputs("usage: quorvel regsvr [-u] MODULE\n", stderr);
        return 2;
    }
    // The registry records the module by its absolute path, and dlopen must load that very
    // file rather than search the library path for a bare name.
    char resolved[PATH_MAX];
    struct stat st;
    const bool present = ::stat(host::Printable(module).c_str(), &st) == 0;
    std::unique_ptr<IRegistry> registry = MakeFileRegistry();
    Platform p = CurrentPlatform();
    p.registry = registry.get();
    ScopedPlatform scope(p);
    // A module that was deleted cannot unregister itself: its entries are removed by path.
    if (!present && unregister && module[0] == '/') {
        const int removed = host::RemoveRegistrationsOf(module);
        if (removed == 0) {
            std::fprintf(stderr,
                         "quorvel regsvr: %s: no such module file, and nothing registered for it\n",
                         host::Printable(module).c_str());
            return 1;
        }
        std::printf("removed %d stale class%s of %s\n", removed, removed == 1 ? "" : "es",
                    host::Printable(module).c_str());
        return 0;
    }
    if (!present || !S_ISREG(st.st_mode) ||
        !::realpath(host::Printable(module).c_str(), resolved)) {
        std::fprintf(stderr, "quorvel regsvr: %s: no such module file%s\n",
                     host::Printable(module).c_str(),
                     unregister ? " (give the absolute path the registry names)" : "");
        return 1;
    }

    std::string error;
    void* handle = host::LoadModule(resolved, &error);
    if (!handle) {
        std::fprintf(stderr, "quorvel regsvr: %s\n", host::Printable(error).c_str());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entry));
    if (!fn) {
        std::fprintf(stderr, "quorvel regsvr: %s has no %s: it does not register itself\n",
                     host::Printable(resolved).c_str(), entry);
        return 1;
    }
    const HRESULT hr = fn();
    if (SUCCEEDED(hr))
        std::printf("%s -> 0x%08X\n", entry, static_cast<unsigned>(hr));
    else
        std::printf("%s -> %s\n", entry, HresultText(hr).c_str());
    // The result code cannot say that the registry file is damaged or held by someone else.
    if (FAILED(hr))
        if (const std::string problem = registry->LastProblem(); !problem.empty())
            std::fprintf(stderr, "quorvel regsvr: %s\n", host::Printable(problem).c_str());
    return SUCCEEDED(hr) ? 0 : 1;
}

bool ParseScriptLine(const std::string& text, std::string* canonical, std::string* error) {
    Statement st;
    bool has = false;
    canonical->clear();
    if (!ParseLine(text, 1, &st, &has, error)) return false;
    if (!has) return true;
    switch (st.kind) {
        case Statement::Kind::Get:
            *canonical = "? " + st.name;
            break;
        case Statement::Kind::Wait:
            *canonical = "wait " + std::to_string(st.waitMs);
            break;
        case Statement::Kind::Put:
            *canonical = st.name + " = " + st.args[0].source;
            break;
        case Statement::Kind::Call:
            *canonical = st.name + "(";
            for (std::size_t i = 0; i < st.args.size(); ++i)
                *canonical += (i ? ", " : "") + st.args[i].source;
            *canonical += ")";
            break;
    }
    return true;
}

int RunVersion() {
    const VersionInfoRecord& v = ModuleVersionInfo();
    // What this is and what it runs on first; the block keeps the values it was made with.
    utsname system{};
    const char* machine = uname(&system) == 0 ? system.machine : "unknown machine";
    std::printf("Quorvel %u.%u for Linux (%s), build %u.%u.%u.%u\n", v.productVersion[0],
                v.productVersion[1], machine, v.fileVersion[0], v.fileVersion[1], v.fileVersion[2],
                v.fileVersion[3]);
    std::printf("codecs: %s\n", host::CodecHint().c_str());
    std::printf("version block of the control module:\n");
    std::printf("  %-18s%u.%u.%u.%u\n", "file version", v.fileVersion[0], v.fileVersion[1],
                v.fileVersion[2], v.fileVersion[3]);
    std::printf("  %-18s%u.%u.%u.%u\n", "product version", v.productVersion[0], v.productVersion[1],
                v.productVersion[2], v.productVersion[3]);
    std::printf("  %-18s%s, %s, flags 0x%X of 0x%X\n", "file type",
                v.fileType == 0x2 ? "DLL" : "application",
                v.fileOS == 0x4 ? "32-bit Windows" : "other", v.fileFlags, v.fileFlagsMask);
    std::printf("  %-18s0x%04X 0x%04X\n", "translation", v.language, v.codePage);
    for (int i = 0; i < v.stringCount; ++i)
        std::printf("  %-18s%s\n", v.strings[i].key, v.strings[i].value);
    return 0;
}

}  // namespace qv::cli
