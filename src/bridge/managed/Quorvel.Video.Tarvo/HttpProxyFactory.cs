using System;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo
{
    // Makes the HTTP proxies of one context.
    public class HttpProxyFactory : IHttpProxyFactory
    {
        private readonly TarvoContext tarvoContext;

        // A host context of another type fails the cast.
        public HttpProxyFactory(ITarvoContext context)
        {
            tarvoContext = (TarvoContext)context;
        }

        public IHttpProxy CreateProxy(Uri baseUrl)
        {
            tarvoContext.CheckAlive();
            return new HttpProxy(Arguments.WebAddress(baseUrl, "baseUrl"), tarvoContext);
        }
    }
}
