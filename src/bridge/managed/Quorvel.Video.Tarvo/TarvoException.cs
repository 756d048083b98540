using System;
using System.Runtime.Serialization;

namespace Quorvel.Video.Tarvo
{
    // A failure of the engine that a member reports to the host, with the engine's
    // own message.
    [Serializable]
    public class TarvoException : Exception
    {
        public TarvoException()
        {
        }

        public TarvoException(string message) : base(message)
        {
        }

        // A native character string (UTF-8), as the native layer hands it over.
        public TarvoException(IntPtr nativeMessage) : base(Utf8.FromNative(nativeMessage))
        {
        }

        // Lets the exception cross application domains and be serialized as .NET
        // exceptions are.
        protected TarvoException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
        }
    }
}
