using System.Windows;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo
{
    // The fisheye image parameters as reported to the host: plain values.
    public class FisheyeImageParams : IFisheyeImageParams
    {
        public Size Size { get; set; }
        public Point Center { get; set; }
        public double FocalLength { get; set; }
        public FisheyeProjection Projection { get; set; }
    }
}
