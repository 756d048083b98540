/*
 * Builds the player's report text from counts that run from the start of play. Increments come
 * from subtracting the previous snapshot, which lines() keeps between calls; the other methods
 * work from their arguments alone. A camera's number is its position in the vector plus one, so
 * callers must keep the streams in the same order from call to call.
 */
#include "tools/player/stream_report.h"

#include <cstdio>

namespace quorvel {

namespace {

std::string milliseconds(const std::optional<Duration>& value) {
    return value ? std::to_string(value->totalMilliseconds()) + " ms" : "-";
}

std::string speedText(const std::optional<double>& speed) {
    if (!speed) {
        return "-";
    }
    char text[32];
    // Two decimals, rounded: 0.996 prints as 1.00.
    std::snprintf(text, sizeof text, "%.2f", *speed);
    return text;
}

}  // namespace

std::string StreamReport::line(uint32_t camera, const StreamFigures& now,
                               const StreamFigures& before) {
    return "camera-" + std::to_string(camera) + "  shown " + std::to_string(now.shown) + " (+" +
           std::to_string(now.shown - before.shown) + ")  late " + std::to_string(now.late) +
           "  dropped " + std::to_string(now.dropped) + "  buffer " + milliseconds(now.buffer) +
           "  latency " + milliseconds(now.latency) + "  speed " + speedText(now.speed);
}

std::string StreamReport::lines(const std::vector<StreamFigures>& figures,
                                const std::string& prefix) {
    // Makes before_ as long as figures before the loop indexes it. A stream seen for the first
    // time gets default figures, so its first increment is its whole count.
    before_.resize(figures.size());
    std::string text;
    for (size_t i = 0; i < figures.size(); ++i) {
        text += prefix + line(static_cast<uint32_t>(i + 1), figures[i], before_[i]) + "\n";
    }
    // Replaced only after the loop, which still needs the old counts.
    before_ = figures;
    return text;
}

bool StreamReport::everyStreamShowed(const std::vector<StreamFigures>& figures) {
    for (const StreamFigures& stream : figures) {
        if (stream.shown == 0) {
            return false;
        }
    }
    // No streams at all counts as a failure, though the loop found no silent one.
    return !figures.empty();
}

std::string StreamReport::summary(const std::vector<StreamFigures>& figures, int seconds) {
    StreamFigures total;
    std::string silent;
    for (size_t i = 0; i < figures.size(); ++i) {
        total.shown += figures[i].shown;
        total.late += figures[i].late;
        total.dropped += figures[i].dropped;
        // The same test as in everyStreamShowed; the two must agree, or the summary would
        // contradict that result.
        if (figures[i].shown == 0) {
            silent += (silent.empty() ? "" : ", ") + std::string("camera-") + std::to_string(i + 1);
        }
    }
    std::string text = "summary: " + std::to_string(figures.size()) +
                       (figures.size() == 1 ? " camera, " : " cameras, ") +
                       std::to_string(seconds) + " s: " + std::to_string(total.shown) + " shown, " +
                       std::to_string(total.late) + " late, " + std::to_string(total.dropped) +
                       " dropped; ";
    // With no cameras silent is empty as well, so without this case the text would claim that
    // every camera showed frames.
    if (figures.empty()) {
        return text + "no camera played";
    }
    return text + (silent.empty() ? "every camera showed frames" : "no frames from " + silent);
}

}  // namespace quorvel
