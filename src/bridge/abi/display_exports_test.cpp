/*
 * Shows a known picture on a rendered pane and on a user display, then reads each back through the
 * C ABI into a padded bitmap. The testing call also returns the picture's converted bytes, and
 * these are the reference for what the host's bitmap must contain. The pane needs an initialized
 * surface and a render before it is read, while the user display is read directly. The test ends
 * by freeing the cells in an order that puts the context before the surface.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/abi/tarvo_testing_abi.h"

namespace {

// An odd width makes the padding matter: 33 pixels of 3 bytes are 99 bytes, one short of the
// stride of 100.
constexpr int32_t kWidth = 33;
constexpr int32_t kHeight = 17;
constexpr int32_t kStride = 100;  // a bitmap's rows, padded to 4 bytes
// Fills the bitmap beforehand, so a write into the padding shows up as a changed byte.
constexpr uint8_t kUntouched = 0xaa;

struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Plays the host's part: `user` carries the Bitmap, which is replaced on each call. At 33 by 17 it
// allocates 100 * 17 = 1700 bytes, and the pointer returned stays valid while the Bitmap keeps its
// vector.
void* allocate(void* user, int32_t width, int32_t height, int32_t* stride) {
    auto& bitmap = *static_cast<Bitmap*>(user);
    bitmap = {width, height,
              std::vector<uint8_t>(static_cast<size_t>(kStride) * height, kUntouched)};
    *stride = kStride;
    return bitmap.pixels.data();
}

// Compares row by row because the two layouts differ: row 1 starts at byte 99 of the packed
// picture but at byte 100 of the bitmap.
void expectRowsOf(const std::vector<uint8_t>& converted, const Bitmap& bitmap) {
    ASSERT_EQ(bitmap.width, kWidth);
    ASSERT_EQ(bitmap.height, kHeight);
    for (int32_t row = 0; row < kHeight; ++row) {
        const uint8_t* written = bitmap.pixels.data() + row * kStride;
        EXPECT_EQ(std::memcmp(written, converted.data() + row * kWidth * 3, kWidth * 3), 0) << row;
        // Byte 99 of a row is its only padding byte, so this catches a copy that runs past the
        // pixels.
        EXPECT_EQ(written[kStride - 1], kUntouched) << "padding of row " << row;
    }
}

// The whole still-image road through the C ABI, so the sanitizer presets cover it:
// a picture shown on a pane of a rendered surface, and one on a user display.
TEST(DisplayExports, StillImagesReachTheHostsBitmapAtItsStride) {
    tarvo_shared* context = nullptr;
    tarvo_shared* pane = nullptr;
    tarvo_shared* display = nullptr;
    tarvo_shared* paneStream = nullptr;
    tarvo_shared* displayStream = nullptr;
    // Every cell has to exist before use, because the create calls fill cells and do not make
    // them.
    for (tarvo_shared** cell : {&context, &pane, &display, &paneStream, &displayStream}) {
        ASSERT_EQ(tarvo_shared_new(cell, nullptr), TARVO_OK);
    }
    ASSERT_EQ(tarvo_context_create(context, nullptr), TARVO_OK);
    tarvo_video_surface* surface = nullptr;
    ASSERT_EQ(tarvo_video_surface_new(context, 64, 48, 0, 0, 1, &surface, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_video_surface_create_pane(surface, pane, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_video_stream_create(context, pane, paneStream, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_user_display_create(display, nullptr), TARVO_OK);
    ASSERT_EQ(tarvo_video_stream_create(context, display, displayStream, nullptr), TARVO_OK);
    int32_t initialized = 0;
    // Initialized once the pane and both streams exist, and before a picture is shown.
    ASSERT_EQ(tarvo_video_surface_initialize(surface, &initialized, nullptr), TARVO_OK);
    ASSERT_EQ(initialized, 1);

    // Packed rows without padding: 33 * 17 * 3 = 1683 bytes.
    std::vector<uint8_t> converted(kWidth * kHeight * 3);
    ASSERT_EQ(tarvo_testing_video_stream_show_picture(context, paneStream, kWidth, kHeight, 1, 0,
                                                      converted.data(), converted.size(), nullptr),
              TARVO_OK);
    ASSERT_EQ(tarvo_video_surface_render(surface, 0, nullptr), TARVO_OK);
    Bitmap still;
    int32_t given = 0;
    // The null fisheye argument asks for the picture without dewarping, so it can be compared byte
    // for byte.
    ASSERT_EQ(tarvo_pane_current_image(context, pane, nullptr, allocate, &still, &given, nullptr),
              TARVO_OK);
    ASSERT_EQ(given, 1);
    expectRowsOf(converted, still);

    // The time of 1'000'000 given here is expected back as the frame's timestamp.
    ASSERT_EQ(tarvo_testing_video_stream_show_picture(context, displayStream, kWidth, kHeight, 2,
                                                      1'000'000, converted.data(), converted.size(),
                                                      nullptr),
              TARVO_OK);
    Bitmap frame;
    uint64_t timestamp = 0;
    ASSERT_EQ(tarvo_user_display_get_frame(display, allocate, &frame, &given, &timestamp, nullptr),
              TARVO_OK);
    ASSERT_EQ(given, 1);
    EXPECT_EQ(timestamp, 1'000'000u);
    expectRowsOf(converted, frame);
    // Nothing was shown since the last read, so the call succeeds but gives no picture.
    ASSERT_EQ(tarvo_user_display_get_frame(display, allocate, &frame, &given, &timestamp, nullptr),
              TARVO_OK);
    EXPECT_EQ(given, 0) << "a frame is new once";

    // Released in an order that leaves the surface last, as a host disposing panes late.
    tarvo_shared_free(displayStream);
    tarvo_shared_free(display);
    // Drops the host's context reference while the pane's stream and the surface still exist, so
    // they have to cope without it.
    tarvo_shared_free(context);
    tarvo_shared_free(paneStream);
    tarvo_video_surface_delete(surface);
    // The pane's cell is freed after its surface has been deleted, so the pane's last host
    // reference goes when the surface is gone.
    tarvo_shared_free(pane);
}

}  // namespace
