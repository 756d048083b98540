using System.Collections.Generic;

namespace Quorvel.Tools.DemoHost
{
    // What went wrong in a run, each a bit of the exit status, so that a caller can
    // tell a camera that showed nothing from recorded playback that failed.
    internal sealed class Outcome
    {
        internal const int Success = 0;
        internal const int LiveFailed = 1;
        internal const int RecordedFailed = 2;
        internal const int CouldNotRun = 4;
        internal const int BadUsage = 64;

        private readonly List<string> faults = new List<string>();
        private int status = Success;

        internal int Status
        {
            get { return status; }
        }

        internal List<string> Faults
        {
            get { return faults; }
        }

        internal void Fail(int kind, string fault)
        {
            status |= kind;
            faults.Add(fault);
        }
    }
}
