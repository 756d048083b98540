using System;
using System.Collections.Generic;

namespace Quorvel.Video.Interfaces
{
    // The engine's root as the host sees it: the event loop, decoding and texture
    // settings, the video adapters and the diagnostics file.
    public interface ITarvoContext : IDisposable
    {
        void Run();
        void Stop();
        IStreamTokenRequesterFactory StreamTokenRequesterFactory { get; set; }
        bool AudioAvailable { get; }
        bool GpuEnabled { get; set; }
        int MaxGpuDecoders { get; set; }
        int GpuAdapterId { get; set; }
        IList<string> VideoAdapters { get; }
        TextureFilterType DownscaleFilterType { get; set; }
        int MaxAnisotropy { get; set; }
        void WriteDiagnostics(string path);
    }
}
