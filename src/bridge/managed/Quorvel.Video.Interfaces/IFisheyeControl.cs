using System.Windows;

namespace Quorvel.Video.Interfaces
{
    // The fisheye image as the camera delivers it.
    public interface IFisheyeImageParams
    {
        Size Size { get; set; }
        Point Center { get; set; }
        double FocalLength { get; set; }
        FisheyeProjection Projection { get; set; }
    }

    // How the host steers the fisheye view of a pane. Angles are in degrees.
    public interface IFisheyeControl
    {
        IFisheyeImageParams GetImageParams();
        void SetImageParams(Size size, Point center, double focalLength, FisheyeProjection projection);
        FisheyeMode Mode { get; set; }
        FisheyeMountType MountType { get; set; }
        double MountAngle { get; set; }
        double Pan { get; }
        double Tilt { get; }
        double FieldOfView { get; set; }
        void SetPanTilt(double pan, double tilt);
        void SetCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge, int degreesFromCenter);
        void SetWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop, int degreesFromBottom);
    }
}
