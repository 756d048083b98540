using System;

namespace Quorvel.Video.Interfaces
{
    // Plays one or more streams in step: live, or recorded from a time, with pause,
    // single steps, speed and a reset.
    public interface IVideoPlaybackGroup : IDisposable
    {
        // Raised on every change of State.
        event EventHandler PlaybackStateChanged;

        bool Paused { get; set; }
        double Speed { get; set; }
        bool Started { get; }
        bool IsLive { get; }
        // Null while the group has no time.
        DateTime? PlaybackTime { get; }
        PlaybackState State { get; }

        // The stream leaves the group by itself when it disconnects.
        void Add(IStreamController streamController);
        // Null clears the index stream.
        void SetIndexStreamController(IStreamController streamController);
        void StartLive();
        // `completion` (may be null) is called once with this start's result.
        void Start(Action<bool> completion, DateTime startTime, bool skipToNext);
        // `completion` (may be null) is called once with this step's result.
        void Step(Action<bool> completion, Direction direction);
        void SetPaused(bool paused);
        void Reset();
    }
}
