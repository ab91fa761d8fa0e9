/*
 * Renders a parsed Event as terminal text: the two list events as aligned tables, others as one
 * line of name, detail and the remaining key=value pairs. Text from the event passes through
 * printable before it is measured or joined, so column widths count the escapes as they will
 * appear. whyEmpty turns the answer to a priming request into the reason shown for an empty table.
 * No state is kept between calls.
 */
#include "EventPrinter.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace tavlo::record {

namespace {

std::string get(const Event::Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Terminal columns taken by UTF-8 text, counting one per code point.
std::size_t width(std::string_view text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so C3 A9 counts as one
    // column.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Grows to the longest row seen so far, so each cell has a width to compare with.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = "  ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column width plus a gap of two: a cell of 3 in a column of 5 gets 4
            // spaces. The width is the column's maximum, so the subtraction cannot wrap.
            if (i + 1 < row.size()) line.append(widths[i] - width(row[i]) + 2, ' ');
        }
        // An empty last cell leaves the padding of the cell before it at the end of the line. On a
        // blank line npos + 1 is 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out;
}

std::string withRows(std::string title, const std::vector<std::vector<std::string>>& rows,
                     std::string_view whyEmpty) {
    // The first row is the header, so a table with content has at least two.
    if (rows.size() > 1) return title + table(rows);
    if (whyEmpty.empty()) return title + "  (none)\n";
    return title + "  (none: " + printable(whyEmpty) + ")\n";
}

std::string deviceTable(const Event& event, std::string_view whyEmpty) {
    std::vector<std::vector<std::string>> rows{{"UID", "NAME", "DEFAULT"}};
    for (const auto& device : event.list("devices")) {
        // The flag is compared as text because the parser keeps literals as written; a missing key
        // reads as "" and leaves the cell blank.
        rows.push_back({printable(get(device, "uid")), printable(get(device, "name")),
                        get(device, "isDefault") == "true" ? "yes" : ""});
    }
    return withRows("Input devices (pass a UID to --mic):\n", rows, whyEmpty);
}

std::string sourceTable(const Event& event, std::string_view whyEmpty) {
    std::vector<std::vector<std::string>> rows{{"ID", "NAME", "PLAYING"}};
    for (const auto& source : event.list("sources")) {
        rows.push_back({printable(get(source, "bundleId")), printable(get(source, "name")),
                        get(source, "hasAudio") == "true" ? "yes" : ""});
    }
    return withRows("Applications (pass an ID to --app):\n", rows, whyEmpty);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The control characters U+0080 to U+009F are the byte pairs C2 80 to C2 9F. Other pairs
        // that start with C2, such as C2 A9, pass through unchanged.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || c1) {
            // For a pair the second byte equals the code point, so C2 9B prints as \x9B; the
            // increment keeps that byte from being handled again.
            const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", code);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isEmptyList(const Event& event) {
    // The list of "audiosources" is stored under "sources", not under the event's name. An event
    // without its list counts as empty too.
    return (event.name() == "devices" && event.list("devices").empty()) ||
           (event.name() == "audiosources" && event.list("sources").empty());
}

std::string whyEmpty(const Event& list, const Event* prime) {
    if (!prime) return "";
    const std::string detail = prime->value("detail");
    // Priming asks the server what "audiosources" asks; any failure of its own but these means
    // the server could not be asked.
    const bool serverAnswered = prime->value("ok") == "true" || detail == "no display available";
    const bool accessMissing = detail == "no-access" || detail == "declined";
    if (list.name() == "devices") {
        // Missing screen-recording access concerns applications, not inputs, so for devices it
        // counts like an answer from the server.
        return serverAnswered || accessMissing ? "no input device"
                                               : "no audio server answered (" + detail + ")";
    }
    // Checked before serverAnswered, so missing access is the reason given even if the answer also
    // says ok. The detail is returned unescaped, and withRows escapes it when printing.
    if (accessMissing) return "screen-recording access is missing";
    return serverAnswered ? "no application is connected to the audio server"
                          : "no audio server answered (" + detail + ")";
}

std::string describeList(const Event& event, std::string_view whyEmpty) {
    // Expects one of the two list events: a name other than "devices" is shown as the application
    // table.
    return event.name() == "devices" ? deviceTable(event, whyEmpty) : sourceTable(event, whyEmpty);
}

std::string describeEvent(const Event& event, bool hints) {
    const std::string name = event.name();
    if (name == "devices" || name == "audiosources") return describeList(event, "");

    std::string line = printable(name);
    if (!event.value("detail").empty()) line.append(": ").append(printable(event.value("detail")));
    // Fields come in the map's key order, not in the order of the JSON line. An error with detail
    // "x" and code 3 prints as "error: x code=3".
    for (const auto& [key, value] : event.fields) {
        if (key == "event" || key == "detail") continue;
        line.append(" ").append(printable(key)).append("=").append(printable(value));
    }
    line += "\n";
    if (!hints || name != "error") return line;
    const std::string detail = event.value("detail");
    for (const auto& [prefix, what, file] :
         {std::tuple{"system audio stream stopped: ", "system audio", "system.wav"},
          std::tuple{"microphone stream stopped: ", "the microphone", "mic.wav"}}) {
        // Matches the start of the raw detail, so the cause after the colon may vary. The wording
        // must stay equal to what the helper sends, or the hint is not shown.
        if (detail.starts_with(prefix)) {
            line += std::string("  hint: ") + what + " has ended, so " + file +
                    " gets no more audio. A host gets it back by sending \"stop\" and then "
                    "\"start\".\n";
        }
    }
    return line;
}

}  // namespace tavlo::record
