// Worker: one thread task that carries out sync events one at a time. It pulls the next ready
// event from the EventManager, loads the session's registry entry and the path's event-database
// record into its context, routes the event to its handler (upload, removal on the server,
// rescan, expand), and turns the handler's result code into an outcome: done, retried in place
// after 3 s, handed back to the event manager, or unexpected.
//
// The worker's files (src/sync/worker/):
//   loop.cpp              the loop: take an event, load its context, dispatch, act on the result
//   context.cpp           the context's accessors; where a handler may act (sync folder check,
//                         refused server paths, locked files)
//   results.cpp           the result table (ActionOf) and what each result leads to
//   records.cpp           the event database records of the context's path
//   filter_gate.cpp       the filter tests every handler runs first
//   connection.cpp        the pooled connection and the exchange
//   upload*.cpp           local changes to the server: the request (upload_prepare), the
//                         exchanges (upload_exchange), small uploads pipelined (upload_pipeline)
//   remove_remote.cpp     local removals sent to the server
//   download*.cpp         server changes brought down: the transfer (download), placing the
//                         verified content (download_apply), the local item that must give way
//                         (download_conflict)
//   remove_local.cpp      server removals applied locally
//   recycle_bin.cpp       the session's recycle bin
//   conflict_names.cpp    items moved to a conflict name and queued again
//   rescan.cpp            rescan, expand and the sub-directory checks
//
// Guarantees beyond the plain routing:
// - Nothing at or below the working directory (".ObranvelWorkingDirectory") is ever synced.
// - A sync folder that is missing, not a directory, unreadable, or whose mount went away (its
//   working directory is gone) stops every removal and rescan with -17; the event is kept and
//   the UI gets the session error.
// - A database read error is -3, never "no record".
// - An unexpected result (action -1) is retried in place at most 3 times, then handed back.
// - A server event whose path is not a clean path below the sync folder, lies in the working
//   directory, or leads through a symbolic link is refused (logged, done): nothing is written,
//   moved or removed for it.
// - Downloaded content is put in place only after its hash matched, staged, fsynced and
//   renamed; the record is committed after that. Local items that must give way are recycled
//   when unchanged and kept under a conflict name otherwise; never deleted.
//
// Threads: DoTask runs on the worker's own thread, and so do all handlers. Other threads call
// only SetAbort, Pause, Resume, Stop, setPauseInstance, GetCurrentProcessEventInfo and
// GetWorkingStatus. `abort_flag` is a plain int read by the channel and the file reader; other
// threads store it atomically.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_ops.h"
#include "base/pobject.h"
#include "base/temp_file.h"
#include "base/ustring.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/event.h"
#include "store/file_event_db.h"
#include "store/file_list.h"
#include "store/filter_db.h"
#include "wire/channel.h"
#include "wire/pstream.h"

class BlackList2;
class WhiteListCpp;
struct ExchangeTask;

// Name of the per-session working directory inside the sync folder.
inline constexpr const char* kWorkingDirName = ".ObranvelWorkingDirectory";
// Largest file sent with the plain upload exchange; larger ones are resumable.
inline constexpr uint64_t kPlainUploadLimit = 524288;

class Worker : public Task {
  public:
    enum NotifyEventType {
        NOTIFY_NONE = 0,
        NOTIFY_FILTERED = 1,
        NOTIFY_SERVER_MODIFY = 2,
        NOTIFY_SERVER_REMOVE = 3,
        NOTIFY_CLIENT_MODIFY = 4,
        NOTIFY_CLIENT_REMOVE = 5,
    };
    enum WorkingType { W_TYPE_NONE = 0, W_TYPE_UPLOAD = 1, W_TYPE_DOWNLOAD = 2 };
    enum ErrorType { ERR_NONE = 0, ERR_SESSION = 1, ERR_CONNECTION = 2, ERR_FILE = 3 };

    struct ProcessEvent_T {
        uint64_t session_id = 0;
        ustring path;
        WorkingType working_type = W_TYPE_NONE;
    };

    // Owned by whoever drains the workers (the application's pause of a session).
    struct PauseType_T {
        std::mutex pause_mutex;
        std::condition_variable pause_cond;
        uint32_t count = 0;  // workers that have not acknowledged yet
    };

    struct EventContext {
        Event current_event;  // EV_EMPTY: no event held
        Registry::Entry root_entry;
        ClientFileEventInfo database_record;
        ustring working_directory;  // local_path + "/.ObranvelWorkingDirectory"
        ustring sign_directory;     // config_path + "/db/sign"
        ustring full_path;          // local_path, or local_path + event path
        std::mutex mutex;

        void lock() { mutex.lock(); }
        void unlock() { mutex.unlock(); }
        void clear();
    };

    // What a worker result code leads to (see HandleError).
    struct ResultAction {
        int action;  // 0 done, 1 retry in place, 2 hand back, -1 unexpected
        ErrorType type;
    };
    // The action and report type of a result code 0..-23 (the sign is taken as given).
    static ResultAction ActionOf(int code);

    Worker(void* owner = nullptr, void* ctx = nullptr);
    ~Worker() override;

    // Pause and Stop raise the abort flag before changing the state; Resume clears it.
    int Pause() override;
    int Resume() override;
    int Stop() override;
    int SetAbort(bool abort) override;
    void DoTask() override;

    void setPauseInstance(PauseType_T* instance);
    // Zero/empty while the task is paused or stopped. Bytes are reported only while a file
    // body is in transfer.
    void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& type, uint64_t& sent,
                          uint64_t& total);
    void SetCurrentProcessEventInfo(uint64_t session_id, const ustring& path, WorkingType type);
    void GetCurrentProcessEventInfo(ProcessEvent_T& out);
    void ClearCurrentProcessEventInfo();
    void AdjustCurrentProcessEventInfo();

    // One pass of the loop (without the pause handling): pull or keep an event, load the
    // context, run it, act on the result. False when nothing was ready. `result` (optional)
    // receives the handler's result code, or 1 when the event was dropped or handed back
    // before it ran. Tests drive a worker with it.
    bool RunOnce(int* result = nullptr);

    // 0 with an event in the context (kept from the last pass or pulled), -1 when nothing is
    // ready.
    int GetEvent();
    // 0 with the context loaded. -1 when the event was dropped (session gone, filtered) or
    // handed back (session paused); another negative worker code when the event is kept and
    // must go through HandleError (a database read error: -3).
    int UpdateContext();
    // Routes the context's event to its handler; the handler's result code.
    int ProcessEvent();
    // The action for result `code` (see ActionOf), with the counters and UI reports.
    int HandleError(int code);
    // The event is finished. 0; -1 when the event manager handed over a newer event of the
    // same path, which is now in the context.
    int DoneEvent();
    void RedoEvent();
    int NotifyEvent(NotifyEventType type);

    // Handlers (worker_upload.cpp, worker_remove.cpp).
    int UploadLocal();
    // An upload made ready to send (PrepareUpload) and finished with its reply (FinishUpload).
    struct PendingUpload {
        PObject request;
        TempFile sign_file;  // signature of the content, the next delta's base once committed
        ClientFileEventInfo record;
        bool resumable = false;
    };
    // UploadLocal up to the exchange: 1 with `up` ready to send, else the handler's result
    // (nothing to send, or a failure).
    int PrepareUpload(PendingUpload& up);
    // UploadLocal after the exchange, whose result is `rc` and reply `response`.
    int FinishUpload(PendingUpload& up, int rc, PObject& response);
    // The first step of FinishUpload: true when the exchange brought a reply to commit; false
    // with the upload released and its result in `result` (a failed exchange, or an error
    // reply handled).
    bool UploadReplied(PendingUpload& up, int rc, PObject& response, int& result);
    // The last step of FinishUpload, once its record was committed with result `commit_rc`.
    int CompleteUpload(PendingUpload& up, int commit_rc);
    // The signature file an upload's record takes.
    ustring UploadSignPath(const PendingUpload& up) const;
    int RemoveRemote();
    int RemoveDatabaseInfo();

    // Server-to-local handlers (worker_download*.cpp, worker_remove_local.cpp,
    // worker_recycle.cpp, download_conflict.cpp). Worker result codes unless said otherwise.
    int DownloadRemote();
    int RemoveLocal();
    // Accepts the local item as the event's version without a transfer: 0 committed, -1 not.
    int MergeEvent();
    // 1 pass, 0 filtered, negative error.
    int TestDownloadRemoteFilter();
    int TestRemoveLocalFilter();
    // True (logged) when the event's path must not be touched: not a clean path below the
    // folder, "/", in the working directory, or with a symbolic link among its existing parents.
    bool ServerPathRefused();
    int ProtoResumeDownloadObject(Channel& channel, PObject& request, PObject& response);
    int PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    int ProcessDownloadFile(const PObject& response, TempFile& sign_file);
    int ProcessDownloadDirectory(const PObject& response);
    int HandleDownloadPatchError(const PObject& response);
    int UpdateAttribute(const ustring& path, const PObject& response);
    void AdjustMtimeForMSDOS(PObject& response);
    // 0 placed and committed; -1 no identical content usable (download instead); another
    // negative code when the local item could not be set aside.
    int PrepareFileFromLocal();
    int CommitDatabaseDownload(const PObject& response, const ClientFileEventInfo& record,
                               const ustring& sign_path);
    // 0 no conflict, 1 conflict, 2 local already is the server's version, 3 local missing,
    // -3 hashing failed.
    int TestDownloadConflict(const FILE_INFO& local, const ClientFileEventInfo& record,
                             const PObject& response);
    // Makes way for the server's version at the full path: 0 or a negative code.
    int HandleDownloadConflict(const PObject& response);
    int CalculateMD4(const ustring& path, ustring& hash);
    // Moves the local item into the recycle bin with its records: 0 or -3.
    int ProcessRenameRemoveLocal(const FILE_INFO& local);
    int RenameRemoveDirectory();
    int RenameRemoveFile();
    // Parks `path` in the recycle bin (or drops it when the bin holds that hash already).
    // 0, or -1 with `path` removed.
    int moveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                             const ustring& mac_hash);
    ustring GetRecycleBinDir();
    // 1 when everything below the directory `full` (session path `path`) is recorded,
    // unchanged and not filtered, so the whole tree may go to the recycle bin; 0 when not;
    // -1 on an error or an abort.
    int SubtreeRecycleSafe(const ustring& path, const ustring& full);

    // Rescan and expand (worker_rescan.cpp). 0, -1 when interrupted, -17 when the sync folder
    // cannot be trusted.
    int Rescan();
    int Expand();
    int ExpandDeleteEvent();
    int ExpandLocalDeleteEvent(const ustring& path);
    int ExpandServerDeleteEvent(const ustring& path, uint64_t session_id, uint64_t sync_id);
    void CreateDirSelfEvent();
    int BuildLocalFileListWithoutResursive(const ustring& path, FileList& list);
    // Walks the tree below the full path `dir` into `list` (names relative to `dir`); the
    // working directory is never listed. 0, or -1 when the abort flag stopped the walk.
    int BuildLocalFileList(const ustring& dir, FileList& list);
    int CompareFileList(const ustring& path, FileList& fs, FileList& db, bool merge);
    // Order of two session-relative paths in a FileList walk: component by component, bytes
    // compared, a directory before what lies inside it. <0, 0, >0.
    static int ComparePaths(const ustring& a, const ustring& b);

    // Filter tests (worker_filter.cpp): 0 or a filter code.
    int TestCommonFilter();
    int TestWhiteList();
    int TestBlackListPath();
    int TestFilePath(const ustring& path, const ustring& full_path);
    int TestDirectory(const ustring& path, const ustring& full_path);
    int TestPathRules(const ustring& path, const ustring& full_path, bool is_dir);
    // Runs the common filter; when it blocks, logs and records the event as filtered and
    // answers true.
    bool CommonFilterBlocks();
    // 1 pass, 0 filtered, negative error.
    int TestUploadLocalFilter();
    int TestRemoveRemoteFilter();
    int TestFilteredDeleteEvent(uint64_t session_id, const ustring& path, bool is_dir);
    void AddFilteredEventToDB(const Event& e, int code);
    static void ConvertToFilteredEvent(const Event& e, int code, FilterLocalEvent& out);
    // Whether `path` (session-relative) is the working directory or lies below it.
    static bool IsWorkingDirPath(const ustring& path);

    // 0 when the session's folder can be trusted; -17 (logged, reported) when it is missing,
    // not a directory, unreadable, or has lost its working directory (a mount that went away).
    int CheckSyncFolder();

    // Base name conflicts: 1 no conflict, 0 moved to a new name, -3 the move failed.
    int TestBaseNameConflict(const ustring& base_name);
    // Queues the upload of an item just moved to `moved` (a full path), with an expand of its
    // content for a directory.
    void QueueMovedItem(const ustring& moved);

    void PushUploadEvent(const ustring& path, bool is_dir);
    void PushRemoveEvent(const ustring& path, bool is_dir);
    void PushDownloadEvent(const ustring& path, bool is_dir);

    // Context accessors.
    uint64_t GetViewId();
    uint64_t GetSessionId();
    ustring GetPath();
    ustring GetFullPath();
    ustring GetWorkingDirectory();
    ustring GetSignDirectory();
    ustring GetLocalWatch();
    ustring GetRemoteWatch();
    // The server path of a session path: the remote path without its trailing "/", followed by
    // `path` ("/" maps to the remote path itself).
    ustring GetRemotePath(const ustring& path);
    FileEventDB* GetEventDatabase();
    BlackList2* GetBlackList();
    WhiteListCpp* GetWhiteList();
    ClientFileEventInfo GetDatabaseInfo();
    int GetFilesystemInfo(FILE_INFO& info);
    int UpdateDatabaseInfo(const ClientFileEventInfo& info);
    bool IsMtimeChange(uint32_t a, uint32_t b);
    // Client name used in conflict names (the pool's, else the host name).
    ustring GetClientName();

    void ClearCache();

    // Upload pieces (worker_upload.cpp, worker_upload_prepare.cpp).
    bool LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record,
                         const ustring& hash);
    int PrepareFileBlock(PObject& request, TempFile& sign_file);
    int PrepareMtime(const FILE_INFO& local, const ClientFileEventInfo& record, PObject& request);
    static bool IsUploadLocalFakeRequest(const PObject& request);
    int CommitDatabaseUpload(const PObject& request, const PObject& response,
                             const ClientFileEventInfo& record, const ustring& sign_path);
    // The record an upload's successful reply makes (CommitDatabaseUpload without the commit):
    // 0, or -5 when the reply names no version.
    int MakeUploadRecord(const PObject& request, const PObject& response,
                         const ClientFileEventInfo& record, const ustring& sign_path,
                         ClientFileEventInfo& info);
    int CheckLocalModification(const PObject& request);
    // The request of an upload before the exchange (everything but "_action" and "_agent").
    int BuildUploadRequest(const FILE_INFO& local, PObject& request, TempFile& sign_file);

    // Exchange (worker_conn.cpp).
    // Runs `body` on a pooled, handshaken connection of the context's session and gives the
    // connection back (dropped after a failure). The body's result, or the set-up's error.
    int WithConnection(const std::function<int(Channel&)>& body);
    int RunProtocol(Channel& channel, uint8_t cmd, const PObject& request, PObject& response);
    int ProtoUploadObject(Channel& channel, PObject& request, PObject& response);
    int ProtoResumeUploadObject(Channel& channel, PObject& request, PObject& response);
    int ProtoRemoveObject(Channel& channel, const PObject& request, PObject& response);
    // The pool's connection id for UI reports (0 without a pool).
    int ConnectionId();
    // The pool's session string and whether the server is a build-2402 one.
    ustring GetSessionString();
    bool IsOldServer();

    // Test access.
    EventContext& Context() { return context; }
    int SysErrCount() const { return sys_err_count; }
    size_t PatchErrCount() const { return patch_err_count; }
    void SetPatchErrCount(size_t n) { patch_err_count = n; }
    const PObject& CachedRequest() const { return cached_request; }
    int* AbortFlag() { return &abort_flag; }

  private:
    ExchangeTask MakeExchangeTask();
    void NotifyAbortDone();
    void Dispatch(int action);
    bool Aborted() const;
    void ClearPObject(PObject& obj);
    int RunRescanOrExpand();
    int HandleUploadError(const PObject& error);
    int SendUpload(PObject& request, PObject& response, bool resumable);
    void ReleaseUpload(PendingUpload& up);
    // Pipelined uploads (worker_pipeline.cpp). Whether `e` goes to UploadLocal.
    static bool IsUploadEvent(const Event& e);
    // The context's upload event, with the next ready plain uploads of its session in one
    // pipeline when it is a plain one itself; the result of this worker's own upload.
    int RunUpload();
    int RunPipelinedUploads(PendingUpload& first);
    // Lanes take ready events while they are plain uploads of the session; an upload that
    // cannot wait in the pipeline is carried out at once, any other event goes back.
    void GatherLanes(std::vector<Worker*>& members, std::vector<PendingUpload>& ups);
    // Finishes every upload of a pipeline with its reply (the first `received` of `replies`;
    // the others failed as the exchange did, `sent`). The records of the successful replies
    // are committed in one transaction, after every reply and before any DoneEvent. Each
    // member's result in `results`.
    void FinishPipeline(const std::vector<Worker*>& members, std::vector<PendingUpload>& ups,
                        std::vector<PObject>& replies, size_t received, int sent,
                        std::vector<int>& results);
    // Commits `infos`, the records of members[owners[k]], together; results[owners[k]] gets
    // each record's commit result.
    void CommitRecords(const std::vector<Worker*>& members, const std::vector<size_t>& owners,
                       std::vector<ClientFileEventInfo>& infos, std::vector<int>& results);
    // A lane's event ends with result `rc`: done, or handed back (never kept for a retry).
    void SettleLane(int rc);
    // A lane's event that it does not carry out goes back to the event manager.
    void HandBack();
    int HandleRemoveError(const PObject& error, const ClientFileEventInfo& record);
    // The "max_id" a removal of the context's path may claim: the record's max id, for a
    // directory no higher than the pull cursor. 0, or -3 when the cursor cannot be read.
    int RemovalBound(const ClientFileEventInfo& record, uint64_t& bound);
    // One removal request for the context's path up to `bound`; the exchange's result.
    int SendRemoval(const ClientFileEventInfo& record, uint64_t bound, PObject& response);
    // Asks the server for the live entries of the context's directory (itself included) above
    // `bound`. 1 when each is the version this client's record holds, with `raised` the
    // highest of their ids (at least `bound`); 0 when one was never seen here or the answer
    // proves nothing; a negative code when the exchange failed.
    int RaiseRemovalBound(uint64_t bound, uint64_t& raised);
    int NewRecycleName(ustring& name, ustring& target);
    int RecycleCurrentItem(bool is_dir);
    // Whether the full path is locked for `access` (FS_ACCESS_* bits); logs it.
    bool FullPathLocked(int access);
    // resume_get_token into request["_resume_token"] (and the cached request's). 0; 1 with an
    // error reply in `response`; a negative code when the exchange failed.
    int FetchResumeToken(Channel& channel, PObject& request, PObject& response);
    // "session", "view_id", the record's base ("sync_id", and "max_id" unless the server is a
    // build-2402 one) and "path" of an upload or download request.
    void AppendTransferBase(const ClientFileEventInfo& record, PObject& request);
    int BreakDownServerRemoval(uint64_t sync_id);
    int MoveAsideUnderConflictName();
    // Writes `info` as the path's record, drops the path's filtered-event record and keeps
    // `info` as the context's record. 0 or -1 (logged).
    int CommitRecord(const ClientFileEventInfo& info);
    // CommitRecord after the record itself was written: drops the path's filtered-event record
    // and keeps `info` as the context's record. 0 or -1 (logged).
    int NoteCommittedRecord(const ClientFileEventInfo& info);
    int CommitMergedRecord(uint32_t mtime, const ustring& sign_path);
    uint32_t TargetMtime(uint32_t local_mtime);
    void BuildDownloadRequest(const ClientFileEventInfo& record, PObject& request);
    void PrepareDownloadExchange(const ClientFileEventInfo& record, PObject& request,
                                 PObject& response);
    int DownloadFailed(int rc, PObject& response);
    int DownloadErrorReply(const PObject& response);
    int TransferAndApply(const ClientFileEventInfo& record);
    bool InWorkingDirectory(const ustring& path);
    int PlaceStagedFile(const ustring& staged, const ustring& target);
    int ReadDownloadedBody(const PObject& response, ustring& new_file, TempFile& sign_file,
                           ustring& hash);
    int MakeParentDirectory();

    int abort_flag = 0;
    int sys_err_count = 0;
    size_t patch_err_count = 0;
    int unexpected_count = 0;
    NotifyEventType notify_event_type = NOTIFY_NONE;
    int notify_file_status = -1;
    uint32_t last_alive = 0;  // "alive" of the last reply on the borrowed connection
    std::mutex worker_state_lock;
    ProcessEvent_T m_current_event;
    EventContext context;
    PObject cached_request;
    PObject cached_response;
    ustring upload_sign_file;
    // The identity of the file an upload reads, from the status read before its content was
    // read; the record of a successful upload keeps it (store/change_check.h).
    LocalIdentity upload_identity;
    PStream trans_stream;
    PauseType_T* pause_instance = nullptr;
    std::mutex pause_instance_lock;
    // Lanes of the pipelined uploads, made when first needed; only this worker's thread
    // touches them.
    std::vector<std::unique_ptr<Worker>> m_lanes;
};
