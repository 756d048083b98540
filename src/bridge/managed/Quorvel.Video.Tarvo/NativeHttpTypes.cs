namespace Quorvel.Video.Tarvo.Native
{
    // Marker types of the natives behind an HttpProxy.
    public sealed class HttpServer
    {
        private HttpServer()
        {
        }
    }

    public sealed class NetHttpClient
    {
        private NetHttpClient()
        {
        }
    }

    public sealed class HttpReverseProxy
    {
        private HttpReverseProxy()
        {
        }
    }
}
