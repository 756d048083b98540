/*
 * Loads the reference clip on first request and then hands out the same read-only copy, one with
 * audio and one without.
 */
#include "tests/support/device/reference_device_media.h"

#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing::device {
namespace {

std::shared_ptr<const SimulatedMedia> loadReference(bool withAudio) {
    std::shared_ptr<SimulatedMedia> loaded;
    if (referenceMediaAvailable()) {
        // The directory has to outlive both loads, which read the files made in it.
        const TempDir directory;
        const ReferenceMedia files = makeReferenceMedia(directory);
        loaded = std::make_shared<SimulatedMedia>();
        loaded->loadH264(files.h264Path);
        if (withAudio) {
            loaded->loadMulaw(files.mulawPath);
        }
    }
    return loaded;
}

}  // namespace

std::shared_ptr<const SimulatedMedia> referenceDeviceMedia() {
    // Concurrent first calls wait for one load. A null result is kept as well, while a load that
    // throws leaves this unset, so the next call tries again.
    static const std::shared_ptr<const SimulatedMedia> media = loadReference(true);
    return media;
}

std::shared_ptr<const SimulatedMedia> referenceDeviceVideo() {
    static const std::shared_ptr<const SimulatedMedia> media = loadReference(false);
    return media;
}

}  // namespace quorvel::testing::device
