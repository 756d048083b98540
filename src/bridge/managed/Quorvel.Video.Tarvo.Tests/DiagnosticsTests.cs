using System;
using System.IO;
using System.Runtime.Serialization.Json;
using System.Text.RegularExpressions;
using System.Xml;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class DiagnosticsTests
    {
        private string directory;

        [SetUp]
        public void MakeDirectory()
        {
            directory = Path.Combine(Path.GetTempPath(), "tarvo-diagnostics-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(directory);
        }

        [TearDown]
        public void RemoveDirectory()
        {
            Directory.Delete(directory, true);
        }

        [Test]
        public void WithoutPlaybackGroupsTheFileHoldsTheTimeAndANullPlayerList()
        {
            var path = Path.Combine(directory, "diagnostics.json");
            using (var context = new TarvoContext())
            {
                var before = DateTime.UtcNow;
                context.WriteDiagnostics(path);
                var text = File.ReadAllText(path);
                var root = ParseJson(text);
                Assert.AreEqual("object", root.GetAttribute("type"));
                Assert.AreEqual(2, root.ChildNodes.Count, text);
                Assert.AreEqual("currentTime", root.ChildNodes[0].Name);
                Assert.AreEqual("multiPlayers", root.ChildNodes[1].Name);
                Assert.AreEqual("null", ((XmlElement)root.ChildNodes[1]).GetAttribute("type"));
                var time = root.ChildNodes[0].InnerText;
                StringAssert.IsMatch(@"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}$", time);
                var written = DateTime.ParseExact(time, "yyyy-MM-dd HH:mm:ss.ffffff", null, System.Globalization.DateTimeStyles.AssumeUniversal | System.Globalization.DateTimeStyles.AdjustToUniversal);
                Assert.That(written, Is.InRange(before.AddSeconds(-1), DateTime.UtcNow.AddSeconds(1)), "the reactor's clock is UTC");
                StringAssert.IsMatch("^\\{\n    \"currentTime\"", text, "members are indented by four spaces");
            }
        }

        [Test]
        public void AFileThatCannotBeOpenedIsNotReportedAndANullPathIsRefused()
        {
            var path = Path.Combine(directory, "missing", "diagnostics.json");
            using (var context = new TarvoContext())
            {
                context.WriteDiagnostics(path);
                Assert.IsFalse(File.Exists(path));
                var thrown = Assert.Throws<ArgumentNullException>(() => context.WriteDiagnostics(null));
                Assert.AreEqual("NULLPTR is not supported for this conversion.", thrown.ParamName);
                // The lock was given back on every path: another thread can take it.
                var other = new System.Threading.Thread(() => { using (context.LockReactor()) { } });
                other.Start();
                Assert.IsTrue(other.Join(TimeSpan.FromSeconds(10)), "the reactor lock was left held");
            }
        }

        private static XmlElement ParseJson(string text)
        {
            var bytes = System.Text.Encoding.UTF8.GetBytes(text);
            using (var reader = JsonReaderWriterFactory.CreateJsonReader(bytes, XmlDictionaryReaderQuotas.Max))
            {
                var document = new XmlDocument();
                document.Load(reader);
                return document.DocumentElement;
            }
        }
    }
}
