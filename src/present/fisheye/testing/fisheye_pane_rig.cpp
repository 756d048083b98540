/*
 * Draws one fixed frame through a one-pane render surface and turns the pixels read back into luma
 * values that can be compared with numbers. The constructor wires frame source, surface and pane
 * together; render() then draws and reads back, and the luma overloads work on its result.
 */
#include "present/fisheye/testing/fisheye_pane_rig.h"

#include "foundation/base/time.h"
#include "platform/d3d9/direct3d_testing.h"

namespace quorvel::testing {

FisheyePaneRig::FisheyePaneRig(int width, int height, MediaFramePtr frame)
    : width_(width),
      source_(std::move(frame)),
      surface_(nullptr, nullptr, {width, height}, true, 0) {
    // Linear filtering, as the software dewarper resamples.
    surface_.setTextureFilterType(1);
    surface_.initialize();
    pane_ = surface_.createPane();
    pane_->setFrameSource(&source_);
    pane_->setRequestedPosition({0, 0, width, height});
}

FisheyePaneRig::~FisheyePaneRig() {
    // The pane is shared through pane(), so a caller's copy can outlive source_; clearing the
    // pointer first keeps that copy from reaching a destroyed source.
    pane_->setFrameSource(nullptr);
    surface_.removePane(pane_);
}

std::vector<uint32_t> FisheyePaneRig::render() {
    surface_.render(Time{});
    return d3d9::testing::readBack(surface_.getRenderTarget());
}

std::vector<double> FisheyePaneRig::renderLuma() {
    const std::vector<uint32_t> pixels = render();
    return renderLuma(width_, static_cast<int>(pixels.size()) / width_, pixels);
}

std::vector<double> FisheyePaneRig::renderLuma(int width, int height) {
    return renderLuma(width, height, render());
}

std::vector<double> FisheyePaneRig::renderLuma(int width, int height,
                                               const std::vector<uint32_t>& pixels) const {
    std::vector<double> luma;
    luma.reserve(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // Rows lie width_ apart even when a narrower part is asked for, so width must not
            // exceed width_.
            const uint32_t pixel = pixels[static_cast<size_t>(row) * width_ + column];
            const auto green = static_cast<double>((pixel >> 8) & 0xff);
            // In a grey picture the colour channels agree, so green stands for them: 0 gives 16,
            // 255 gives 235.
            luma.push_back(green * 219.0 / 255.0 + 16.0);
        }
    }
    return luma;
}

}  // namespace quorvel::testing
