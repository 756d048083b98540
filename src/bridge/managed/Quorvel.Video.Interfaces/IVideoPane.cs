using System;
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
        // Where the picture lies within the pane.
        Rect VideoPosition { get; }
        // The shown part of the picture, normalised to 0..1 on each axis.
        Rect ViewPort { get; set; }
        void ClearViewPort();
        // What the stream plays: 0, null or Idle while it shows nothing.
        int VideoCodecType { get; }
        DateTime? RenderedTimestamp { get; }
        System.Drawing.Size? Resolution { get; }
        StreamStats VideoStreamStats { get; }
        MediaStatus VideoStatus { get; }
        MediaErrorType VideoErrorType { get; }
        // The frame the pane shows, as a bitmap of its own; null without one.
        Bitmap GetCurrentImage();
    }
}
