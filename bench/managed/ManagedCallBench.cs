using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using Quorvel.Video.Tarvo;

// The cost of one managed call that takes the reactor lock and returns, against an
// empty P/Invoke into the same library, measured in alternating rounds of one run.
// Usage: ManagedCallBench.exe <seconds>. Prints "ours_per_s=<n> reference_per_s=<n>".
internal static class ManagedCallBench
{
    private const int CallsPerRound = 20000;

    [DllImport("tarvo")]
    private static extern void tarvo_delegate_adapter_reset(IntPtr adapter);

    private static int Main(string[] arguments)
    {
        var seconds = arguments.Length > 0 ? double.Parse(arguments[0], System.Globalization.CultureInfo.InvariantCulture) : 1.0;
        using (var context = new TarvoContext())
        {
            // Warm both paths up (JIT, first P/Invoke binding).
            Round(() => { using (context.LockReactor()) { } });
            Round(() => tarvo_delegate_adapter_reset(IntPtr.Zero));
            double oursSeconds = 0;
            double referenceSeconds = 0;
            long rounds = 0;
            do
            {
                oursSeconds += Round(() => { using (context.LockReactor()) { } });
                referenceSeconds += Round(() => tarvo_delegate_adapter_reset(IntPtr.Zero));
                ++rounds;
            }
            while (oursSeconds + referenceSeconds < seconds);
            var calls = (double)rounds * CallsPerRound;
            Console.WriteLine(string.Format(System.Globalization.CultureInfo.InvariantCulture,
                "ours_per_s={0:F0} reference_per_s={1:F0}", calls / oursSeconds, calls / referenceSeconds));
        }
        return 0;
    }

    private static double Round(Action call)
    {
        var watch = Stopwatch.StartNew();
        for (var i = 0; i < CallsPerRound; ++i)
        {
            call();
        }
        return watch.Elapsed.TotalSeconds;
    }
}
