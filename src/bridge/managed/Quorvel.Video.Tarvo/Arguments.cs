using System;
using System.Windows;

namespace Quorvel.Video.Tarvo
{
    // The checks a public member makes of the host's arguments before anything
    // reaches native code, so that a bad value is refused where it is given, as the
    // .NET exception a host expects, rather than accepted and failing later.
    internal static class Arguments
    {
        // Fast and slow enough for any recorder's playback in either direction; far
        // beyond it the clock's scaled durations lose all meaning.
        internal const double MaxSpeed = 1024.0;

        // The largest surface side a Direct3D 9 device offers for a render target.
        internal const int MaxSurfaceSide = 16384;

        internal static T NotNull<T>(T value, string name) where T : class
        {
            if (value == null)
            {
                throw new ArgumentNullException(name);
            }
            return value;
        }

        internal static double Speed(double speed, string name)
        {
            if (double.IsNaN(speed) || Math.Abs(speed) > MaxSpeed)
            {
                throw new ArgumentOutOfRangeException(name, speed, "A playback speed is a finite number from -" + MaxSpeed + " to " + MaxSpeed);
            }
            return speed;
        }

        // A part of the frame: not empty, inside 0..1 on both axes.
        internal static Rect ViewPort(Rect viewPort, string name)
        {
            var inside = !viewPort.IsEmpty && viewPort.Width > 0 && viewPort.Height > 0 &&
                         viewPort.Left >= 0 && viewPort.Top >= 0 && viewPort.Right <= 1 && viewPort.Bottom <= 1;
            if (!inside)
            {
                throw new ArgumentOutOfRangeException(name, viewPort, "A view port is a non-empty rectangle within 0..1 on both axes");
            }
            return viewPort;
        }

        // A rectangle in pixels whose every edge is a 32-bit number.
        internal static Rect PixelRectangle(Rect rectangle, string name)
        {
            var representable = !rectangle.IsEmpty && InIntRange(rectangle.Left) && InIntRange(rectangle.Top) &&
                                InIntRange(rectangle.Right) && InIntRange(rectangle.Bottom);
            if (!representable)
            {
                throw new ArgumentOutOfRangeException(name, rectangle, "A position is a rectangle of whole pixels within the 32-bit range");
            }
            return rectangle;
        }

        internal static int SurfaceSide(int side, string name)
        {
            if (side < 1 || side > MaxSurfaceSide)
            {
                throw new ArgumentOutOfRangeException(name, side, "A surface side is from 1 to " + MaxSurfaceSide + " pixels");
            }
            return side;
        }

        internal static double SurfaceSide(double side, string name)
        {
            if (double.IsNaN(side) || side < 1 || side > MaxSurfaceSide)
            {
                throw new ArgumentOutOfRangeException(name, side, "A surface side is from 1 to " + MaxSurfaceSide + " pixels");
            }
            return side;
        }

        internal static int LogLevel(int level, string name)
        {
            if (level < 1 || level > 7)
            {
                throw new ArgumentOutOfRangeException(name, level, "A log level is from 1 (Fatal) to 7 (Spam)");
            }
            return level;
        }

        // The device a proxy relays to: an absolute http or https address.
        internal static Uri WebAddress(Uri address, string name)
        {
            NotNull(address, name);
            if (!address.IsAbsoluteUri || (address.Scheme != Uri.UriSchemeHttp && address.Scheme != Uri.UriSchemeHttps))
            {
                throw new ArgumentException("A proxy relays to an http or https address", name);
            }
            return address;
        }

        private static bool InIntRange(double value)
        {
            return !double.IsNaN(value) && value >= int.MinValue && value <= int.MaxValue;
        }
    }
}
