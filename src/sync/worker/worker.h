// Worker: one thread task that carries out sync events one at a time. It pulls the next ready
// event from the EventManager, loads the session's registry entry and the path's event-database
// record into its context, routes the event to its handler (upload, removal on the server,
// rescan, expand), and turns the handler's result (an Outcome: the result code and what the UI
// is told, see results.h) into an action: done, retried in place after 3 s, handed back to the
// event manager, or unexpected. Handlers get what they need from the context and return their
// result; nothing travels back through members.
//
// The worker's files (src/sync/worker/):
//   loop.cpp              the loop: take an event, load its context, dispatch, act on the result
//   context.cpp           the context's accessors; where a handler may act (sync folder check,
//                         refused server paths, locked files)
//   results.h/.cpp        the result types, the result table (ActionOf) and what each result
//                         leads to
//   worker_log.h          WORKER_LOG, the worker's log line (level tag, source, line)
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
//   working directory is gone) stops every removal and rescan with WIRE_FOLDER_MISSING; the
//   event is kept and the UI gets the session error.
// - A database read error is WIRE_SYSTEM, never "no record".
// - An unexpected result is retried in place at most 3 times, then handed back.
// - A server event whose path is not a clean path below the sync folder, lies in the working
//   directory, or leads through a symbolic link is refused (logged, done): nothing is written,
//   moved or removed for it.
// - Downloaded content is put in place only after its hash matched, staged, fsynced and
//   renamed; the record is committed after that. Local items that must give way are recycled
//   when unchanged and kept under a conflict name otherwise; never deleted.
//
// Threads: DoTask runs on the worker's own thread, and so do all handlers. Other threads call
// only SetAbort, Pause, Resume, Stop (the task's abort flag, see core/task.h), ArmDrain,
// WaitDrained, GetCurrentProcessEventInfo and GetWorkingStatus. The event context belongs to the
// worker's thread alone (a lane is driven by its worker's thread), so it takes no lock. The
// worker's two locks (worker_state_lock, drain_mutex) are never held together; clang's
// -Wthread-safety checks what they guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_ops.h"
#include "base/pobject.h"
#include "base/temp_file.h"
#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "core/registry.h"
#include "core/task.h"
#include "events/event.h"
#include "store/file_event_db.h"
#include "store/file_list.h"
#include "store/filter_codes.h"
#include "store/filter_db.h"
#include "sync/worker/results.h"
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
    enum WorkingType { W_TYPE_NONE = 0, W_TYPE_UPLOAD = 1, W_TYPE_DOWNLOAD = 2 };

    struct ProcessEvent_T {
        uint64_t session_id = 0;
        ustring path;
        WorkingType working_type = W_TYPE_NONE;
    };

    struct EventContext {
        Event current_event;  // EV_EMPTY: no event held
        Registry::Entry root_entry;
        ClientFileEventInfo database_record;
        ustring working_directory;  // local_path + "/.ObranvelWorkingDirectory"
        ustring sign_directory;     // config_path + "/db/sign"
        ustring full_path;          // local_path, or local_path + event path

        void clear();
    };

    Worker();
    ~Worker() override;

    void DoTask() override;

    // The pause drain (the application's pause of a session): ArmDrain, then SetAbort(true),
    // then WaitDrained. The worker acknowledges at the top of its next loop pass, once the
    // abort has made it let go of the event it held. WaitDrained returns once acknowledged
    // (true), or false when `timeout` passed first; without a timeout it waits as long as it
    // takes.
    void ArmDrain() EXCLUDES(drain_mutex);
    void WaitDrained() EXCLUDES(drain_mutex);
    [[nodiscard]] bool WaitDrained(std::chrono::milliseconds timeout) EXCLUDES(drain_mutex);
    // Zero/empty while the task is paused or stopped. Bytes are reported only while a file
    // body is in transfer.
    void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& type, uint64_t& sent,
                          uint64_t& total) EXCLUDES(worker_state_lock);
    void SetCurrentProcessEventInfo(uint64_t session_id, const ustring& path, WorkingType type)
        EXCLUDES(worker_state_lock);
    void GetCurrentProcessEventInfo(ProcessEvent_T& out) EXCLUDES(worker_state_lock);
    void ClearCurrentProcessEventInfo() EXCLUDES(worker_state_lock);
    void AdjustCurrentProcessEventInfo();

    // One pass of the loop (without the pause handling): pull or keep an event, load the
    // context, run it, act on the result. False when nothing was ready. `result` (optional)
    // receives the handler's result code, or 1 when the event was dropped or handed back
    // before it ran. Tests drive a worker with it.
    [[nodiscard]] bool RunOnce(int* result = nullptr);

    // True with an event in the context (kept from the last pass or pulled), false when
    // nothing is ready.
    [[nodiscard]] bool GetEvent();
    // UpdateContext's answer for an event that does not run: it was dropped (session gone,
    // filtered) or handed back (session paused) already.
    static constexpr int kEventNotRun = -1;
    // 0 with the context loaded; kEventNotRun; or a code of the wire table when the event is
    // kept and must go through HandleError (a database read error: WIRE_SYSTEM).
    [[nodiscard]] int UpdateContext();
    // Routes the context's event to its handler; the handler's outcome.
    Outcome ProcessEvent();
    // The action for result `code` (see ActionOf), with the counters and UI reports.
    [[nodiscard]] WorkerAction HandleError(int code);
    // The event is finished; the UI hears `notice`. True; false when the event manager handed
    // over a newer event of the same path, which is now in the context.
    [[nodiscard]] bool DoneEvent(NotifyEventType notice = NotifyEventType::NOTIFY_NONE);
    void RedoEvent();
    void NotifyEvent(NotifyEventType notice);

    // Handlers (upload*.cpp, remove_remote.cpp).
    Outcome UploadLocal();
    // An upload made ready to send (PrepareUpload) and finished with its reply (FinishUpload).
    struct PendingUpload {
        PObject request;
        TempFile sign_file;  // signature of the content, the next delta's base once committed
        ClientFileEventInfo record;
        bool resumable = false;
    };
    // UploadLocal up to the exchange: true with `up` ready to send; false with the handler's
    // result in `result` (nothing to send, or a failure).
    [[nodiscard]] bool PrepareUpload(PendingUpload& up, int& result);
    // UploadLocal after the exchange, whose result is `rc` and reply `response`.
    Outcome FinishUpload(PendingUpload& up, int rc, PObject& response);
    // The first step of FinishUpload: true when the exchange brought a reply to commit; false
    // with the upload released and its result in `result` (a failed exchange, or an error
    // reply handled).
    [[nodiscard]] bool UploadReplied(PendingUpload& up, int rc, PObject& response, int& result);
    // The last step of FinishUpload, once its record was committed with result `commit_rc`.
    Outcome CompleteUpload(PendingUpload& up, int commit_rc);
    // The signature file an upload's record takes.
    ustring UploadSignPath(const PendingUpload& up) const;
    Outcome RemoveRemote();
    [[nodiscard]] int RemoveDatabaseInfo();

    // Server-to-local handlers (download*.cpp, remove_local.cpp, recycle_bin.cpp). Worker
    // result codes unless said otherwise.
    Outcome DownloadRemote();
    Outcome RemoveLocal();
    // RemoveLocal for an item the records describe unchanged: to the recycle bin, or for a
    // directory holding anything else, broken down item by item.
    Outcome RecycleUnchanged(const FILE_INFO& local);
    // Accepts the local item as the event's version without a transfer: true once its record
    // is committed, false when it is not that version (or the record could not be written).
    [[nodiscard]] bool MergeEvent();
    // The filter gates of the handlers (filter_gate.cpp).
    GateVerdict TestDownloadRemoteFilter();
    GateVerdict TestRemoveLocalFilter();
    // True (logged) when the event's path must not be touched: not a clean path below the
    // folder, "/", in the working directory, or with a symbolic link among its existing parents.
    [[nodiscard]] bool ServerPathRefused();
    [[nodiscard]] int ProtoResumeDownloadObject(Channel& channel, PObject& request,
                                                PObject& response);
    [[nodiscard]] int PrepareDownloadFile(const PObject& response, ustring& new_file,
                                          TempFile& sign_file);
    [[nodiscard]] int ProcessDownloadFile(const PObject& response, TempFile& sign_file);
    [[nodiscard]] int ProcessDownloadDirectory(const PObject& response);
    [[nodiscard]] int HandleDownloadPatchError(const PObject& response);
    [[nodiscard]] int UpdateAttribute(const ustring& path, const PObject& response);
    void AdjustMtimeForMSDOS(PObject& response);
    // PrepareFileFromLocal's (and PlaceStagedFile's) answer when the content did not take its
    // place and nothing was replaced: the download goes on with a transfer.
    static constexpr int kNotPlaced = -1;
    // 0 placed and committed; kNotPlaced when no identical content is usable; a code of the
    // wire table when the local item could not be set aside.
    [[nodiscard]] int PrepareFileFromLocal();
    // The second half of PrepareFileFromLocal: `candidate` (content of the event's hash, whose
    // source had modification time `src_mtime`) takes the full path once the local item made
    // way, and the record is committed with `sign_path`. `bin_entry`: the recycle bin entry
    // the candidate is, dropped once placed (empty for a copy). 0, kNotPlaced, or a code of
    // the wire table when the local item could not be set aside.
    [[nodiscard]] int PlaceLocalContent(const ustring& candidate, uint32_t src_mtime,
                                        const ustring& bin_entry, const ustring& sign_path);
    [[nodiscard]] int CommitDatabaseDownload(const PObject& response,
                                             const ClientFileEventInfo& record,
                                             const ustring& sign_path);
    // How the local item `local` stands against the server's version in `response`.
    [[nodiscard]] LocalVersusServer TestDownloadConflict(const FILE_INFO& local,
                                                         const ClientFileEventInfo& record,
                                                         const PObject& response);
    // The end of TestDownloadConflict: whether the local item (its content hash in `hash` when
    // `hashed`) already is the server's version, is missing, or is in conflict.
    [[nodiscard]] LocalVersusServer CompareWithServerVersion(const FILE_INFO& local,
                                                             const ClientFileEventInfo& record,
                                                             const PObject& response, bool hashed,
                                                             ustring hash);
    // Makes way for the server's version at the full path: 0 or a negative code.
    [[nodiscard]] int HandleDownloadConflict(const PObject& response);
    // The content hash of `path` into `hash`: false (logged) when it could not be read.
    [[nodiscard]] bool CalculateMD4(const ustring& path, ustring& hash);
    // Moves the local item into the recycle bin with its records: 0 or WIRE_SYSTEM.
    [[nodiscard]] int ProcessRenameRemoveLocal(const FILE_INFO& local);
    // The full path's item into the recycle bin with its records: false (logged) when not.
    [[nodiscard]] bool RenameRemoveDirectory();
    [[nodiscard]] bool RenameRemoveFile();
    // Parks `path` in the recycle bin (or drops it when the bin holds that hash already):
    // true, or false (logged) with `path` removed.
    [[nodiscard]] bool moveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& hash,
                                            const ustring& mac_hash);
    ustring GetRecycleBinDir();
    // Safe when everything below the directory `full` (session path `path`) is recorded,
    // unchanged and not filtered, so the whole tree may go to the recycle bin.
    [[nodiscard]] RecycleCheck SubtreeRecycleSafe(const ustring& path, const ustring& full);

    // Rescan and expand (rescan.cpp). 0, WIRE_INTERRUPTED when interrupted,
    // WIRE_FOLDER_MISSING when the sync folder cannot be trusted.
    [[nodiscard]] int Rescan();
    [[nodiscard]] int Expand();
    [[nodiscard]] int ExpandDeleteEvent();
    [[nodiscard]] int ExpandLocalDeleteEvent(const ustring& path);
    [[nodiscard]] int ExpandServerDeleteEvent(const ustring& path, uint64_t session_id,
                                              uint64_t sync_id);
    void CreateDirSelfEvent();
    [[nodiscard]] int BuildLocalFileListWithoutResursive(const ustring& path, FileList& list);
    // Walks the tree below the full path `dir` into `list` (names relative to `dir`); the
    // working directory is never listed. 0, or WIRE_INTERRUPTED when the abort flag stopped
    // the walk.
    [[nodiscard]] int BuildLocalFileList(const ustring& dir, FileList& list);
    [[nodiscard]] int CompareFileList(const ustring& path, FileList& fs, FileList& db, bool merge);
    // Order of two session-relative paths in a FileList walk: component by component, bytes
    // compared, a directory before what lies inside it. <0, 0, >0.
    [[nodiscard]] static int ComparePaths(const ustring& a, const ustring& b);

    // Filter tests (filter_gate.cpp): FILTER_PASS or the rule that blocks.
    [[nodiscard]] FilterRuleCode TestCommonFilter();
    [[nodiscard]] FilterRuleCode TestWhiteList();
    [[nodiscard]] FilterRuleCode TestBlackListPath();
    [[nodiscard]] FilterRuleCode TestFilePath(const ustring& path, const ustring& full_path);
    [[nodiscard]] FilterRuleCode TestDirectory(const ustring& path, const ustring& full_path);
    [[nodiscard]] FilterRuleCode TestPathRules(const ustring& path, const ustring& full_path,
                                               bool is_dir);
    // Runs the common filter; when it blocks, logs and records the event as filtered and
    // answers true.
    [[nodiscard]] bool CommonFilterBlocks();
    GateVerdict TestUploadLocalFilter();
    GateVerdict TestRemoveRemoteFilter();
    // True (the removal is recorded as filtered) when the session's own rules keep `path` out
    // by its prefix; a rescan then sends no removal for it.
    [[nodiscard]] bool TestFilteredDeleteEvent(uint64_t session_id, const ustring& path,
                                               bool is_dir);
    void AddFilteredEventToDB(const Event& e, int code);
    static void ConvertToFilteredEvent(const Event& e, int code, FilterLocalEvent& out);
    // Whether `path` (session-relative) is the working directory or lies below it.
    [[nodiscard]] static bool IsWorkingDirPath(const ustring& path);

    // 0 when the session's folder can be trusted; WIRE_FOLDER_MISSING (logged, reported) when
    // it is missing, not a directory, unreadable, or has lost its working directory (a mount
    // that went away).
    [[nodiscard]] int CheckSyncFolder();

    // Base name conflicts: an item whose name the server cannot take moves to a new name.
    [[nodiscard]] BaseNameCheck TestBaseNameConflict(const ustring& base_name);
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
    [[nodiscard]] int GetFilesystemInfo(FILE_INFO& info);
    // 0 written, or kRecordNotWritten (logged).
    [[nodiscard]] int UpdateDatabaseInfo(const ClientFileEventInfo& info);
    [[nodiscard]] bool IsMtimeChange(uint32_t a, uint32_t b);
    // Client name used in conflict names (the pool's, else the host name).
    ustring GetClientName();

    void ClearCache();

    // Upload pieces (worker_upload.cpp, worker_upload_prepare.cpp).
    [[nodiscard]] bool LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record,
                                       const ustring& hash);
    [[nodiscard]] int PrepareFileBlock(PObject& request, TempFile& sign_file);
    // The start of PrepareFileBlock: true, with `file` referring to the record's content, when
    // the local file `first` is proven to be that content (by its identity, or by a plain read
    // when the identity cannot tell); false when it must be read for an upload.
    [[nodiscard]] bool ProvenUnchanged(const FILE_INFO& first, const ClientFileEventInfo& record,
                                       PObject& file);
    // One pass over the context's file: its hash, its signature into `sign_file`, and with
    // `delta` the delta against the record's signature into `body`. 0, WIRE_INTERRUPTED aborted,
    // WIRE_SYSTEM failed.
    [[nodiscard]] int ReadFileOnce(const ClientFileEventInfo& record, bool delta,
                                   TempFile& sign_file, TempFile& body, ustring& hash);
    // Puts the body read (the delta in `body`, or the file itself) into the request's `file`,
    // once the file is seen unchanged since `first`. 0, kHandBackCode changed meanwhile,
    // WIRE_SYSTEM failed.
    [[nodiscard]] int AttachFileBody(const FILE_INFO& first, bool delta, TempFile& body,
                                     PObject& file);
    void PrepareMtime(const FILE_INFO& local, const ClientFileEventInfo& record, PObject& request);
    [[nodiscard]] static bool IsUploadLocalFakeRequest(const PObject& request);
    [[nodiscard]] int CommitDatabaseUpload(const PObject& request, const PObject& response,
                                           const ClientFileEventInfo& record,
                                           const ustring& sign_path);
    // The record an upload's successful reply makes (CommitDatabaseUpload without the commit):
    // 0, or WIRE_PROTOCOL when the reply names no version.
    [[nodiscard]] int MakeUploadRecord(const PObject& request, const PObject& response,
                                       const ClientFileEventInfo& record, const ustring& sign_path,
                                       ClientFileEventInfo& info);
    // Queues the removal of the uploaded item when it vanished meanwhile: false (logged) when
    // its status could not be read.
    [[nodiscard]] bool CheckLocalModification(const PObject& request);
    // The request of an upload before the exchange (everything but "_action" and "_agent").
    [[nodiscard]] int BuildUploadRequest(const FILE_INFO& local, PObject& request,
                                         TempFile& sign_file);

    // Exchange (worker_conn.cpp).
    // Runs `body` on a pooled, handshaken connection of the context's session and gives the
    // connection back (dropped after a failure). The body's result, or the set-up's error.
    [[nodiscard]] int WithConnection(const std::function<int(Channel&)>& body);
    [[nodiscard]] int RunProtocol(Channel& channel, uint8_t cmd, const PObject& request,
                                  PObject& response);
    [[nodiscard]] int ProtoUploadObject(Channel& channel, PObject& request, PObject& response);
    [[nodiscard]] int ProtoResumeUploadObject(Channel& channel, PObject& request,
                                              PObject& response);
    // A resumable upload that holds a token already: asks the server where its body stands and
    // sends the rest from there. The exchange's result (0 with an error reply in `response`).
    [[nodiscard]] int ResumeUploadAtServerOffset(Channel& channel, PObject& request,
                                                 PObject& response);
    [[nodiscard]] int ProtoRemoveObject(Channel& channel, const PObject& request,
                                        PObject& response);
    // The pool's connection id for UI reports (0 without a pool).
    [[nodiscard]] int ConnectionId();
    // The pool's session string and whether the server is a build-2402 one.
    ustring GetSessionString();
    [[nodiscard]] bool IsOldServer();

    // A record write or removal that failed, logged where it failed (its value shows in
    // callers' logs, which report the event as WIRE_SYSTEM).
    static constexpr int kRecordNotWritten = -1;

    // Test access.
    EventContext& Context() { return context; }
    int SysErrCount() const { return sys_err_count; }
    size_t PatchErrCount() const { return patch_err_count; }
    void SetPatchErrCount(size_t n) { patch_err_count = n; }
    const PObject& CachedRequest() const { return cached_request; }

  private:
    ExchangeTask MakeExchangeTask();
    // Acknowledges an armed pause drain.
    void NotifyAbortDone() EXCLUDES(drain_mutex);
    void Dispatch(WorkerAction action, NotifyEventType notice);
    void ReportResult(ErrorType report, int code);
    void ClearPObject(PObject& obj);
    [[nodiscard]] int RunRescanOrExpand();
    [[nodiscard]] int HandleUploadError(const PObject& error);
    [[nodiscard]] int SendUpload(PObject& request, PObject& response, bool resumable);
    void ReleaseUpload(PendingUpload& up);
    // The request of `up` for the local item `local`: the cached one of a resumable upload
    // being retried, else a new one. 0 or the failure's result code.
    [[nodiscard]] int MakeUploadRequest(const FILE_INFO& local, PendingUpload& up);
    // Pipelined uploads (worker_pipeline.cpp). Whether `e` goes to UploadLocal.
    [[nodiscard]] static bool IsUploadEvent(const Event& e);
    // The context's upload event, with the next ready plain uploads of its session in one
    // pipeline when it is a plain one itself; the result of this worker's own upload.
    Outcome RunUpload();
    Outcome RunPipelinedUploads(PendingUpload& first);
    // Lanes take ready events while they are plain uploads of the session; an upload that
    // cannot wait in the pipeline is carried out at once, any other event goes back.
    void GatherLanes(std::vector<Worker*>& members, std::vector<PendingUpload>& ups);
    // Finishes every upload of a pipeline with its reply (the first `received` of `replies`;
    // the others failed as the exchange did, `sent`). The records of the successful replies
    // are committed in one transaction, after every reply and before any DoneEvent. Each
    // member's result in `results`.
    void FinishPipeline(const std::vector<Worker*>& members, std::vector<PendingUpload>& ups,
                        std::vector<PObject>& replies, size_t received, int sent,
                        std::vector<Outcome>& results);
    // Batch uploads (upload_batch.cpp). Whether `ups` may travel as one batch_upload request:
    // the server announced it, and all are plain file uploads with whole bodies within the
    // batch's bounds.
    [[nodiscard]] bool BatchUploadFits(const std::vector<PendingUpload>& ups);
    // Sends `ups` as one batch on `channel`; each upload's result (its single upload's reply)
    // in `replies`, `received` of them. 0; kBatchRefused when the server refused the batch as a
    // whole (none was committed; send them otherwise); or the exchange's failure.
    static constexpr int kBatchRefused = 1;
    [[nodiscard]] int SendBatchUpload(Channel& channel, const std::vector<PendingUpload>& ups,
                                      std::vector<PObject>& replies, size_t& received);
    // Commits `infos`, the records of members[owners[k]], together; codes[owners[k]] gets
    // each record's commit result.
    void CommitRecords(const std::vector<Worker*>& members, const std::vector<size_t>& owners,
                       std::vector<ClientFileEventInfo>& infos, std::vector<int>& codes);
    // A lane's event ends with `outcome`: done, or handed back (never kept for a retry).
    void SettleLane(Outcome outcome);
    // A lane's event that it does not carry out goes back to the event manager.
    void HandBack();
    [[nodiscard]] int HandleRemoveError(const PObject& error, const ClientFileEventInfo& record);
    // The "max_id" a removal of the context's path may claim: the record's max id, for a
    // directory no higher than the pull cursor. 0, or WIRE_SYSTEM when the cursor cannot be read.
    [[nodiscard]] int RemovalBound(const ClientFileEventInfo& record, uint64_t& bound);
    // One removal request for the context's path up to `bound`; the exchange's result.
    [[nodiscard]] int SendRemoval(const ClientFileEventInfo& record, uint64_t bound,
                                  PObject& response);
    // The removal of the context's path as RemoveRemote sends it: up to the removal bound, and
    // once more up to the raised bound when a directory's removal was refused only for entries
    // this client holds. 0 with the last reply in `response`, or the exchange's failure.
    [[nodiscard]] int RequestRemoval(const ClientFileEventInfo& record, PObject& response);
    // Asks the server for the live entries of the context's directory (itself included) above
    // `bound`. 1 when each is the version this client's record holds, with `raised` the
    // highest of their ids (at least `bound`); 0 when one was never seen here or the answer
    // proves nothing; a negative code when the exchange failed.
    [[nodiscard]] int RaiseRemovalBound(uint64_t bound, uint64_t& raised);
    // A new entry of the recycle bin: its name as the records keep it and its full path. False
    // when the bin or the name could not be made.
    [[nodiscard]] bool NewRecycleName(ustring& name, ustring& target);
    [[nodiscard]] bool RecycleCurrentItem(bool is_dir);
    // Whether the full path is locked for `access` (FS_ACCESS_* bits); logs it.
    [[nodiscard]] bool FullPathLocked(int access);
    // resume_get_token into request["_resume_token"] (and the cached request's). 0; 1 with an
    // error reply in `response`; a negative code when the exchange failed.
    [[nodiscard]] int FetchResumeToken(Channel& channel, PObject& request, PObject& response);
    // "session", "view_id", the record's base ("sync_id", and "max_id" unless the server is a
    // build-2402 one) and "path" of an upload or download request.
    void AppendTransferBase(const ClientFileEventInfo& record, PObject& request);
    [[nodiscard]] int BreakDownServerRemoval(uint64_t sync_id);
    [[nodiscard]] int MoveAsideUnderConflictName();
    // Writes `info` as the path's record, drops the path's filtered-event record and keeps
    // `info` as the context's record. 0 or kRecordNotWritten.
    [[nodiscard]] int CommitRecord(const ClientFileEventInfo& info);
    // CommitRecord after the record itself was written: drops the path's filtered-event record
    // and keeps `info` as the context's record. 0 or kRecordNotWritten.
    [[nodiscard]] int NoteCommittedRecord(const ClientFileEventInfo& info);
    [[nodiscard]] int CommitMergedRecord(uint32_t mtime, const ustring& sign_path);
    uint32_t TargetMtime(uint32_t local_mtime);
    void BuildDownloadRequest(const ClientFileEventInfo& record, PObject& request);
    void PrepareDownloadExchange(const ClientFileEventInfo& record, PObject& request,
                                 PObject& response);
    [[nodiscard]] int DownloadFailed(int rc, PObject& response);
    Outcome DownloadErrorReply(const PObject& response);
    // A forced download (the event's sync id FORCE_SYNC_ID) takes the record's ids as its
    // target and forgets the record: true. False when the local item is unchanged (nothing to
    // do).
    [[nodiscard]] bool RetargetForcedDownload(const FILE_INFO& local, ClientFileEventInfo& record);
    // DownloadRemote once it knows the server's version is new here: the local item taken as
    // it (MergeEvent), identical content found on disk (PrepareFileFromLocal), or the transfer.
    Outcome BringDownContent(const ClientFileEventInfo& record);
    Outcome TransferAndApply(const ClientFileEventInfo& record);
    [[nodiscard]] bool InWorkingDirectory(const ustring& path);
    // Renames the verified `staged` file to `target`: 0, FS_ERR_PATH_TOO_LONG, or kNotPlaced.
    [[nodiscard]] int PlaceStagedFile(const ustring& staged, const ustring& target);
    [[nodiscard]] int ReadDownloadedBody(const PObject& response, ustring& new_file,
                                         TempFile& sign_file, ustring& hash);
    [[nodiscard]] int MakeParentDirectory();

    int sys_err_count = 0;
    size_t patch_err_count = 0;
    int unexpected_count = 0;
    uint32_t last_alive = 0;  // "alive" of the last reply on the borrowed connection
    // What GetWorkingStatus and GetCurrentProcessEventInfo report to other threads. No other
    // lock of the worker is taken while it is held.
    Mutex worker_state_lock;
    ProcessEvent_T m_current_event GUARDED_BY(worker_state_lock);
    EventContext context;
    PObject cached_request;
    PObject cached_response;
    ustring upload_sign_file;
    // The identity of the file an upload reads, from the status read before its content was
    // read; the record of a successful upload keeps it (store/change_check.h).
    LocalIdentity upload_identity;
    PStream trans_stream;
    // The pause drain's latch (ArmDrain / WaitDrained / NotifyAbortDone). Taken alone, never
    // with worker_state_lock.
    Mutex drain_mutex;
    std::condition_variable_any drain_cond;
    bool drain_armed GUARDED_BY(drain_mutex) = false;
    // Lanes of the pipelined uploads, made when first needed; only this worker's thread
    // touches them.
    std::vector<std::unique_ptr<Worker>> m_lanes;
};
