/*
 * Turns one line of JSON text into an Event in a single left-to-right pass that never steps back.
 * parseEvent walks the outer object and asks a Reader for each token; the reader's position is the
 * only parsing state, and a failed step leaves it where it stopped, so one failure ends the whole
 * parse. Scalar values land in fields, arrays of flat objects in lists, each under its own key.
 * Lookups on a finished Event treat a missing key as empty, not as an error.
 */
#include "Event.hpp"

#include <cstdint>

namespace tavlo::record {

namespace {

// A reader for the small JSON subset the helper writes.
class Reader {
  public:
    // Keeps a view, so the text must outlive the reader; what the parser returns is copied into
    // strings.
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }

    // Moves past c only on a match, so a false result lets the caller try another form, as
    // parseEvent does with '[' before it reads a scalar.
    bool consume(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool peek(char c) {
        skipSpace();
        return at_ < text_.size() && text_[at_] == c;
    }

    // After the opening quote the bytes are read without skipping whitespace, which is content
    // here. Text that ends before the closing quote gives nullopt.
    std::optional<std::string> string() {
        if (!consume('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            // Where char is signed, the bytes of non-ASCII UTF-8 are negative; without the cast
            // they would be refused here as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ == text_.size()) return std::nullopt;
            // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the
            // second is a line feed. A new escape needs an entry at the same place in both.
            static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            const char e = text_[at_++];
            if (const auto k = escaped.find(e); k != std::string_view::npos) {
                out += meant[k];
                continue;
            }
            if (e != 'u') return std::nullopt;
            const auto unit = hex4();
            if (!unit) return std::nullopt;
            std::uint32_t cp = *unit;
            if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair makes one code point
                if (text_.substr(at_, 2) != "\\u") return std::nullopt;
                at_ += 2;
                const auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return std::nullopt;
            }
            appendUtf8(out, cp);
        }
        return std::nullopt;
    }

    // A string, or a literal (true, false, null, a number) kept as written.
    std::optional<std::string> scalar() {
        // peek also skips leading whitespace, which the matching below relies on because it looks
        // straight at at_.
        if (peek('"')) return string();
        for (const std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(at_).starts_with(word)) {
                at_ += word.size();
                return std::string(word);
            }
        }
        const auto start = at_;
        while (at_ < text_.size() &&
               std::string_view("+-.0123456789eE").find(text_[at_]) != std::string_view::npos) {
            ++at_;
        }
        const auto number = text_.substr(start, at_ - start);
        // An empty run, as left by a nested '{' or '[', or a run of signs alone has no digit and
        // is refused.
        if (number.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
        return std::string(number);
    }

    std::optional<Event::Fields> flatObject() {
        Event::Fields fields;
        if (!consume('{')) return std::nullopt;
        // The loop below insists on a key, so the empty object has to be handled first; for the
        // same reason a comma before '}' fails.
        if (consume('}')) return fields;
        do {
            auto key = string();
            if (!key || !consume(':')) return std::nullopt;
            auto value = scalar();
            if (!value) return std::nullopt;
            // A repeated key keeps its last value.
            fields[*key] = std::move(*value);
        } while (consume(','));
        if (!consume('}')) return std::nullopt;
        return fields;
    }

  private:
    void skipSpace() {
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
            ++at_;
    }

    std::optional<std::uint32_t> hex4() {
        // at_ never passes the end of the text, so the subtraction cannot wrap.
        if (text_.size() - at_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    // Picks the shortest form for the code point: the first byte holds the top bits and each later
    // one six more. 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string Event::value(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

const std::vector<Event::Fields>& Event::list(const std::string& key) const {
    // The result is a reference, so a missing key needs an empty list that outlives the call. A
    // list that is found belongs to the event and lives no longer than it.
    static const std::vector<Fields> none;
    const auto it = lists.find(key);
    return it == lists.end() ? none : it->second;
}

std::optional<Event> parseEvent(std::string_view line) {
    Reader reader(line);
    Event event;
    if (!reader.consume('{')) return std::nullopt;
    if (!reader.consume('}')) {
        do {
            auto key = reader.string();
            if (!key || !reader.consume(':')) return std::nullopt;
            if (reader.consume('[')) {
                // The entry is made before an item is read, so an empty array still leaves its key
                // in lists. A repeated key adds to the same list.
                auto& items = event.lists[*key];
                if (!reader.consume(']')) {
                    do {
                        auto item = reader.flatObject();
                        if (!item) return std::nullopt;
                        items.push_back(std::move(*item));
                    } while (reader.consume(','));
                    if (!reader.consume(']')) return std::nullopt;
                }
            } else {
                auto value = reader.scalar();
                if (!value) return std::nullopt;
                event.fields[*key] = std::move(*value);
            }
        } while (reader.consume(','));
        if (!reader.consume('}')) return std::nullopt;
    }
    // Text after the closing brace spoils the line, and "event" must be a scalar, since an array
    // of that name would be in lists.
    if (!reader.atEnd() || !event.fields.contains("event")) return std::nullopt;
    return event;
}

}  // namespace tavlo::record
