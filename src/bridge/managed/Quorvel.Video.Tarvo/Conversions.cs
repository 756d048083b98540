using System;
using System.Net;
using System.Net.Sockets;
using System.Windows;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo
{
    // Values between their .NET and native forms. Native Time is microseconds since
    // 1970-01-01 UTC as an unsigned 64-bit count (0 none, all bits set never);
    // Duration is signed microseconds.
    internal static class Conversions
    {
        private const long EpochTicks = 621355968000000000;
        private const long TicksPerMicrosecond = 10;

        public const ulong MaxTime = ulong.MaxValue;

        // A local time is taken to UTC first; an unspecified one counts as UTC. Times
        // before 1970 give the minimum Time and the largest DateTime the maximum.
        public static ulong toNative(DateTime time)
        {
            if (time == DateTime.MaxValue)
            {
                return MaxTime;
            }
            var utc = time.Kind == DateTimeKind.Local ? time.ToUniversalTime() : time;
            var ticks = utc.Ticks - EpochTicks;
            return ticks <= 0 ? 0 : (ulong)(ticks / TicksPerMicrosecond);
        }

        // Time 0 gives null; a Time beyond the last DateTime (the maximum among them)
        // gives the largest DateTime, of kind UTC like every other result.
        public static DateTime? fromNative(ulong time)
        {
            if (time == 0)
            {
                return null;
            }
            var lastMicros = (ulong)((DateTime.MaxValue.Ticks - EpochTicks) / TicksPerMicrosecond);
            if (time > lastMicros)
            {
                return DateTime.SpecifyKind(DateTime.MaxValue, DateTimeKind.Utc);
            }
            return new DateTime((long)time * TicksPerMicrosecond + EpochTicks, DateTimeKind.Utc);
        }

        public static long toNative(TimeSpan duration)
        {
            return duration.Ticks / TicksPerMicrosecond;
        }

        // Durations beyond TimeSpan's range give its largest or smallest value.
        public static TimeSpan fromNative(long micros)
        {
            if (micros > TimeSpan.MaxValue.Ticks / TicksPerMicrosecond)
            {
                return TimeSpan.MaxValue;
            }
            if (micros < TimeSpan.MinValue.Ticks / TicksPerMicrosecond)
            {
                return TimeSpan.MinValue;
            }
            return TimeSpan.FromTicks(micros * TicksPerMicrosecond);
        }

        public static NativeRect toNative(Rect rect)
        {
            return new NativeRect { left = (int)rect.Left, top = (int)rect.Top, right = (int)rect.Right, bottom = (int)rect.Bottom };
        }

        public static Rect fromNative(NativeRect rect)
        {
            return new Rect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        }

        public static NativeViewPort toNativeViewPort(Rect rect)
        {
            return new NativeViewPort { left = rect.Left, top = rect.Top, right = rect.Right, bottom = rect.Bottom };
        }

        public static Rect fromNative(NativeViewPort rect)
        {
            return new Rect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        }

        public static NativeSize toNative(Size size)
        {
            return new NativeSize { width = (int)size.Width, height = (int)size.Height };
        }

        public static Size fromNative(NativeSize size)
        {
            return new Size(size.width, size.height);
        }

        public static NativePoint toNative(Point point)
        {
            return new NativePoint { x = (int)point.X, y = (int)point.Y };
        }

        public static Point fromNative(NativePoint point)
        {
            return new Point(point.x, point.y);
        }

        // The text of the URL; the empty string for null.
        public static string toNative(Uri uri)
        {
            return uri == null ? string.Empty : uri.OriginalString;
        }

        public static Uri uriFromNative(string text)
        {
            return new Uri(text);
        }

        // IPv4 and IPv6 end points keep their address and port; any other family is
        // an empty address.
        public static NativeSocketAddress toNative(IPEndPoint endPoint)
        {
            var result = new NativeSocketAddress();
            if (endPoint == null)
            {
                return result;
            }
            var family = endPoint.AddressFamily;
            if (family != AddressFamily.InterNetwork && family != AddressFamily.InterNetworkV6)
            {
                return result;
            }
            var bytes = endPoint.Address.GetAddressBytes();
            if (bytes.Length > NativeSocketAddress.MaxAddressBytes)
            {
                return result;
            }
            result.type = family == AddressFamily.InterNetwork ? 2 : 23;
            result.address = bytes;
            result.port = endPoint.Port;
            return result;
        }

        // Null for an empty address or any type other than IPv4 and IPv6.
        public static IPEndPoint fromNative(NativeSocketAddress address)
        {
            if (address == null || (address.type != 2 && address.type != 23))
            {
                return null;
            }
            return new IPEndPoint(new IPAddress(address.address), address.port);
        }

        public static int toNative(FillMode mode)
        {
            return mode == FillMode.Fill ? 1 : 0;
        }

        public static FillMode fillModeFromNative(int mode)
        {
            return mode == 1 ? FillMode.Fill : FillMode.Fit;
        }

        public static int toNative(PlaybackState state)
        {
            var number = (int)state;
            return number >= 1 && number <= 3 ? number : 0;
        }

        public static PlaybackState playbackStateFromNative(int state)
        {
            return state >= 1 && state <= 3 ? (PlaybackState)state : PlaybackState.NotStarted;
        }

        public static int toNative(MediaStatus status)
        {
            var number = (int)status;
            return number >= 1 && number <= 4 ? number : 0;
        }

        public static MediaStatus mediaStatusFromNative(int status)
        {
            return status >= 1 && status <= 4 ? (MediaStatus)status : MediaStatus.Idle;
        }

        // The engine's stream errors by their number, each to the host's error of the
        // same meaning; an error the host does not know is an unknown one.
        private static readonly MediaErrorType[] mediaErrors = {
            MediaErrorType.NoError,            // 0
            MediaErrorType.UnknownError,       // 1
            MediaErrorType.ConnectFailed,      // 2
            MediaErrorType.ConnectionLost,     // 3
            MediaErrorType.SenderError,        // 4
            MediaErrorType.DecodeError,        // 5
            MediaErrorType.NotAuthorized,      // 6
            MediaErrorType.StreamLimitReached, // 7
        };

        public static MediaErrorType mediaErrorFromNative(int error)
        {
            return error >= 0 && error < mediaErrors.Length ? mediaErrors[error] : MediaErrorType.UnknownError;
        }

        // Native 2 is relayed and 3 peer-to-peer; the host numbers them the other way.
        public static VideoConnectionType connectionTypeFromNative(int type)
        {
            switch (type)
            {
                case 0:
                    return (VideoConnectionType)0;
                case 2:
                    return (VideoConnectionType)3;
                case 3:
                    return (VideoConnectionType)2;
                default:
                    return (VideoConnectionType)1;
            }
        }

        public static int toNative(TextureFilterType filter)
        {
            var number = (int)filter;
            return number == 1 || number == 2 ? number : 0;
        }

        public static TextureFilterType textureFilterFromNative(int filter)
        {
            return filter == 1 || filter == 2 ? (TextureFilterType)filter : TextureFilterType.Point;
        }

        // A log record's time: the default DateTime for none.
        internal static DateTime LogTime(ulong time)
        {
            return time == 0 ? default(DateTime) : fromNative(time).Value;
        }
    }
}
