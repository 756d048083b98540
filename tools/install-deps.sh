#!/usr/bin/env bash
# Installs every Debian and npm package the engine's build, tests, fuzzing and
# benchmarks use. Idempotent: it asks dpkg and npm first and installs only what is
# missing, so a second run is quick. Run as root on Debian 12.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev git
  # libraries the engine links
  libboost1.74-dev libboost-system1.74-dev libboost-date-time1.74-dev
  rapidjson-dev libssl-dev libusrsctp-dev libavutil-dev libavcodec-dev libswscale-dev
  # the managed API: Mono's C# compiler and runtime for the 4.x profile, WindowsBase,
  # System.Drawing over libgdiplus, and the JSON reader of its tests
  mono-mcs mono-runtime libmono-windowsbase4.0-cil libmono-system-drawing4.0-cil libgdiplus
  libmono-system-runtime-serialization4.0-cil
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libhttp-parser-dev
  # NUnit 2.6 and its console runner, for the managed API's tests on Mono
  nunit-console libnunit-cil-dev
  # the reference resize of the pane-drawing benchmark
  libopencv-dev
  # peers the tests start on loopback
  socat openssl gnutls-bin curl jq iproute2 procps
  nginx-light lighttpd apache2 tinyproxy squid coturn wrk
  python3 python3-websockets
  # the remote ICE agent of the peer-to-peer tests, and the NAT in front of ours
  libnice-dev nftables conntrack
  # reference media for the simulated device
  ffmpeg
)

missing=()
for p in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Servers are started by the tests themselves on free loopback ports; keep the
  # packages' own services from starting at install time.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    created_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$created_policy" = 1 ] && rm -f "$policy"
fi

if ! command -v node >/dev/null 2>&1; then
  echo "install-deps: installing nodejs"
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm packages live in tools/node (test peers only, never shipped).
npm_dir="$here/tools/node"
if [ -f "$npm_dir/package.json" ] && [ ! -d "$npm_dir/node_modules/ws" ]; then
  echo "install-deps: installing npm packages"
  (cd "$npm_dir" && npm install --no-audit --no-fund --silent)
fi
echo "install-deps: all packages present"
