using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Security;
using System.Threading.Tasks;
using Quorvel.Core;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // The host's way to devices through the cloud service: the native service login,
    // service client and client factory, and one device connection per device of a
    // company, shared by the device's streams, PTZ clients and back channels.
    public class CloudSession : ICloudSession
    {
        // The engine's connection types that need no connect.
        private const int LocalType = 1;
        private const int PeerToPeerType = 3;

        private readonly SharedPtr<CloudClientFactory> clientFactory = new SharedPtr<CloudClientFactory>();
        private readonly SharedPtr<CloudServiceClient> serviceClient = new SharedPtr<CloudServiceClient>();
        // Keyed by device and company: two companies may use the same device id for
        // devices of their own.
        private readonly Dictionary<Tuple<string, string>, CloudDeviceState> deviceMap = new Dictionary<Tuple<string, string>, CloudDeviceState>();
        // The host's permission is per device id, for every company's device of that id.
        private readonly Dictionary<string, bool> allowIceMap = new Dictionary<string, bool>();
        // Connects still waiting for their answer; abandoned when the session goes.
        private readonly HashSet<CloudDeviceConnectHelper> connecting = new HashSet<CloudDeviceConnectHelper>();
        private readonly TarvoContext tarvoContext;
        private readonly Uri loginUrl;
        private SharedPtr<Reactor> reactor;
        private volatile bool disposed;

        public CloudSession(ITarvoContext context, Uri loginUrl, IAuthSession authSession, string sessionId, string stunServerName)
        {
            tarvoContext = (TarvoContext)context;
            tarvoContext.CheckAlive();
            this.loginUrl = loginUrl;
            var token = CopyToken(authSession);
            try
            {
                var nativeSession = Utf8.ToNative(sessionId ?? string.Empty);
                var nativeUrl = Utf8.ToNative(Conversions.toNative(loginUrl));
                var nativeStun = Utf8.ToNative(stunServerName ?? string.Empty);
                reactor = tarvoContext.getReactor();
                using (new ScopedReactorLock(reactor))
                using (var nativeContext = tarvoContext.getNativeContext())
                {
                    IntPtr message;
                    var status = CloudNativeMethods.tarvo_cloud_session_create(nativeContext.Cell, nativeUrl, token, nativeSession, nativeStun, serviceClient.Cell, clientFactory.Cell, out message);
                    NativeCall.Translated(status, message);
                }
            }
            finally
            {
                Array.Clear(token, 0, token.Length);
            }
        }

        ~CloudSession()
        {
            Dispose(false);
        }

        public Uri LoginUrl
        {
            get
            {
                CheckAlive();
                return loginUrl;
            }
        }

        // Connected devices (local or peer-to-peer) answer at once; others connect,
        // and a failed login answers NotConnected.
        public Task<VideoConnectionType> ConnectToDevice(string deviceId, string companyId)
        {
            CheckAlive();
            CloudDeviceConnectHelper helper;
            using (new ScopedReactorLock(reactor))
            {
                var state = getDeviceState(deviceId, companyId);
                var connection = state.getDeviceConnection();
                var type = CloudDeviceConnectHelper.NativeType(connection);
                if (type == LocalType || type == PeerToPeerType)
                {
                    connection.Dispose();
                    return Task.FromResult(CloudDeviceConnectHelper.MapType(type));
                }
                helper = new CloudDeviceConnectHelper(tarvoContext, connection, Forget);
                lock (connecting)
                {
                    connecting.Add(helper);
                }
                var task = helper.Connect();
                GC.KeepAlive(this);
                return task;
            }
        }

        // A changed permission disconnects the device's connections, so that the next
        // connect decides afresh; a running connect is cancelled.
        public void SetAllowIce(string deviceId, bool allowIce)
        {
            CheckAlive();
            using (new ScopedReactorLock(reactor))
            {
                allowIceMap[deviceId] = allowIce;
                foreach (var entry in deviceMap)
                {
                    if (entry.Key.Item1 != deviceId)
                    {
                        continue;
                    }
                    using (var connection = entry.Value.getDeviceConnection())
                    {
                        IntPtr message;
                        NativeCall.Translated(CloudNativeMethods.tarvo_cloud_device_connection_set_allow_ice(connection.Cell, allowIce ? 1 : 0, out message), message);
                    }
                }
            }
            GC.KeepAlive(this);
        }

        // Sent with every later service request and with the relays' sign-on.
        public void AddHttpHeader(string name, string value)
        {
            CheckAlive();
            var nativeName = Utf8.ToNative(name);
            var nativeValue = Utf8.ToNative(value);
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                NativeCall.Translated(CloudNativeMethods.tarvo_cloud_session_add_header(serviceClient.Cell, nativeName, nativeValue, out message), message);
            }
            GC.KeepAlive(this);
        }

        // The state of the device of that company, made on first use.
        internal CloudDeviceState getDeviceState(string deviceId, string companyId)
        {
            CheckAlive();
            using (new ScopedReactorLock(reactor))
            {
                var key = Tuple.Create(deviceId, companyId);
                CloudDeviceState state;
                if (deviceMap.TryGetValue(key, out state))
                {
                    return state;
                }
                bool allowIce;
                if (deviceId == null || !allowIceMap.TryGetValue(deviceId, out allowIce))
                {
                    allowIce = true;
                }
                var nativeDevice = Utf8.ToNative(deviceId);
                var nativeCompany = Utf8.ToNative(companyId);
                var connection = new SharedPtr<CloudDeviceConnection>();
                using (var nativeContext = tarvoContext.getNativeContext())
                {
                    IntPtr message;
                    var status = CloudNativeMethods.tarvo_cloud_device_connection_create(nativeContext.Cell, serviceClient.Cell, clientFactory.Cell, nativeDevice, nativeCompany, allowIce ? 1 : 0, connection.Cell, out message);
                    if (status != NativeMethods.Ok)
                    {
                        connection.Dispose();
                        NativeCall.Translated(status, message);
                    }
                }
                state = new CloudDeviceState(connection);
                deviceMap.Add(key, state);
                GC.KeepAlive(this);
                return state;
            }
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        protected virtual void Dispose(bool disposing)
        {
            disposed = true;
            try
            {
                Release();
                if (disposing)
                {
                    serviceClient.Dispose();
                    clientFactory.Dispose();
                    reactor.Dispose();
                }
            }
            catch (Exception) when (!disposing)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        // The token's UTF-16 code units narrowed to their low 8 bits; empty when there
        // is none or it cannot be read. The unmanaged copy is zeroed and freed at once.
        private static byte[] CopyToken(IAuthSession authSession)
        {
            var unmanaged = IntPtr.Zero;
            try
            {
                if (authSession == null)
                {
                    return new byte[1];
                }
                var secure = ((TokenAuthSession)authSession).Token;
                var length = secure.Length;
                unmanaged = Marshal.SecureStringToGlobalAllocUnicode(secure);
                var narrowed = new byte[length + 1];
                for (var i = 0; i < length; ++i)
                {
                    narrowed[i] = (byte)(Marshal.ReadInt16(unmanaged, 2 * i) & 0xff);
                }
                return narrowed;
            }
            catch (Exception)
            {
                return new byte[1];
            }
            finally
            {
                if (unmanaged != IntPtr.Zero)
                {
                    Marshal.ZeroFreeGlobalAllocUnicode(unmanaged);
                }
            }
        }

        private void Forget(CloudDeviceConnectHelper helper)
        {
            lock (connecting)
            {
                connecting.Remove(helper);
            }
        }

        private void Release()
        {
            if (reactor == null)
            {
                return;
            }
            using (new ScopedReactorLock(reactor))
            {
                List<CloudDeviceConnectHelper> waiting;
                lock (connecting)
                {
                    waiting = new List<CloudDeviceConnectHelper>(connecting);
                }
                foreach (var helper in waiting)
                {
                    helper.Abandon();
                }
                clientFactory.reset();
                foreach (var state in deviceMap.Values)
                {
                    state.reset();
                }
            }
        }

        private void CheckAlive()
        {
            Disposal.Check(disposed, this, tarvoContext);
        }
    }
}
