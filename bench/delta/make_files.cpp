// Writes the inputs of the delta comparison into DIR:
//   basis      SIZE_MIB MiB of pseudo-random bytes
//   edited     a copy of basis with 1% of its bytes changed in scattered stretches of 64 to
//              8192 bytes, every eighth edit an insertion and every eighth a removal of up to
//              100 bytes (so block alignment shifts along the file)
//   unrelated  SIZE_MIB MiB of other pseudo-random bytes (the worst case for delta search)
// usage: delta_bench_files DIR SIZE_MIB
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

void fill(std::vector<uint8_t>* data, std::mt19937_64* gen) {
    for (size_t i = 0; i + 8 <= data->size(); i += 8) {
        uint64_t v = (*gen)();
        for (int k = 0; k < 8; ++k) {
            (*data)[i + size_t(k)] = uint8_t(v >> (8 * k));
        }
    }
}

bool save(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> edit(const std::vector<uint8_t>& basis, std::mt19937_64* gen) {
    // Edit positions are chosen in order so that insertions and removals do not overlap.
    const size_t target = basis.size() / 100;
    const size_t edits = target / 4128 + 1;  // mean overwrite length
    const size_t gap = basis.size() / edits;
    std::vector<uint8_t> out;
    out.reserve(basis.size() + basis.size() / 50);
    size_t pos = 0;
    for (size_t e = 0; e < edits && pos < basis.size(); ++e) {
        size_t at = e * gap + (*gen)() % (gap / 2 + 1);
        if (at < pos || at >= basis.size()) {
            continue;
        }
        out.insert(out.end(), basis.begin() + long(pos), basis.begin() + long(at));
        pos = at;
        size_t n = 64 + (*gen)() % 8129;
        if (e % 8 == 3) {
            n = 1 + (*gen)() % 100;  // insertion
            for (size_t k = 0; k < n; ++k) {
                out.push_back(uint8_t((*gen)()));
            }
        } else if (e % 8 == 7) {
            pos += 1 + (*gen)() % 100;  // removal
        } else {
            n = std::min(n, basis.size() - pos);
            for (size_t k = 0; k < n; ++k) {
                out.push_back(uint8_t(basis[pos + k] ^ (1 + (*gen)() % 255)));
            }
            pos += n;
        }
    }
    if (pos < basis.size()) {
        out.insert(out.end(), basis.begin() + long(pos), basis.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atol(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: delta_bench_files DIR SIZE_MIB\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t size = size_t(std::atol(argv[2])) << 20;
    std::mt19937_64 gen(20240611);
    std::vector<uint8_t> basis(size), unrelated(size);
    fill(&basis, &gen);
    fill(&unrelated, &gen);
    std::vector<uint8_t> edited = edit(basis, &gen);
    if (!save(dir + "/basis", basis) || !save(dir + "/edited", edited) ||
        !save(dir + "/unrelated", unrelated)) {
        std::fprintf(stderr, "delta_bench_files: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
