using System;
using System.Text;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class Crc32Tests
    {
        [Test]
        public void GivesTheCheckValuesInOneCallOrInPieces()
        {
            var digits = Encoding.ASCII.GetBytes("123456789");
            using (var fresh = new Crc32())
            {
                Assert.AreEqual(0u, fresh.Value);
            }
            using (var whole = new Crc32())
            {
                whole.Update(digits, 0, digits.Length);
                Assert.AreEqual(0xCBF43926u, whole.Value);
            }
            using (var pieces = new Crc32())
            {
                pieces.Update(digits, 0, 4);
                var between = pieces.Value;
                Assert.AreNotEqual(0xCBF43926u, between);
                pieces.Update(digits, 4, 5);
                Assert.AreEqual(0xCBF43926u, pieces.Value, "reading between updates changes nothing");
            }
            using (var abc = new Crc32())
            {
                var bytes = Encoding.ASCII.GetBytes("xabcx");
                abc.Update(bytes, 1, 3);
                Assert.AreEqual(0x352441C2u, abc.Value);
            }
        }

        [Test]
        public void RangesBeyondTheArrayAreRefusedEvenWhenTheSumOverflows()
        {
            var cases = new[]
            {
                Tuple.Create(2, 3),
                Tuple.Create(1, int.MaxValue),
                Tuple.Create(int.MaxValue, 2),
                Tuple.Create(0, -1),
            };
            using (var crc = new Crc32())
            {
                foreach (var c in cases)
                {
                    var thrown = Assert.Throws<ArgumentOutOfRangeException>(() => crc.Update(new byte[4], c.Item1, c.Item2), c.ToString());
                    Assert.AreEqual("Crc32::Update: Index out of range", thrown.ParamName);
                }
                Assert.AreEqual("offset", Assert.Throws<ArgumentOutOfRangeException>(() => crc.Update(new byte[4], -1, 1)).ParamName);
                Assert.AreEqual("bytes", Assert.Throws<ArgumentNullException>(() => crc.Update(null, 0, 0)).ParamName);
                Assert.AreEqual(0u, crc.Value, "refused ranges feed nothing");
            }
        }

        [Test]
        public void EmptyRangesUpToTheEndFeedNothing()
        {
            using (var crc = new Crc32())
            {
                crc.Update(new byte[0], 0, 0);
                crc.Update(new byte[4], 4, 0);
                crc.Update(new byte[4], 2, 0);
                Assert.AreEqual(0u, crc.Value);
            }
        }

        [Test]
        public void DisposingTwiceOrNeverIsHarmlessAndADisposedOneRefusesUse()
        {
            var crc = new Crc32();
            crc.Dispose();
            crc.Dispose();
            Assert.Throws<ObjectDisposedException>(() => crc.Update(new byte[] { 1 }, 0, 1));
            Assert.Throws<ObjectDisposedException>(() => { var value = crc.Value; });
            new Crc32().Update(new byte[] { 1 }, 0, 1);
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
    }
}
