// Throughput of the delta engine's parts. The side-by-side comparison with rdiff on 256 MiB
// files is scripts/bench-delta.sh; this program isolates the pieces on 32 MiB inputs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "delta/delta_file_reader.h"
#include "delta/file_reader.h"
#include "delta/md4.h"
#include "delta/rolling_checksum.h"

namespace {

// The size of each input file: 32 << 20 is 33,554,432 bytes (32 MiB). The file benchmarks report
// their byte rates against this size.
constexpr size_t kFileSize = 32 << 20;

// Each byte is the low 8 bits of one 64-bit draw. Because the generator is seeded, the same seed
// gives the same bytes in every run, so the inputs are reproducible.
std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}

void save(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// Input files, made once: a basis, a copy with a few hundred small edits, unrelated bytes,
// and the basis signature.
struct Files {
    std::string dir;
    // The signature of basis must be written before the delta of edited, because setDelta reads
    // basis.sig. Failing to make either one aborts the program, since every file benchmark depends
    // on them.
    Files() {
        char tmpl[] = "/tmp/corvane-delta-bench-XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        std::vector<uint8_t> basis = randomBytes(kFileSize, 1);
        save(path("basis"), basis);
        std::mt19937_64 gen(2);
        // Makes 300 stretches of 1000 bytes, each XORed with 0x5A. The start `at` is at most size
        // - 1001, so a stretch never runs past the end. Stretches may overlap, and bytes XORed
        // twice return to their basis value.
        for (int i = 0; i < 300; ++i) {
            size_t at = gen() % (basis.size() - 1000);
            for (size_t k = 0; k < 1000; ++k) {
                basis[at + k] ^= 0x5A;
            }
        }
        save(path("edited"), basis);
        save(path("unrelated"), randomBytes(kFileSize, 3));
        SimpleFileReader r;
        r.setFile(path("basis").c_str());
        r.setSignature(path("basis.sig").c_str());
        if (r.readFile() != 0) {
            std::fprintf(stderr, "cannot make the signature of %s\n", path("basis").c_str());
            std::abort();
        }
        SimpleFileReader d;
        d.setFile(path("edited").c_str());
        d.setDelta(path("edited.delta").c_str(), path("basis.sig").c_str());
        if (d.readFile() != 0) {
            std::fprintf(stderr, "cannot make the delta of %s\n", path("edited").c_str());
            std::abort();
        }
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// The files are built on the first call, not at start-up. The MD4 and checksum rows therefore
// never wait for them. They are removed when the program exits.
const Files& files() {
    static Files f;
    return f;
}

void BM_MD4Stream(benchmark::State& state) {
    std::vector<uint8_t> data = randomBytes(1 << 20, 4);
    uint8_t out[16];
    for (auto _ : state) {
        MD4::digest(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_MD4Stream);

void BM_MD4Blocks(benchmark::State& state) {
    std::vector<uint8_t> data = randomBytes(1 << 20, 5);
    // 1 MiB / 2048 gives 512 digests of 16 bytes each.
    std::vector<uint8_t[16]> out(data.size() / 2048);
    for (auto _ : state) {
        MD4::digestMany(data.data(), 2048, 2048, out.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_MD4Blocks);

void BM_WeakBlockSums(benchmark::State& state) {
    std::vector<uint8_t> data = randomBytes(1 << 20, 6);
    for (auto _ : state) {
        // Summing into acc, which DoNotOptimize then sees, keeps the compiler from discarding the
        // 512 block sums.
        uint32_t acc = 0;
        for (size_t at = 0; at < data.size(); at += 2048) {
            acc += RSRollingChecksum::blockSum(data.data() + at, 2048);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_WeakBlockSums);

void BM_Rolling(benchmark::State& state) {
    // The extra 2048 bytes let the window slide exactly 1 << 20 times. The loop ends when i + 2048
    // reaches 1,050,624, that is at i = 1,048,576. This matches the byte count reported below.
    std::vector<uint8_t> data = randomBytes((1 << 20) + 2048, 7);
    for (auto _ : state) {
        RSRollingChecksum sum;
        sum.update(data.data(), 2048);
        for (size_t i = 0; i + 2048 < data.size(); ++i) {
            sum.rotate(data[i], data[i + 2048]);
        }
        benchmark::DoNotOptimize(sum.digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_Rolling);

void BM_Signature(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        SimpleFileReader r;
        r.setFile(f.path("basis").c_str());
        // Each run writes out.sig, which leaves basis.sig untouched for the delta rows.
        r.setSignature(f.path("out.sig").c_str());
        if (r.readFile() != 0) {
            state.SkipWithError("signature failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Signature)->Unit(benchmark::kMillisecond);

// The daemon's pass before a whole upload: the whole-file digest (on a second thread) and the
// signature over the same pieces. The digest is one sequential chain and sets the pace.
void BM_UploadPass(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        ustring hash;
        SimpleFileReader r;
        r.setFile(f.path("basis").c_str());
        r.setHashString(&hash);
        r.setSignature(f.path("out.sig").c_str());
        if (r.readFile() != 0) {
            state.SkipWithError("pass failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
// Real time is used because part of the work runs on a second thread, which the calling thread's
// CPU time would not count.
BENCHMARK(BM_UploadPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration computes the delta of `input` against basis.sig and writes it to out.delta. The
// edited.delta that BM_Patch reads is never overwritten.
void deltaOf(benchmark::State& state, const char* input) {
    const Files& f = files();
    for (auto _ : state) {
        SimpleFileReader r;
        r.setFile(f.path(input).c_str());
        r.setDelta(f.path("out.delta").c_str(), f.path("basis.sig").c_str());
        if (r.readFile() != 0) {
            state.SkipWithError("delta failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_DeltaEdited(benchmark::State& state) {
    deltaOf(state, "edited");
}
BENCHMARK(BM_DeltaEdited)->Unit(benchmark::kMillisecond);

// None of the unrelated bytes match a block of basis, so the search has to try every byte offset.
void BM_DeltaUnrelated(benchmark::State& state) {
    deltaOf(state, "unrelated");
}
BENCHMARK(BM_DeltaUnrelated)->Unit(benchmark::kMillisecond);

void BM_Patch(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        DeltaFileReader r;
        // Applies the delta that was made once when the files were built to basis, rebuilding the
        // edited file into out.
        r.setFile(f.path("edited.delta").c_str(), f.path("basis").c_str());
        r.setNewFile(f.path("out").c_str());
        if (r.readFile() != 0) {
            state.SkipWithError("patch failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Patch)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
