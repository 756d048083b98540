using System;

namespace Quorvel.Video.Interfaces
{
    // Receives the engine's log records, on whichever thread logs. Must not block
    // for long.
    public interface ILogTarget
    {
        void Write(DateTime time, string channel, LogLevel level, int id, string text);
    }
}
