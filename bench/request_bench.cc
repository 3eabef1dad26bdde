// Micro-benchmarks of each stage of a request, beside the same work done by
// OpenSSL, the floor to compare sealing against.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "device/lookup.h"
#include "sealing/sealing.h"

namespace {

const std::string serial = "0A1B2C3D4\n";

// A public key of `bits` bits: a generated key up to 4096 bits; above, a
// random odd modulus (the public operation's cost is the same, and making a
// real 16384-bit key takes minutes).
const std::string& request(int bits) {
  static std::map<int, std::string> made;
  std::string& der = made[bits];
  if (der.empty()) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAFunction key;
    if (bits <= 4096) {
      CryptoPP::InvertibleRSAFunction full;
      full.Initialize(rng, bits);
      key = full;
    } else {
      CryptoPP::Integer n(rng, bits);
      n.SetBit(bits - 1);
      n.SetBit(0);
      key.Initialize(n, 65537);
    }
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
  }
  return der;
}

CryptoPP::RSAFunction decode(const std::string& der) {
  CryptoPP::RSAFunction key;
  CryptoPP::StringSource source(der, true);
  key.BERDecode(source);
  return key;
}

void KeyDecoding(benchmark::State& state) {
  const std::string& der = request(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decode(der));
}
BENCHMARK(KeyDecoding)->RangeMultiplier(2)->Range(1024, 16384);

// A mount table of `entries` lines as /proc/mounts has them, the tagged
// volume last.
std::string mounttable(int entries) {
  const char* tmp = getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") +
                           "/sealed-serial-bench-mounts-" + std::to_string(entries);
  std::ofstream table(path);
  for (int i = 1; i < entries; ++i) {
    table << "/dev/mapper/vg-lv" << i << " /srv/data/volume" << i
          << " ext4 rw,relatime,errors=remount-ro 0 0\n";
  }
  table << "/dev/sdb1 /media/user/KELDOMARE vfat ro,nosuid,nodev 0 0\n";
  return path;
}

// The disk of the last tagged entry, as a request finds it.
std::string lasttaggeddisk(const std::string& table) {
  const lookupresult<mountscan> scan = scanmounttable(table, false);
  if (!scan) return {};
  return resolvedisk(scan->source, realsysroot).disk.value.value_or("");
}

void Lookup(benchmark::State& state) {
  const std::string path = mounttable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(lasttaggeddisk(path));
  unlink(path.c_str());
}
BENCHMARK(Lookup)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void GeneratorSetUp(benchmark::State& state) {
  for (auto _ : state) {
    CryptoPP::AutoSeededRandomPool generator(false, 32);
    benchmark::DoNotOptimize(generator);
  }
}
BENCHMARK(GeneratorSetUp);

void Sealing(benchmark::State& state) {
  CryptoPP::RSAFunction key = decode(request(state.range(0)));
  for (auto _ : state) {
    std::string reply;
    rsa_encrypt(serial, key, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(Sealing)->RangeMultiplier(2)->Range(1024, 16384);

// The costliest keys the service still serves: a 3072-bit modulus with an
// exponent as long, and a 16384-bit modulus with a 64-bit exponent.
void SealingCostliestKey(benchmark::State& state) {
  CryptoPP::AutoSeededRandomPool rng;
  const int bits = state.range(0);
  CryptoPP::Integer n(rng, bits);
  n.SetBit(bits - 1);
  n.SetBit(0);
  const CryptoPP::Integer e =
      bits <= 3072 ? n - 2 : CryptoPP::Integer::Power2(63) + 1;
  CryptoPP::RSAFunction key;
  key.Initialize(n, e);
  for (auto _ : state) {
    std::string reply;
    if (!rsa_encrypt(serial, key, reply)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(SealingCostliestKey)->Arg(3072)->Arg(16384)->Unit(benchmark::kMillisecond);
// A /sys tree in TMPDIR as the kernel lays it out for a USB stick sdb with
// a partition sdb1, and `mappings` device-mapper devices dm-0, dm-1, ...
// over sdb1, the last one named "luks-target".
std::string mappedtree(int mappings) {
  namespace fs = std::filesystem;
  const char* tmp = getenv("TMPDIR");
  const std::string root = std::string(tmp ? tmp : "/tmp") +
                           "/sealed-serial-bench-sys-" + std::to_string(mappings);
  fs::remove_all(root);
  const std::string disk =
      "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  fs::create_directories(root + "/" + disk + "/sdb1");
  fs::create_directories(root + "/class/block");
  fs::create_directories(root + "/block");
  std::ofstream(root + "/" + disk + "/sdb1/partition") << "1\n";
  fs::create_directory_symlink("../" + disk, root + "/block/sdb");
  fs::create_directory_symlink("../../" + disk, root + "/class/block/sdb");
  fs::create_directory_symlink("../../" + disk + "/sdb1", root + "/class/block/sdb1");
  for (int n = 0; n < mappings; ++n) {
    const std::string device = "dm-" + std::to_string(n);
    const std::string dir = "devices/virtual/block/" + device;
    fs::create_directories(root + "/" + dir + "/dm");
    fs::create_directories(root + "/" + dir + "/slaves");
    std::ofstream(root + "/" + dir + "/dm/name")
        << (n + 1 == mappings ? "luks-target" : "vg-lv" + std::to_string(n)) << "\n";
    fs::create_directory_symlink("../../../../../class/block/sdb1",
                                 root + "/" + dir + "/slaves/sdb1");
    fs::create_directory_symlink("../../" + dir, root + "/class/block/" + device);
  }
  return root;
}

// The disk of a mount source over a tree with many device-mapper devices:
// a plain partition (the floor), the mapping named luks-target, one by its
// dm-N name, and a /dev/mapper name no device has (every dm/name read).
void MappedSourceDisk(benchmark::State& state) {
  const int mappings = state.range(0);
  const std::string root = mappedtree(mappings);
  const std::string sources[] = {"/dev/sdb1", "/dev/mapper/luks-target",
                                 "/dev/dm-" + std::to_string(mappings - 1),
                                 "/dev/mapper/absent"};
  const std::string& source = sources[state.range(1)];
  for (auto _ : state) benchmark::DoNotOptimize(resolvedisk(source, root));
  std::filesystem::remove_all(root);
}
BENCHMARK(MappedSourceDisk)
    ->ArgsProduct({{1, 100, 1000, 10000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// The request path less the pause and the device tree: decoding, the scan
// of a 20-entry mount table, space removal and sealing.
std::string tablepath;
std::string scanandserial() {
  benchmark::DoNotOptimize(lasttaggeddisk(tablepath));
  return "0A1 B2C 3D4\n";
}

void RequestPath(benchmark::State& state) {
  tablepath = mounttable(20);
  const std::string& der = request(state.range(0));
  for (auto _ : state) {
    CryptoPP::RSAFunction key = requesterkey(der);
    benchmark::DoNotOptimize(sealfor(key, scanandserial));
  }
  unlink(tablepath.c_str());
}
BENCHMARK(RequestPath)->Arg(2048);

// OpenSSL: RSA-OAEP with SHA-1 under the same key, with and without
// decoding the SubjectPublicKeyInfo.
std::string opensslseal(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
  std::size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(serial.data());
  EVP_PKEY_encrypt(ctx, nullptr, &length, in, serial.size());
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                       in, serial.size()) <= 0) {
    out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

EVP_PKEY* openssldecode(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

void OpenSSLSealing(benchmark::State& state) {
  EVP_PKEY* key = openssldecode(request(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(opensslseal(key));
  EVP_PKEY_free(key);
}
BENCHMARK(OpenSSLSealing)->RangeMultiplier(2)->Range(1024, 16384);

void OpenSSLDecodeAndSeal(benchmark::State& state) {
  const std::string& der = request(state.range(0));
  for (auto _ : state) {
    EVP_PKEY* key = openssldecode(der);
    benchmark::DoNotOptimize(opensslseal(key));
    EVP_PKEY_free(key);
  }
}
BENCHMARK(OpenSSLDecodeAndSeal)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
