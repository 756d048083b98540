using System;
using System.Threading;

namespace Quorvel.Video.Tarvo.Tests
{
    // The engine's test controls, for the failure paths.
    internal static class NativeFailure
    {
        // The next `times` calls of the named export fail with `text`.
        internal static void Inject(string export, string text, int times = 1)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_call(Utf8.ToNative(export), Utf8.ToNative(text), times, out message), message);
        }

        internal static void ClearAll()
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_call(null, null, 0, out message), message);
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_sound_device(0, out message), message);
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_set_video_adapters(1, -1, out message), message);
        }

        internal static void FailSoundDevice(int times)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_sound_device(times, out message), message);
        }

        internal static void SetVideoAdapters(int count, int unreadable)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_set_video_adapters(count, unreadable, out message), message);
        }

        internal static void DummyWindows(out int windows, out int registrations)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_dummy_windows(out windows, out registrations, out message), message);
        }

        // Polls `condition` until it holds or `timeout` passes; returns its last value.
        internal static bool WaitUntil(Func<bool> condition, TimeSpan timeout)
        {
            var deadline = DateTime.UtcNow + timeout;
            while (!condition())
            {
                if (DateTime.UtcNow > deadline)
                {
                    return false;
                }
                Thread.Sleep(5);
            }
            return true;
        }
    }
}
