using System;
using System.Collections.Generic;
using System.Threading;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo;

namespace Quorvel.Tools.DemoHost
{
    // What a playback group reported, in order: its state changes and the results
    // of its starts and steps, which arrive on the reactor thread.
    internal sealed class GroupWatch
    {
        private readonly object guard = new object();
        private readonly List<PlaybackState> states = new List<PlaybackState>();
        private readonly Dictionary<string, bool> results = new Dictionary<string, bool>();

        internal GroupWatch(VideoPlaybackGroup group)
        {
            // Read under the reactor lock, which the event holds: the state it reports.
            group.PlaybackStateChanged += (sender, args) => Add(() => states.Add(((VideoPlaybackGroup)sender).State));
        }

        // The completion to pass for the operation `name`.
        internal Action<bool> Completion(string name)
        {
            return success => Add(() => results[name] = success);
        }

        // The result of `name`, or null when it did not complete within `deadline`.
        internal bool? WaitFor(string name, TimeSpan deadline)
        {
            var until = DateTime.UtcNow + deadline;
            lock (guard)
            {
                bool success;
                while (!results.TryGetValue(name, out success))
                {
                    var left = until - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero)
                    {
                        return null;
                    }
                    Monitor.Wait(guard, left);
                }
                return success;
            }
        }

        // The states reported so far, a repeat of one state taken once.
        internal List<PlaybackState> States()
        {
            lock (guard)
            {
                var changes = new List<PlaybackState>();
                foreach (var state in states)
                {
                    if (changes.Count == 0 || changes[changes.Count - 1] != state)
                    {
                        changes.Add(state);
                    }
                }
                return changes;
            }
        }

        private void Add(Action change)
        {
            lock (guard)
            {
                change();
                Monitor.PulseAll(guard);
            }
        }
    }
}
