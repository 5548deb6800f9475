// Commits of uploaded 4 KiB files into the server's storage, every one durable (file,
// directory and database fsynced) before it counts:
//   BM_CommitOneByOne/threads:N   N requests, each committing alone under the view's lock
//                                 (Storage::CommitFile): the peer;
//   BM_CommitInGroup/threads:N    N requests through the group commit (Storage::CommitInGroup),
//                                 each syncing its own file first, outside any lock;
//   BM_CommitInGroupSyncfs/threads:N  the same, the group's data and renames made durable by
//                                 one syncfs each (the server's default commit_sync).
// Items per second is committed files per second across all threads.
// Run: build/bench/server/commit_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "../bench_dir.h"
#include "server/storage.h"

namespace {

// One storage per benchmark run, shared by its threads.
struct Shared {
    BenchDir dir{"corvane-commit-bench"};
    Storage storage;
    std::atomic<int> next{0};
};
std::unique_ptr<Shared> g_shared;

// Stages a 4 KiB body as an upload leaves it; its name.
std::string Stage(Storage& s, int n) {
    std::string name = "body-" + std::to_string(n);
    std::ofstream(s.StagingPath(name), std::ios::binary)
        << std::string(4096, static_cast<char>('a' + n % 26));
    return name;
}

template <bool kGroup, CommitSync kSync = CommitSync::kFiles>
void BM_Commit(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_shared = std::make_unique<Shared>();
        g_shared->storage.SetCommitSync(kSync);
        std::string err;
        if (g_shared->storage.Open(g_shared->dir.path() + "/root", {1}, &err) != 0)
            state.SkipWithError(err.c_str());
    }
    // The loop starts in every thread only after all (thread 0 included) have arrived here.
    for (auto _ : state) {
        Storage& s = g_shared->storage;
        int n = g_shared->next++;
        state.PauseTiming();
        std::string name = Stage(s, n);
        state.ResumeTiming();
        std::string path = "/d" + std::to_string(n % 100) + "/f" + std::to_string(n);
        int rc;
        if (kGroup) {
            FileCommit c;
            c.view_id = 1;
            c.path = path;
            c.staged = name;
            c.hash = "h" + std::to_string(n);
            c.size = 4096;
            c.mtime = 1000;
            rc = PrepareStagedFile(s.staging_fd(), name, c.mtime);
            if (rc == 0)
                rc = s.CommitInGroup(c);
        } else {
            std::lock_guard<ViewMutex> lock(s.ViewLock(1));
            uint64_t fid = 0;
            ChangeResult r;
            rc = s.db().GetOrAddContent("h" + std::to_string(n), 4096, &fid);
            if (rc == 0)
                rc = s.CommitFile(1, path, name, "h" + std::to_string(n), 4096, 1000, fid, &r);
        }
        if (rc != 0) {
            state.SkipWithError("commit failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CommitOneByOne(benchmark::State& state) {
    BM_Commit<false>(state);
}
void BM_CommitInGroup(benchmark::State& state) {
    BM_Commit<true>(state);
}
void BM_CommitInGroupSyncfs(benchmark::State& state) {
    BM_Commit<true, CommitSync::kSyncfs>(state);
}

BENCHMARK(BM_CommitOneByOne)->Threads(1)->Threads(4)->Threads(16)->Iterations(150)->UseRealTime();
BENCHMARK(BM_CommitInGroup)->Threads(1)->Threads(4)->Threads(16)->Iterations(150)->UseRealTime();
BENCHMARK(BM_CommitInGroupSyncfs)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->Iterations(150)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
