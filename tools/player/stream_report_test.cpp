/*
 * Compares the report's text with exact strings, so a change in spacing or wording shows up here.
 * One helper supplies the figures of a playing stream, and a default StreamFigures stands for one
 * that has shown nothing. Only the test of increments needs a StreamReport object, as the other
 * methods are static.
 */
#include "tools/player/stream_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

StreamFigures playing(uint64_t shown) {
    StreamFigures figures;
    figures.shown = shown;
    figures.late = 2;
    figures.dropped = 1;
    figures.buffer = Duration::milliseconds(160);
    // Not a whole number of milliseconds, and the speed below has three decimals, so the expected
    // line also fixes the rounding: 210.7 ms is cut to 210, while 0.996 is rounded to 1.00.
    figures.latency = Duration::microseconds(210'700);
    figures.speed = 0.996;
    return figures;
}

TEST(StreamReportTest, LineShowsEachFigureAndTheFramesSinceTheLastLine) {
    EXPECT_EQ(StreamReport::line(2, playing(75), playing(50)),
              "camera-2  shown 75 (+25)  late 2  dropped 1  buffer 160 ms  latency 210 ms  "
              "speed 1.00");
    EXPECT_EQ(StreamReport::line(1, StreamFigures{}, StreamFigures{}),
              "camera-1  shown 0 (+0)  late 0  dropped 0  buffer -  latency -  speed -")
        << "a figure not known prints as -";
}

TEST(StreamReportTest, LinesCountIncrementsFromThePreviousReport) {
    StreamReport report;
    // The expected text is built with line(), whose format the test above fixes, so what is
    // checked here is which snapshot gets subtracted.
    EXPECT_EQ(report.lines({playing(25), StreamFigures{}}),
              StreamReport::line(1, playing(25), StreamFigures{}) + "\n" +
                  StreamReport::line(2, StreamFigures{}, StreamFigures{}) + "\n");
    // The second call on the same object counts from the first: camera 1 gains 25, and camera 2,
    // silent until now, gains its full 10.
    EXPECT_EQ(report.lines({playing(50), playing(10)}),
              StreamReport::line(1, playing(50), playing(25)) + "\n" +
                  StreamReport::line(2, playing(10), StreamFigures{}) + "\n");
}

TEST(StreamReportTest, SummarySaysWhetherEveryCameraShowedFrames) {
    struct Case {
        std::vector<StreamFigures> figures;
        bool every;
        std::string summary;
    };
    // Each playing stream adds 2 late and 1 dropped, so two of them give 4 and 2. The empty list
    // is the case where no camera is silent and the result is still false.
    const Case cases[] = {
        {{playing(75), playing(70)},
         true,
         "summary: 2 cameras, 3 s: 145 shown, 4 late, 2 dropped; every camera showed frames"},
        {{playing(75), StreamFigures{}, StreamFigures{}},
         false,
         "summary: 3 cameras, 3 s: 75 shown, 2 late, 1 dropped; no frames from camera-2, "
         "camera-3"},
        {{StreamFigures{}},
         false,
         "summary: 1 camera, 3 s: 0 shown, 0 late, 0 dropped; no frames from camera-1"},
        {{}, false, "summary: 0 cameras, 3 s: 0 shown, 0 late, 0 dropped; no camera played"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(StreamReport::everyStreamShowed(c.figures), c.every);
        EXPECT_EQ(StreamReport::summary(c.figures, 3), c.summary);
    }
}

}  // namespace
}  // namespace quorvel
