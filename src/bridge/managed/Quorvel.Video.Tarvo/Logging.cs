using System;
using System.Runtime.InteropServices;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo
{
    // The engine's logging as the host sets it up: writers and levels per channel.
    // No member takes the reactor lock or translates failures.
    public class Logging
    {
        internal const string BridgeChannel = "tarvobridge";

        // One entry for all host targets; the user pointer is a GC handle to the target.
        private static readonly NativeMethods.LogWrite WriteEntry = WriteRecord;
        private static readonly NativeMethods.LogRelease ReleaseEntry = ReleaseTarget;

        static Logging()
        {
            // The engine's writers outlive the runtime (they go when the library is
            // unloaded); from here on they must not call into it.
            AppDomain.CurrentDomain.ProcessExit += (sender, args) => DisarmTargets();
            AppDomain.CurrentDomain.DomainUnload += (sender, args) => DisarmTargets();
        }

        public Logging()
        {
        }

        public static void AddWinDbgWriter()
        {
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_log_add_debugger_writer(out message), message);
        }

        // Adding the same target twice makes it receive every record twice.
        public static void AddLogTarget(ILogTarget target)
        {
            var handle = GCHandle.Alloc(target);
            IntPtr message;
            var status = NativeMethods.tarvo_log_add_target(WriteEntry, ReleaseEntry, GCHandle.ToIntPtr(handle), out message);
            if (status != NativeMethods.Ok)
            {
                handle.Free();
            }
            NativeCall.Untranslated(status, message);
        }

        public static void SetLogLevel(string channel, LogLevel level)
        {
            Arguments.LogLevel((int)level, "level");
            var name = Utf8.ToNative(channel);
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_log_set_level(name, (int)level, out message), message);
        }

        public static void SetLogLevel(LogLevel level)
        {
            Arguments.LogLevel((int)level, "level");
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_log_set_root_level((int)level, out message), message);
        }

        public static void ResetLogLevels()
        {
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_log_reset_levels(out message), message);
        }

        // A callback into managed code failed: logged, never thrown into native code.
        internal static void ReportCallbackFailure(Exception failure)
        {
            try
            {
                Write(BridgeChannel, LogLevel.Error, "Exception in a native callback: " + failure.GetType().FullName + ": " + failure.Message);
            }
            catch (Exception)
            {
                // Logging itself failed: there is nowhere left to report it.
            }
        }

        internal static void Write(string channel, LogLevel level, string text)
        {
            IntPtr message;
            var status = NativeMethods.tarvo_log_write(Utf8.ToNative(channel), (int)level, Utf8.ToNative(text), out message);
            NativeCall.Untranslated(status, message);
        }

        private static void DisarmTargets()
        {
            IntPtr message;
            NativeMethods.tarvo_log_disarm_targets(out message);
            NativeCall.TakeMessage(message);
        }

        // On the thread that logs. A target that throws is swallowed here: logging the
        // failure would bring it straight back to the same target.
        private static void WriteRecord(IntPtr user, ulong time, IntPtr channel, int level, int id, IntPtr text)
        {
            try
            {
                var target = (ILogTarget)GCHandle.FromIntPtr(user).Target;
                target.Write(Conversions.LogTime(time), Utf8.FromNative(channel), (LogLevel)level, id, Utf8.FromNative(text));
            }
            catch (Exception)
            {
            }
        }

        private static void ReleaseTarget(IntPtr user)
        {
            try
            {
                GCHandle.FromIntPtr(user).Free();
            }
            catch (Exception)
            {
            }
        }
    }
}
