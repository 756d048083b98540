using System;
using System.Net;

namespace Quorvel.Video.Interfaces
{
    // A local reverse proxy to one device: the host points a web view at
    // 127.0.0.1:ListeningPort, and the proxy adds the device's credentials and
    // cookies, which the web view never holds.
    public interface IHttpProxy : IDisposable
    {
        int ListeningPort { get; }
        void SetCredentials(string username, string password);
        void AddCookies(CookieCollection cookies);
    }
}
