using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The engine's C ABI (bridge/abi/tarvo_abi.h). Every function returns a status
    // and, on failure, a UTF-8 message that NativeCall frees. Strings go in as
    // NUL-terminated UTF-8 byte arrays (Utf8.ToNative).
    internal static class NativeMethods
    {
        private const string Library = "tarvo";

        internal const int Ok = 0;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void AdapterAdder(IntPtr user, IntPtr description);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void LogWrite(IntPtr user, ulong time, IntPtr channel, int level, int id,
                                        IntPtr text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void LogRelease(IntPtr user);

        [DllImport(Library)] internal static extern int tarvo_version(out int major, out int minor, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_message_free(IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_shared_new(out IntPtr cell, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_shared_free(IntPtr cell);
        [DllImport(Library)] internal static extern int tarvo_shared_reset(NativeCell cell, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_shared_assign(NativeCell target, NativeCell source, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_shared_is_null(NativeCell cell, out int isNull, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_shared_get(NativeCell cell, out IntPtr objectAddress, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_context_create(NativeCell cell, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_run(NativeCell context, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_stop(NativeCell context, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_get_reactor(NativeCell context, NativeCell reactor, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_add_trust_anchors(NativeCell context, byte[] path, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_context_audio_available(NativeCell context, out int available, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_get_global_volume(NativeCell context, out double volume, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_set_global_volume(NativeCell context, double volume, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_get_gpu_enabled(NativeCell context, out int enabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_set_gpu_enabled(NativeCell context, int enabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_get_max_gpu_decoders(NativeCell context, out int maximum, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_set_max_gpu_decoders(NativeCell context, int maximum, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_get_gpu_adapter_id(NativeCell context, out int adapter, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_set_gpu_adapter_id(NativeCell context, int adapter, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_context_write_diagnostics(NativeCell context, byte[] path, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_adapters(AdapterAdder add, IntPtr user, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_reactor_lock(IntPtr reactor, out IntPtr held, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_reactor_unlock(IntPtr held, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_delegate_adapter_new(IntPtr entry, out IntPtr adapter, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_delegate_adapter_reset(IntPtr adapter);
        [DllImport(Library)] internal static extern void tarvo_delegate_adapter_delete(IntPtr adapter);

        [DllImport(Library)] internal static extern int tarvo_crc32_new(out IntPtr crc, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_crc32_delete(IntPtr crc);
        [DllImport(Library)] internal static extern int tarvo_crc32_update(Crc32Ptr crc, IntPtr bytes, UIntPtr length, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_crc32_value(Crc32Ptr crc, out uint value, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_log_add_debugger_writer(out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_add_target(LogWrite write, LogRelease release, IntPtr user, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_disarm_targets(out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_set_level(byte[] channel, int level, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_set_root_level(int level, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_reset_levels(out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_log_write(byte[] channel, int level, byte[] text, out IntPtr message);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TokenRequest(IntPtr user, ulong request);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void Release(IntPtr user);

        [DllImport(Library)] internal static extern int tarvo_token_requester_create(NativeCell context, TokenRequest request, Release release, IntPtr user, NativeCell requester, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_token_requester_answer(NativeCell requester, ulong request, int success, byte[] token, long validity, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_token_requesters_disarm(out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_backchannel_requests_new(out IntPtr requests, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_backchannel_requests_delete(IntPtr requests);
        [DllImport(Library)] internal static extern int tarvo_backchannel_requests_add(IntPtr requests, byte[] cameraId, NativeCell requester, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_audio_backchannel_create(NativeCell context, byte[] host, int secure, IntPtr requests, int codecType, uint sampleRate, NativeCell backchannel, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_audio_backchannel_send(NativeCell backchannel, ulong time, byte[] bytes, UIntPtr length, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_stream_controller_create(NativeCell context, byte[] host, int secure, byte[] cameraId, byte[] streamName, byte[] rtspUrl, uint syncId, NativeCell requester, NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_ptz_client_create(NativeCell context, byte[] host, int secure, byte[] cameraId, NativeCell ptz, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_ptz_client_start_connect(NativeCell ptz, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_ptz_client_set_bearer_token(NativeCell ptz, byte[] token, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_ptz_client_move(NativeCell ptz, int hasPan, double pan, int hasTilt, double tilt, int hasZoom, double zoom, out IntPtr message);
    }
}
