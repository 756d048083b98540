using System;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Windows;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // Members of a disposed object, and of an object whose context is disposed,
    // answer ObjectDisposedException as .NET objects do, instead of answering as if
    // alive or with what their released natives make of the call. Dispose itself
    // stays harmless, also a second time and after the context.
    [TestFixture]
    public class DisposedObjectTests
    {
        private static readonly IPEndPoint Nowhere = new IPEndPoint(IPAddress.Loopback, 9);
        private static readonly Uri CloudLogin = new Uri("https://cloud.invalid/login");

        // Every kind of object a host makes of one context.
        private sealed class Objects : IDisposable
        {
            internal readonly D3dVideoSurface Surface;
            internal readonly VideoPane Pane;
            internal readonly UserDisplay Display;
            internal readonly VideoPlaybackGroup Group;
            internal readonly RyxPtzClient Ptz;
            internal readonly AudioBackchannel Backchannel;
            internal readonly HttpProxyFactory ProxyFactory;
            internal readonly IHttpProxy Proxy;
            internal readonly CloudSession Session;

            internal Objects(TarvoContext context)
            {
                Surface = new D3dVideoSurface(context, 160, 120);
                Pane = (VideoPane)Surface.CreatePane();
                Display = new UserDisplay(context);
                Group = new VideoPlaybackGroup(context);
                Ptz = new RyxPtzClient(context, Nowhere, false, "cam-a");
                Backchannel = new AudioBackchannel(context, Nowhere, false, new[] { "cam-a" }, CodecType.G711, 8000);
                ProxyFactory = new HttpProxyFactory(context);
                Proxy = ProxyFactory.CreateProxy(new Uri("http://127.0.0.1:9/"));
                Session = new CloudSession(context, CloudLogin, null, "session", "stun.invalid");
            }

            public void Dispose()
            {
                foreach (var item in new IDisposable[] { Pane, Display, Group, Ptz, Backchannel, Proxy, Session, Surface })
                {
                    item.Dispose();
                }
            }
        }

        // The members of every object but the context, each as one call.
        private static IEnumerable<Tuple<string, TestDelegate>> Members(Objects o, D3dVideoSurface liveSurface)
        {
            object unused;
            return new[]
            {
                Tuple.Create<string, TestDelegate>("surface.CreatePane", () => o.Surface.CreatePane()),
                Tuple.Create<string, TestDelegate>("surface.RemovePane", () => o.Surface.RemovePane(o.Pane)),
                Tuple.Create<string, TestDelegate>("surface.Initialize", () => o.Surface.Initialize()),
                Tuple.Create<string, TestDelegate>("surface.Render", () => o.Surface.Render()),
                Tuple.Create<string, TestDelegate>("surface.Render(time)", () => o.Surface.Render(DateTime.UtcNow)),
                Tuple.Create<string, TestDelegate>("surface.Resize", () => o.Surface.Resize(new Size(80, 60))),
                Tuple.Create<string, TestDelegate>("surface.Reset", () => o.Surface.Reset()),
                Tuple.Create<string, TestDelegate>("surface.Surface", () => unused = o.Surface.Surface),
                Tuple.Create<string, TestDelegate>("surface.MaxRenderDelay", () => unused = o.Surface.MaxRenderDelay),
                Tuple.Create<string, TestDelegate>("another surface's RemovePane of the pane", () => liveSurface.RemovePane(o.Pane)),
                Tuple.Create<string, TestDelegate>("pane.VideoStatus", () => unused = o.Pane.VideoStatus),
                Tuple.Create<string, TestDelegate>("pane.VideoErrorType", () => unused = o.Pane.VideoErrorType),
                Tuple.Create<string, TestDelegate>("pane.Enabled", () => o.Pane.Enabled = true),
                Tuple.Create<string, TestDelegate>("pane.FillMode", () => unused = o.Pane.FillMode),
                Tuple.Create<string, TestDelegate>("pane.RequestedPosition", () => o.Pane.RequestedPosition = new Rect(0, 0, 10, 10)),
                Tuple.Create<string, TestDelegate>("pane.Position", () => unused = o.Pane.Position),
                Tuple.Create<string, TestDelegate>("pane.ViewPort", () => unused = o.Pane.ViewPort),
                Tuple.Create<string, TestDelegate>("pane.VideoPosition", () => unused = o.Pane.VideoPosition),
                Tuple.Create<string, TestDelegate>("pane.RenderedTimestamp", () => unused = o.Pane.RenderedTimestamp),
                Tuple.Create<string, TestDelegate>("pane.Resolution", () => unused = o.Pane.Resolution),
                Tuple.Create<string, TestDelegate>("pane.ClearViewPort", () => o.Pane.ClearViewPort()),
                Tuple.Create<string, TestDelegate>("pane.EnableFisheye", () => o.Pane.EnableFisheye()),
                Tuple.Create<string, TestDelegate>("pane.GetCurrentImage", () => o.Pane.GetCurrentImage()),
                Tuple.Create<string, TestDelegate>("pane.AudioEnabled", () => o.Pane.AudioEnabled = true),
                Tuple.Create<string, TestDelegate>("pane.StreamController", () => unused = o.Pane.StreamController),
                Tuple.Create<string, TestDelegate>("pane.Connect", () => o.Pane.Connect(Nowhere, false, "cam-a", "main", null, 1)),
                Tuple.Create<string, TestDelegate>("pane.Disconnect", () => o.Pane.Disconnect()),
                Tuple.Create<string, TestDelegate>("pane.SwitchLiveStream", () => o.Pane.SwitchLiveStream(null)),
                Tuple.Create<string, TestDelegate>("display.GetFrame", () => { bool isNew; DateTime time; o.Display.GetFrame(out isNew, out time); }),
                Tuple.Create<string, TestDelegate>("display.Disconnect", () => o.Display.Disconnect()),
                Tuple.Create<string, TestDelegate>("group.State", () => unused = o.Group.State),
                Tuple.Create<string, TestDelegate>("group.Speed", () => o.Group.Speed = 2),
                Tuple.Create<string, TestDelegate>("group.StartLive", () => o.Group.StartLive()),
                Tuple.Create<string, TestDelegate>("group.Reset", () => o.Group.Reset()),
                Tuple.Create<string, TestDelegate>("ptz.StartConnect", () => o.Ptz.StartConnect()),
                Tuple.Create<string, TestDelegate>("ptz.SetBearerToken", () => o.Ptz.SetBearerToken("token")),
                Tuple.Create<string, TestDelegate>("ptz.PanTiltZoom", () => o.Ptz.PanTiltZoom(0.5, null, null)),
                Tuple.Create<string, TestDelegate>("backchannel.Send", () => o.Backchannel.Send(DateTime.UtcNow, new byte[4])),
                Tuple.Create<string, TestDelegate>("proxy.SetCredentials", () => o.Proxy.SetCredentials("user", "secret")),
                Tuple.Create<string, TestDelegate>("proxy.AddCookies", () => o.Proxy.AddCookies(new CookieCollection())),
                Tuple.Create<string, TestDelegate>("session.LoginUrl", () => unused = o.Session.LoginUrl),
                Tuple.Create<string, TestDelegate>("session.ConnectToDevice", () => o.Session.ConnectToDevice("device", "company")),
                Tuple.Create<string, TestDelegate>("session.SetAllowIce", () => o.Session.SetAllowIce("device", true)),
                Tuple.Create<string, TestDelegate>("session.AddHttpHeader", () => o.Session.AddHttpHeader("X-Name", "value")),
            };
        }

        [Test]
        public void MembersOfADisposedObjectThrowObjectDisposed()
        {
            using (var context = new TarvoContext())
            using (var live = new D3dVideoSurface(context, 160, 120))
            {
                var objects = new Objects(context);
                objects.Dispose();
                AssertAllThrowObjectDisposed(Members(objects, live));
                objects.Dispose();
            }
        }

        [Test]
        public void MembersOfObjectsOfADisposedContextThrowObjectDisposed()
        {
            var context = new TarvoContext();
            var live = new D3dVideoSurface(context, 160, 120);
            var objects = new Objects(context);
            context.Dispose();
            object unused;
            var ofContext = new[]
            {
                Tuple.Create<string, TestDelegate>("context.Run", () => context.Run()),
                Tuple.Create<string, TestDelegate>("context.Stop", () => context.Stop()),
                Tuple.Create<string, TestDelegate>("context.GlobalAudioVolume", () => unused = context.GlobalAudioVolume),
                Tuple.Create<string, TestDelegate>("context.AudioAvailable", () => unused = context.AudioAvailable),
                Tuple.Create<string, TestDelegate>("context.GpuEnabled", () => context.GpuEnabled = false),
                Tuple.Create<string, TestDelegate>("context.MaxGpuDecoders", () => unused = context.MaxGpuDecoders),
                Tuple.Create<string, TestDelegate>("context.GpuAdapterId", () => unused = context.GpuAdapterId),
                Tuple.Create<string, TestDelegate>("context.VideoAdapters", () => unused = context.VideoAdapters),
                Tuple.Create<string, TestDelegate>("context.DownscaleFilterType", () => unused = context.DownscaleFilterType),
                Tuple.Create<string, TestDelegate>("context.MaxAnisotropy", () => context.MaxAnisotropy = 4),
                Tuple.Create<string, TestDelegate>("context.StreamTokenRequesterFactory", () => unused = context.StreamTokenRequesterFactory),
                Tuple.Create<string, TestDelegate>("context.AddTrustAnchors", () => context.AddTrustAnchors("/nonexistent")),
                Tuple.Create<string, TestDelegate>("context.WriteDiagnostics", () => context.WriteDiagnostics("/nonexistent")),
                Tuple.Create<string, TestDelegate>("factory.CreateProxy", () => objects.ProxyFactory.CreateProxy(new Uri("http://127.0.0.1:9/"))),
                Tuple.Create<string, TestDelegate>("new D3dVideoSurface", () => new D3dVideoSurface(context, 160, 120)),
                Tuple.Create<string, TestDelegate>("new UserDisplay", () => new UserDisplay(context)),
                Tuple.Create<string, TestDelegate>("new VideoPlaybackGroup", () => new VideoPlaybackGroup(context)),
                Tuple.Create<string, TestDelegate>("new RyxStreamController", () => new RyxStreamController(context, Nowhere, false, "cam-a", "main", null, 1)),
                Tuple.Create<string, TestDelegate>("new RyxPtzClient", () => new RyxPtzClient(context, Nowhere, false, "cam-a")),
                Tuple.Create<string, TestDelegate>("new AudioBackchannel", () => new AudioBackchannel(context, Nowhere, false, new[] { "cam-a" }, CodecType.G711, 8000)),
                Tuple.Create<string, TestDelegate>("new CloudSession", () => new CloudSession(context, CloudLogin, null, "session", "stun.invalid")),
            };
            // A surface's render path draws on after its context (SurfaceTests).
            var renderPath = new[] { "Initialize", "Render", "Render(time)", "Resize", "Reset", "Surface", "MaxRenderDelay" }.Select(name => "surface." + name);
            AssertAllThrowObjectDisposed(ofContext.Concat(Members(objects, live).Where(member => !renderPath.Contains(member.Item1))));
            objects.Dispose();
            objects.Dispose();
            live.Dispose();
            context.Dispose();
        }

        private static void AssertAllThrowObjectDisposed(IEnumerable<Tuple<string, TestDelegate>> members)
        {
            var wrong = new List<string>();
            foreach (var member in members)
            {
                try
                {
                    member.Item2();
                    wrong.Add(member.Item1 + " answered");
                }
                catch (ObjectDisposedException)
                {
                }
                catch (Exception e)
                {
                    wrong.Add(member.Item1 + " threw " + e.GetType().Name + " (" + e.Message + ")");
                }
            }
            Assert.IsEmpty(wrong, string.Join("; ", wrong));
        }
    }
}
