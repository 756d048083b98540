namespace Quorvel.Video.Interfaces
{
    // A stream's averages over the last measuring window.
    public class StreamStats
    {
        public StreamStats(double averageBitRate, double averageFrameRate)
        {
            AverageBitRate = averageBitRate;
            AverageFrameRate = averageFrameRate;
        }

        public double AverageBitRate { get; private set; }
        public double AverageFrameRate { get; private set; }
    }
}
