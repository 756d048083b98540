/*
 * Gives each caller its own new software dewarper, seen only through the FisheyeDewarper
 * interface.
 */
#include "present/fisheye/fisheye_dewarper_factory.h"

#include "present/fisheye/software_fisheye_dewarper.h"

namespace quorvel {

std::shared_ptr<FisheyeDewarper> FisheyeDewarperFactory::create() {
    return std::make_shared<SoftwareFisheyeDewarper>();
}

}  // namespace quorvel
