using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The C ABI of playback groups (bridge/abi/tarvo_abi.h); every call is made under
    // the reactor lock.
    internal static class PlaybackGroupNativeMethods
    {
        private const string Library = "tarvo";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void Completion(IntPtr user, ulong operation, int success);

        [StructLayout(LayoutKind.Sequential)]
        internal struct Status
        {
            internal int State;
            internal int Paused;
            internal int Live;
            internal double Speed;
            internal ulong PlaybackTime;
        }

        [DllImport(Library)] internal static extern int tarvo_playback_group_create(NativeCell context, Completion completion, IntPtr user, NativeCell group, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_set_state_handler(NativeCell group, IntPtr adapter, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_add(NativeCell group, NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_remove(NativeCell group, NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_set_index(NativeCell group, NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_start_live(NativeCell group, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_start(NativeCell group, ulong operation, ulong time, int skipToNext, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_step(NativeCell group, ulong operation, int direction, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_set_paused(NativeCell group, int paused, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_set_speed(NativeCell group, double speed, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_reset(NativeCell group, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_playback_group_get_status(NativeCell group, out Status status, out IntPtr message);
    }
}

namespace Quorvel.Video.Tarvo.Native
{
    // Marker type of a playback group's native half.
    internal sealed class PlaybackGroup
    {
        private PlaybackGroup()
        {
        }
    }
}
