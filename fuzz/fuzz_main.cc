// The driver for builds without libFuzzer: replays every input of the given
// files and folders (a path that names neither, or an empty folder, ends the
// run with status 2) through LLVMFuzzerTestOneInput and, with -seconds=N,
// keeps mutating them at random (bit flips, byte changes, inserts, deletes,
// copies within an input and splices of two) for N seconds. Mutations are
// not coverage-guided, but seeded and repeatable: -seed=S picks the
// sequence.
//
// Before each mutated run the input is written to -save=FILE (default
// ./fuzz-input), so a fault leaves the input that caused it behind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of the file at p; a file that cannot be read ends the run.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Bytes b(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "fuzz_main: %s: cannot be read\n", p.c_str());
    std::exit(2);
  }
  return b;
}

void Mutate(Bytes& b, const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte, often to an edge value
        if (!b.empty()) {
          static const uint8_t kEdges[] = {0, 1, 0x7f, 0x80, 0xff, '\'', '"', '(', ')', ',', '%'};
          b[pick(b.size())] = rng() % 2 ? kEdges[pick(sizeof kEdges)] : static_cast<uint8_t>(rng());
        }
        break;
      case 2:  // insert bytes
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), 1 + rng() % 4,
                 static_cast<uint8_t>(rng()));
        break;
      case 3:  // delete a range
        if (!b.empty()) {
          const size_t at = pick(b.size());
          const size_t n = 1 + pick(std::min<size_t>(b.size() - at, 16));
          b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        }
        break;
      case 4:  // copy a range elsewhere
        if (!b.empty() && b.size() < 1 << 20) {
          const size_t at = pick(b.size());
          const size_t n = 1 + pick(std::min<size_t>(b.size() - at, 32));
          Bytes piece(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
          b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), piece.begin(), piece.end());
        }
        break;
      case 5:  // splice with another input
        if (!corpus.empty()) {
          const Bytes& o = corpus[pick(corpus.size())];
          const size_t cut = pick(b.size() + 1);
          const size_t from = pick(o.size() + 1);
          b.resize(cut);
          b.insert(b.end(), o.begin() + static_cast<long>(from), o.end());
        }
        break;
      default:  // overwrite a 32-bit word with a small or huge number
        if (b.size() >= 4) {
          const uint32_t v =
              rng() % 2 ? static_cast<uint32_t>(rng() % 256) : 0xffffffffu - rng() % 4;
          std::memcpy(&b[pick(b.size() - 3)], &v, 4);
        }
        break;
    }
  }
  if (b.size() > 1 << 20) b.resize(1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = 1;
  std::string save = "fuzz-input";
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("-seconds=")) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.starts_with("-save=")) {
      save = a.substr(6);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "fuzz_main: unknown option %s\n", a.c_str());
      return 2;
    } else if (std::filesystem::is_directory(a)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(a)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      // A seed corpus with nothing in it is a wrong folder, not a corpus.
      if (files.empty()) {
        std::fprintf(stderr, "fuzz_main: %s: no inputs in the folder\n", a.c_str());
        return 2;
      }
      for (const auto& f : files) corpus.push_back(ReadFile(f));
    } else if (std::filesystem::is_regular_file(a)) {
      corpus.push_back(ReadFile(a));
    } else {
      std::fprintf(stderr, "fuzz_main: %s: no such file or folder\n", a.c_str());
      return 2;
    }
  }
  for (const Bytes& b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
  std::printf("replayed %zu inputs\n", corpus.size());
  if (seconds <= 0) return 0;

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Bytes b = corpus.empty() ? Bytes() : corpus[rng() % corpus.size()];
    Mutate(b, corpus, rng);
    if (FILE* f = std::fopen(save.c_str(), "wb")) {
      if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++runs;
  }
  std::remove(save.c_str());
  std::printf("%llu mutated runs in %.0f s (seed %llu)\n", static_cast<unsigned long long>(runs),
              seconds, static_cast<unsigned long long>(seed));
  return 0;
}
