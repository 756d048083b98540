using System;
using System.Windows;

namespace Quorvel.Video.Interfaces
{
    // A Direct3D 9 surface the host composes into its windows. The render path
    // (Initialize, Render, Resize, Reset, Surface) belongs to the host's render thread.
    public interface IVideoSurface : IDisposable
    {
        IVideoPane CreatePane();
        void RemovePane(IVideoPane pane);
        // Whether the device and its render target could be made.
        bool Initialize();
        void Render(DateTime presentationTime);
        void Render();
        void Resize(Size size);
        void Reset();
        // The render target, an IDirect3DSurface9 pointer; zero without a device.
        IntPtr Surface { get; }
        TimeSpan MaxRenderDelay { get; set; }
    }
}
