/*
 * Runs the diagnostics writer on a real context whose loop is not running, then reads the file
 * back both as parsed JSON and as plain text. The fixture supplies a temporary directory and makes
 * players that are registered with the context. The context holds them weakly, so a test decides
 * which are alive by keeping or dropping the pointers it got.
 */
#include "bridge/context/diagnostics_file.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge/context/native_context.h"
#include "foundation/base/time_provider.h"
#include "foundation/diag/rapid_json.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "playback/player/multi_video_player.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"

namespace quorvel {
namespace {

class DiagnosticsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        directory = std::filesystem::temp_directory_path() /
                    ("tarvo-diagnostics-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        path = (directory / "diagnostics.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::shared_ptr<MultiVideoPlayer> makePlayer() {
        auto time = context.getReactor()->timeProvider();
        auto manager = std::make_shared<SynchingRenderTimingManager>(
            time, std::make_shared<DefaultRenderTimingStrategyFactory>(time));
        auto player = std::make_shared<MultiVideoPlayer>(context.getReactor(), manager);
        // reportPlayer must run under the reactor lock, and here no loop thread holds it for us.
        ScopedReactorLock lock(context.getReactor());
        context.reportPlayer(player);
        return player;
    }

    // A file that cannot be opened gives an empty string, which then fails the tests' JSON parse
    // check.
    std::string read() const {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    NativeContext context;
    std::filesystem::path directory;
    std::string path;
};

}  // namespace

TEST_F(DiagnosticsFileTest, ListsOnlyThePlayersStillAliveInOrderOfCreation) {
    std::vector<std::shared_ptr<MultiVideoPlayer>> players;
    for (int i = 0; i < 10; ++i) {
        players.push_back(makePlayer());
    }
    // This copy outlives the clear below, so one of the ten players stays alive and nine entries
    // expire.
    auto kept = players[4];
    players.clear();
    writeDiagnosticsFile(context, path);
    EXPECT_EQ(context.getPlayers().size(), 10u) << "dead entries stay in the vector";

    const std::string text = read();
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(text.c_str()).HasParseError()) << text;
    ASSERT_TRUE(document.IsObject());
    ASSERT_EQ(document.MemberCount(), 2u);
    // Walking the members with an iterator checks their order, which a lookup by name would not
    // show.
    auto member = document.MemberBegin();
    EXPECT_STREQ(member->name.GetString(), "currentTime");
    ++member;
    EXPECT_STREQ(member->name.GetString(), "multiPlayers");
    ASSERT_TRUE(member->value.IsArray());
    ASSERT_EQ(member->value.Size(), 1u);
    EXPECT_TRUE(member->value[0].HasMember("playbackState"));
    // Indentation grows 4, 8, 12: the key, the element's brace, the element's first key. This also
    // pins "playbackState" as the first member.
    EXPECT_NE(text.find("\n    \"multiPlayers\": [\n        {\n            \"playbackState\""),
              std::string::npos)
        << "each level is indented by four more spaces:\n"
        << text;
}

TEST_F(DiagnosticsFileTest, WithoutPlayersTheListIsNullAndAMissingDirectoryWritesNothing) {
    // Leaves one expired entry in the vector, so the list must come out null even though the
    // vector is not empty.
    auto dead = makePlayer();
    dead.reset();
    writeDiagnosticsFile(context, path);
    rapidjson::Document document;
    // Parse copies the strings into the document, so the temporary from read() may go at the end
    // of this statement.
    ASSERT_FALSE(document.Parse(read().c_str()).HasParseError());
    EXPECT_TRUE(document["multiPlayers"].IsNull());
    EXPECT_TRUE(std::regex_match(document["currentTime"].GetString(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})")))
        << document["currentTime"].GetString();

    // Opening with "w" creates a file but no parent directory, so fopen fails and the writer
    // returns without an error.
    const auto missing = (directory / "missing" / "diagnostics.json").string();
    writeDiagnosticsFile(context, missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace quorvel
