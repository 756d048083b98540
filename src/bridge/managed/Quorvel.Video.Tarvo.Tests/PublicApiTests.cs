using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // What a host sees of the assembly: the classes behind its interfaces with .NET
    // names, and native calls only into the library it ships.
    [TestFixture]
    public class PublicApiTests
    {
        private static readonly Assembly Api = typeof(TarvoContext).Assembly;

        // The plumbing between the classes and the C ABI; a host never handles these,
        // nor the tags of native types (their own namespace).
        private static readonly string[] Helpers =
        {
            "SharedPtr`1", "ScopedNativePtr", "CloudDeviceState", "DelegateAdapterBase",
            "DelegateAdapter", "UnsignedDelegateAdapter", "BoolDelegateAdapter", "Conversions",
            "NativeCell", "NativeRect", "NativeViewPort", "NativeSize", "NativePoint",
            "NativeSocketAddress", "ScopedReactorLock", "NativeCall", "Utf8",
        };

        private static IEnumerable<string> PublicNames(Type type)
        {
            const BindingFlags declared = BindingFlags.Public | BindingFlags.Instance | BindingFlags.Static | BindingFlags.DeclaredOnly;
            foreach (var member in type.GetMembers(declared))
            {
                var method = member as MethodBase;
                if (method != null && (method.IsSpecialName || method.IsConstructor))
                {
                    continue; // accessors, operators and constructors are named by their owner
                }
                yield return member.Name;
            }
            // What derived classes of the host's may reach counts too.
            const BindingFlags family = BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static | BindingFlags.DeclaredOnly;
            foreach (var method in type.GetMethods(family).Where(m => (m.IsFamily || m.IsFamilyOrAssembly) && !m.IsSpecialName))
            {
                yield return method.Name;
            }
        }

        [Test]
        public void NoPublicTypeOrMemberIsAHelperOrANativeStyleName()
        {
            var faults = new List<string>();
            foreach (var type in Api.GetExportedTypes())
            {
                if (Helpers.Contains(type.Name) || type.Namespace == "Quorvel.Video.Tarvo.Native")
                {
                    faults.Add("helper type " + type.FullName + " is public");
                }
                if (char.IsLower(type.Name[0]))
                {
                    faults.Add("type " + type.FullName);
                }
                if (typeof(Delegate).IsAssignableFrom(type))
                {
                    continue;
                }
                foreach (var name in PublicNames(type).Distinct())
                {
                    if (char.IsLower(name[0]) || name.StartsWith("op_", StringComparison.Ordinal))
                    {
                        faults.Add(type.Name + "." + name);
                    }
                }
            }
            Assert.IsEmpty(faults, string.Join("\n", faults));
        }

        private static ISet<string> ExportsOf(string library)
        {
            var start = new ProcessStartInfo("nm", "-D --defined-only --format=posix \"" + library + "\"")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            using (var nm = Process.Start(start))
            {
                var listing = nm.StandardOutput.ReadToEnd();
                Assert.IsTrue(nm.WaitForExit(30000), "nm did not finish");
                Assert.AreEqual(0, nm.ExitCode, "nm " + library);
                return new HashSet<string>(listing.Split('\n').Select(line => line.Split(' ')[0]).Where(name => name.Length > 0));
            }
        }

        // The assembly a host installs beside libtarvo.so alone: every native call it
        // makes must be there, and none may be a test control.
        [Test]
        public void TheAssemblyCallsOnlyTheShippedLibrarysExports()
        {
            var shipped = Path.Combine(Path.GetDirectoryName(Api.Location), "libtarvo.so");
            Assert.IsTrue(File.Exists(shipped), shipped);
            var exports = ExportsOf(shipped);
            const BindingFlags all = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static | BindingFlags.DeclaredOnly;
            var faults = new List<string>();
            var imports = 0;
            foreach (var type in Api.GetTypes())
            {
                foreach (var method in type.GetMethods(all))
                {
                    var import = method.GetCustomAttribute<DllImportAttribute>();
                    if (import == null)
                    {
                        continue;
                    }
                    imports++;
                    var entry = import.EntryPoint ?? method.Name;
                    if (import.Value != "tarvo")
                    {
                        faults.Add(entry + " imported from " + import.Value);
                    }
                    if (entry.StartsWith("tarvo_testing_", StringComparison.Ordinal))
                    {
                        faults.Add(entry + " is a test control");
                    }
                    if (!exports.Contains(entry))
                    {
                        faults.Add(entry + " is not exported by libtarvo.so");
                    }
                }
            }
            Assert.Greater(imports, 50, "the assembly's native calls were not found");
            Assert.IsEmpty(faults, string.Join("\n", faults));
        }
    }
}
