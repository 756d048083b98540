/*
 * Builds a JSON tree from the context's clock and its live players, then streams it to a file,
 * with one reactor lock held across both steps. The tree is finished before the file is opened, so
 * a build that throws leaves an earlier file as it was.
 */
#include "bridge/context/diagnostics_file.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <rapidjson/filewritestream.h>

#include "bridge/context/native_context.h"
#include "foundation/base/time_provider.h"
#include "foundation/diag/json_builder.h"
#include "foundation/diag/rapid_json.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "playback/player/multi_video_player.h"

namespace quorvel {
namespace {

constexpr size_t kWriteBufferBytes = 1024;

// unique_ptr skips its deleter for a null pointer, so fclose is not called when fopen failed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

JsonBuilder buildDiagnostics(NativeContext& context) {
    JsonBuilder root;
    root.makeObject();
    root.addField("currentTime",
                  context.getReactor()->timeProvider()->now().toString(timefmt::Microseconds));
    auto players = root.addNewField("multiPlayers");
    for (const auto& weak : context.getPlayers()) {
        // The locked pointer keeps the player alive while it writes. The item is added after the
        // check, so a dead player leaves no empty element.
        if (auto player = weak.lock()) {
            auto item = players.addNewItem();
            player->writeDiagnostics(item);
        }
    }
    return root;
}

}  // namespace

void writeDiagnosticsFile(NativeContext& context, const std::string& path) {
    ScopedReactorLock lock(context.getReactor());
    JsonBuilder diagnostics;
    try {
        diagnostics = buildDiagnostics(context);
    } catch (const std::exception&) {
        return;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    if (!file) {
        return;
    }
    try {
        char buffer[kWriteBufferBytes];
        rapidjson::FileWriteStream stream(file.get(), buffer, sizeof buffer);
        rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
        diagnostics.get().Accept(writer);
        // Hands the last, partly filled buffer to the FILE before the unique_ptr closes it.
        stream.Flush();
    } catch (const std::exception&) {
        // What was written stays; the host is not told.
    }
}

}  // namespace quorvel
