namespace Quorvel.Video.Tarvo.Native
{
    // Marker types of the natives behind an HttpProxy.
    internal sealed class HttpServer
    {
        private HttpServer()
        {
        }
    }

    internal sealed class NetHttpClient
    {
        private NetHttpClient()
        {
        }
    }

    internal sealed class HttpReverseProxy
    {
        private HttpReverseProxy()
        {
        }
    }
}
