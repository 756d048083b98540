using System;

namespace Quorvel.Video.Interfaces
{
    // Steers one pan-tilt-zoom camera; an axis left null is not moved.
    public interface IPtzClient : IDisposable
    {
        void StartConnect();
        void SetBearerToken(string token);
        void PanTiltZoom(double? pan, double? tilt, double? zoom);
    }
}
