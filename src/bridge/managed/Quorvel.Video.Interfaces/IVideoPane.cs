using System.Drawing;
using System.Windows;

namespace Quorvel.Video.Interfaces
{
    // A stream shown in a pane of a video surface.
    public interface IVideoPane : IVideoStream
    {
        FillMode FillMode { get; set; }
        bool Enabled { get; set; }
        Rect RequestedPosition { get; set; }
        Rect Position { get; }
        void ClearViewPort();
        // The frame the pane shows, as a bitmap of its own; null without one.
        Bitmap GetCurrentImage();
    }
}
