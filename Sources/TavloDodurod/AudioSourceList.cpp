/*
 * Builds the list of running applications offered as audio sources and emits it as one event.
 * emitSources() awaits sources(), which checks screen capture access, requests the content and
 * passes it to sourcesFrom(); that step filters, merges and sorts without asking the platform
 * anything. hasAudio is a guess from a table of bundle IDs or a visible window, not a measurement
 * of sound. Only the constant tables outlive a call.
 */
#include "AudioSourceList.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "Executor.hpp"
#include "FrameWriter.hpp"
#include "Text.hpp"

namespace tavlo::AudioSourceList {
namespace {

using Table = std::unordered_set<std::string>;

const Table& likelyAudioBundleIDs() {
    // Entries must be in lower case: isLikelyAudio() lowers the ID before the lookup, so an entry
    // with a capital would never match.
    static const Table table{
        "us.zoom.xos",
        "com.microsoft.teams",
        "com.microsoft.teams2",
        "com.tinyspeck.slackmacgap",
        "com.hnc.discord",
        "cisco-systems.spark",
        "com.cisco.webexmeetingsapp",
        "com.apple.facetime",
        "com.apple.safari",
        "com.google.chrome",
        "company.thebrowser.browser",
        "org.mozilla.firefox",
        "com.microsoft.edgemac",
        "com.brave.browser",
        "com.spotify.client",
        "com.apple.music",
        "org.videolan.vlc",
        "com.apple.quicktimeplayerx",
    };
    return table;
}

const Table& excludedBundleIDs() {
    static const Table table{
        "com.apple.finder",
        "com.apple.dock",
        "com.apple.windowserver",
        "com.apple.controlcenter",
        "com.apple.systemuiserver",
        "com.apple.spotlight",
        "com.apple.notificationcenterui",
        "com.apple.windowmanager",
        "com.github.electron",
    };
    return table;
}

// Orders names as the current locale does, ignoring letter case.
class NameOrder {
  public:
    NameOrder() {
        // The C locale's collation orders by code point, case first; the root order is the
        // closest that ignores case.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator_.reset();
        // Secondary strength still tells accents apart but not case, so "zoom" and "Zoom" compare
        // equal.
        if (collator_) collator_->setStrength(icu::Collator::SECONDARY);
    }
    bool operator()(const AudioSource& a, const AudioSource& b) const {
        if (!collator_) return toLowerUnicode(a.name) < toLowerUnicode(b.name);
        UErrorCode status = U_ZERO_ERROR;
        return collator_->compareUTF8(a.name, b.name, status) == UCOL_LESS;
    }

  private:
    // Shared so that the comparator stays copyable, as std::stable_sort needs; the copies use one
    // collator.
    std::shared_ptr<icu::Collator> collator_;
};

}  // namespace

bool isLikelyAudio(std::string_view bundleID) {
    return likelyAudioBundleIDs().count(toLowerUnicode(bundleID)) != 0;
}

bool isExcluded(std::string_view bundleID) {
    return excludedBundleIDs().count(toLowerUnicode(bundleID)) != 0;
}

std::vector<AudioSource> sourcesFrom(const platform::ShareableContent& content, std::int32_t ownPID,
                                     std::int32_t parentPID) {
    // Processes that own at least one visible window; a window without an owner counts for nobody.
    std::set<std::int32_t> onScreen;
    for (const auto& window : content.windows) {
        if (window.isOnScreen && window.owningApplication)
            onScreen.insert(window.owningApplication->processID);
    }
    std::map<std::string, AudioSource> byBundleID;
    for (const auto& app : content.applications) {
        const std::string& bundleID = app.bundleIdentifier;
        if (bundleID.empty() || app.processID == ownPID || app.processID == parentPID) continue;
        if (isExcluded(bundleID)) continue;
        const bool hasAudio = isLikelyAudio(bundleID) || onScreen.count(app.processID) != 0;
        auto [entry, added] = byBundleID.try_emplace(
            bundleID,
            AudioSource{bundleID, app.applicationName.empty() ? bundleID : app.applicationName,
                        hasAudio});
        // Several processes can share one bundle ID: the first gives the name, and any with audio
        // marks the entry. For an ID outside the table, a hidden first process and a second one on
        // screen turn hasAudio from false to true; it never goes back.
        if (!added && hasAudio) entry->second.hasAudio = true;
    }
    std::vector<AudioSource> list;
    for (auto& [bundleID, source] : byBundleID) list.push_back(std::move(source));
    // The map hands entries over in bundle ID order, and the stable sort keeps that order for
    // names that compare equal, so ties don't depend on the platform's order.
    std::stable_sort(list.begin(), list.end(), NameOrder());
    return list;
}

asio::awaitable<platform::ShareableContentResult> requestContent() {
    return awaitCompletion<platform::ShareableContentResult>(
        [](platform::Completion<platform::ShareableContentResult> done) {
            platform::getShareableContent(false, false, std::move(done));
        },
        AnswerBy::serverDeadline(),
        platform::ShareableContentResult{std::nullopt, timedOut()});
}

asio::awaitable<std::vector<AudioSource>> sources() {
    if (!platform::preflightScreenCaptureAccess()) co_return std::vector<AudioSource>{};
    const auto result = co_await requestContent();
    // A result that carries an error counts as failed even if it has content.
    if (!result.content || result.error) co_return std::vector<AudioSource>{};
    co_return sourcesFrom(*result.content, ::getpid(), ::getppid());
}

asio::awaitable<void> emitSources() {
    std::vector<JsonFlatObject> entries;
    // An empty list still produces the event, so denied access looks the same as having no
    // sources.
    for (const auto& source : co_await sources()) {
        entries.push_back(
            {{"bundleId", source.bundleID}, {"name", source.name}, {"hasAudio", source.hasAudio}});
    }
    Status::emitObject({{"event", "audiosources"}, {"sources", std::move(entries)}});
}

}  // namespace tavlo::AudioSourceList
