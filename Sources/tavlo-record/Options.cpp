/*
 * Reads the command line into Options and builds the helper's "start" line from them. parseOptions
 * goes through the arguments once, left to right, and returns either the options or the first
 * error it meets. Whether --list stands alone is checked after the loop, because options may come
 * in any order. startCommand percent-encodes the free-text values so that each stays a single word
 * on a line split by spaces.
 */
#include "Options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tavlo::record {

namespace {

// Longer than a WAV file of this format can hold (4 GiB is about 37 hours) makes no sense.
constexpr double maxSeconds = 86400;

std::optional<double> parseSeconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Trailing text such as the "s" in "10s" leaves end before the terminator. strtod also reads
    // "nan", which compares false with both bounds, so only isfinite refuses it.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 || value > maxSeconds) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Options, OptionError> parseOptions(const std::vector<std::string>& args) {
    Options options;
    bool captureOptionGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (name.starts_with("--")) {
            // Splits at the first '=', so "--mic=a=b" has the value "a=b". Names with a single
            // dash are not split, which makes "-h=1" an unknown option.
            if (const auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
        } else if (!name.starts_with("-")) {
            return OptionError{"unexpected argument '" + name + "'"};
        }

        // Returns at once: later arguments are not looked at, but an error before this one has
        // already been reported.
        if (name == "--help" || name == "-h") {
            options.help = true;
            return options;
        }
        // These two leave captureOptionGiven alone, so --list and --json can be combined.
        if (name == "--list" || name == "--json") {
            if (value) return OptionError{name + " takes no value"};
            (name == "--list" ? options.list : options.json) = true;
            continue;
        }
        if (name == "--no-recover" || name == "--cancel-echo") {
            if (value) return OptionError{name + " takes no value"};
            if (name == "--no-recover") {
                options.recover = false;
            } else {
                options.cancelEcho = true;
            }
            captureOptionGiven = true;
            continue;
        }
        if (name != "--mic" && name != "--app" && name != "--seconds" && name != "--out" &&
            name != "--helper") {
            return OptionError{"unknown option '" + name + "'"};
        }
        if (!value) {
            if (i + 1 == args.size()) return OptionError{name + " needs a value"};
            // The next argument is the value whatever it looks like: "--out --list" names a
            // directory "--list".
            value = args[++i];
        }
        // Catches both "--mic=" and an empty argument after the name.
        if (value->empty()) return OptionError{name + " needs a non-empty value"};

        if (name == "--mic") {
            options.mic = value;
        } else if (name == "--app") {
            options.app = value;
        } else if (name == "--out") {
            options.out = *value;
        } else if (name == "--helper") {
            options.helper = value;
            // Skips the mark below, because --helper is also allowed together with --list.
            continue;
        } else {
            // Only --seconds can get here, since unknown names were refused above; a new option
            // with a value needs its own branch before this one. When an option is repeated, its
            // last value counts.
            options.seconds = parseSeconds(*value);
            if (!options.seconds) {
                return OptionError{
                    "--seconds needs a number of seconds above 0 and up to 86400, "
                    "not '" +
                    *value + "'"};
            }
        }
        captureOptionGiven = true;
    }
    if (options.list && captureOptionGiven) {
        return OptionError{
            "--list only lists; it takes no --mic, --app, --seconds, --out, --no-recover or "
            "--cancel-echo"};
    }
    return options;
}

// The limit 86400 is typed out here and in the error message of parseOptions, so both must change
// together with maxSeconds.
std::string usageText() {
    return R"(Usage: tavlo-record [OPTIONS]

Records the microphone and the system audio through the TavloDodurod helper into
DIR/mic.wav and DIR/system.wav (16 kHz, mono, 16-bit), and logs every status event
of the helper to DIR/events.jsonl.

Options:
  --mic UID        record this input device (see --list); default: the default input
  --app ID         record only this application's audio (see --list); default: all
                   system audio
  --seconds N      stop after N seconds (a decimal number, up to 86400); default: record
                   until Ctrl-C
  --out DIR        write the files into DIR, made if missing; default: .
  --no-recover     do not restart the capture when a stream stops by itself (see below)
  --cancel-echo    remove what the speakers play from mic.wav (for speakers, not
                   headphones); system.wav is unchanged
  --list           list the input devices and the applications, then quit
  --json           print the helper's status events as raw JSON lines instead of text
  --helper PATH    the TavloDodurod program; default: beside tavlo-record, or in
                   ../TavloDodurod/ next to it (the build tree)
  -h, --help       show this text

On Linux, a UID is the audio server's name of an input (e.g. alsa_input.usb-...), and
an application ID is the client's application.id, else its program name.

The helper's status events go to standard output as they come; messages and the live
level meter (shown only when standard error is a terminal) go to standard error.

When the helper reports that a stream stopped by itself (the audio server restarted,
the device went away), tavlo-record sends "stop" and then "start" with the same
arguments, and tries again every 2 s while the start fails. Each file gets silence for
the time its channel was missing, so the two stay aligned by sample count, and --seconds
still counts wall time. With --no-recover it records on with what is left.

Ctrl-C stops the recording cleanly: the helper is stopped and the WAV files are
finalised. Their headers are also brought up to date every second, so the files stay
playable even if tavlo-record is killed. A second Ctrl-C while stopping kills the helper.

Exit status: 0 when the recording ran and ended as asked (also by Ctrl-C), 1 on a failure
(helper missing, died or fatal, broken frame stream, files not writable), 2 on bad options,
130 when interrupted before recording started.
)";
}

std::string percentEncode(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        // As a signed char, a byte above 0x7F would be negative and index outside the hex table.
        const auto byte = static_cast<unsigned char>(c);
        // Spaces and control characters would break up the command line, '=' separates key from
        // value, and '%' starts an escape. Non-ASCII text is encoded byte by byte: "a b" becomes
        // "a%20b", and C3 A9 becomes "%C3%A9".
        if (byte <= ' ' || byte >= 0x7F || c == '%' || c == '=') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// An option that is not set is left out of the line. With mic "USB Mic" and echo cancelling the
// result is "start mic=USB%20Mic echo=cancel". The same options give the same line, so a restart
// can repeat it.
std::string startCommand(const Options& options) {
    std::string line = "start";
    if (options.mic) line += " mic=" + percentEncode(*options.mic);
    if (options.app) line += " app=" + percentEncode(*options.app);
    if (options.cancelEcho) line += " echo=cancel";
    return line;
}

}  // namespace tavlo::record
