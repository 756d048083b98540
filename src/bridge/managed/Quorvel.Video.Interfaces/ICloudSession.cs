using System;
using System.Threading.Tasks;

namespace Quorvel.Video.Interfaces
{
    // The host's login to the cloud service, through which devices are reached by
    // device id and company id.
    public interface ICloudSession : IDisposable
    {
        Uri LoginUrl { get; }
        Task<VideoConnectionType> ConnectToDevice(string deviceId, string companyId);
        void SetAllowIce(string deviceId, bool allowIce);
        void AddHttpHeader(string name, string value);
    }
}
