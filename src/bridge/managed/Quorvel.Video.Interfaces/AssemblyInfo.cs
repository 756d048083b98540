using System.Reflection;

[assembly: AssemblyTitle("Quorvel.Video.Interfaces")]
[assembly: AssemblyVersion("1.0.0.1")]
