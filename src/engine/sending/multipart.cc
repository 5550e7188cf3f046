#include "engine/sending/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "api/http_error.h"
#include "util/xxh3_digest.h"

namespace engine {
namespace {

// A sign or complete refused this way means the upload is gone (expired,
// aborted, or the service forgot it): no later round can succeed.
bool UploadUnknown(const util::Error& error) {
  const auto* http = error.Find<api::HttpError>();
  return http != nullptr && (http->status() == 404 || http->status() == 403);
}

util::Status Unknown(const std::string& step, const util::Error& error) {
  return util::Fail("upload unknown: " + step + ": " + error.message(), util::ErrorCode::kNotFound);
}

// Stopped part-way with the upload still open: a later run goes on.
util::Status Incomplete(const util::Error& error) {
  return util::Fail(error.WithCode(util::ErrorCode::kIncomplete));
}

int64_t ModTimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Memory for one part, mapped from the system and given back whole when the
// transfer ends: parts are megabytes each, and the allocator would keep them
// in per-thread arenas long after the transfer.
class PartBuffer {
 public:
  PartBuffer() = default;
  ~PartBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;

  // Room for `size` bytes, mapped on first use; false when the system refuses.
  bool Reserve(size_t size) {
    if (size <= capacity_) return true;
    Release();
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapped);
    capacity_ = size;
    return true;
  }
  char* data() { return data_; }
  // Gives the memory back; the next Reserve maps it again.
  void Release() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Reads exactly `length` bytes at `offset` into `buffer`; fewer (the file
// shrank) or a read error fails, so a part is never sent short.
util::Result<std::string_view> ReadPart(int fd, int64_t offset, int64_t length,
                                        PartBuffer& buffer) {
  const size_t want = static_cast<size_t>(length);
  // An empty part still needs a valid pointer for its empty body.
  if (!buffer.Reserve(std::max<size_t>(want, 1))) {
    return util::Fail(util::Error::FromErrno("read part: no memory", errno));
  }
  char* data = buffer.data();
  size_t have = 0;
  while (have < want) {
    const ssize_t n = ::pread(fd, data + have, want - have,
                              static_cast<off_t>(offset + static_cast<int64_t>(have)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read part", errno));
    }
    if (n == 0) return util::Fail("read part: file ended early");
    have += static_cast<size_t>(n);
  }
  return std::string_view(data, want);
}

// Whether the open file still has the size and modification time it was
// measured with: bytes read across an edit would assemble an object that
// never existed on disk.
bool Unchanged(const TransferFile& file) {
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return false;
  return st.st_size == file.size && ModTimeNs(st) == file.mod_time_ns;
}

class Transfer {
 public:
  Transfer(std::stop_token stop, const api::Client& client, const TransferFile& file,
           int64_t part_size, const MultipartOps& ops, util::Logger& log)
      : stop_(std::move(stop)),
        client_(client),
        file_(file),
        part_size_(part_size),
        ops_(ops),
        own_slots_(ops.slots != nullptr ? nullptr : std::make_unique<PartSlots>(kPartConcurrency)),
        lane_(ops.slots != nullptr ? *ops.slots : *own_slots_),
        log_(log),
        parts_(PartCount(file.size, part_size)),
        etags_(static_cast<size_t>(parts_) + 1),
        digests_(static_cast<size_t>(parts_) + 1),
        buffers_(kPartConcurrency) {
    for (size_t i = 0; i < buffers_.size(); ++i) free_buffers_.push_back(i);
    for (const auto& [part, etag] : ops_.stored) {
      if (part >= 1 && part <= parts_) etags_[static_cast<size_t>(part)] = etag;
    }
    for (const auto& [part, digest] : ops_.stored_digests) {
      if (part >= 1 && part <= parts_) digests_[static_cast<size_t>(part)] = digest;
    }
  }

  util::Status Run() {
    // A second pass sends the parts found changed in the first; a file that
    // changes again is not sent a third time.
    for (int pass = 0; pass < 2; ++pass) {
      if (auto sent = SendMissing(); !sent) return sent;
      LastStarted();
      if (!Unchanged(file_)) return Abort("file changed during transfer", util::ErrorCode::kChanged);
      auto changed = ChangedParts();
      if (!changed) {
        if (changed.error().Is(util::ErrorCode::kCancelled)) return Cancelled();
        return Abort("file changed during transfer", util::ErrorCode::kChanged);
      }
      if (changed->empty()) return Complete();
      log_.Info("deliver: parts changed on disk during the transfer; sending them again",
                {{"kind", ops_.kind}, {"parts", static_cast<int64_t>(changed->size())}});
      for (const int part : *changed) etags_[static_cast<size_t>(part)].clear();
      if (ops_.rewritten) ops_.rewritten();
    }
    return Abort("file changed during transfer", util::ErrorCode::kChanged);
  }

 private:
  // Sends every part without an ETag, in up to kMultipartRounds rounds.
  util::Status SendMissing() {
    std::vector<int> pending;
    for (int64_t k = 1; k <= parts_; ++k) {
      if (etags_[static_cast<size_t>(k)].empty()) pending.push_back(static_cast<int>(k));
    }
    for (int round = 0; round < kMultipartRounds && !pending.empty(); ++round) {
      pending = RunRound(round, pending);
      if (stop_.stop_requested()) return Cancelled();
      if (unknown_) return util::Fail(*unknown_);
      if (refused_) return Incomplete(*refused_);
    }
    if (pending.empty()) return {};
    // Parts that could not be read: the file shrank or went.
    if (!Unchanged(file_)) return Abort("file changed during transfer", util::ErrorCode::kChanged);
    // Kept open: the parts stored so far count for the next run.
    return util::Fail("parts failed after resume", util::ErrorCode::kIncomplete);
  }

  // The parts whose bytes on disk are no longer those sent. A part sent by
  // an older version, without a digest, cannot be told and counts as held.
  util::Result<std::vector<int>> ChangedParts() {
    std::vector<int> changed;
    PartBuffer& buffer = buffers_.front();  // every part task has ended
    for (int64_t k = 1; k <= parts_; ++k) {
      if (stop_.stop_requested()) return util::Fail("transfer cancelled", util::ErrorCode::kCancelled);
      const std::string& digest = digests_[static_cast<size_t>(k)];
      if (digest.empty()) continue;
      const int64_t offset = (k - 1) * part_size_;
      const int64_t length = std::min(part_size_, file_.size - offset);
      const auto bytes = ReadPart(file_.fd.get(), offset, std::max<int64_t>(length, 0), buffer);
      if (!bytes) return util::Fail(bytes.error());
      if (util::Xxh3Hex(*bytes) != digest) changed.push_back(static_cast<int>(k));
    }
    return changed;
  }

  util::Status Complete() {
    std::vector<api::OriginalUploadedPart> parts;
    parts.reserve(static_cast<size_t>(parts_));
    for (int64_t k = 1; k <= parts_; ++k) {
      parts.push_back(api::OriginalUploadedPart{static_cast<int>(k), etags_[static_cast<size_t>(k)]});
    }
    if (auto done = ops_.complete(stop_, parts); !done) {
      if (done.error().Is(util::ErrorCode::kCancelled)) return util::Fail(done.error());
      if (UploadUnknown(done.error())) return Unknown("complete", done.error());
      if (api::Unauthorized(done.error()) || api::Transient(done.error())) {
        return Incomplete(done.error().Wrap("complete"));
      }
      // A plain error: what went wrong inside a transfer never pauses uploading.
      return util::Fail("complete: " + done.error().message());
    }
    return {};
  }

  // One round over `pending` (ascending); gives the parts that failed in it.
  std::vector<int> RunRound(int round, const std::vector<int>& pending) {
    std::vector<int> failed;
    for (size_t start = 0; start < pending.size(); start += kPartsPerSign) {
      const size_t end = std::min(pending.size(), start + kPartsPerSign);
      const std::vector<int> batch(pending.begin() + static_cast<ptrdiff_t>(start),
                                   pending.begin() + static_cast<ptrdiff_t>(end));
      auto urls = ops_.sign(stop_, batch);
      if (!urls) {
        if (stop_.stop_requested()) return {};
        if (UploadUnknown(urls.error())) {
          unknown_ = Unknown("sign-parts", urls.error()).error();
          return {};
        }
        // Refused credentials stay refused for this run: the caller goes on
        // with the current ones.
        if (api::Unauthorized(urls.error())) {
          refused_ = urls.error().Wrap("sign-parts");
          return {};
        }
        log_.Error("deliver: sign-parts failed",
                   {{"kind", ops_.kind}, {"round", round}, {"err", urls.error()}});
        // This batch and the rest of the round wait for the next round.
        failed.insert(failed.end(), pending.begin() + static_cast<ptrdiff_t>(start),
                      pending.end());
        break;
      }
      std::map<int, std::string> by_part;
      for (auto& u : *urls) by_part.insert_or_assign(u.part_number, std::move(u.url));
      const std::vector<int> batch_failed = PutParts(batch, by_part, end == pending.size());
      failed.insert(failed.end(), batch_failed.begin(), batch_failed.end());
      if (stop_.stop_requested()) return {};
      if (ops_.progress) ops_.progress(CountETags());
    }
    if (!failed.empty()) {
      log_.Warn("deliver: parts failed in round",
                {{"kind", ops_.kind}, {"round", round}, {"parts", static_cast<int64_t>(failed.size())}});
    }
    std::sort(failed.begin(), failed.end());
    return failed;
  }

  // Sends one batch, each part in a slot of the lane; gives the parts that
  // failed (no URL, short read, failed PUT or no ETag, or not started
  // before shutdown). `last` marks the round's last batch.
  std::vector<int> PutParts(const std::vector<int>& batch, const std::map<int, std::string>& urls,
                            bool last) {
    std::mutex failed_mu;
    std::vector<int> failed;
    auto fail = [&](int part) {
      std::lock_guard lock(failed_mu);
      failed.push_back(part);
    };
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        const int part = batch[i];
        const auto url = urls.find(part);
        if (url == urls.end() || url->second.empty()) {
          fail(part);
          continue;
        }
        if (!lane_.Acquire(stop_)) {
          for (size_t rest = i; rest < batch.size(); ++rest) fail(batch[rest]);
          break;
        }
        const size_t buffer = TakeBuffer();
        tasks.emplace_back([&, part, buffer, &target = url->second] {
          const int64_t offset = (part - 1) * part_size_;
          const int64_t length = std::min(part_size_, file_.size - offset);
          const bool ok = PutPart(part, target, offset, length, buffers_[buffer]);
          if (!ok) fail(part);
          GiveBuffer(buffer);
          lane_.Release();
        });
      }
      if (last) LastStarted();
    }  // every task has ended here
    return failed;
  }

  bool PutPart(int part, const std::string& url, int64_t offset, int64_t length,
               PartBuffer& buffer) {
    const auto bytes = ReadPart(file_.fd.get(), offset, std::max<int64_t>(length, 0), buffer);
    if (!bytes) return false;
    const auto etag = client_.PutOriginalPart(stop_, url, *bytes);
    if (!etag || etag->empty()) return false;
    etags_[static_cast<size_t>(part)] = *etag;  // each task writes its own slot
    // From the bytes just sent: digesting them costs no read, and far less
    // than their PUT.
    digests_[static_cast<size_t>(part)] = util::Xxh3Hex(*bytes);
    if (ops_.keep) ops_.keep(api::OriginalUploadedPart{part, *etag}, digests_[static_cast<size_t>(part)]);
    return true;
  }

  // A transfer owns one buffer per slot and reuses them for every part, so
  // it holds at most kPartConcurrency parts of the file in memory however
  // many parts it sends.
  size_t TakeBuffer() {
    std::lock_guard lock(buffers_mu_);
    const size_t i = free_buffers_.back();  // a slot is held, so one is free
    free_buffers_.pop_back();
    return i;
  }
  void GiveBuffer(size_t i) {
    std::lock_guard lock(buffers_mu_);
    // Past its last part a transfer keeps no memory it may not need again:
    // the next transfer's parts are filling the slots meanwhile.
    if (tail_) buffers_[i].Release();
    free_buffers_.push_back(i);
  }

  // Tells `last_started` once, and gives back the buffers not in use.
  void LastStarted() {
    {
      std::lock_guard lock(buffers_mu_);
      if (tail_) return;
      tail_ = true;
      for (const size_t i : free_buffers_) buffers_[i].Release();
    }
    if (ops_.last_started) ops_.last_started();
  }

  int64_t CountETags() const {
    return std::count_if(etags_.begin() + 1, etags_.end(),
                         [](const std::string& e) { return !e.empty(); });
  }

  util::Status Abort(const std::string& reason, util::ErrorCode code = util::ErrorCode::kOther) {
    if (auto aborted = ops_.abort(stop_); !aborted) {
      log_.Error("deliver: abort failed", {{"kind", ops_.kind}, {"err", aborted.error()}});
    }
    return util::Fail(reason, code);
  }

  static util::Status Cancelled() {
    return util::Fail("transfer cancelled", util::ErrorCode::kCancelled);
  }

  const std::stop_token stop_;
  const api::Client& client_;
  const TransferFile& file_;
  const int64_t part_size_;
  const MultipartOps& ops_;
  const std::unique_ptr<PartSlots> own_slots_;  // when the ops share none
  PartSlots::Lane lane_;
  util::Logger& log_;
  const int64_t parts_;
  std::vector<std::string> etags_;  // by part number; slot 0 unused
  std::vector<std::string> digests_;  // XXH3-128 of each part's bytes as sent; the same
  std::optional<util::Error> refused_;  // a sign refused for the credentials
  std::vector<PartBuffer> buffers_;
  std::mutex buffers_mu_;
  std::vector<size_t> free_buffers_;  // guarded by buffers_mu_
  bool tail_ = false;  // the last part is on its way; guarded by buffers_mu_
  std::optional<util::Error> unknown_;  // set when the service no longer knows the upload
};

}  // namespace

int64_t PartCount(int64_t size, int64_t part_size) {
  if (size <= 0) return 1;
  return (size + part_size - 1) / part_size;
}

util::Result<TransferFile> OpenTransferFile(const std::string& path) {
  // Non-blocking open: a pipe put in a photo's place cannot hang the worker.
  TransferFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd.valid()) {
    return util::Fail(util::Error::FromErrno("open " + path, errno).Wrap("open"));
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    return util::Fail(util::Error::FromErrno("stat " + path, errno).Wrap("stat"));
  }
  if (!S_ISREG(st.st_mode)) return util::Fail("open: " + path + " is not a regular file");
  file.size = st.st_size;
  file.mod_time_ns = ModTimeNs(st);
  return file;
}

util::Status runMultipart(std::stop_token stop, const api::Client& client,
                          const TransferFile& file, int64_t part_size, const MultipartOps& ops,
                          util::Logger& log) {
  if (part_size < 1) return util::Fail("init: invalid part size");
  return Transfer(std::move(stop), client, file, part_size, ops, log).Run();
}

namespace {

// One upload of a photo: what every call of either family names.
struct BoundUpload {
  std::shared_ptr<const api::Client> client;
  std::string album, folder, photo, upload_id;
};

using SignCall = util::Result<std::vector<api::OriginalPartURL>> (api::Client::*)(
    std::stop_token, std::string_view, std::string_view, std::string_view, std::string_view,
    const std::vector<int>&) const;
using AbortCall = util::Status (api::Client::*)(std::stop_token, std::string_view,
                                                std::string_view, std::string_view,
                                                std::string_view) const;

// The sign and abort ops of one family; the caller adds complete.
MultipartOps BindOps(std::string kind, std::shared_ptr<const BoundUpload> b, SignCall sign,
                     AbortCall abort) {
  MultipartOps ops;
  ops.kind = std::move(kind);
  ops.sign = [b, sign](std::stop_token stop, const std::vector<int>& parts) {
    return ((*b->client).*sign)(std::move(stop), b->album, b->folder, b->photo, b->upload_id,
                                parts);
  };
  ops.abort = [b, abort](std::stop_token stop) {
    return ((*b->client).*abort)(std::move(stop), b->album, b->folder, b->photo, b->upload_id);
  };
  return ops;
}

}  // namespace

MultipartOps originalOps(std::shared_ptr<const api::Client> client, std::string album,
                         std::string folder, std::string photo, std::string upload_id,
                         bool preview_uploaded) {
  auto b = std::make_shared<const BoundUpload>(BoundUpload{
      std::move(client), std::move(album), std::move(folder), std::move(photo), std::move(upload_id)});
  MultipartOps ops = BindOps("original", b, &api::Client::SignOriginalParts,
                             &api::Client::AbortOriginal);
  ops.complete = [b, preview_uploaded](std::stop_token stop,
                                       const std::vector<api::OriginalUploadedPart>& parts) {
    return b->client->CompleteOriginal(std::move(stop), b->album, b->folder, b->photo,
                                       b->upload_id, parts, preview_uploaded);
  };
  return ops;
}

MultipartOps playbackOps(std::shared_ptr<const api::Client> client, std::string album,
                         std::string folder, std::string photo, std::string upload_id) {
  auto b = std::make_shared<const BoundUpload>(BoundUpload{
      std::move(client), std::move(album), std::move(folder), std::move(photo), std::move(upload_id)});
  MultipartOps ops = BindOps("playback", b, &api::Client::SignPlaybackParts,
                             &api::Client::AbortPlayback);
  ops.complete = [b](std::stop_token stop, const std::vector<api::OriginalUploadedPart>& parts) {
    return b->client->CompletePlayback(std::move(stop), b->album, b->folder, b->photo,
                                       b->upload_id, parts);
  };
  return ops;
}

}  // namespace engine
