/*
 * Checks the logging layer from the call site down to the writers: level inheritance, the channel
 * tree, formatting, folding of repeats, and the debugger and ffmpeg adapters. A test attaches a
 * LogCapture to a channel, logs through a Logger on that channel or below it, and compares what
 * arrived. Levels, folding and the time source belong to the log namespace and not to a Logger, so
 * the fixture installs a hand-moved clock before each test and puts these settings back
 * afterwards. Times in the expected output are therefore exact.
 */
#include "foundation/log/logger.h"

#include <cstdarg>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"
#include "foundation/log/ffmpeg_log_hook.h"
#include "foundation/log/win_dbg_writer.h"
#include "platform/win32/debug_output.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using testing::LogCapture;

// Time stands still until a test changes current. Both clocks derive from that one value, so
// advancing it moves wall time and steady time together.
class ManualClock : public TimeProvider {
public:
    Time now() override { return current; }
    SteadyTime steadyNow() override {
        return SteadyTime(static_cast<int64_t>(current.toTimestamp()));
    }
    Time current = Time::fromDateTime(2024, 5, 6, 7, 8, 9, 123'456);
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>();
        log::setTimeSource(clock);
    }
    // Levels and folding would otherwise carry over into the next test. The fresh clock replaces
    // one that the test may have advanced.
    void TearDown() override {
        log::resetLogLevels();
        log::setFoldRepeats(0);
        log::setTimeSource(std::make_shared<ManualClock>());
    }
    std::shared_ptr<ManualClock> clock;
};

// A message passes when the effective level is at least its own. Under the inherited Notice (4),
// Info (5) is filtered; after Debug (6) is set it passes, while Spam (7) still does not. The other
// channel keeps inheriting 4 until the root itself drops to Error (2), which shuts out Warning
// (3).
TEST_F(LoggerTest, LevelsInheritUntilSetAndResetRestoresNotice) {
    LogCapture root("");
    const Logger http("nethttpclient");
    const Logger other("threadpool");
    EXPECT_TRUE(http.isEnabled(log::Notice));
    EXPECT_FALSE(http.isEnabled(log::Info));
    logf(http, log::Notice, "notice %d", 1);
    logf(http, log::Info, "info is filtered");
    log::setLogLevel("nethttpclient", log::Debug);
    EXPECT_TRUE(http.isEnabled(log::Debug));
    EXPECT_FALSE(http.isEnabled(log::Spam));
    EXPECT_FALSE(other.isEnabled(log::Info));
    logf(http, log::Info, "info now");
    log::resetLogLevels();
    EXPECT_FALSE(http.isEnabled(log::Info));
    log::setLogLevel(log::Error);
    EXPECT_FALSE(other.isEnabled(log::Warning));
    log::resetLogLevels();
    EXPECT_TRUE(other.isEnabled(log::Notice));

    std::vector<std::string> http_texts;
    // A capture at the root also receives what other channels send up, so the lines are picked by
    // channel before comparing.
    for (const auto& line : root.lines()) {
        if (line.channel == "nethttpclient") {
            http_texts.push_back(line.text);
        }
    }
    EXPECT_EQ(http_texts, (std::vector<std::string>{"notice 1", "info now"}));
}

TEST_F(LoggerTest, DottedNamesFormATreeAndWritersSeeTheFullChannel) {
    log::setLogLevel("alpha.beta", log::Spam);
    LogCapture parent("alpha");
    LogCapture leaf("alpha.beta");
    const Logger deep("alpha.beta.gamma");
    const Logger sibling("alpha.delta");
    EXPECT_TRUE(deep.isEnabled(log::Spam)) << "inherits from a.b";
    // The level set on alpha.beta does not reach its sibling: alpha has none of its own, so
    // alpha.delta falls through to the root's Notice.
    EXPECT_FALSE(sibling.isEnabled(log::Info));
    // An empty name segment ends the path: "alpha..beta" is the alpha node, ".alpha" is the root,
    // and a trailing dot adds nothing. Comparing impl pointers proves that the node is shared and
    // not merely similar.
    EXPECT_EQ(Logger("alpha..beta").impl(), Logger("alpha").impl());
    EXPECT_EQ(Logger(".alpha").impl(), Logger().impl());
    EXPECT_EQ(Logger("alpha.beta.").impl(), Logger("alpha.beta").impl());
    // One write reaches both captures on its way up. The alpha node would filter Spam by its own
    // effective level, but dispatch does not test levels on the way.
    deep.write(log::Spam, "from deep");
    ASSERT_EQ(leaf.lines().size(), 1u);
    ASSERT_EQ(parent.lines().size(), 1u);
    EXPECT_EQ(parent.lines()[0].channel, "alpha.beta.gamma");
    EXPECT_EQ(parent.lines()[0].time, clock->current);
}

TEST_F(LoggerTest, FailedFormattingLogsTheBareFormat) {
    LogCapture capture("fmtcheck");
    const Logger logger("fmtcheck");
    // One argument for two placeholders makes boost::format throw when the text is built, and
    // formatText falls back to the bare format.
    logf(logger, log::Error, "%s and %s", "only one");
    logf(logger, log::Error, "%d items from %s", 3, "host");
    // The doubled percent sign prints one and takes no argument, so 255 goes to %x and becomes ff.
    logf(logger, log::Error, "%u%% done, %x", 50u, 255);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "%s and %s (log formatting error)",
                                   "3 items from host",
                                   "50% done, ff",
                               }));
}

class ThrowingWriter : public LogWriter {
public:
    void write(const Time&, const std::string&, int, int, const std::string&) override {
        throw std::runtime_error("writer down");
    }
};

TEST_F(LoggerTest, ThrowingWriterDoesNotStopOthersOrTheParent) {
    LogCapture parent("wparent");
    // Added before the child capture, so the throw comes ahead of both the next writer and the
    // step to the parent.
    log::addWriter("wparent.child", std::make_shared<ThrowingWriter>());
    LogCapture child("wparent.child");
    Logger("wparent.child").write(log::Error, "still delivered");
    EXPECT_TRUE(child.contains("still delivered"));
    EXPECT_TRUE(parent.contains("still delivered"));
}

TEST_F(LoggerTest, FoldsRepeatsIntoASummaryStampedWithTheFirstTime) {
    LogCapture capture("");  // folding is switched on at the root
    const Logger logger("fold");
    log::setFoldRepeats(1);
    const Time first = clock->current;
    // With the clock starting at T, the first "same" is delivered at T and the ones at T+1 and T+2
    // are only counted. "different" then releases the summary with count 2, stamped T, before
    // being delivered itself. The summary is Info with an empty channel, and arrives although the
    // root's level is Notice.
    for (int i = 0; i < 3; ++i) {
        logger.write(log::Error, "same");
        clock->current += Duration::seconds(1);
    }
    logger.write(log::Error, "different");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "same");
    EXPECT_EQ(lines[1].text, "Previous message repeated 2 times.");
    EXPECT_EQ(lines[1].time, first);
    EXPECT_EQ(lines[1].level, log::Info);
    EXPECT_EQ(lines[1].channel, "");
    EXPECT_EQ(lines[2].text, "different");
}

TEST_F(LoggerTest, RepeatsAfterFiveSecondsProduceASummaryThenAndNotThemselves) {
    LogCapture capture("");
    const Logger logger("fold2");
    log::setFoldRepeats(1);
    logger.write(log::Error, "tick");
    const Time first = clock->current;
    // Six seconds exceed the folding window, so this repeat brings out the summary at once, with
    // count 1 and the first message's time.
    clock->current += Duration::seconds(6);
    logger.write(log::Error, "tick");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "Previous message repeated 1 times.");
    EXPECT_EQ(lines[1].time, first);
    // The window restarts at the summary: this repeat comes one second after it and is only
    // counted. Measured from the first message it would be seven seconds late and add a third
    // line.
    clock->current += Duration::seconds(1);
    logger.write(log::Error, "tick");
    EXPECT_EQ(capture.lines().size(), 2u);
}

struct LineCase {
    const char* channel;
    int level;
    int id;
    const char* line;
};

TEST_F(LoggerTest, StandardLineFormat) {
    // TZ is fixed to UTC for the tests.
    const Time t = Time::fromDateTime(2024, 5, 6, 7, 8, 9, 123'999);
    // Milliseconds are cut, not rounded: 123'999 microseconds print as .123. An id appears only
    // when positive, so 0 and -3 are left out; a level outside 1 to 7 prints as its number in
    // brackets; an empty channel drops its brackets.
    const LineCase cases[] = {
        {"asioreactor", 2, 0, "2024-05-06 07:08:09.123 ERROR [asioreactor] text\n"},
        {"", 4, 0, "2024-05-06 07:08:09.123 NOTICE text\n"},
        {"x", 7, 12, "2024-05-06 07:08:09.123 SPAM id: 12 [x] text\n"},
        {"x", 9, -3, "2024-05-06 07:08:09.123 [9] [x] text\n"},
        {"x", 0, 0, "2024-05-06 07:08:09.123 [0] [x] text\n"},
        {"y", 1, 0, "2024-05-06 07:08:09.123 FATAL [y] text\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::formatLine(t, c.channel, c.level, c.id, "text"), c.line);
    }
}

TEST_F(LoggerTest, WinDbgWriterSendsWholeLinesToDebugOutput) {
    std::vector<std::string> seen;
    auto previous = win32::setDebugOutputSink([&](std::string_view s) { seen.emplace_back(s); });
    log::WinDbgWriter writer;
    writer.write(Time::fromDateTime(2024, 5, 6, 7, 8, 9, 0), "c", 3, 0, "hello");
    // The sink refers to the local vector, so the previous one must be back before the test
    // returns.
    win32::setDebugOutputSink(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"2024-05-06 07:08:09.000 WARNING [c] hello\n"});
}

// The callback takes a va_list, which only a variadic function can build from plain arguments.
void callFfmpeg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ffmpegLogCallback(nullptr, 16, format, args);
    va_end(args);
}

TEST_F(LoggerTest, FfmpegMessagesAreDebugCutAndLoseOneNewline) {
    LogCapture capture("ffmpeg");
    installFfmpegLogHook();
    callFfmpeg("hidden at notice\n");
    EXPECT_TRUE(capture.lines().empty());
    log::setLogLevel("ffmpeg", log::Debug);
    // Of 2000 characters 1023 are kept. In the next call only the last of two newlines is removed.
    callFfmpeg("%s", std::string(2000, 'x').c_str());
    callFfmpeg("frame %d\n\n", 7);
    callFfmpeg("one line\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
    EXPECT_EQ(lines[0].level, log::Debug);
    EXPECT_EQ(lines[1].text, "frame 7\n");
    EXPECT_EQ(lines[2].text, "one line");
}

}  // namespace
}  // namespace quorvel
