// The engine's command-line player: plays simulated cameras, or a device, through
// the whole engine onto headless displays and reports what they showed.

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log/logger.h"
#include "tools/player/player.h"
#include "tools/player/player_options.h"
#include "tools/player/stderr_log_writer.h"

int main(int argc, char** argv) {
    using namespace quorvel;
    PlayerOptions options;
    try {
        options = parsePlayerOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "tarvo_player: %s\n%s", error.what(), playerUsage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(playerUsage().c_str(), stdout);
        return 0;
    }
    log::addWriter(std::make_shared<StderrLogWriter>());
    log::setLogLevel(log::Info);
    try {
        return runPlayer(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvo_player: %s\n", error.what());
        return 1;
    }
}
