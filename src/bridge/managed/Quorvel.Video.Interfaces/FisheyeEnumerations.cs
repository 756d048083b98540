namespace Quorvel.Video.Interfaces
{
    // The numbers are the engine's; the names are the host's.
    public enum FisheyeMode
    {
        Plain = 0,
        Panorama = 1,
        DoublePanorama = 2,
        Ptz = 3,
    }

    public enum FisheyeMountType
    {
        Ceiling = 0,
        Wall = 1,
    }

    public enum FisheyeProjection
    {
        Equidistant = 0,
        Stereographic = 1,
        Equisolid = 2,
    }
}
