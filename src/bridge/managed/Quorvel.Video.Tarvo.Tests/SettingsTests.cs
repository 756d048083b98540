using System;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class SettingsTests
    {
        private TarvoContext context;

        [SetUp]
        public void MakeContext()
        {
            context = new TarvoContext();
        }

        [TearDown]
        public void DisposeContext()
        {
            context.Dispose();
            NativeFailure.ClearAll();
        }

        [Test]
        public void GpuDecoderSettingsStartAtTheirDefaultsAndKeepWhatIsSet()
        {
            Assert.IsTrue(context.GpuEnabled);
            Assert.AreEqual(8, context.MaxGpuDecoders);
            Assert.AreEqual(0, context.GpuAdapterId);
            foreach (var maximum in new[] { 0, -1, int.MinValue, 8, 1000 })
            {
                context.MaxGpuDecoders = maximum;
                Assert.AreEqual(maximum, context.MaxGpuDecoders);
            }
            context.GpuEnabled = false;
            context.GpuAdapterId = 2;
            Assert.IsFalse(context.GpuEnabled);
            Assert.AreEqual(2, context.GpuAdapterId);
            using (var other = new TarvoContext())
            {
                Assert.AreEqual(8, other.MaxGpuDecoders, "each context has its own decoder factory");
                Assert.IsTrue(other.GpuEnabled);
            }
        }

        [Test]
        public void TextureSettingsAreKeptAsGiven()
        {
            Assert.AreEqual(TextureFilterType.Point, context.DownscaleFilterType);
            Assert.AreEqual(0, context.MaxAnisotropy);
            context.DownscaleFilterType = TextureFilterType.Anisotropic;
            context.MaxAnisotropy = 16;
            Assert.AreEqual(TextureFilterType.Anisotropic, context.DownscaleFilterType);
            Assert.AreEqual(16, context.MaxAnisotropy);
            Assert.IsNull(context.StreamTokenRequesterFactory);
        }

        [Test]
        public void VideoAdaptersListTheReadableAdaptersInOrder()
        {
            CollectionAssert.AreEqual(new[] { "Tarvo software Direct3D 9" }, context.VideoAdapters);
            NativeFailure.SetVideoAdapters(2, 1);
            CollectionAssert.AreEqual(new[] { "Tarvo software Direct3D 9" }, context.VideoAdapters,
                "an adapter that cannot report its identifier is left out");
            NativeFailure.SetVideoAdapters(3, 1);
            CollectionAssert.AreEqual(new[] { "Tarvo software Direct3D 9", "Tarvo software Direct3D 9 #2" }, context.VideoAdapters);
            Assert.AreNotSame(context.VideoAdapters, context.VideoAdapters, "every read makes a new list");
        }

        [Test]
        public void GlobalVolumeTakesValuesInRangeAndRefusesOthers()
        {
            Assert.IsTrue(context.AudioAvailable);
            context.GlobalAudioVolume = 0.5;
            Assert.AreEqual(0.5, context.GlobalAudioVolume, 0.01);
            foreach (var refused in new[] { 1.5, -0.1 })
            {
                var thrown = Assert.Throws<TarvoException>(() => context.GlobalAudioVolume = refused);
                Assert.AreEqual("Volume must be between 0.0 and 1.0", thrown.Message);
            }
            Assert.AreEqual(0.5, context.GlobalAudioVolume, 0.01, "a refused volume changes nothing");
            context.GlobalAudioVolume = 1.0;
            Assert.AreEqual(1.0, context.GlobalAudioVolume, 0.01);
        }

        [Test]
        public void TrustAnchorsThatCannotBeLoadedAreATarvoException()
        {
            var thrown = Assert.Throws<TarvoException>(() => context.AddTrustAnchors("/nonexistent/anchors.pem"));
            Assert.AreEqual("Failed to load verify file", thrown.Message);
            var nullPath = Assert.Throws<ArgumentNullException>(() => context.AddTrustAnchors(null));
            Assert.AreEqual("NULLPTR is not supported for this conversion.", nullPath.ParamName);
        }
    }
}
