using System;
using System.Net;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // A local reverse proxy to one device: a loopback HTTP server whose requests are
    // relayed to the device's base URL through an HTTP client of the proxy's own, to
    // which the host gives the device's credentials and cookies. Only requests whose
    // Host names the proxy's own address and port are relayed, so a page that
    // rebinds a name to the loopback address cannot borrow them; any local program
    // can still use the port.
    public class HttpProxy : IHttpProxy
    {
        internal const int MinPort = 45000;
        // One past the last port used.
        internal const int MaxPort = 45500;
        // Ports tried, one after the other, before construction gives up.
        internal const int MaxBindAttempts = 20;
        internal const string NoServerMessage = "Failed to create HTTP server for proxy";

        // Shared by every proxy of the process, so a new proxy starts where the last
        // one stopped. Proxies of different contexts do not share a reactor lock, so
        // the counter has a lock of its own.
        private static readonly object PortLock = new object();
        private static int nextPort = MinPort;

        private readonly Uri baseUrl;
        private readonly SharedPtr<NativeContext> nativeContext;
        private readonly SharedPtr<Reactor> reactor;
        private readonly SharedPtr<NetHttpClient> client = new SharedPtr<NetHttpClient>();
        private readonly SharedPtr<HttpServer> server = new SharedPtr<HttpServer>();
        private readonly SharedPtr<HttpReverseProxy> reverseProxy = new SharedPtr<HttpReverseProxy>();
        private int port;
        private bool haveCookieStore;
        private readonly TarvoContext owningContext;
        private volatile bool disposed;

        public HttpProxy(Uri baseUrl, TarvoContext context)
        {
            this.baseUrl = Arguments.WebAddress(baseUrl, "baseUrl");
            Arguments.NotNull(context, "context");
            context.CheckAlive();
            owningContext = context;
            var authority = Utf8.ToNative(baseUrl.Authority);
            var scheme = Utf8.ToNative(baseUrl.Scheme);
            nativeContext = context.getNativeContext();
            reactor = context.getReactor();
            // The natives are released only by this object's release step, under the
            // reactor lock, never by their holders' own finalizers.
            foreach (var holder in new IDisposable[] { nativeContext, reactor, client, server, reverseProxy })
            {
                GC.SuppressFinalize(holder);
            }
            try
            {
                using (new ScopedReactorLock(reactor))
                {
                    port = createServer();
                    IntPtr message;
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_client_create(nativeContext.Cell, client.Cell, out message), message);
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_reverse_proxy_create(nativeContext.Cell, client.Cell, authority, scheme, reverseProxy.Cell, out message), message);
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_server_set_request_handler(server.Cell, reverseProxy.Cell, out message), message);
                }
            }
            catch (Exception)
            {
                release();
                GC.SuppressFinalize(this);
                throw;
            }
        }

        ~HttpProxy()
        {
            try
            {
                release();
            }
            catch (Exception)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        public int ListeningPort
        {
            // Still the port after Dispose, for a host that checks it is closed.
            get { return port; }
        }

        // Digest, then Basic, answer the device's challenges with this user from the
        // next request on; a later call replaces both.
        public void SetCredentials(string username, string password)
        {
            CheckAlive();
            var nativeUser = Utf8.ToNative(username);
            var nativePassword = Utf8.ToNative(password);
            try
            {
                using (new ScopedReactorLock(reactor))
                {
                    IntPtr message;
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_client_set_credentials(nativeContext.Cell, client.Cell, nativeUser, nativePassword, out message), message);
                }
            }
            finally
            {
                // Only the native client keeps the credentials.
                Array.Clear(nativeUser, 0, nativeUser.Length);
                Array.Clear(nativePassword, 0, nativePassword.Length);
            }
        }

        // Every cookie becomes a session cookie of the device's host; its domain, path
        // and expiry are not used. From the first call on, cookies the device sets
        // stay in the proxy and no longer reach the web view.
        public void AddCookies(CookieCollection cookies)
        {
            CheckAlive();
            var host = Utf8.ToNative(baseUrl.Host);
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                if (!haveCookieStore)
                {
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_client_use_cookie_store(nativeContext.Cell, client.Cell, reverseProxy.Cell, out message), message);
                    haveCookieStore = true;
                }
                foreach (Cookie cookie in cookies)
                {
                    NativeCall.Translated(HttpProxyNativeMethods.tarvo_http_client_store_session_cookie(client.Cell, host, Utf8.ToNative(cookie.Name), Utf8.ToNative(cookie.Value), out message), message);
                }
            }
        }

        // The port closes and open connections and relayed requests end.
        public void Dispose()
        {
            release();
            GC.SuppressFinalize(this);
        }

        // The next port of the walk, wrapping from the end of the range to its start.
        private static int takePort()
        {
            lock (PortLock)
            {
                var taken = nextPort;
                nextPort = taken + 1 == MaxPort ? MinPort : taken + 1;
                return taken;
            }
        }

        // Runs inside the constructor's lock. A port that cannot be bound (another
        // live listener has it) is skipped for the next one.
        private int createServer()
        {
            for (var attempt = 0; attempt < MaxBindAttempts; ++attempt)
            {
                var candidate = takePort();
                IntPtr message;
                var status = HttpProxyNativeMethods.tarvo_http_server_create(nativeContext.Cell, candidate, server.Cell, out message);
                NativeCall.TakeMessage(message);
                if (status == NativeMethods.Ok)
                {
                    return candidate;
                }
            }
            throw new TarvoException(NoServerMessage);
        }

        private void release()
        {
            disposed = true;
            using (new ScopedReactorLock(reactor))
            {
                client.reset();
                reverseProxy.reset();
                server.reset();
                nativeContext.reset();
            }
            reactor.reset();
        }

        private void CheckAlive()
        {
            Disposal.Check(disposed, this, owningContext);
        }
    }
}
