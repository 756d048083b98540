using System.Security;

namespace Quorvel.Core
{
    // The host's authentication with the cloud service.
    public interface IAuthSession
    {
    }

    // An authentication that holds the service's bearer token.
    public class TokenAuthSession : IAuthSession
    {
        public TokenAuthSession(SecureString token)
        {
            Token = token;
        }

        public SecureString Token { get; private set; }
    }
}
