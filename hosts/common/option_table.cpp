/*
 * Keeps the command-line options in one table and derives parsing, spelling hints, help lines and
 * the synopsis from it. Each row carries a mask of hosts, and a row without the asking host's bit
 * is skipped, so another program's option is reported as unknown. A host calls NextOption
 * repeatedly with the same index, which moves past the words consumed; at the end of the arguments
 * the step comes back untouched. SentPacketMs uses no table and works out the real packet length
 * from codec and pack time.
 */
#include "hosts/common/option_table.h"

#include <algorithm>
#include <vector>

namespace qv::host {
namespace {

constexpr unsigned kCallGui = kForCall | kForGui;
constexpr unsigned kEveryHost = kForCall | kForScript | kForGui;

// clang-format off
constexpr OptionSpec kOptionTable[] = {
    {"--local",    "IP:PORT", "the local endpoint the link binds (a group address joins it)", kCallGui},
    {"--remote",   "IP:PORT", "the endpoint every packet is sent to", kCallGui},
    {"--codec",    "N",       "{codecs}", kCallGui},
    {"--packtime", "MS",      "audio per packet, sent in whole 60 ms buffers (default 60)", kCallGui},
    {"--user",     "NAME",    "the user name carried in every packet (at most 63 bytes)", kCallGui},
    {"--mic",      "DEV",     "default, pipewire[:NODE], pulse[:NAME], alsa:NAME, wav:PATH or null", kEveryHost},
    {"--speaker",  "DEV",     "default, pipewire[:NODE], pulse[:NAME], alsa:NAME, wav:PATH or null", kEveryHost},
    {"--duration", "S",       "stop after S seconds (default: until Ctrl-C or 'q')", kForCall},
    {"--lang",     "1|2",     "meter labels in Chinese (1) or English (2)", kCallGui},
    {"--listen",   nullptr,   "join with transmission off (push-to-talk)", kCallGui},
    {"--latch",    nullptr,   "take the port the peer's first packets come from (NAT)", kCallGui},
    {"--expect-peer", nullptr, "exit 1 when nothing was heard from the peer", kForCall},
    {"--srtp-key-file", "FILE", "SRTP: the send key, then the receive key, a line each; mode 600", kCallGui},
    {"--srtp-generate", nullptr, "print a fresh key pair for --srtp-key-file, then the peer's", kForCall},
    {"--rtcp",     "off|port|mux", "RTCP reports: none (default), on the next port, on the RTP port", kCallGui},
    {"--verbose",  nullptr,   "diagnostic lines as the log file has them (source, no time)", kEveryHost},
    {"--playout-delay", "auto|0|MS", "receive delay: adaptive (default), 0 on arrival, or fixed 1-2000 ms", kCallGui},
    {"--playout-trace", "FILE", "write the playout timeline as CSV (tools/plot_playout.py draws it)", kForCall},
    {"--zoom",     "N",       "draw the control's face N times larger (1 to 16)", kForGui},
    {"--start",    nullptr,   "start the link at once", kForGui},
    {"--properties", nullptr, "open the control's property page at once", kForGui},
    {"--about",    nullptr,   "open the About box at once", kForGui},
    {"--screenshot", "FILE",  "save the window to FILE (PNG), print its widgets and quit", kForGui},
    {"--screenshot-delay", "MS", "milliseconds before the screenshot (default 1500)", kForGui},
};
// clang-format on

std::size_t EditDistance(const std::string& a, const std::string& b) {
    // Levenshtein distance with a single row: after round i, row[j] is the cost of turning the
    // first i characters of a into the first j of b.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The three choices are dropping a character, inserting one, or replacing one, which
            // is free when they match. diagonal keeps the previous round's row[j - 1], already
            // overwritten by now.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string Head(const OptionSpec& o) {
    return std::string(o.name) + (o.value ? std::string(" ") + o.value : std::string());
}

}  // namespace

// The table has static storage, so the span, and the pointers FindOption returns, stay valid for
// the whole run.
std::span<const OptionSpec> OptionTable() {
    return kOptionTable;
}

const OptionSpec* FindOption(const std::string& name, unsigned host) {
    for (const OptionSpec& o : kOptionTable)
        if ((o.hosts & host) && name == o.name) return &o;
    return nullptr;
}

std::string NearestOption(const std::string& name, unsigned host) {
    if (name.size() < 4) return std::string();  // "--s" could be anything
    const OptionSpec* prefixOf = nullptr;
    int prefixes = 0;
    const OptionSpec* best = nullptr;
    std::size_t bestDistance = 0;
    for (const OptionSpec& o : kOptionTable) {
        if (!(o.hosts & host)) continue;
        const std::string candidate = o.name;
        if (candidate.rfind(name, 0) == 0) {
            prefixOf = &o;
            ++prefixes;
        }
        const std::size_t d = EditDistance(name, candidate);
        // The strict comparison keeps the earlier row on a tie, so table order decides.
        if (!best || d < bestDistance) {
            best = &o;
            bestDistance = d;
        }
    }
    // A prefix that fits just one option wins whatever its distance: "--spea" gives --speaker,
    // although 3 missing letters exceed the 1 allowed below.
    if (prefixes == 1) return prefixOf->name;
    // A third of the name may be wrong, so "--lsiten" finds --listen but "--foo" finds nothing.
    const std::size_t allowed = std::max<std::size_t>(1, (name.size() - 2) / 3);
    // The two dashes do not count: "--lsiten" has 6 letters and may differ by 2, which is what the
    // swapped pair costs.
    return best && bestDistance <= allowed ? best->name : std::string();
}

std::string UnknownOptionText(const std::string& name, unsigned host, const std::string& program) {
    std::string text = "unknown option '" + name + "'";
    const std::string nearest = NearestOption(name, host);
    if (!nearest.empty()) text += "; did you mean " + nearest + "?";
    return text + " (" + program + " --help lists the options)";
}

OptionStep NextOption(int argc, char** argv, int* at, unsigned host, const std::string& program) {
    OptionStep step;
    if (*at >= argc) return step;
    // The index moves on before the word is judged, so a caller that continues after an error does
    // not meet the same word again.
    std::string arg = argv[(*at)++];
    if (arg == "--help" || arg == "-h") {
        step.kind = OptionStep::Kind::Help;
        return step;
    }
    if (arg == "-" || arg.empty() || arg[0] != '-') {
        step.kind = OptionStep::Kind::Argument;
        step.value = arg;
        return step;
    }
    // Set in advance: each early return below is an error with its message in value, and only the
    // end of the function turns the step into an option.
    step.kind = OptionStep::Kind::Error;
    const std::size_t eq = arg.find('=');
    const bool hasInline = arg.rfind("--", 0) == 0 && eq != std::string::npos;
    if (hasInline) {
        // The first '=' splits, so "--mic=wav:a=b" gives the value "wav:a=b", and "--mic=" gives
        // an empty one.
        step.value = arg.substr(eq + 1);
        arg.resize(eq);
    }
    step.spec = FindOption(arg, host);
    if (!step.spec) {
        step.value = UnknownOptionText(arg, host, program);
        return step;
    }
    // A null value in the table marks a plain switch, so "--listen=1" is refused.
    if (!step.spec->value) {
        if (hasInline) {
            step.value = arg + " takes no value";
            return step;
        }
    } else if (!hasInline) {
        if (*at >= argc) {
            step.value = arg + " needs a value (" + step.spec->value + ")";
            return step;
        }
        // The next word is taken as it stands, even when it begins with a dash.
        step.value = argv[(*at)++];
    }
    step.kind = OptionStep::Kind::Option;
    return step;
}

std::string CodecHint() {
    std::string hint = "1 mu-law, 2 A-law (default), 3 IMA ADPCM, 4/5 none";
#if defined(QUORVEL_WITH_G729)
    hint += ", 6 G.729A";
#endif
    return hint;
}

std::string OptionHelp(const OptionSpec& spec) {
    std::string help = spec.help;
    const std::string codecs = "{codecs}";
    // Filled in at run time because the codec list depends on how the program was built.
    if (const std::size_t at = help.find(codecs); at != std::string::npos)
        help.replace(at, codecs.size(), CodecHint());
    return help;
}

std::string OptionLines(unsigned host) {
    constexpr std::size_t kColumn = 24;
    std::string out;
    for (const OptionSpec& o : kOptionTable) {
        if (!(o.hosts & host)) continue;
        std::string line = "  " + Head(o);
        // Short heads are padded to column 24; longer ones push their help text right by two
        // blanks. "--playout-delay auto|0|MS" takes 27 characters with its indent, so its text
        // starts after 29.
        line.resize(std::max(kColumn, line.size() + 2), ' ');
        out += line + OptionHelp(o) + "\n";
    }
    return out;
}

std::string OptionSynopsis(unsigned host, const std::string& skip, std::size_t first,
                           std::size_t indent, std::size_t width) {
    std::string out, line;
    std::size_t column = first;
    // Blanks on both sides make the search match whole names: skipping --screenshot-delay leaves
    // --screenshot in. The names in skip must therefore be separated by blanks.
    const std::string padded = " " + skip + " ";
    for (const OptionSpec& o : kOptionTable) {
        if (!(o.hosts & host) || padded.find(" " + std::string(o.name) + " ") != std::string::npos)
            continue;
        const std::string item = "[" + Head(o) + "]";
        // column is where the current line starts, first for the opening line and indent
        // afterwards. With column 10, 60 characters so far and an item of 15, 10 + 60 + 1 + 15 =
        // 86 breaks at width 80. An empty line never breaks, so an overlong item gets a line to
        // itself.
        if (!line.empty() && column + line.size() + 1 + item.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
            column = indent;
        }
        line += (line.empty() ? "" : " ") + item;
    }
    return out + line;
}

int SentPacketMs(int codecType, int packTime) {
    constexpr int kBufferMs = 60;
    constexpr int kMaxPayloadBytes = 1920;  // what one packet of the link carries
    int bytesPerBuffer = 0;
    switch (codecType) {
        case 1:
        case 2:
            bytesPerBuffer = 480;
            break;
        case 3:
            bytesPerBuffer = 240;
            break;
        case 6:
            bytesPerBuffer = 60;
            break;
        // Returning here also keeps a zero bytesPerBuffer out of the division at the end.
        default:
            return 0;  // no payload: nothing is sent
    }
    // Rounds up to whole buffers: 100 ms gives 159 / 60 = 2 buffers, or 120 ms. Zero and negative
    // times still give one buffer.
    const int buffers = std::max(1, (packTime + kBufferMs - 1) / kBufferMs);
    // The payload limit caps the count: codec 1 fits 1920 / 480 = 4 buffers, so a request for 300
    // ms, 5 buffers, yields 240 ms.
    return std::min(buffers, kMaxPayloadBytes / bytesPerBuffer) * kBufferMs;
}

}  // namespace qv::host
