using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Quorvel.Video.Tarvo")]
[assembly: AssemblyVersion("1.0.0.1")]
[assembly: InternalsVisibleTo("Quorvel.Video.Tarvo.Tests")]
[assembly: InternalsVisibleTo("ManagedCallBench")]
