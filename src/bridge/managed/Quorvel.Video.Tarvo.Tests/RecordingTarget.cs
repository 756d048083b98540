using System;
using System.Collections.Generic;
using System.Threading;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // A host log target that keeps what it is given. Targets are never removed from
    // the engine, so each test makes its own and looks only for its own records.
    internal sealed class RecordingTarget : ILogTarget
    {
        internal sealed class Record
        {
            internal DateTime Time;
            internal string Channel;
            internal LogLevel Level;
            internal int Id;
            internal string Text;
            internal int ThreadId;
        }

        private readonly List<Record> records = new List<Record>();

        public void Write(DateTime time, string channel, LogLevel level, int id, string text)
        {
            lock (records)
            {
                records.Add(new Record { Time = time, Channel = channel, Level = level, Id = id, Text = text, ThreadId = Thread.CurrentThread.ManagedThreadId });
            }
        }

        internal List<Record> Find(string channel, string textPart)
        {
            lock (records)
            {
                return records.FindAll(r => r.Channel == channel && r.Text.Contains(textPart));
            }
        }
    }
}
