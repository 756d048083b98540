using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo.Tests
{
    // The engine's test controls (bridge/abi/tarvo_testing_abi.h), which only the
    // testing library exports. The managed build maps the API's library to that one
    // too, so the controls reach the engine the API calls run in.
    internal static class TestingNativeMethods
    {
        private const string Library = "tarvo_testing";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TokenAnswer(IntPtr user, int index, int success, IntPtr token, long validity);

        [DllImport(Library)] internal static extern int tarvo_testing_log_on_new_thread(byte[] channel, int level, byte[] text, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_fail_call(byte[] function, byte[] text, int times, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_call_delegate(DelegateAdapterPtr adapter, int form, uint argument, int onNewThread, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_dummy_windows(out int windows, out int registrations, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_set_video_adapters(int count, int unreadable, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_fail_sound_device(int times, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_token_probe_new(out IntPtr probe, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_testing_token_probe_delete(IntPtr probe);
        [DllImport(Library)] internal static extern int tarvo_testing_token_probe_request(IntPtr probe, NativeCell requester, out int index, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_token_probe_abandon(IntPtr probe, int index, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_token_probe_answers(IntPtr probe, TokenAnswer add, IntPtr user, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_video_stream_show_picture(NativeCell context, NativeCell stream, int width, int height, int seed, ulong time, byte[] converted, ulong size, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_fail_direct3d(int call, uint result, int times, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_read_render_target(IntPtr target, out int width, out int height, uint[] pixels, int capacity, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_testing_stream_controller_start_live(NativeCell controller, out IntPtr message);
    }
}
