/*
 * Drives the restart of a capture as a state machine that sends nothing itself: each event method
 * takes the time and returns the one command due, if there is one. A loss moves it from running to
 * stopping, then through tryStart() to starting, with waiting in between while the last start is
 * too recent, and capturing() brings it back to running. Alongside, each track counts the samples
 * in its file, and a track marked as a gap gets silence from frame() or finish(). Both halves
 * share runStart_ and recordingStart_, so begin() has to come before any padding is worked out.
 */
#include "Recovery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tavlo::record {

namespace {

const char* nameOf(Recovery::Channel channel) {
    return channel == Recovery::mic ? "the microphone" : "system audio";
}

const char* fileOf(Recovery::Channel channel) {
    return channel == Recovery::mic ? "mic.wav" : "system.wav";
}

double seconds(Recovery::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

std::optional<Recovery::Channel> Recovery::stoppedChannel(std::string_view detail) {
    if (detail.starts_with("microphone stream stopped: ")) return mic;
    if (detail.starts_with("system audio stream stopped: ")) return system;
    return std::nullopt;
}

// The time of the answer also counts as the last start, so a loss within the first 2 s waits out
// the rest of that period before a restart. A loss noted while still idle is acted on here.
Recovery::Send Recovery::begin(TimePoint now, bool micOn, bool systemOn) {
    enter(Phase::running, now);
    lastStart_ = recordingStart_ = now;
    runStart_ = now;
    // Indexed by Channel, so the order must stay mic, then system.
    const bool on[] = {micOn, systemOn};
    for (const Channel c : {mic, system}) tracks_[c].wanted = on[c];
    if (!pendingLoss_[mic] && !pendingLoss_[system]) return Send::nothing;
    const bool lostMic = pendingLoss_[mic], lostSystem = pendingLoss_[system];
    pendingLoss_[mic] = pendingLoss_[system] = false;
    return lose(now, lostMic, lostSystem);
}

Recovery::Send Recovery::capturing(TimePoint now, bool micOn, bool systemOn) {
    if (!enabled_ || phase_ != Phase::starting) return Send::nothing;
    enter(Phase::running, now);
    runStart_ = now;
    const bool on[] = {micOn, systemOn};
    std::string missing;
    for (const Channel c : {mic, system}) {
        Track& t = tracks_[c];
        if (on[c] && !t.wanted) {
            // New in this recording: it owes silence from the recording's start.
            t.wanted = true;
            // Its written count is still 0, so a channel first heard in a run that began 5 s into
            // the recording gets 80000 samples of silence.
            t.gap = true;
        }
        if (t.wanted && !on[c])
            missing += missing.empty() ? nameOf(c) : " and " + std::string(nameOf(c));
    }

    char line[256];
    std::snprintf(line, sizeof line, "tavlo-record: capture back after %.1f s, at restart %d",
                  seconds(now - lostAt_), attempts_);
    std::string text = line;
    if (pendingLoss_[mic] || pendingLoss_[system]) {
        say(text + ", and lost again at once");
        const bool lostMic = pendingLoss_[mic], lostSystem = pendingLoss_[system];
        // Cleared before lose(), or the next answer would count the same loss again. attempts_ and
        // the episode carry on, so the next message still measures from the first loss.
        pendingLoss_[mic] = pendingLoss_[system] = false;
        return lose(now, lostMic, lostSystem);
    }
    if (missing.empty()) {
        say(text + "; silence fills the gap in both files");
        attempts_ = partialTries_ = 0;
        episode_ = false;
        return Send::nothing;
    }
    // The run stays active with what it has; the due time makes tick() stop it later. With
    // partialRetries at 3, the fourth partial answer in a row gives up below.
    if (partialTries_ < partialRetries) {
        ++partialTries_;
        dueAt_ = now + retryPeriod;
        std::snprintf(line, sizeof line, ", without %s; trying again in %lld s", missing.c_str(),
                      static_cast<long long>(retryPeriod.count()));
        say(text + line);
        return Send::nothing;
    }
    std::string files;
    for (const Channel c : {mic, system}) {
        if (tracks_[c].wanted && !on[c])
            files += files.empty() ? fileOf(c) : std::string(" and ") + fileOf(c);
    }
    say(text + ", without " + missing + "; recording on without it (silence in " + files + ")");
    // The missing channel keeps its gap mark, so finish() can still fill its file to the end.
    attempts_ = partialTries_ = 0;
    episode_ = false;
    return Send::nothing;
}

Recovery::Send Recovery::streamStopped(TimePoint now, Channel channel) {
    if (!enabled_) return Send::nothing;
    const std::string lost = std::string("tavlo-record: lost ") + nameOf(channel) + "; ";
    switch (phase_) {
        case Phase::idle:
        case Phase::starting:
            // The answer to the start decides: a run that began must be stopped first.
            pendingLoss_[channel] = true;
            say(lost + "starting the capture again once it has answered");
            return Send::nothing;
        case Phase::running:
            say(lost + "stopping the capture and starting it again");
            return lose(now, channel == mic, channel == system);
        case Phase::stopping:
        case Phase::waiting:
            say(lost + "the restart under way brings it back too");
            return Send::nothing;
    }
    return Send::nothing;
}

Recovery::Send Recovery::stopped(TimePoint now) {
    if (!enabled_ || phase_ != Phase::stopping) return Send::nothing;
    // Stopping ends the healthy channel too, so each channel captured so far owes silence, not
    // just the lost one.
    for (Track& t : tracks_) t.gap = t.gap || t.wanted;
    return tryStart(now);
}

Recovery::Send Recovery::startFailed(TimePoint now) {
    if (!enabled_ || phase_ != Phase::starting) return Send::nothing;
    pendingLoss_[mic] = pendingLoss_[system] = false;
    enter(Phase::waiting, now);
    // Counted from when the start was sent, not from its failure. If the answer took 3 s the due
    // time has already passed: the message shows 0.0 s and the next tick() starts again.
    dueAt_ = lastStart_ + retryPeriod;
    char line[128];
    std::snprintf(line, sizeof line, "tavlo-record: restart %d failed; trying again in %.1f s",
                  attempts_, std::max(0.0, seconds(*dueAt_ - now)));
    say(line);
    return Send::nothing;
}

Recovery::Send Recovery::tick(TimePoint now) {
    if (!enabled_ || !dueAt_ || now < *dueAt_) return Send::nothing;
    if (phase_ == Phase::waiting) return tryStart(now);
    // A due time while running means a partial capture is to be retried, which needs a stop first.
    if (phase_ == Phase::running) {
        dueAt_.reset();
        enter(Phase::stopping, now);
        return Send::stop;
    }
    return Send::nothing;
}

std::optional<Recovery::TimePoint> Recovery::nextTick() const {
    if (phase_ == Phase::waiting || phase_ == Phase::running) return dueAt_;
    return std::nullopt;
}

std::uint64_t Recovery::frame(TimePoint now, Channel channel, std::uint64_t samples) {
    Track& t = tracks_[channel];
    std::uint64_t pad = 0;
    if (enabled_ && t.gap) {
        // The first frame of a new run, also when it is read only once that run is being
        // stopped, owes the silence up to where the run began: its answer, however late the
        // frame comes and however little the old run delivered before it stopped. Before the
        // answer is read, the frame's arrival less its length stands in.
        const TimePoint began =
            runStart_ ? *runStart_
                      : now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                  static_cast<double>(samples) / sampleRate));
        // For example, a run that began 10 s in, with 112000 samples written, owes 160000 - 112000
        // = 48000. A late frame of the old run normally owes nothing, as its file already reaches
        // past that run's beginning.
        pad = owed(t, began);
        // Only a run we started ends the gap; until then the next frame may be a new run's first.
        if (phase_ == Phase::running || phase_ == Phase::starting) t.gap = false;
    }
    t.written += samples;
    return pad;
}

std::uint64_t Recovery::finish(TimePoint now, Channel channel) {
    Track& t = tracks_[channel];
    if (!enabled_ || !t.gap) return 0;
    // Cleared so that a second call adds nothing.
    t.gap = false;
    return owed(t, now);
}

std::uint64_t Recovery::owed(Track& t, TimePoint until) {
    // A moment before the recording's start gives 0 rather than a negative duration turned into a
    // huge unsigned count. A file already ahead of the clock is likewise left as it is, never
    // shortened.
    const std::uint64_t due = until > recordingStart_ ? samplesIn(until - recordingStart_) : 0;
    const std::uint64_t pad = due > t.written ? due - t.written : 0;
    t.silence += pad;
    t.written += pad;
    return pad;
}

std::vector<std::string> Recovery::takeMessages() {
    return std::exchange(messages_, {});
}

void Recovery::enter(Phase phase, TimePoint now) {
    phase_ = phase;
    phaseSince_ = now;
}

Recovery::Send Recovery::lose(TimePoint now, bool lostMic, bool lostSystem) {
    // A further loss in the same episode leaves lostAt_ alone, so the reported outage runs from
    // the first one.
    if (!episode_) {
        episode_ = true;
        lostAt_ = now;
    }
    if (lostMic && tracks_[mic].wanted) tracks_[mic].gap = true;
    if (lostSystem && tracks_[system].wanted) tracks_[system].gap = true;
    dueAt_.reset();
    enter(Phase::stopping, now);
    return Send::stop;
}

Recovery::Send Recovery::tryStart(TimePoint now) {
    const TimePoint due = lastStart_ + retryPeriod;
    if (now < due) {
        enter(Phase::waiting, now);
        dueAt_ = due;
        return Send::nothing;
    }
    enter(Phase::starting, now);
    dueAt_.reset();
    lastStart_ = now;
    // Forgets the old run's beginning, or the new run's first frame would be padded only up to
    // there.
    runStart_.reset();
    ++attempts_;
    return Send::start;
}

void Recovery::say(std::string text) {
    messages_.push_back(std::move(text));
}

std::uint64_t Recovery::samplesIn(Clock::duration d) {
    return static_cast<std::uint64_t>(std::llround(seconds(d) * sampleRate));
}

}  // namespace tavlo::record
