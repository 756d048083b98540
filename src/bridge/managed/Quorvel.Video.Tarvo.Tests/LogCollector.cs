using System;
using System.Collections.Generic;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // A host log target that keeps every record's channel and text, for tests that
    // prove what never reaches a log line. Targets are never removed from the
    // engine; each test makes its own.
    internal sealed class LogCollector : ILogTarget
    {
        private readonly List<string> lines = new List<string>();

        public void Write(DateTime time, string channel, LogLevel level, int id, string text)
        {
            lock (lines)
            {
                lines.Add(channel + ": " + text);
            }
        }

        internal List<string> Containing(string part)
        {
            lock (lines)
            {
                return lines.FindAll(line => line.Contains(part));
            }
        }

        // As Containing, without the authenticator's own debug line, which names the
        // challenge it was given (but never what answered it).
        internal List<string> OutsideAuthenticatorContaining(string part)
        {
            return Containing(part).FindAll(line => !line.StartsWith(AuthenticatorChannel + ": ", StringComparison.Ordinal));
        }

        internal const string AuthenticatorChannel = "schemeauthenticator";

        internal int Count
        {
            get
            {
                lock (lines)
                {
                    return lines.Count;
                }
            }
        }
    }
}
