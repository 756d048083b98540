using System;
using System.Globalization;
using System.IO;

namespace Quorvel.Tools.DemoHost
{
    // The demo host's command line. Every option has a default beside the built
    // program, so the demo runs without any.
    internal sealed class DemoOptions
    {
        internal const string Usage =
            "usage: mono TarvoDemoHost.exe [--output DIR] [--seconds N] [--simulator PATH]\n" +
            "  --output DIR      where the PNG files and diagnostics.json go (default: ../demo beside the program)\n" +
            "  --seconds N       how long the cameras play live, 1 to 600 (default: 5)\n" +
            "  --simulator PATH  the device simulator program (default: ../tools/tarvo_device_simulator)\n";

        private const int MaxSeconds = 600;

        internal string OutputFolder { get; private set; }

        internal TimeSpan LiveTime { get; private set; }

        internal string SimulatorPath { get; private set; }

        internal bool HelpWanted { get; private set; }

        // The options of `arguments` over the defaults beside `programFolder`; throws
        // ArgumentException with a message for the user on a bad one.
        internal static DemoOptions Parse(string[] arguments, string programFolder)
        {
            var options = new DemoOptions
            {
                OutputFolder = Path.GetFullPath(Path.Combine(programFolder, "..", "demo")),
                LiveTime = TimeSpan.FromSeconds(5),
                SimulatorPath = Path.GetFullPath(Path.Combine(programFolder, "..", "tools", "tarvo_device_simulator")),
            };
            for (var i = 0; i < arguments.Length; i++)
            {
                var name = arguments[i];
                if (name == "--help" || name == "-h")
                {
                    options.HelpWanted = true;
                    continue;
                }
                if (name != "--output" && name != "--seconds" && name != "--simulator")
                {
                    throw new ArgumentException("unknown option \"" + name + "\"");
                }
                if (i + 1 == arguments.Length)
                {
                    throw new ArgumentException(name + " wants a value");
                }
                options.Apply(name, arguments[++i]);
            }
            return options;
        }

        private void Apply(string name, string value)
        {
            if (name == "--output")
            {
                OutputFolder = Path.GetFullPath(value);
            }
            else if (name == "--simulator")
            {
                SimulatorPath = Path.GetFullPath(value);
            }
            else
            {
                int seconds;
                if (!int.TryParse(value, NumberStyles.None, CultureInfo.InvariantCulture, out seconds) || seconds < 1 || seconds > MaxSeconds)
                {
                    throw new ArgumentException("--seconds wants a number from 1 to " + MaxSeconds + ", not \"" + value + "\"");
                }
                LiveTime = TimeSpan.FromSeconds(seconds);
            }
        }
    }
}
