#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::record {

// One status event of the helper: a flat JSON object whose values are scalars, or (the two list
// events) arrays of flat objects.
struct Event {
    // Strings decoded; true, false, null and numbers as their JSON literal.
    using Fields = std::map<std::string, std::string>;

    Fields fields;
    std::map<std::string, std::vector<Fields>> lists;

    // The "event" key: "ready", "error", "devices", ...
    std::string name() const { return value("event"); }
    // A scalar value, or "" when missing.
    std::string value(const std::string& key) const;
    const std::vector<Fields>& list(const std::string& key) const;
};

// Reads one event line; absent when it is not such an object.
std::optional<Event> parseEvent(std::string_view line);

}  // namespace tavlo::record
