// Writes 100,000 event-database records for files in nested directories into a fresh
// database (one commit per record, and in batches), then lists them back (whole tree, and one
// directory level at a time), reporting records per second. Run: build/bench/store/store_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../bench_dir.h"
#include "base/file_ops.h"
#include "store/file_event_db.h"

namespace {

constexpr int kRecords = 100000;

// d<a>/s<b>/t<c>/file<i>.txt: 1,000 leaf folders of 100 files, three levels deep.
std::string PathOf(int i) {
    return "/d" + std::to_string(i % 10) + "/s" + std::to_string((i / 10) % 10) + "/t" +
           std::to_string((i / 100) % 10) + "/file" + std::to_string(i) + ".txt";
}

ClientFileEventInfo RecordOf(int i) {
    ClientFileEventInfo r;
    r.path = ustring(PathOf(i));
    r.isExist = 1;
    r.syncID = static_cast<uint64_t>(i + 1);
    r.maxSyncID = r.syncID;
    r.fileSize = 4096 + static_cast<uint64_t>(i);
    r.fileModTime = 1700000000u + static_cast<uint32_t>(i);
    r.fileCheckSum = ustring("0123456789abcdef0123456789abcdef" + std::to_string(i));
    r.baseName = ustring("file" + std::to_string(i) + ".txt");
    return r;
}

BenchDir& Dir() {
    static BenchDir dir("corvane-store-bench");
    return dir;
}

// Writes the records into a new database at `path`; false on any failure.
bool Fill(const std::string& path) {
    FileEventDB db;
    if (db.initialize(ustring(path)) != 0)
        return false;
    for (int i = 0; i < kRecords; ++i) {
        if (db.setEventInfo(RecordOf(i)) != 0)
            return false;
    }
    db.destroy();
    return true;
}

// The database the listings read: the one the write benchmark filled, or filled here when
// the listings run alone.
const std::string& FilledDb() {
    static std::string path = Dir().File("filled.db");
    static bool ready = IsFileExist(ustring(path), false) || Fill(path);
    (void)ready;
    return path;
}

// Writes kRecords records, `state.range(0)` per transaction: 1 is a worker committing each
// file as it finishes, larger batches are what setEventInfos gives a caller that learns many
// records at once. The ratio of the two rows is the gain of batching.
void BM_WriteRecords(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    int round = 0;
    std::vector<ClientFileEventInfo> pending;
    for (auto _ : state) {
        state.PauseTiming();
        std::string path =
            Dir().File("write" + std::to_string(batch) + "-" + std::to_string(round++) + ".db");
        FileEventDB db;
        if (db.initialize(ustring(path)) != 0) {
            state.SkipWithError("cannot open the database");
            return;
        }
        state.ResumeTiming();
        for (int i = 0; i < kRecords; i += batch) {
            pending.clear();
            for (int j = i; j < i + batch && j < kRecords; ++j)
                pending.push_back(RecordOf(j));
            int rc = batch == 1 ? db.setEventInfo(pending[0])
                                : db.setEventInfos(pending.data(), pending.size());
            if (rc != 0) {
                state.SkipWithError("writing the records failed");
                return;
            }
        }
        state.PauseTiming();
        db.destroy();
        if (!IsFileExist(ustring(Dir().File("filled.db")), false))
            rename(path.c_str(), Dir().File("filled.db").c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["records_per_second"] = benchmark::Counter(
        static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

// Whole tree: every record (files plus their folders) into one FileList, then walked.
void BM_ListWholeTree(benchmark::State& state) {
    FileEventDB db;
    if (db.initialize(ustring(FilledDb())) != 0) {
        state.SkipWithError("cannot open the filled database");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        StringBuffer buf;
        FileList list(buf);
        if (db.getFileList(list, "/") != 0) {
            state.SkipWithError("getFileList failed");
            return;
        }
        rows = 0;
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            ++rows;
        benchmark::DoNotOptimize(rows);
    }
    if (rows < kRecords)
        state.SkipWithError("the listing missed records");
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["records"] = static_cast<double>(rows);
}

// One level at a time, as a rescan expands folder by folder: 1,111 folder listings.
void BM_ListLevelByLevel(benchmark::State& state) {
    FileEventDB db;
    if (db.initialize(ustring(FilledDb())) != 0) {
        state.SkipWithError("cannot open the filled database");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        std::vector<std::string> pending{"/"};
        while (!pending.empty()) {
            std::string dir = pending.back();
            pending.pop_back();
            StringBuffer buf;
            FileList list(buf);
            if (db.getFileListWithoutRecursive(list, ustring(dir)) != 0) {
                state.SkipWithError("getFileListWithoutRecursive failed");
                return;
            }
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                ++rows;
                if (it->is_dir())
                    pending.push_back((dir == "/" ? "" : dir) + it->path.c_str_utf8());
            }
        }
        benchmark::DoNotOptimize(rows);
    }
    if (rows < kRecords)
        state.SkipWithError("the listing missed records");
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["records"] = static_cast<double>(rows);
}

BENCHMARK(BM_WriteRecords)
    ->ArgName("per_commit")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ListWholeTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListLevelByLevel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
