using System;

namespace Quorvel.Video.Interfaces
{
    // Makes the proxies of one engine context, one per device.
    public interface IHttpProxyFactory
    {
        IHttpProxy CreateProxy(Uri baseUrl);
    }
}
