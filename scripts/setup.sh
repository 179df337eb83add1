#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the service need, and
# with --fuzz also clang and its libFuzzer runtime. Only what is missing is installed;
# nothing happens when everything is present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # service dependencies
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libpq-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  # problem packages: zip archives, and the XML of Polygon packages
  libzip-dev libpugixml-dev
  # policy engine: big numbers, RE2 regular expressions, YAML for the conformance runner
  libgmp-dev libre2-dev libyaml-cpp-dev libssl-dev tzdata
  # the service's allocator (tcmalloc; without it the build falls back to glibc's malloc)
  libgoogle-perftools-dev
  # tests, tools and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev jq
  # real peers for tests and local runs
  pandoc postgresql-15 postgresql-client-15 procps util-linux
  # the highly available database (scripts/run-ha.sh, failover_test): pg_auto_failover
  postgresql-15-auto-failover
  # the metrics endpoint's test and scripts/run.sh --prometheus: the real Prometheus and
  # promtool
  prometheus
)
case "${1:-}" in
  "") ;;
  --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  *) echo "usage: scripts/setup.sh [--fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root; run this once, then try again:" >&2
  echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# apt says nothing with -qq; on a fresh machine this takes a minute or more.
echo "setup: reading the package lists (apt-get update)..." >&2
apt-get update -qq
echo "setup: downloading and installing ${#missing[@]} packages with their dependencies" \
  "(a few minutes on a fresh machine)..." >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done" >&2
