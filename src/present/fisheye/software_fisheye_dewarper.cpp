/*
 * Computes, for every output pixel, the direction it looks in and the input point that shows that
 * direction, then resamples the frame through the resulting maps. Setters store parameters and
 * mark the maps stale; transform builds them when they are needed and hands the planes to
 * remapPlanes. The fill methods differ only in how they choose a pixel's azimuth and elevation,
 * and all of them store the result through setMapPoint. The PTZ view also depends on inverseView_,
 * which aim derives from pan, tilt and the up vector, so setUpVector has to run before aim
 * whenever the mount changes.
 */
#include "present/fisheye/software_fisheye_dewarper.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/frames/frame_format.h"
#include "foundation/log/logger.h"
#include "present/fisheye/lens_mapping.h"
#include "present/geometry/matrix.h"

namespace quorvel {

namespace {

const Logger kLog("swfisheye");

constexpr double kPi = 3.14159265358979;
constexpr float kHalfPi = 1.5707963f;
// Chroma outside the picture: grey, so that a black luma shows as black.
constexpr double kLumaBorder = 0;
constexpr double kChromaBorder = 128;

float radians(double degrees) {
    return static_cast<float>(degrees * kPi / 180.0);
}

// The chroma planes are half as wide and half as high as the luma plane, so both output sides must
// be even: 853 becomes 854, while 426 stays.
int roundUpToEven(int value) {
    return value % 2 == 0 ? value : value + 1;
}

cv::Mat toMat(const Matrix& matrix) {
    cv::Mat mat(4, 4, CV_32F);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            mat.at<float>(r, c) = matrix.m[r][c];
        }
    }
    return mat;
}

std::string printed(const cv::Mat& mat) {
    std::ostringstream text;
    text << mat;
    return text.str();
}

// Row vectors times a 4 x 4 matrix, as the view matrices are applied.
cv::Mat multiply(const cv::Mat& vectors, const cv::Mat& matrix) {
    try {
        return vectors * matrix;
    } catch (const cv::Exception& error) {
        // Only the first vector is printed, since a PTZ row passes one vector for each output
        // column. The exception still reaches the caller.
        logf(kLog, log::Notice, "Failed to multiply %s by %s: %s", printed(vectors.row(0)),
             printed(matrix), error.what());
        throw;
    }
}

// A plane of `rows` x `columns` bytes of `frame`, wrapped with its stride. A plane
// too small for that is refused rather than read past its end.
cv::Mat planeOf(const MediaFrame& frame, uint64_t index, int rows, int columns) {
    const MediaDataBuffer& plane = frame.getBuffer(index);
    // What is left of the allocation from the plane's first byte, not the plane's own declared
    // length.
    const uint64_t available = plane.size - static_cast<uint64_t>(plane.data - plane.base);
    // The last row needs only its visible bytes, not a whole stride. A 64 x 64 plane with stride
    // 80 needs 80 * 63 + 64 = 5104 bytes.
    const uint64_t needed =
        rows > 0 ? plane.stride * static_cast<uint64_t>(rows - 1) + static_cast<uint64_t>(columns)
                 : 0;
    if (plane.data == nullptr || plane.stride < static_cast<uint64_t>(columns) ||
        available < needed) {
        throw std::invalid_argument("Frame plane smaller than its picture");
    }
    // The Mat borrows the frame's memory without copying or owning it, so it must not be used
    // after the frame is gone.
    return {rows, columns, CV_8UC1, plane.data, static_cast<size_t>(plane.stride)};
}

}  // namespace

// Gives inverseView_ a value from the default ceiling mount and tilt, so that PTZ mode works even
// when no view setter is ever called.
SoftwareFisheyeDewarper::SoftwareFisheyeDewarper() {
    aim();
}

fisheye::ImageParams SoftwareFisheyeDewarper::getImageParams() {
    return {imageSize_, imageCenter_, focalLength_, projection_};
}

// Nothing is checked here. An empty size or an invalid projection is reported by the next
// transform that builds the maps.
void SoftwareFisheyeDewarper::setImageParams(const BasicRectSize<int>& size,
                                             const BasicPoint<int>& center, double focalLength,
                                             fisheye::FisheyeProjection projection) {
    imageSize_ = size;
    imageCenter_ = center;
    focalLength_ = focalLength;
    projection_ = projection;
    rebuild_ = true;
}

// Setting the current mode again keeps the maps. Otherwise the output size is updated at once, so
// getOutputSize is right before the next frame arrives.
void SoftwareFisheyeDewarper::setMode(fisheye::FisheyeMode mode) {
    if (mode == mode_) {
        return;
    }
    mode_ = mode;
    recomputeOutputSize();
    rebuild_ = true;
}

// A real change of mount discards the pan and tilt and starts from the new mount's default view,
// 30 degrees off the axis on a ceiling and straight ahead otherwise. Setting the same mount again
// leaves the view alone.
void SoftwareFisheyeDewarper::setMountType(fisheye::FisheyeMountType type) {
    if (type == mountType_) {
        return;
    }
    mountType_ = type;
    recomputeOutputSize();
    setUpVector();
    pan_ = 0;
    tilt_ = mountType_ == fisheye::Ceiling ? 30 : 0;
    aim();
    rebuild_ = true;
}

// On a ceiling mount neither the up vector nor the direction reads this angle; it is kept and
// takes effect once the mount type changes.
void SoftwareFisheyeDewarper::setMountAngle(double degrees) {
    if (degrees == mountAngle_) {
        return;
    }
    mountAngle_ = degrees;
    setUpVector();
    aim();
    rebuild_ = true;
}

// The values are stored as given, so the getters answer what was asked for; aim clamps its own
// copies. The view is aimed in every mode, so that a later switch to PTZ finds it current.
void SoftwareFisheyeDewarper::setPanTilt(double pan, double tilt) {
    pan_ = pan;
    tilt_ = tilt;
    aim();
    // Only PTZ maps depend on the view. The old flag is kept in the expression so that a rebuild
    // already pending is not lost.
    rebuild_ = rebuild_ || mode_ == fisheye::Ptz;
}

void SoftwareFisheyeDewarper::setFieldOfView(double degrees) {
    fieldOfView_ = degrees;
    rebuild_ = rebuild_ || mode_ == fisheye::Ptz;
}

void SoftwareFisheyeDewarper::setCeilingPanoramaParams(int startAngle, int angularWidth,
                                                       int degreesFromEdge, int degreesFromCenter) {
    // The shared check lets an angular width of 0 pass, but recomputeOutputSize divides by it, so
    // it is refused here as well.
    if (!ceilingPanoramaParamsValid(startAngle, angularWidth, degreesFromEdge, degreesFromCenter) ||
        angularWidth == 0) {
        logf(kLog, log::Notice, "Refused ceiling panorama (%d, %d, %d, %d)", startAngle,
             angularWidth, degreesFromEdge, degreesFromCenter);
        throw std::invalid_argument("Bad ceiling mount params");
    }
    // The distance from the centre is stored as the radial range that remains. Margins of 10 and
    // 10 leave 90 - 10 - 10 = 70 degrees, and the check guarantees at least 1.
    ceiling_ = {startAngle, angularWidth, degreesFromEdge,
                90 - degreesFromEdge - degreesFromCenter};
    // The double panorama takes its angles from the ceiling parameters on every mount type, so a
    // change matters there too.
    if ((mode_ == fisheye::Panorama && mountType_ == fisheye::Ceiling) ||
        mode_ == fisheye::DoublePanorama) {
        recomputeOutputSize();
        rebuild_ = true;
    }
}

void SoftwareFisheyeDewarper::setWallPanoramaParams(int startAngle, int angularWidth,
                                                    int degreesFromTop, int degreesFromBottom) {
    if (!wallPanoramaParamsValid(startAngle, angularWidth, degreesFromTop, degreesFromBottom) ||
        angularWidth == 0) {
        logf(kLog, log::Notice, "Refused wall panorama (%d, %d, %d, %d)", startAngle, angularWidth,
             degreesFromTop, degreesFromBottom);
        throw std::invalid_argument("Bad wall mount params");
    }
    // Elevation runs over 180 degrees from straight up to straight down, so margins of 40 and 40
    // leave a range of 100.
    wall_ = {startAngle, angularWidth, degreesFromTop, 180 - degreesFromTop - degreesFromBottom};
    if (mode_ == fisheye::Panorama && mountType_ != fisheye::Ceiling) {
        recomputeOutputSize();
        rebuild_ = true;
    }
}

// The size is remembered in every mode but becomes the output size only in PTZ mode; the panoramas
// derive theirs from panoramaWidth_.
void SoftwareFisheyeDewarper::setOutputSize(const BasicRectSize<int>& size) {
    ptzOutputSize_ = size;
    if (mode_ == fisheye::Ptz) {
        recomputeOutputSize();
        rebuild_ = true;
    }
}

void SoftwareFisheyeDewarper::setOutputWidth(int width) {
    panoramaWidth_ = width;
    if (mode_ == fisheye::Panorama || mode_ == fisheye::DoublePanorama) {
        recomputeOutputSize();
        rebuild_ = true;
    }
}

// Derives the output size from the mode, the mount and the parameters in use. An unknown mode
// keeps the present size, apart from the rounding.
void SoftwareFisheyeDewarper::recomputeOutputSize() {
    int width = outputSize_.width;
    int height = outputSize_.height;
    switch (mode_) {
        case fisheye::Plain:
            width = imageSize_.width;
            height = imageSize_.height;
            break;
        case fisheye::Panorama:
            width = panoramaWidth_;
            // Pixels per degree are the same in both directions. The multiplication comes first so
            // that integer division loses less than a pixel: 1920 * 80 / 360 gives 426.
            height = mountType_ == fisheye::Ceiling
                         ? panoramaWidth_ * ceiling_.radialRange / ceiling_.angularWidth
                         : panoramaWidth_ * wall_.verticalRange / wall_.angularWidth;
            break;
        case fisheye::DoublePanorama:
            // The panorama is cut into two stacked halves, so the width halves and the height
            // doubles. A width of 1920 with the default angles gives 960 x 853, rounded to 960 x
            // 854.
            width = panoramaWidth_ / 2;
            height = (panoramaWidth_ * ceiling_.radialRange * 2) / ceiling_.angularWidth;
            break;
        case fisheye::Ptz:
            width = ptzOutputSize_.width;
            height = ptzOutputSize_.height;
            break;
        default:
            break;
    }
    outputSize_ = {roundUpToEven(width), roundUpToEven(height)};
}

void SoftwareFisheyeDewarper::setUpVector() {
    if (mountType_ == fisheye::Ceiling) {
        up_[0] = 0.0f;
        up_[1] = 0.0f;
        up_[2] = -1.0f;
        return;
    }
    // The up vector leans from the y axis toward -z with the mount angle: 0 degrees gives (0, 1,
    // 0), and 90 gives (0, 0, -1), the same as on a ceiling.
    const float m = radians(mountAngle_);
    up_[0] = 0.0f;
    up_[1] = std::cos(m);
    up_[2] = -std::sin(m);
}

// Turns pan and tilt into a view direction in lens coordinates, z being the lens axis, and stores
// the inverse of the matching view matrix. It reads up_, which must already suit the mount.
void SoftwareFisheyeDewarper::aim() {
    Point direction{};
    if (mountType_ == fisheye::Ceiling) {
        // A tilt of 0 would look along the lens axis, parallel to the up vector, and leave the
        // look-at matrix without a sideways axis; hence the lower limit of 1 degree.
        const double tilt = std::max(std::min(tilt_, 90.0), 1.0);
        // Pan 0 points to the top of the image and grows clockwise. Pan 0 with tilt 30 gives the
        // direction (0, 0.5, 0.87). Pan needs no clamp, as 400 degrees equals 40.
        const double a = (90.0 - pan_) * kPi / 180.0;
        const double b = (90.0 - tilt) * kPi / 180.0;
        direction = {static_cast<float>(std::cos(a) * std::cos(b)),
                     static_cast<float>(std::sin(a) * std::cos(b)),
                     static_cast<float>(std::sin(b))};
    } else {
        const double pan = std::max(std::min(pan_, 90.0), -90.0);
        // The upper tilt limit shrinks as the mount angle grows: at a mount angle of 20 degrees
        // tilt stays within -89 to 69.
        const double tilt = std::max(std::min(tilt_, 89.0 - mountAngle_), -89.0);
        const cv::Mat forward = (cv::Mat_<float>(1, 4) << 0.0f, 0.0f, 1.0f, 1.0f);
        // A row vector meets the leftmost matrix first, so the forward axis is tilted, then
        // panned, and last turned by the mount angle. Changing the order changes the direction.
        const cv::Mat aimed =
            multiply(multiply(forward, toMat(makeRotationX(tilt * kPi / 180.0)) *
                                           toMat(makeRotationY(-pan * kPi / 180.0))),
                     toMat(makeRotationX(mountAngle_ * kPi / 180.0)));
        direction = {aimed.at<float>(0, 0), aimed.at<float>(0, 1), aimed.at<float>(0, 2)};
    }
    // The eye is at the origin, so the view matrix only rotates, and its inverse takes camera rays
    // to lens coordinates without shifting them.
    const Matrix view = makeLookAtLH({0.0f, 0.0f, 0.0f}, direction, {up_[0], up_[1], up_[2]});
    inverseView_ = toMat(view).inv(cv::DECOMP_LU);
}

// Every fill method ends here. The radius and centre are in the pixels of the configured image,
// and the scales convert the point to input frame pixels. With focal length 600, centre y 1000 and
// scale 0.5, an equidistant ray at azimuth 90 and elevation 5 degrees has radius 890.12 and lands
// at y = (1000 - 890.12) * 0.5 = 54.94.
void SoftwareFisheyeDewarper::setMapPoint(int i, int j, float azimuth, float elevation) {
    const float r =
        fisheyeProjectionRadius(elevation, static_cast<float>(focalLength_), projection_);
    const float x = (static_cast<float>(imageCenter_.x) + r * std::cos(azimuth)) * scaleX_;
    const float y = (static_cast<float>(imageCenter_.y) - r * std::sin(azimuth)) * scaleY_;
    xMap_.at<float>(i, j) = x;
    yMap_.at<float>(i, j) = y;
    // Chroma has one sample for each 2 x 2 block, so the block's top left pixel supplies the
    // point, halved to suit the half-size planes. Even output sides keep these indexes inside the
    // half maps.
    if (i % 2 == 0 && j % 2 == 0) {
        halfXMap_.at<float>(i / 2, j / 2) = x / 2;
        halfYMap_.at<float>(i / 2, j / 2) = y / 2;
    }
}

// Rows run from the rim toward the centre, 5 to 85 degrees of elevation by default. Columns run
// clockwise from the top of the image, so with a full circle and 1920 columns, column 480 is at
// azimuth 0, right of the centre.
void SoftwareFisheyeDewarper::fillCeilingPanorama() {
    const int w = outputSize_.width;
    const int h = outputSize_.height;
    const float start = radians(ceiling_.startAngle);
    const float range = radians(ceiling_.angularWidth);
    const float fromEdge = radians(ceiling_.fromEdge);
    const float radial = radians(ceiling_.radialRange);
    for (int i = 0; i < h; ++i) {
        const float rho = fromEdge + static_cast<float>(i) * radial / static_cast<float>(h);
        for (int j = 0; j < w; ++j) {
            setMapPoint(i, j,
                        kHalfPi - (start + static_cast<float>(j) * range / static_cast<float>(w)),
                        rho);
        }
    }
}

// Rows run downward from 90 - fromTop degrees, by default from 50 to -50. Bearing falls from 180
// degrees at the left, so with the default angles the middle column at elevation 0 looks along the
// lens axis.
void SoftwareFisheyeDewarper::fillWallPanorama() {
    const int w = outputSize_.width;
    const int h = outputSize_.height;
    const float start = radians(wall_.startAngle);
    const float range = radians(wall_.angularWidth);
    const float top = radians(wall_.fromTop);
    const float vertical = radians(wall_.verticalRange);
    const auto pi = static_cast<float>(kPi);
    for (int i = 0; i < h; ++i) {
        const float elevation =
            (kHalfPi - top) - static_cast<float>(i) * vertical / static_cast<float>(h);
        for (int j = 0; j < w; ++j) {
            const float bearing =
                pi - (start + static_cast<float>(j) * range / static_cast<float>(w));
            float x = 0, y = 0, z = 0;
            wallRay(bearing, elevation, x, y, z);
            setMapPoint(i, j, rayAzimuth(x, y), rayElevation(x, y, z));
        }
    }
}

void SoftwareFisheyeDewarper::fillDoublePanorama() {
    const int w = outputSize_.width;
    const int h = outputSize_.height / 2;
    const float start = radians(ceiling_.startAngle);
    const float range = radians(ceiling_.angularWidth);
    const float fromEdge = radians(ceiling_.fromEdge);
    const float radial = radians(ceiling_.radialRange);
    const auto fw = static_cast<float>(w);
    for (int i = 0; i < outputSize_.height; ++i) {
        const int strip = i < h ? 0 : 1;
        const float rho =
            fromEdge + static_cast<float>(i - strip * h) * radial / static_cast<float>(h);
        for (int j = 0; j < w; ++j) {
            // The second strip restarts the rows but continues the columns where the first
            // stopped. At w = 960 and a full circle its first column is number 960 of 1920, half a
            // turn on.
            const auto column = static_cast<float>(strip * w + j);
            setMapPoint(i, j, kHalfPi - (start + column * range / (2 * fw)), rho);
        }
    }
}

// The output's vertical angle is the field of view and its pixels are square; each
// row's rays are turned into the world in one product with the inverse view.
void SoftwareFisheyeDewarper::fillPtz() {
    const int w = outputSize_.width;
    const int h = outputSize_.height;
    // With z at 0.5 the top row has y = s / 2, so y / z is the tangent of half the field of view.
    // Dividing x by the height as well keeps the pixels square.
    const float s = std::tan(radians(fieldOfView_) / 2.0f);
    const auto fh = static_cast<float>(h);
    // One buffer of w rays is refilled for each output row.
    cv::Mat rays(w, 4, CV_32F);
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            float x = static_cast<float>(j - w / 2) * s / fh;
            float y = static_cast<float>(h / 2 - i) * s / fh;
            float z = 0.5f;
            const float length = std::sqrt(x * x + y * y + z * z);
            float* ray = rays.ptr<float>(j);
            ray[0] = x / length;
            ray[1] = y / length;
            ray[2] = z / length;
            ray[3] = 1.0f;
        }
        const cv::Mat world = multiply(rays, inverseView_);
        for (int j = 0; j < w; ++j) {
            const float* ray = world.ptr<float>(j);
            // Azimuth and elevation depend only on ratios of the components, so the fourth one is
            // ignored and the length does not matter.
            setMapPoint(i, j, rayAzimuth(ray[0], ray[1]), rayElevation(ray[0], ray[1], ray[2]));
        }
    }
}

// Runs only from transform, after lastInputSize_ is set, because the scales are taken from it.
void SoftwareFisheyeDewarper::buildMaps() {
    if (imageSize_.width <= 0 || imageSize_.height <= 0) {
        throw std::logic_error("Fisheye image size not set");
    }
    // The image parameters may have changed since the size was last derived, so it is refreshed
    // before the maps are allocated.
    recomputeOutputSize();
    scaleX_ = static_cast<float>(lastInputSize_.width) / static_cast<float>(imageSize_.width);
    scaleY_ = static_cast<float>(lastInputSize_.height) / static_cast<float>(imageSize_.height);
    const int w = outputSize_.width;
    const int h = outputSize_.height;
    if (w <= 0 || h <= 0) {
        throw std::logic_error("Empty fisheye output size");
    }
    // Pixels no mode fills show the border.
    xMap_.create(h, w, CV_32F);
    yMap_.create(h, w, CV_32F);
    halfXMap_.create(h / 2, w / 2, CV_32F);
    halfYMap_.create(h / 2, w / 2, CV_32F);
    for (cv::Mat* map : {&xMap_, &yMap_, &halfXMap_, &halfYMap_}) {
        map->setTo(-1.0f);
    }
    logf(kLog, log::Debug, "Building transform map (%dx%d)", w, h);
    switch (mode_) {
        case fisheye::Panorama:
            if (mountType_ == fisheye::Ceiling) {
                fillCeilingPanorama();
            } else {
                fillWallPanorama();
            }
            break;
        case fisheye::DoublePanorama:
            fillDoublePanorama();
            break;
        case fisheye::Ptz:
            fillPtz();
            break;
        default:
            logf(kLog, log::Error, "Unknown mode %u", static_cast<uint32_t>(mode_));
            break;
    }
    logf(kLog, log::Debug, "Done building transform map");
    // Cleared only after everything succeeded. If a fill method throws, the flag stays set and the
    // next transform builds again instead of using half-filled maps.
    rebuild_ = false;
}

MediaFramePtr SoftwareFisheyeDewarper::transform(MediaFramePtr frame) {
    if (frame->getFormat() != frameformat::I420 || mode_ == fisheye::Plain) {
        return frame;
    }
    // Checked before the sizes are narrowed to int below.
    if (frame->getWidth() > VideoFramePool::kMaxSide ||
        frame->getHeight() > VideoFramePool::kMaxSide) {
        throw std::invalid_argument("Frame size too large");
    }
    const BasicRectSize<int> inputSize{static_cast<int>(frame->getWidth()),
                                       static_cast<int>(frame->getHeight())};
    // The maps hold input pixel positions, so another input size makes them wrong even when no
    // parameter changed.
    if (inputSize != lastInputSize_) {
        lastInputSize_ = inputSize;
        rebuild_ = true;
    }
    if (rebuild_) {
        buildMaps();
    }
    MediaFramePtr output =
        pool_.acquire(frameformat::I420, static_cast<uint64_t>(outputSize_.width),
                      static_cast<uint64_t>(outputSize_.height));
    remapPlanes(*frame, *output);
    // The new frame carries the input's sample information, its timestamp among it.
    output->setSampleInfo(frame->getSampleInfo());
    return output;
}

void SoftwareFisheyeDewarper::remapPlanes(const MediaFrame& input, const MediaFrame& output) const {
    const int inW = lastInputSize_.width;
    const int inH = lastInputSize_.height;
    const int outW = outputSize_.width;
    const int outH = outputSize_.height;
    cv::Mat outY = planeOf(output, 0, outH, outW);
    // The wrapped output plane already has the size of the map and the type of the source, so
    // remap writes into the frame's memory and does not allocate another image.
    cv::remap(planeOf(input, 0, inH, inW), outY, xMap_, yMap_, cv::INTER_LINEAR,
              cv::BORDER_CONSTANT, cv::Scalar(kLumaBorder));
    // Planes 1 and 2 share the half-size maps. An odd input side rounds down for chroma.
    for (uint64_t plane = 1; plane <= 2; ++plane) {
        cv::Mat outChroma = planeOf(output, plane, outH / 2, outW / 2);
        cv::remap(planeOf(input, plane, inH / 2, inW / 2), outChroma, halfXMap_, halfYMap_,
                  cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(kChromaBorder));
    }
}

}  // namespace quorvel
