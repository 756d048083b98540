/*
 * Drives ThreadPoolDecoder between three test doubles: an executor that stores posted passes, a
 * driver that turns sample n into picture n, and a handler that counts notifications on the
 * reactor thread. Samples go in through the fixture on the loop thread, a pass run by the test
 * carries them to the driver, and frames are taken back on the loop. Results are judged by the
 * track ids of the frames, the driver's ordered call list and the handler's counters. To catch a
 * pass midway, a test closes the driver's gate first and opens it once the competing call is made.
 */
#include "decode/pool/thread_pool_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/thread_pool_executor.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

// The decoder's bookkeeping against a driver whose answers each test scripts. The
// passes run when the test says so, on the test's thread or one it starts, so every
// interleaving is the one the test names; notifications go to a real reactor.
namespace quorvel {
namespace {

// Far more steps than any test needs: a decoder that never settles fails.
constexpr int kMaxSteps = 200;

// Holds posted passes until the test runs them.
class ManualExecutor : public Executor {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Runs the oldest posted pass on the calling thread; false when none waits.
    bool runNext() {
        // Declared outside the locked block so that the pass, and whatever it holds alive, is
        // destroyed on the calling thread after the lock is gone. Tests that check for a released
        // driver after joining the thread that called runNext rely on this.
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the mutex released: a pass may post its successor, and post takes the same
        // non-recursive mutex, so calling it under the lock would deadlock.
        task();
        return true;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// A codec stand-in: sample n (its track id) makes picture n, which comes out once
// `holdBack` later pictures are in (as a reordering codec holds them), on a drain,
// or when the driver refuses a sample because it wants its pictures read. Every
// call is written to `calls`.
class ScriptedDriver : public DecoderDriver {
public:
    void setTrackInfo(std::shared_ptr<const media::TrackMetadata> metadata) override {
        std::lock_guard lock(mutex_);
        // Recorded before the possible throw, so a refused description still shows up in the call
        // list.
        calls_.push_back("track " + std::to_string(metadata->profile));
        if (failTrackInfo_) {
            throw std::runtime_error("no decoder for this track");
        }
    }
    std::shared_ptr<const media::TrackMetadata> getOutputMetadata() override {
        return media::emptyMetadata();
    }
    bool decode(MediaSamplePtr sample) override {
        // The gate comes before the call is recorded and before the lock is taken again. A parked
        // decode is therefore absent from the call list until openGate, and other threads can
        // still use the driver meanwhile.
        waitAtGate();
        std::lock_guard lock(mutex_);
        const uint32_t n = sample->info.trackId;
        if (n == throwAt_) {
            calls_.push_back("throw " + std::to_string(n));
            throw std::runtime_error("broken sample");
        }
        // Indexing the map creates a zero entry for a sample without a script, which counts as no
        // refusal. With refuse(2, 1), sample 2 is refused on its first offer and decoded on its
        // second.
        if (refusals_[n] > 0) {
            --refusals_[n];
            calls_.push_back("refuse " + std::to_string(n));
            wantsRead_ = true;
            return false;
        }
        calls_.push_back("decode " + std::to_string(n));
        inside_.push_back(n);
        return true;
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("flush");
        draining_ = true;
    }
    MediaFramePtr readFrame(bool& more) override {
        std::lock_guard lock(mutex_);
        // With holdBack 1 and only picture 1 inside, 1 > 1 is false and nothing comes out; once
        // picture 2 is in, 2 > 1 releases picture 1. Draining or a refusal lifts the threshold,
        // but an empty driver still returns null.
        const bool out =
            inside_.size() > holdBack_ || ((draining_ || wantsRead_) && !inside_.empty());
        // A refusal is good for one read only, so it releases at most one held picture, whereas
        // draining_ stays set until clear.
        wantsRead_ = false;
        if (!out) {
            return nullptr;
        }
        SampleInfo info;
        info.trackId = inside_.front();
        inside_.pop_front();
        MediaFramePtr frame(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
                .buildNew());
        frame->setSampleInfo(info);
        // Each call hands out one picture and reports no more, so further pictures need further
        // calls. When null is returned, `more` is left as the caller set it.
        more = false;
        return frame;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("clear");
        inside_.clear();
        draining_ = false;
    }

    // These four setters write without the mutex, so a test calls them before any pass can be
    // running on another thread.
    void holdBack(std::size_t pictures) { holdBack_ = pictures; }
    void refuse(uint32_t sample, int times) { refusals_[sample] = times; }
    void throwAt(uint32_t sample) { throwAt_ = sample; }
    void failTrackInfo() { failTrackInfo_ = true; }
    // decode waits until openGate.
    void closeGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        // Notifying after the lock is released means the woken decode can finish before this call
        // returns. The caller must therefore keep its own reference to the driver for the length
        // of the call.
        gate_.notify_all();
    }
    bool waitUntilAtGate() {
        return testing::waitUntil([this] {
            std::lock_guard lock(mutex_);
            return atGate_;
        });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // With the gate open, the wait returns without releasing the mutex, so atGate_ is set and
    // cleared unseen. Only a decode parked at a closed gate releases the mutex with the flag still
    // true, which is what waitUntilAtGate polls for.
    void waitAtGate() {
        std::unique_lock lock(mutex_);
        atGate_ = true;
        gate_.wait(lock, [this] { return gateOpen_; });
        atGate_ = false;
    }

    std::mutex mutex_;
    std::condition_variable gate_;
    bool gateOpen_ = true;
    bool atGate_ = false;
    std::size_t holdBack_ = 0;
    std::map<uint32_t, int> refusals_;
    // Zero stands for no throwing sample, which works because the tests number their samples from
    // 1.
    uint32_t throwAt_ = 0;
    bool failTrackInfo_ = false;
    bool draining_ = false;
    bool wantsRead_ = false;
    std::deque<uint32_t> inside_;
    std::vector<std::string> calls_;
};

class ThrowingTransformer : public FrameTransformer {
public:
    MediaFramePtr transform(MediaFramePtr) override { throw std::runtime_error("no dewarp"); }
};

// What the render controller sees; read and written on the loop thread only.
struct Seen {
    // Counts more than pictures: a flush adds one notification when the decoder runs dry, so two
    // flushed pictures give 3.
    int frameNotes = 0;
    int unblocks = 0;
    int errors = 0;
    bool offLoopCall = false;
};

class RecordingHandler : public DecodeHandler {
public:
    explicit RecordingHandler(std::thread::id loopThread) : loopThread_(loopThread) {}
    void onFrameDecoded() override { note().frameNotes++; }
    void unblockDecode() override { note().unblocks++; }
    void onDecodeError() override { note().errors++; }
    Seen seen;

private:
    Seen& note() {
        // Sticky: one call from a wrong thread keeps the flag set, however many correct calls
        // follow.
        seen.offLoopCall |= std::this_thread::get_id() != loopThread_;
        return seen;
    }
    std::thread::id loopThread_;
};

class PoolDecoderTest : public ::testing::Test {
public:
    void SetUp() override {
        log::setLogLevel("threadpooldec", log::Debug);
        loop.runSync([&] {
            // Built inside the loop task so that get_id yields the loop thread's id, against which
            // the handler compares its callers.
            handler = std::make_unique<RecordingHandler>(std::this_thread::get_id());
            decoder = std::make_unique<ThreadPoolDecoder>(loop.reactor(), executor, driver,
                                                          mtype::Video, mtype::H264);
            decoder->setDecodeHandler(handler.get());
        });
    }
    void TearDown() override {
        loop.runSync([&] {
            // The decoder goes first because it was given the handler as a raw pointer, and both
            // go on the loop thread, where notifications run.
            decoder.reset();
            handler.reset();
        });
        log::resetLogLevels();
    }

    // A new decoder, driver and pool for the next case of a table.
    void fresh() {
        // The old decoder is torn down before its driver and executor are replaced, and SetUp
        // comes last because it passes the current ones to the new decoder. The loop, the sample
        // pool and the log capture carry over from case to case.
        TearDown();
        driver = std::make_shared<ScriptedDriver>();
        executor = std::make_shared<ManualExecutor>();
        SetUp();
    }
    // Every decoder call is made on the loop thread, as the render controller makes it.
    void onLoop(const std::function<void()>& function) { loop.runSync(function); }

    // Returns false when the decoder refuses the sample. Offering n again allocates a new sample
    // with the same number, which the driver sees as its track id and which later names the frame.
    // Times rise with the number: sample 3 is stamped 1003 seconds.
    bool queue(uint32_t n) {
        bool taken = false;
        onLoop([&] {
            MediaSamplePtr sample = samples->allocateSample(n, 1);
            sample->info.time = Time::fromSeconds(1000 + n);
            sample->info.clean = true;
            taken = decoder->queueSample(sample);
        });
        return taken;
    }
    // Takes the waiting frame as the render controller does: read, then frameRead.
    bool takeFrame(std::vector<uint32_t>& frames) {
        bool took = false;
        onLoop([&] {
            if (MediaFramePtr frame = decoder->getFrame()) {
                frames.push_back(frame->getSampleInfo().trackId);
                decoder->frameRead();
                took = true;
            }
        });
        return took;
    }
    bool flushed() {
        bool result = false;
        onLoop([&] { result = decoder->isFlushed(); });
        return result;
    }
    // A decoder line holding `part` (lines start with the decoder's identity).
    bool logged(const std::string& part) const {
        const std::vector<std::string> texts = log.texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        });
    }
    // The notifications posted so far, once they have run.
    Seen seen() {
        Seen copy;
        // Reading through a loop task puts the copy behind notifications already posted to the
        // loop and keeps the counters confined to that thread.
        onLoop([&] { copy = handler->seen; });
        return copy;
    }
    // Samples 1 to `count` through the decoder as a render controller feeds them,
    // offering each until taken, reading every frame, then flushing to the end.
    std::vector<uint32_t> decodeAll(uint32_t count) {
        std::vector<uint32_t> frames;
        uint32_t next = 1;
        bool flushRequested = false;
        for (int step = 0; step < kMaxSteps; ++step) {
            // Stops at the first refusal without advancing, so the same number is offered again in
            // the next step. For a count of 3 on an idle decoder, 1 and 2 are taken, 3 is refused,
            // and a pass has to make room before 3 gets in.
            while (next <= count && queue(next)) {
                ++next;
            }
            if (next > count && !flushRequested) {
                onLoop([&] { decoder->flush(); });
                flushRequested = true;
            }
            const bool took = takeFrame(frames);
            // The order of this condition matters: runNext comes first so that each step runs one
            // waiting pass. The loop ends only when no pass was waiting, no frame was taken, the
            // flush was requested and the decoder reports flushed.
            if (!executor->runNext() && !took && flushRequested && flushed()) {
                break;
            }
        }
        EXPECT_TRUE(flushed()) << "the decoder did not run dry";
        return frames;
    }

    testing::ReactorThread loop;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    std::shared_ptr<SamplePool> samples =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(64));
    std::unique_ptr<RecordingHandler> handler;
    std::unique_ptr<ThreadPoolDecoder> decoder;
    testing::LogCapture log{"threadpooldec"};
};

using Frames = std::vector<uint32_t>;
using Calls = std::vector<std::string>;

// Checks that refusals are remembered as one pending wake-up rather than counted. Sample 3 is
// refused twice but causes one unblock, and the later refusal of 4 causes the second, so four
// passes taking entries still give a total of 2.
TEST_F(PoolDecoderTest, QueueRefusesAThirdSampleAndUnblocksOnceWhenRoomReturns) {
    EXPECT_TRUE(queue(1));
    EXPECT_TRUE(queue(2));
    EXPECT_FALSE(queue(3));
    EXPECT_FALSE(queue(3)) << "refused again while still full";
    EXPECT_TRUE(logged("Queue full, rejecting sample"));
    EXPECT_EQ(seen().unblocks, 0);

    Frames frames;
    ASSERT_TRUE(executor->runNext());  // takes 1: room for one
    EXPECT_EQ(seen().unblocks, 1);
    EXPECT_TRUE(queue(3));
    EXPECT_FALSE(queue(4));
    // Every later pass takes an entry; only the one after the second refusal wakes.
    bool fourQueued = false;
    // A frame is taken before another pass is run, and the loop ends when neither is possible.
    // Once frames 1 and 2 are out, sample 2 has left the queue and only 3 remains, so 4 must now
    // fit.
    for (int step = 0; step < kMaxSteps && (takeFrame(frames) || executor->runNext()); ++step) {
        if (frames.size() == 2 && !fourQueued) {
            EXPECT_TRUE(fourQueued = queue(4));
        }
    }
    EXPECT_EQ(frames, (Frames{1, 2, 3, 4}));
    const Seen after = seen();
    EXPECT_EQ(after.unblocks, 2) << "one wake-up per refusal";
    EXPECT_EQ(after.frameNotes, 4);
    EXPECT_FALSE(after.offLoopCall);
}

// In the second case picture 1 is held back, so refusing 2 makes the driver give up picture 1,
// after which 2 is accepted. Decoding 3 then releases 2, the first flush releases 3, and the
// second flush finds the driver empty.
TEST_F(PoolDecoderTest, ARefusedSampleIsOfferedAgainBeforeTheNextAndDecodedOnce) {
    struct Case {
        std::string name;
        std::size_t holdBack;
        uint32_t refused;
        Calls calls;
    };
    const Case cases[] = {
        {"refused with nothing to read",
         0,
         1,
         {"refuse 1", "decode 1", "decode 2", "decode 3", "flush"}},
        {"refused until a waiting picture is read",
         1,
         2,
         {"decode 1", "refuse 2", "decode 2", "decode 3", "flush", "flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        driver->holdBack(c.holdBack);
        driver->refuse(c.refused, 1);
        EXPECT_EQ(decodeAll(3), (Frames{1, 2, 3}));
        EXPECT_EQ(driver->calls(), c.calls);
        EXPECT_EQ(seen().errors, 0);
    }
}

TEST_F(PoolDecoderTest, ASampleTheDriverNeverTakesIsDroppedWithAnError) {
    // 1000 refusals lie far beyond the decoder's limit, so the driver does not give in during the
    // test. The limit appears twice below, as the constant and as the 8 in the log text, and both
    // must change together.
    driver->refuse(1, 1000);
    EXPECT_EQ(decodeAll(3), (Frames{2, 3}));
    const Calls calls = driver->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refuse 1"),
              ThreadPoolDecoderImpl::kMaxFruitlessRefusals);
    EXPECT_EQ(seen().errors, 1);
    EXPECT_TRUE(logged("refused 8 times, dropping it"));
}

TEST_F(PoolDecoderTest, FlushDeliversEveryPictureInsideThenReportsFlushed) {
    struct Case {
        std::string name;
        bool samplesStillQueued;
    };
    const Case cases[] = {{"flush after the samples are decoded", false},
                          {"flush while samples still wait", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // With two samples, the driver never holds more than 3 pictures, so neither comes out
        // before the flush. The first case runs the passes beforehand so both pictures wait in the
        // driver; the second leaves both samples in the decoder's queue.
        driver->holdBack(3);
        ASSERT_TRUE(queue(1));
        ASSERT_TRUE(queue(2));
        if (!c.samplesStillQueued) {
            while (executor->runNext()) {
            }
        }
        onLoop([&] { decoder->flush(); });
        Frames frames;
        for (int step = 0; step < kMaxSteps && (takeFrame(frames) || executor->runNext()); ++step) {
        }
        EXPECT_EQ(frames, (Frames{1, 2}));
        EXPECT_TRUE(flushed());
        EXPECT_EQ(seen().frameNotes, 3) << "one per picture and one when dry";
        EXPECT_TRUE(queue(3));
        EXPECT_FALSE(flushed()) << "a new sample ends the flushed state";
    }
}

// Samples 2 and 3 are queued and 4 is refused when the clear comes. The call list shows that 2 and
// 3 never reach the driver, and that the driver's own clear comes ahead of the next decode.
TEST_F(PoolDecoderTest, ClearDropsTheQueueAndTheWaitingFrameAndWakesTheSenderOnce) {
    ASSERT_TRUE(queue(1));
    ASSERT_TRUE(queue(2));
    ASSERT_TRUE(executor->runNext());  // frame 1 waits
    ASSERT_TRUE(queue(3));
    ASSERT_FALSE(queue(4));
    onLoop([&] { decoder->clear(); });
    onLoop([&] { EXPECT_FALSE(decoder->getFrame()); });
    EXPECT_EQ(seen().unblocks, 1);
    EXPECT_EQ(decodeAll(1), (Frames{1}));
    EXPECT_EQ(driver->calls(), (Calls{"decode 1", "clear", "decode 1", "flush"}))
        << "the codec is cleared before the next sample";
    EXPECT_EQ(seen().unblocks, 1) << "the pass after the clear does not wake the sender again";
}

// The pass is parked inside decode while the loop clears the decoder. Because the driver records a
// decode only after the gate, "decode 1" stands before "clear" even though the decoder's clear was
// called first; the second "decode 1" comes from decodeAll's new sample.
TEST_F(PoolDecoderTest, APictureDecodedDuringAClearIsDiscarded) {
    ASSERT_TRUE(queue(1));
    driver->closeGate();
    std::thread pass([&] { executor->runNext(); });
    ASSERT_TRUE(driver->waitUntilAtGate());
    onLoop([&] { decoder->clear(); });
    driver->openGate();
    pass.join();
    onLoop([&] { EXPECT_FALSE(decoder->getFrame()); });
    EXPECT_TRUE(logged("Decode in progress after clear"));
    EXPECT_EQ(decodeAll(2), (Frames{1, 2}));
    EXPECT_EQ(driver->calls(), (Calls{"decode 1", "clear", "decode 1", "decode 2", "flush"}));
}

// Description 2 replaces 1 because no sample was queued between them. Description 3 arrives after
// sample 1, so it must not affect that sample, and the first check shows that it stays unapplied
// until sample 2 follows it.
TEST_F(PoolDecoderTest, OnlyTheLastDescriptionBeforeASampleIsAppliedBeforeIt) {
    TrackInfo info;
    onLoop([&] {
        info.profile = 1;
        decoder->setTrackInfo(info);
        info.profile = 2;
        decoder->setTrackInfo(info);
    });
    ASSERT_TRUE(queue(1));
    onLoop([&] {
        info.profile = 3;
        decoder->setTrackInfo(info);
    });
    while (executor->runNext()) {
    }
    EXPECT_EQ(driver->calls(), (Calls{"track 2", "decode 1"}));
    Frames frames;
    takeFrame(frames);
    ASSERT_TRUE(queue(2));
    while (executor->runNext()) {
    }
    EXPECT_EQ(driver->calls(), (Calls{"track 2", "decode 1", "track 3", "decode 2"}));
}

TEST_F(PoolDecoderTest, FailuresAreReportedAndDecodingGoesOn) {
    struct Case {
        std::string name;
        // The fixture is passed in so that the step uses the driver and decoder that fresh has
        // just made, not those of an earlier case.
        std::function<void(PoolDecoderTest&)> arrange;
        Frames frames;
    };
    const Case cases[] = {
        {"description refused",
         [](PoolDecoderTest& t) {
             t.driver->failTrackInfo();
             t.onLoop([&] { t.decoder->setTrackInfo(TrackInfo{}); });
         },
         {2, 3}},
        {"decode throws", [](PoolDecoderTest& t) { t.driver->throwAt(1); }, {2, 3}},
        {"transform throws",
         [](PoolDecoderTest& t) {
             t.onLoop(
                 [&] { t.decoder->setFrameTransformer(std::make_shared<ThrowingTransformer>()); });
         },
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.arrange(*this);
        EXPECT_EQ(decodeAll(3), c.frames);
        EXPECT_GE(seen().errors, 1);
        EXPECT_TRUE(logged("Decode/transform failed"));
        EXPECT_EQ(executor->waiting(), 0u) << "no pass left scheduled";
    }
}

// Three threads take part: one pass parked in the driver, one caller whose loop task sits in
// stop(true), and the test thread that releases them. After stop(false) the queue still takes two
// samples and refuses a third, yet the call list stays at "decode 1".
TEST_F(PoolDecoderTest, StopWaitsForTheRunningPassAndNothingIsDecodedAfterwards) {
    ASSERT_TRUE(queue(1));
    driver->closeGate();
    std::thread pass([&] { executor->runNext(); });
    ASSERT_TRUE(driver->waitUntilAtGate());
    std::atomic<bool> stopped{false};
    // stop(true) blocks the loop until the pass ends; the test opens the gate.
    std::thread stopper([&] {
        onLoop([&] { decoder->stop(true); });
        stopped = true;
    });
    // Progress is watched through the log because the loop is blocked in stop. A fixture call that
    // uses onLoop would wait behind it, and the gate would never be opened.
    ASSERT_TRUE(
        testing::waitUntil([&] { return logged("stop: Waiting until decoder is idle..."); }));
    EXPECT_FALSE(stopped) << "stop returned while a pass was decoding";
    driver->openGate();
    pass.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    onLoop([&] { decoder->stop(false); });
    EXPECT_TRUE(queue(2));
    EXPECT_TRUE(queue(3));
    EXPECT_FALSE(queue(4));
    while (executor->runNext()) {
    }
    onLoop([&] { EXPECT_FALSE(decoder->getFrame()); });
    EXPECT_EQ(driver->calls(), (Calls{"decode 1"}));
}

TEST_F(PoolDecoderTest, NotificationsForAClearedHandlerOrAGoneDecoderCallNothing) {
    struct Case {
        std::string name;
        std::function<void(PoolDecoderTest&)> detach;
    };
    const Case cases[] = {
        {"handler cleared", [](PoolDecoderTest& t) { t.decoder->clearDecodeHandler(); }},
        {"decoder destroyed", [](PoolDecoderTest& t) { t.decoder.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_TRUE(queue(1));
        // The pass posts its notification while the loop is busy in this task, so it
        // runs only after the detach.
        onLoop([&] {
            std::thread pass([&] { executor->runNext(); });
            // Joining inside the loop task guarantees that the pass has finished before the
            // detach, while the loop has had no chance to run what the pass posted.
            pass.join();
            c.detach(*this);
        });
        EXPECT_EQ(seen().frameNotes, 0);
    }
}

TEST_F(PoolDecoderTest, APassRunningWhenTheDecoderGoesFinishesAndReleasesTheDriver) {
    ASSERT_TRUE(queue(1));
    driver->closeGate();
    std::thread pass([&] { executor->runNext(); });
    ASSERT_TRUE(driver->waitUntilAtGate());
    std::weak_ptr<ScriptedDriver> held = driver;
    // The test gives up its own reference so that the weak pointer shows who else holds the
    // driver: after the decoder is destroyed, only the running pass can.
    driver.reset();
    onLoop([&] { decoder.reset(); });
    EXPECT_FALSE(held.expired()) << "the running pass keeps the decoder's driver";
    // The temporary shared pointer lasts until openGate returns, so the driver outlives the call
    // even if the pass finishes at once and drops its reference.
    held.lock()->openGate();
    pass.join();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(seen().frameNotes, 0);
}

// The pool's last owner lets go while a pass of a decoder that is already gone is
// still decoding: the pool must not end up destroyed on its own thread, which
// cannot join itself.
TEST(PoolLifetimeTest, ThePoolsLastOwnerLettingGoDuringAPassOfAGoneDecoderWaitsForThePass) {
    testing::ReactorThread loop;
    auto pool = std::make_shared<ThreadPoolExecutor>(1);
    auto driver = std::make_shared<ScriptedDriver>();
    auto samples = std::make_shared<SamplePool>(std::make_shared<BufferPool>(64));
    std::unique_ptr<ThreadPoolDecoder> decoder;
    // Closed before the sample is queued, because this executor is a real pool whose thread may
    // start the pass immediately.
    driver->closeGate();
    loop.runSync([&] {
        decoder = std::make_unique<ThreadPoolDecoder>(loop.reactor(), pool, driver, mtype::Video,
                                                      mtype::H264);
        ASSERT_TRUE(decoder->queueSample(samples->allocateSample(1, 1)));
    });
    ASSERT_TRUE(driver->waitUntilAtGate());
    // From here on the decoder object is gone, and what remains of its state is kept by the pass
    // still parked on the pool's thread.
    loop.runSync([&] { decoder.reset(); });
    // Blocks until the running pass ends.
    std::atomic<bool> released{false};
    // Letting go happens on a separate thread because it may block until the pass ends, and the
    // test thread is the one that has to open the gate. The reset may run before or after the gate
    // opens, and the checks hold either way.
    std::thread owner([&] {
        pool.reset();
        released = true;
    });
    std::weak_ptr<ScriptedDriver> held = driver;
    driver.reset();
    held.lock()->openGate();
    // The driver is examined only after this join; earlier, the pass could still be holding its
    // reference.
    owner.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE(held.expired()) << "the pass ended and released the decoder";
}

}  // namespace
}  // namespace quorvel
