#pragma once

#include <opencv2/core/mat.hpp>

#include "present/fisheye/frame_transformer.h"
#include "present/fisheye/video_frame_pool.h"

namespace quorvel {

// The CPU form of the Direct3D fisheye views, for still images: for each output
// pixel it precomputes the point of the input frame that the pixel shows (the
// transform maps, the chroma maps being the full ones at even rows and columns,
// halved) and resamples the three planes of a planar YUV 4:2:0 frame with OpenCV's
// remap. The maps are rebuilt at the next transform after a parameter or the input
// frame size changed, never at once. Output frames come from its own pool and may
// outlive the dewarper.
//
// No lock: one thread configures and uses an instance.
class SoftwareFisheyeDewarper : public FisheyeDewarper {
public:
    SoftwareFisheyeDewarper();

    // Throws std::out_of_range "Buffer index out of range" for a missing plane,
    // std::invalid_argument "Frame plane smaller than its picture" for a plane too
    // small for the frame's size, std::invalid_argument "Invalid fisheye projection"
    // for a projection outside 0..2 (the maps stay stale), and std::logic_error
    // "Fisheye image size not set" without image parameters.
    MediaFramePtr transform(MediaFramePtr frame) override;
    BasicRectSize<int> getOutputSize() override { return outputSize_; }
    virtual void setOutputSize(const BasicRectSize<int>& size);
    virtual void setOutputWidth(int width);

    fisheye::ImageParams getImageParams() override;
    void setImageParams(const BasicRectSize<int>& size, const BasicPoint<int>& center,
                        double focalLength, fisheye::FisheyeProjection projection) override;
    void setMode(fisheye::FisheyeMode mode) override;
    fisheye::FisheyeMode getMode() override { return mode_; }
    void setMountType(fisheye::FisheyeMountType type) override;
    fisheye::FisheyeMountType getMountType() override { return mountType_; }
    void setMountAngle(double degrees) override;
    double getMountAngle() override { return mountAngle_; }
    void setPanTilt(double pan, double tilt) override;
    void setFieldOfView(double degrees) override;
    double getPan() override { return pan_; }
    double getTilt() override { return tilt_; }
    double getFieldOfView() override { return fieldOfView_; }
    // Throw std::invalid_argument "Bad ceiling mount params" or "Bad wall mount
    // params" before anything changes; an angular width of 0 is refused, as the
    // panorama's height is its radial extent over its angular width.
    void setCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge,
                                  int degreesFromCenter) override;
    void setWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop,
                               int degreesFromBottom) override;

    // The transform maps of the last build, in input frame pixels.
    const cv::Mat& xMap() const { return xMap_; }
    const cv::Mat& yMap() const { return yMap_; }

private:
    struct CeilingPanorama {
        int startAngle;
        int angularWidth;
        int fromEdge;
        int radialRange;
    };
    struct WallPanorama {
        int startAngle;
        int angularWidth;
        int fromTop;
        int verticalRange;
    };

    void recomputeOutputSize();
    void setUpVector();
    void aim();
    void buildMaps();
    void fillCeilingPanorama();
    void fillWallPanorama();
    void fillDoublePanorama();
    void fillPtz();
    // Stores the image point of output pixel (i, j) in the maps.
    void setMapPoint(int i, int j, float azimuth, float elevation);
    void remapPlanes(const MediaFrame& input, const MediaFrame& output) const;

    VideoFramePool pool_;
    BasicRectSize<int> imageSize_;
    BasicPoint<int> imageCenter_;
    double focalLength_ = 0;
    fisheye::FisheyeProjection projection_ = fisheye::Equidistant;
    fisheye::FisheyeMode mode_ = fisheye::Plain;
    fisheye::FisheyeMountType mountType_ = fisheye::Ceiling;
    double mountAngle_ = 0;
    BasicRectSize<int> ptzOutputSize_{1280, 720};
    int panoramaWidth_ = 1920;
    BasicRectSize<int> outputSize_;
    BasicRectSize<int> lastInputSize_;
    float scaleX_ = 1;
    float scaleY_ = 1;
    double pan_ = 0;
    double tilt_ = 30;
    double fieldOfView_ = 45;
    CeilingPanorama ceiling_{0, 360, 5, 80};
    WallPanorama wall_{0, 180, 40, 100};
    float up_[3] = {0.0f, 0.0f, -1.0f};
    cv::Mat xMap_;
    cv::Mat yMap_;
    cv::Mat halfXMap_;
    cv::Mat halfYMap_;
    cv::Mat inverseView_;
    bool rebuild_ = true;
};

}  // namespace quorvel
