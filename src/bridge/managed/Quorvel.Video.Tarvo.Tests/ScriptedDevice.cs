using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace Quorvel.Video.Tarvo.Tests
{
    // A device's web server on 127.0.0.1 that records every request head it gets and
    // answers each with the response its script makes from the head. Requests carry
    // no body; connections stay open for further requests.
    internal sealed class ScriptedDevice : IDisposable
    {
        private const int MaxHeadBytes = 64 * 1024;

        private readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        private readonly Func<string, string> script;
        private readonly List<string> heads = new List<string>();
        private readonly List<TcpClient> clients = new List<TcpClient>();
        private readonly Thread acceptor;

        internal ScriptedDevice(Func<string, string> script)
        {
            this.script = script;
            listener.Start();
            acceptor = new Thread(Accept) { IsBackground = true };
            acceptor.Start();
        }

        internal string Authority
        {
            get { return "127.0.0.1:" + ((IPEndPoint)listener.LocalEndpoint).Port; }
        }

        internal Uri BaseUrl
        {
            get { return new Uri("http://" + Authority + "/"); }
        }

        internal List<string> Heads
        {
            get
            {
                lock (heads)
                {
                    return new List<string>(heads);
                }
            }
        }

        // A response with a text body and the given extra head fields.
        internal static string Answer(int status, string reason, string body, string fields = "")
        {
            return "HTTP/1.1 " + status + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                   Encoding.UTF8.GetByteCount(body) + "\r\n" + fields + "\r\n" + body;
        }

        public void Dispose()
        {
            listener.Stop();
            lock (clients)
            {
                foreach (var client in clients)
                {
                    client.Close();
                }
            }
            acceptor.Join(WebView.Deadline);
        }

        private void Accept()
        {
            try
            {
                while (true)
                {
                    var client = listener.AcceptTcpClient();
                    lock (clients)
                    {
                        clients.Add(client);
                    }
                    new Thread(() => Serve(client)) { IsBackground = true }.Start();
                }
            }
            catch (SocketException)
            {
                // The listener was stopped.
            }
            catch (ObjectDisposedException)
            {
            }
        }

        private void Serve(TcpClient client)
        {
            try
            {
                var stream = client.GetStream();
                string head;
                while ((head = ReadHead(stream)) != null)
                {
                    lock (heads)
                    {
                        heads.Add(head);
                    }
                    var response = Encoding.UTF8.GetBytes(script(head));
                    stream.Write(response, 0, response.Length);
                }
            }
            catch (IOException)
            {
            }
            catch (ObjectDisposedException)
            {
            }
            finally
            {
                client.Close();
            }
        }

        // The head up to its empty line; null at the end of the stream.
        private static string ReadHead(Stream stream)
        {
            var head = new StringBuilder();
            while (head.Length < MaxHeadBytes)
            {
                var next = stream.ReadByte();
                if (next < 0)
                {
                    return null;
                }
                head.Append((char)next);
                if (head.Length >= 4 && head.ToString(head.Length - 4, 4) == "\r\n\r\n")
                {
                    return head.ToString();
                }
            }
            throw new IOException("request head too long");
        }
    }
}
