using System;
using System.IO;

namespace Quorvel.Tools.DemoHost
{
    // The engine's demo host: a console program that uses the managed API the way a
    // desktop host does, against the device simulator, and says what it saw.
    internal static class Program
    {
        private static int Main(string[] arguments)
        {
            var folder = Path.GetDirectoryName(typeof(Program).Assembly.Location);
            DemoOptions options;
            try
            {
                options = DemoOptions.Parse(arguments, folder);
            }
            catch (ArgumentException e)
            {
                Console.Error.WriteLine("demo: " + e.Message);
                Console.Error.Write(DemoOptions.Usage);
                return Outcome.BadUsage;
            }
            if (options.HelpWanted)
            {
                Console.Write(DemoOptions.Usage);
                return Outcome.Success;
            }
            return new Demo(options).Run();
        }
    }
}
