namespace Quorvel.Video.Interfaces
{
    // One volume for all of the engine's audio, 0.0 to 1.0.
    public interface IVolumeControl
    {
        double GlobalAudioVolume { get; set; }
    }
}
