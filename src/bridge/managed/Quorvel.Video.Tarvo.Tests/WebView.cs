using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net.Sockets;
using System.Text;

namespace Quorvel.Video.Tarvo.Tests
{
    // What a web view does with a proxy: raw HTTP/1.1 over a TCP client, or curl.
    internal static class WebView
    {
        internal static readonly TimeSpan Deadline = TimeSpan.FromSeconds(30);

        internal sealed class Response
        {
            internal int Status;
            internal string Head;
            internal byte[] Body;

            internal string Text
            {
                get { return Encoding.UTF8.GetString(Body); }
            }
        }

        // One request on a new connection, its response read by its Content-Length
        // or its chunks. (The server keeps the connection open after the response,
        // whatever the request's Connection field says.)
        internal static Response Get(int port, string path, string host = null, string extraFields = "")
        {
            var request = "GET " + path + " HTTP/1.1\r\nHost: " + (host ?? "127.0.0.1:" + port) +
                          "\r\n" + extraFields + "Connection: close\r\n\r\n";
            using (var client = Connect(port))
            {
                var stream = client.GetStream();
                var bytes = Encoding.ASCII.GetBytes(request);
                stream.Write(bytes, 0, bytes.Length);
                var head = ReadLine(stream, true);
                var response = new Response { Status = int.Parse(head.Split(' ')[1]), Head = head };
                string field;
                long length = 0;
                var chunked = false;
                while ((field = ReadLine(stream, false)) != "")
                {
                    response.Head += field + "\r\n";
                    var lower = field.ToLowerInvariant();
                    if (lower.StartsWith("content-length:"))
                    {
                        length = long.Parse(field.Substring(15).Trim());
                    }
                    chunked |= lower.StartsWith("transfer-encoding:") && lower.Contains("chunked");
                }
                var body = new MemoryStream();
                if (chunked)
                {
                    while ((length = Convert.ToInt64(ReadLine(stream, false).Split(';')[0].Trim(), 16)) > 0)
                    {
                        Copy(stream, body, length);
                        ReadLine(stream, false);
                    }
                }
                else
                {
                    Copy(stream, body, length);
                }
                response.Body = body.ToArray();
                return response;
            }
        }

        internal static TcpClient Connect(int port)
        {
            var client = new TcpClient();
            client.ReceiveTimeout = (int)Deadline.TotalMilliseconds;
            client.SendTimeout = (int)Deadline.TotalMilliseconds;
            client.Connect("127.0.0.1", port);
            return client;
        }

        // One line without its CRLF (with it when `keep`); the stream must not end.
        private static string ReadLine(Stream stream, bool keep)
        {
            var line = new StringBuilder();
            while (!line.ToString().EndsWith("\r\n", StringComparison.Ordinal))
            {
                var next = stream.ReadByte();
                if (next < 0)
                {
                    throw new EndOfStreamException("response ended early after: " + line);
                }
                line.Append((char)next);
            }
            return keep ? line.ToString() : line.ToString(0, line.Length - 2);
        }

        private static void Copy(Stream from, Stream to, long count)
        {
            var buffer = new byte[64 * 1024];
            while (count > 0)
            {
                var read = from.Read(buffer, 0, (int)Math.Min(buffer.Length, count));
                if (read <= 0)
                {
                    throw new EndOfStreamException("body ended early, " + count + " bytes missing");
                }
                to.Write(buffer, 0, read);
                count -= read;
            }
        }

        // curl with the given arguments; returns its standard output, fails the test
        // when it does not exit in time.
        internal static string Curl(params string[] arguments)
        {
            var all = new List<string> { "--silent", "--show-error", "--max-time", ((int)Deadline.TotalSeconds).ToString() };
            all.AddRange(arguments);
            var start = new ProcessStartInfo("curl", string.Join(" ", all))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            using (var process = Process.Start(start))
            {
                var output = process.StandardOutput.ReadToEnd();
                if (!process.WaitForExit((int)Deadline.TotalMilliseconds + 5000))
                {
                    process.Kill();
                    throw new TimeoutException("curl did not finish");
                }
                return output;
            }
        }
    }
}
