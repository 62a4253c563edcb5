// The command-line options of every host in one table: it gives `quorvel --help`,
// `quorvel call --help`, `quorvel script --help` and `quorvel-gui --help` their option lines,
// the option names each host accepts and the error for a name it does not know, so the texts
// cannot drift apart (the man pages' option lists are checked against the same help).
//
// Adding an option: a row in kOptionTable (option_table.cpp), with the hosts that take it;
// the host's parser then handles it by name; its man page gets a .TP entry under OPTIONS.
//
// Pure functions over constant data: any thread.
#pragma once
#include <span>
#include <string>

namespace qv::host {

// Which hosts take an option (bits of OptionSpec::hosts).
enum : unsigned { kForCall = 1u, kForScript = 2u, kForGui = 4u };

struct OptionSpec {
    const char* name;   // "--local"
    const char* value;  // "IP:PORT"; null for a switch
    // One line for --help. "{codecs}" stands for the codecs this build has.
    const char* help;
    unsigned hosts;
};

std::span<const OptionSpec> OptionTable();

// The row of `name` ("--local") among the options of `host`, or null.
const OptionSpec* FindOption(const std::string& name, unsigned host);

// The option of `host` that `name` was most likely meant to be: the only one it begins, else
// the closest by edit distance if that is near enough; "" when none is.
std::string NearestOption(const std::string& name, unsigned host);

// The usage error for an unknown option: names it, suggests the nearest and points at the
// help, in one line without the program name ("unknown option '--remot'; did you mean
// --remote? (quorvel call --help lists the options)").
std::string UnknownOptionText(const std::string& name, unsigned host, const std::string& program);

// A row's help with its placeholders filled in.
std::string OptionHelp(const OptionSpec& spec);

// The options of `host` as help lines: "  --codec N            1 mu-law, ...\n".
std::string OptionLines(unsigned host);

// "[--codec N] [--packtime MS] ..." for the options of `host` other than those in `skip`
// (space-separated names given in the synopsis already), wrapped to `width` columns: the
// first line starts at column `first`, the others after `indent` blanks.
std::string OptionSynopsis(unsigned host, const std::string& skip, std::size_t first,
                           std::size_t indent, std::size_t width = 92);

// One step through a host's arguments argv[*at..]: an option of `host` with its value
// ("--name value" or "--name=value"), --help or -h, an argument that is no option ("-" is
// one), the end, or an error in words (an unknown option as UnknownOptionText, a value
// missing, a value given to a switch). Moves *at past what it read.
struct OptionStep {
    enum class Kind { End, Option, Help, Argument, Error };
    Kind kind = Kind::End;
    const OptionSpec* spec = nullptr;
    std::string value;  // the option's value, the argument, or the error
};
OptionStep NextOption(int argc, char** argv, int* at, unsigned host, const std::string& program);

// The codecs of this build for the codec hint: "1 mu-law, 2 A-law (default), 3 IMA ADPCM,
// 4/5 none, 6 G.729A" (6 only where G.729 Annex A is built).
std::string CodecHint();

// The packet time that is sent for a requested PackTime: captured audio comes in 60 ms
// buffers, and a packet goes out once at least PackTime is held (so 100 asks for 120), never
// more than a packet can carry for the codec.
int SentPacketMs(int codecType, int packTime);

}  // namespace qv::host
