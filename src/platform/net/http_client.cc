/*
 * Sends HTTP requests through libcurl, either keeping the answer in memory or writing it to a file
 * that a later call can resume. Both ways take a fresh handle from new_easy, let set_common check
 * the URL and set limits and cancellation, and block the calling thread until the transfer ends.
 * fetch_to_file runs fetch_once up to twice, each time with its own FileSink. curl feeds the sink:
 * the headers leave a Content-Range behind, the first body bytes open the file, and close writes
 * out what is still buffered. Only then does fetch_once judge the outcome from the sink's state.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/net/url.h"
#include "platform/process/os_error.h"
#include "platform/process/unique_fd.h"

namespace zarvo::platform::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is not thread-safe; run it once before the first handle.
Result<Easy> new_easy() {
  // The result of the single initialisation stays in `global`, so after a failure later calls
  // report the same error instead of trying again.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return make_errorf(ErrorKind::kInternal, "curl initialisation failed: {}",
                       curl_easy_strerror(global));
  }
  Easy easy(curl_easy_init());
  if (!easy) return make_error("curl initialisation failed", ErrorKind::kInternal);
  return easy;
}

bool is_cancelled(const std::optional<concurrency::CancelToken>& cancel) {
  return cancel && cancel->is_cancelled();
}

// curl calls this during the transfer, even while no data arrives; a nonzero return aborts it.
// `data` is the address of the optional token handed to set_common, not a copy.
int on_xferinfo(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::optional<concurrency::CancelToken>*>(data);
  return is_cancelled(*cancel) ? 1 : 0;
}

// The options every request shares. `cancel` must outlive the transfer.
Status set_common(CURL* curl, std::string_view url, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds total_limit,
                  const std::optional<concurrency::CancelToken>& cancel, char* error_buffer) {
  auto parsed = parse_url(url);
  if (!parsed) {
    return make_errorf(ErrorKind::kInvalidInput, "invalid URL '{}': {}", url,
                       parsed.error().message());
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return make_errorf(ErrorKind::kInvalidInput, "unsupported URL scheme '{}' in '{}'",
                       parsed->scheme, url);
  }
  // curl copies the URL string, so this local may go when the function returns. The error buffer
  // is not copied: curl writes into the caller's array during the transfer.
  const std::string text(url);
  curl_easy_setopt(curl, CURLOPT_URL, text.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not change the scheme: https stays https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, parsed->scheme.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  // A limit of 0 means no limit on the whole transfer, which fetch_once relies on.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
  // With progress reporting left off, curl would not call on_xferinfo, and a cancel could not end
  // a request that receives nothing.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&cancel)));
  return ok();
}

Error transfer_error(CURLcode code, const char* error_buffer,
                     const std::optional<concurrency::CancelToken>& cancel) {
  // Checked first because a cancelled transfer reaches this point as an ordinary curl failure, an
  // aborted callback or a failed write, and would otherwise be reported as kIo.
  if (is_cancelled(cancel)) return Error("request cancelled", ErrorKind::kCancelled);
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::kIo;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kTimeout;
  // A redirect to a scheme that set_common ruled out ends here too: an http URL leading to https
  // is reported as invalid input.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::kInvalidInput;
  return Error(std::move(detail), kind);
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// An HTTP error status is not an Error here: a 404 comes back as a response with its status and
// body, and only a transfer that fails yields an Error. A null json_body makes the request a GET.
Result<HttpResponse> perform_simple(std::string_view url, const HttpRequestOptions& options,
                                    const std::string* json_body) {
  ZARVO_ASSIGN_OR_RETURN(Easy easy, new_easy());
  char error_buffer[CURL_ERROR_SIZE] = {};
  ZARVO_TRY(set_common(easy.get(), url, options.connect_limit, options.total_limit,
                       options.cancel, error_buffer));
  HeaderList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      // Appending to a non-empty list returns the same head pointer. Without the release before
      // it, this reset would free the list it is about to hold.
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : options.headers) add_header(name + ": " + value);
  if (json_body != nullptr) {
    add_header("Content-Type: application/json");
    curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the body, so the string must stay unchanged until
    // the transfer is over. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json_body->size()));
  }
  if (headers) curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  HttpResponse response;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &response.body);
  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, error_buffer, options.cancel));
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  // The string belongs to the curl handle and dies with it, hence the copy into the response. It
  // is null when the server sent no Content-Type.
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  return response;
}

// "bytes 100-199/1000" or "bytes */1000"; the total is 0 when given as "*".
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::uint64_t total = 0;
};

// Accepts plain decimal digits filling the whole text. An empty text, a sign, a blank, trailing
// characters or a value above 64 bits gives nullopt.
std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    auto parsed = to_u64(total);
    if (!parsed) return std::nullopt;
    range.total = *parsed;
  }
  if (span != "*") {
    auto first = to_u64(span.substr(0, span.find('-')));
    if (!first) return std::nullopt;
    range.first = *first;
  }
  return range;
}

// curl passes header lines with their line ending. The blank line that closes the headers becomes
// empty here, which on_header uses to recognise the end of the headers.
std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return base::eq_ignore_ascii_case(line.substr(0, name.size()), name);
}

// One fetch request's bookkeeping, shared with curl's callbacks.
class FileSink {
 public:
  // Neither the handle nor the request is owned or copied, so both must outlive the sink. The
  // reserved capacity doubles as the flush threshold in append, with a floor of 16 KiB.
  FileSink(CURL* curl, const FileFetchRequest& request, std::uint64_t offset)
      : curl_(curl), request_(request), offset_(offset) {
    buffer_.reserve(std::max<std::size_t>(request.buffer_bytes, 16 * 1024));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<FileSink*>(user);
    const std::string_view line = trim_line(std::string_view(data, size * count));
    // Each response of a redirect chain starts with its status line.
    if (line.starts_with("HTTP/")) self->content_range_.reset();
    if (header_is(line, "content-range")) {
      // 14 is the length of "content-range:". A value that does not parse leaves the range empty,
      // as if the header were absent.
      self->content_range_ = parse_content_range(trim_line(line.substr(14)));
    }
    // Some servers answer a range past the end with a 206 of nothing and a
    // Content-Length of "-4": take it for the refusal it is, without
    // waiting on a body that never comes.
    if (line.empty() && self->status() == 206 && self->content_range_ &&
        self->content_range_->total != 0 && self->offset_ >= self->content_range_->total) {
      self->range_refused_ = true;
      // Returning fewer bytes than were given makes curl stop with an error; fetch_once checks
      // range_refused() before it looks at that error.
      return 0;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<FileSink*>(user);
    const size_t n = size * count;
    // Returns 0 without setting error_, so fetch_once falls through to transfer_error, which
    // reports the cancellation.
    if (is_cancelled(self->request_.cancel)) return 0;
    if (!self->started_ && !self->start()) return 0;
    if (!self->fd_) return n;  // an error answer's body is not kept
    if (!self->append(data, n)) return 0;
    if (self->request_.progress != nullptr) self->request_.progress->on_data(std::string_view(data, n));
    return n;
  }

  long status() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // Opens the file for the answer now in hand and reports the start.
  bool start() {
    // Set before the status is looked at, so start runs once even for an error answer. Such an
    // answer returns true with no file open: on_body then drops its bytes and the partial file
    // stays untouched.
    started_ = true;
    const long code = status();
    if (code >= 400) return true;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (code == 206) {
      // Appending is right only if the server starts exactly at the requested byte. A missing
      // header, or a range given as "*", has no first and so fails this comparison too.
      if (!content_range_ || content_range_->first != offset_) {
        error_ = Error(fmt::format("unexpected Content-Range in answer to a request from byte {}",
                                   offset_),
                       ErrorKind::kIo);
        return false;
      }
      total_ = content_range_->total;
    } else {
      // The whole content: start the file over.
      flags |= O_TRUNC;
      offset_ = 0;
      curl_off_t length = -1;
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // curl reports -1 for an unknown length. Total 0 stands for unknown, and fetch_once then
      // skips its size check.
      total_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
    fd_ = process::UniqueFd(::open(request_.partial_path.c_str(), flags, 0666));
    if (!fd_) return fail_io(errno);
    // Anything past the resume point is from an answer that was cut.
    if (::ftruncate(fd_.get(), static_cast<off_t>(offset_)) != 0 ||
        ::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
      return fail_io(errno);
    }
    if (request_.progress != nullptr) request_.progress->on_start(offset_, total_);
    return true;
  }

  bool append(const char* data, size_t n) {
    written_ += n;
    // Buffered bytes go out before new ones that do not fit, which keeps the file in order. With a
    // capacity of 16384 and 16000 bytes held, 1000 more first write the 16000 and are then
    // buffered; a block of 16384 or more skips the buffer.
    if (buffer_.size() + n > buffer_.capacity() && !flush()) return false;
    if (n >= buffer_.capacity()) return write_all(data, n);
    buffer_.insert(buffer_.end(), data, data + n);
    return true;
  }

  bool flush() {
    if (buffer_.empty()) return true;
    const bool written = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }

  // Flushes and closes; false (with error()) when the last writes failed.
  // With `sync` the bytes reach stable storage first, so a file renamed into
  // place afterwards survives a crash whole.
  bool close(bool sync = false) {
    // No open file, as after an error answer or an empty body, counts as success.
    if (!fd_) return true;
    bool flushed = flush();
    if (flushed && sync && ::fsync(fd_.get()) != 0) flushed = fail_io(errno);
    fd_.reset();
    return flushed;
  }

  bool started() const { return started_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t size() const { return offset_ + written_; }
  const std::optional<ContentRange>& content_range() const { return content_range_; }
  const std::optional<Error>& error() const { return error_; }
  bool range_refused() const { return range_refused_; }

 private:
  bool write_all(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_io(errno);
      }
      data += w;
      n -= static_cast<size_t>(w);
      unsynced_ += static_cast<std::uint64_t>(w);
    }
    // Start writing back what arrived while the transfer goes on, so the
    // final sync does not wait for the whole file at once.
    if (unsynced_ >= kWritebackBytes) {
      // The file position marks the end of the unsynced stretch: at 20 MiB with 8 MiB unsynced,
      // writeback starts for bytes 12 to 20 MiB. The call's result is ignored because the fsync in
      // close is what decides.
      const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (end > 0) {
        (void)::sync_file_range(fd_.get(), end - static_cast<off_t>(unsynced_),
                                static_cast<off_t>(unsynced_), SYNC_FILE_RANGE_WRITE);
      }
      unsynced_ = 0;
    }
    return true;
  }

  // Returns false so that callers can record the error and fail in one statement.
  bool fail_io(int errnum) {
    error_ = process::os_error(errnum).with_context(
        fmt::format("cannot write {}", request_.partial_path.string()));
    return false;
  }

  CURL* curl_;
  const FileFetchRequest& request_;
  // The resume point asked for, set back to 0 when the server sends the whole content instead.
  std::uint64_t offset_;
  std::uint64_t total_ = 0;
  // Counts bytes accepted by append, including those still in the buffer, so size() matches the
  // file only after a successful close.
  std::uint64_t written_ = 0;
  static constexpr std::uint64_t kWritebackBytes = 8u << 20;
  std::uint64_t unsynced_ = 0;
  bool started_ = false;
  bool range_refused_ = false;
  process::UniqueFd fd_;
  std::vector<char> buffer_;
  std::optional<ContentRange> content_range_;
  std::optional<Error> error_;
};

// A missing path or anything but a regular file counts as 0, which makes the fetch start from the
// beginning.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// One request from `offset`; `restart` is set when the server refused the
// range for a file that is not complete, so the caller starts from zero.
Result<FileFetchOutcome> fetch_once(const FileFetchRequest& request, std::uint64_t offset,
                                    bool& restart) {
  ZARVO_ASSIGN_OR_RETURN(Easy easy, new_easy());
  char error_buffer[CURL_ERROR_SIZE] = {};
  // No total limit: a large model takes as long as it takes; callers watch
  // progress and cancel a stalled fetch.
  ZARVO_TRY(set_common(easy.get(), request.url, request.connect_limit,
                       std::chrono::milliseconds(0), request.cancel, error_buffer));
  FileSink sink(easy.get(), request, offset);
  const std::string range = fmt::format("{}-", offset);
  if (offset > 0) curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.c_str());
  // buffer_bytes sizes two buffers: curl's receive buffer, capped here at 512 KiB, and the sink's
  // own, which has no cap. Asking for 4 MiB gives 512 KiB and 4 MiB.
  curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::min<std::size_t>(request.buffer_bytes, 512 * 1024)));
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &FileSink::on_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &FileSink::on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy.get());
  // Closing comes before judging the transfer, so a failed one still leaves its buffered bytes in
  // the partial file for a later resume. The sync is done only when curl succeeded.
  const bool closed = sink.close(code == CURLE_OK);
  const long status = sink.status();
  // This must precede the error checks below, because a refusal seen in on_header also makes curl
  // return an error.
  if ((status == 416 || sink.range_refused()) && offset > 0) {
    // The range starts at or past the end: complete if the sizes agree.
    if (sink.content_range() && sink.content_range()->total == offset) {
      if (request.progress != nullptr) request.progress->on_start(offset, offset);
      return FileFetchOutcome{offset, offset, status};
    }
    // For example, 1200 bytes on disk against a total of 1000 cannot be a prefix of the content,
    // so the caller must begin again.
    restart = true;
    return make_error("range not satisfiable", ErrorKind::kIo);
  }
  // The sink's own error says more than the generic write failure curl reports when a callback
  // returns 0.
  if (sink.error()) return std::unexpected(*sink.error());
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, error_buffer, request.cancel));
  if (!closed) return std::unexpected(*sink.error());
  if (status >= 400) {
    return make_errorf(ErrorKind::kIo, "HTTP status {} for {}", status, request.url);
  }
  if (!sink.started()) {
    // An empty body never reached the write callback.
    if (!sink.start()) return std::unexpected(*sink.error());
    if (!sink.close()) return std::unexpected(*sink.error());
  }
  // A resumed fetch counts the old bytes too: from offset 400 with a total of 1000, exactly 600
  // must arrive.
  if (sink.total() != 0 && sink.size() != sink.total()) {
    return make_errorf(ErrorKind::kIo, "incomplete transfer of {}: expected {} bytes, got {}",
                       request.url, sink.total(), sink.size());
  }
  return FileFetchOutcome{sink.size(), sink.offset(), status};
}

}  // namespace

Result<HttpResponse> http_get(std::string_view url, const HttpRequestOptions& options) {
  return perform_simple(url, options, nullptr);
}

Result<HttpResponse> http_post_json(std::string_view url, std::string_view json,
                                    const HttpRequestOptions& options) {
  // The copy gives curl a stable buffer for the whole transfer. An empty `json` still sends a
  // POST, since the pointer is not null.
  const std::string body(json);
  return perform_simple(url, options, &body);
}

Result<FileFetchOutcome> fetch_to_file(const FileFetchRequest& request) {
  bool restart = false;
  // The partial file's size is the resume point, so a failed fetch continues from there on the
  // next call.
  auto outcome = fetch_once(request, file_size_or_zero(request.partial_path), restart);
  if (outcome || !restart) return outcome;
  // Offset 0 sends no Range header and cannot set `restart` again, so there is no third request.
  return fetch_once(request, 0, restart);
}

}  // namespace zarvo::platform::net
